/*
 * Builds archives with ArchiveWriter in zip, 7z, tar.gz and tar.xz and checks them twice over: by
 * running outside tools on the result and by reading it back with ArchiveReader. The fixture gives
 * each test its own temporary folder, where sources, archives and extractions sit side by side.
 * Failing creations go through a helper that turns the thrown ArchiveError into a value, after
 * which the tests look at the destination and at the files beside it. Cases that need another user
 * or a process-wide limit run in a child process, so the rest of the run is unaffected.
 */
#include <kestrum/ArchiveReader.h>
#include <kestrum/ArchiveWriter.h>

#include "TestSupport.h"
#include "write/TemporaryFile.h"

#include <gtest/gtest.h>
#include <kestrum/Kestrum.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace kestrum;
using namespace testsupport;
using Kind = ArchiveError::Kind;
using F = ArchiveFormat;
using Strings = std::vector<std::string>;

namespace {

// Stamps access and modification time alike, in whole seconds. AT_SYMLINK_NOFOLLOW makes a link
// receive its own time; without it the call would restamp the link's target.
void setTime(const fs::path &p, long long seconds)
{
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Returns the thrown error as a value so that callers can compare it with EXPECT_EQ. Only
// ArchiveError is caught; another exception type reaches gtest and fails the test there.
ArchiveError createError(const fs::path &at, const std::vector<fs::path> &from, ArchiveWriter::Options options = {},
                         const ArchiveWriter::ProgressHandler &onProgress = {})
{
    try {
        ArchiveWriter().create(at, from, options, onProgress);
    } catch (const ArchiveError &e) {
        return e;
    }
    // A creation that succeeds is recorded as a failure here, so the cancelled() returned below
    // cannot make a test pass that expects exactly that error.
    ADD_FAILURE() << "create succeeded";
    return ArchiveError::cancelled();
}

// Keeps the order of the plan, because the round trip compares this list element by element with
// what bsdtar prints.
Strings memberPaths(const std::vector<ArchiveWriter::PlannedItem> &items)
{
    Strings paths;
    for (const auto &i : items)
        paths.push_back(i.archivePath);
    return paths;
}

// gtest constructs a fresh fixture for every test, so archives and leftovers of one test are never
// seen by another.
class Writer : public ::testing::Test {
protected:
    TempDir tmp;
    // Files beside the destination that are not the destination: leftovers of a failed write.
    Strings leftovers(const fs::path &destination) const
    {
        // Looks only in the destination's own folder, without descending, and takes a name
        // containing ".part" as the mark of an unfinished archive. The destination must have a
        // parent path that exists, or the iterator throws.
        Strings rest;
        for (const auto &entry : fs::directory_iterator(destination.parent_path()))
            if (entry.path() != destination && entry.path().filename().string().find(".part") != std::string::npos)
                rest.push_back(entry.path().filename().string());
        return rest;
    }
};

} // namespace

TEST(ArchiveFormat, CasesTextsAndExtensions)
{
    EXPECT_EQ(F::allCases(), (std::array<F, 4>{F::zip, F::sevenZip, F::tarGz, F::tarXz}));
    // One expected line per format: the upper-case raw value, the extension without a leading dot,
    // and whether a password is accepted.
    struct Row {
        F format;
        const char *raw, *extension;
        bool password;
    };
    for (const Row &row : std::initializer_list<Row>{{F::zip, "ZIP", "zip", true},
                                                     {F::sevenZip, "7Z", "7z", true},
                                                     {F::tarGz, "TAR.GZ", "tar.gz", false},
                                                     {F::tarXz, "TAR.XZ", "tar.xz", false}}) {
        EXPECT_EQ(row.format.rawValue(), row.raw);
        EXPECT_EQ(row.format.fileExtension(), row.extension);
        EXPECT_EQ(row.format.supportsPassword(), row.password);
        EXPECT_EQ(F::fromRawValue(row.raw), row.format);
        // The lookup is by exact raw value: "ZIP" finds the zip format, while its extension "zip"
        // finds nothing.
        EXPECT_EQ(F::fromRawValue(row.extension), std::nullopt);
    }
}

// Tar formats must refuse a password outright instead of writing an unencrypted archive, and zip
// must encrypt in a way both 7-Zip and ArchiveReader can open.
TEST_F(Writer, PasswordsOnlyWhereTheFormatEncrypts)
{
    writeFile(tmp / "a.txt", "a");
    // Stands in for an archive the user already has; the refusal must come before anything touches
    // it.
    writeFile(tmp / "kept.tar.xz", "old bytes");
    struct Row {
        F format;
        const char *message;
    };
    for (const Row &row : std::initializer_list<Row>{{F::tarGz, "TAR.GZ 不支持加密码"},
                                                     {F::tarXz, "TAR.XZ 不支持加密码"}}) {
        EXPECT_EQ(createError(tmp / "new.out", {tmp / "a.txt"}, {row.format, 6, "p"}), ArchiveError::writeFailed(row.message));
        EXPECT_FALSE(fs::exists(tmp / "new.out"));
        // The returned error is dropped because the line above has checked it for this format; the
        // helper still fails the test if the creation goes through.
        createError(tmp / "kept.tar.xz", {tmp / "a.txt"}, {row.format, 6, "p"});
        EXPECT_EQ(readFile(tmp / "kept.tar.xz"), "old bytes");
    }
    EXPECT_EQ(ArchiveWriter().create(tmp / "plain.tar.xz", {tmp / "a.txt"}, {F::tarXz, 6, ""}).files, 1) << "empty means none";

    // The password holds non-ASCII letters, so writer, reader and 7-Zip have to agree on how its
    // characters become bytes.
    ASSERT_EQ(ArchiveWriter().create(tmp / "secret.zip", {tmp / "a.txt"}, {F::zip, 6, "pässwörd"}).files, 1);
    std::string out;
    run("7zz l -slt '" + (tmp / "secret.zip").string() + "'", &out);
    EXPECT_NE(out.find("Method = AES-256 Deflate"), std::string::npos) << out;
    // A wrong password has to fail as well; otherwise the success on the next line would prove
    // nothing about encryption.
    EXPECT_NE(run("7zz t -p'wrong' '" + (tmp / "secret.zip").string() + "' >/dev/null 2>&1"), 0);
    EXPECT_EQ(run("7zz t -p'pässwörd' '" + (tmp / "secret.zip").string() + "' >/dev/null 2>&1"), 0);
    fs::path dest = tmp / "out";
    EXPECT_EQ(ArchiveReader(tmp / "secret.zip", "pässwörd").extract(dest), 1);
    EXPECT_EQ(readFile(dest / "a.txt"), "a");
}

// Extracts `archive` into `out` with a peer: "bsdtar", "7zz" or (zip only) "python".
int extractWith(const std::string &tool, const fs::path &archive, const fs::path &out, F format,
                const std::string &password = {})
{
    // Starts from an empty folder, so files from an earlier extraction cannot satisfy the checks
    // that follow.
    removeTree(out);
    fs::create_directories(out);
    // Single quotes carry spaces and non-ASCII names through the shell unchanged. It follows that
    // no path or password passed in here may contain a single quote itself.
    const std::string a = "'" + archive.string() + "'", o = "'" + out.string() + "'";
    // For tar.gz and tar.xz, 7zz removes only the compression layer, so a second 7zz unpacks the
    // tar stream from standard input. The Python branch asserts that testzip() returns None, which
    // means every member's CRC matched. LC_ALL=C.UTF-8 lets bsdtar handle the non-ASCII member
    // names.
    std::string command;
    if (tool == "bsdtar")
        command = "LC_ALL=C.UTF-8 bsdtar -xf " + a + " -C " + o + (password.empty() ? "" : " --passphrase '" + password + "'");
    else if (tool == "python")
        command = "python3 -c 'import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None; "
                  "z.extractall(sys.argv[2])' " + a + " " + o;
    else if (format == F::tarGz || format == F::tarXz)
        command = "7zz x -so " + a + " | 7zz x -si -ttar -o" + o + " >/dev/null";
    else
        command = "7zz x " + (password.empty() ? "" : "-p'" + password + "' ") + a + " -o" + o + " >/dev/null";
    return run(command);
}

// Packs one folder with every format, level and permitted password, then lets each suitable peer
// extract it and compares content, times, links and modes with the source.
TEST_F(Writer, RoundTripsThroughPeers)
{
    const fs::path src = tmp / "源 folder";
    fs::create_directories(src / "日本語/深い");
    fs::create_directories(src / "empty dir");
    // The mix covers an empty file, a hidden one, text that compresses well (300000 times 'k') and
    // random bytes that hardly compress, under names in several scripts.
    const std::map<std::string, std::string> files{
        {"中文.txt", "你好，世界\n"},
        {"日本語/한국어.txt", std::string(300000, 'k') + randomBytes(1000, 3)},
        {"日本語/深い/😀 emoji.bin", randomBytes(300000, 7)},
        {"empty", ""},
        {".hidden", "h"},
        {"exec.sh", "#!/bin/sh\necho hi\n"},
    };
    for (const auto &[name, bytes] : files)
        writeFile(src / name, bytes);
    fs::create_symlink("深い/😀 emoji.bin", src / "日本語/链接");
    fs::permissions(src / "exec.sh", fs::perms(0755));
    fs::permissions(src / "中文.txt", fs::perms(0600));
    // Every entry gets its own time, one hour after the previous one, so a mixed-up timestamp
    // shows. This has to follow all the writes above, since creating an entry changes its folder's
    // modification time.
    long long t = 1600000000;
    for (const auto &item : fs::recursive_directory_iterator(src))
        setTime(item.path(), t += 3600);
    // The iterator does not return the root folder itself, so it is stamped separately.
    setTime(src, 1500000000);

    // Planned once for all combinations: neither format nor level may change the member order.
    const Strings planned = memberPaths(ArchiveWriter::plan({src}));
    for (F format : F::allCases()) {
        for (int level : {0, 1, 6, 9}) {
            for (const std::string password : {"", "pässwörd"}) {
                if (!password.empty() && !format.supportsPassword())
                    continue;
                SCOPED_TRACE(std::string(format.rawValue()) + " level " + std::to_string(level) + " password " + password);
                const fs::path archive = tmp / ("out." + std::string(format.fileExtension()));
                // Each level and password reuses the same archive name, so the previous one is
                // removed to start from a missing destination.
                fs::remove(archive);
                // Seven is the six files in the map plus the symlink; folders are stored but not
                // counted.
                EXPECT_EQ(ArchiveWriter().create(archive, {src}, {format, level, password}).files, 7);
                // gzip and xz check their own outer stream here, apart from the tar inside it.
                if (format == F::tarGz || format == F::tarXz) {
                    const std::string tester = format == F::tarGz ? "gzip -t '" : "xz -t '";
                    EXPECT_EQ(run(tester + archive.string() + "'"), 0);
                }
                EXPECT_EQ(run("7zz t " + (password.empty() ? "" : "-p'" + password + "' ") + "'" + archive.string() + "' >/dev/null"), 0);

                // libarchive reads no encrypted 7z: 7-Zip is that one's only peer.
                const bool bsdtarReads = !(format == F::sevenZip && !password.empty());
                // bsdtar: order and names.
                std::string listing;
                if (bsdtarReads) {
                    ASSERT_EQ(run("LC_ALL=C.UTF-8 bsdtar -tf '" + archive.string() + "'" +
                                      (password.empty() ? "" : " --passphrase '" + password + "'"), &listing), 0);
                    Strings names;
                    // Cuts the listing at each newline. bsdtar ends every line with one, so no
                    // name is left over after the last.
                    for (std::size_t start = 0, end; (end = listing.find('\n', start)) != std::string::npos; start = end + 1)
                        names.push_back(listing.substr(start, end - start));
                    // bsdtar prints folders with a trailing slash, which planned paths do not
                    // have.
                    for (auto &n : names)
                        if (n.ends_with('/'))
                            n.pop_back();
                    EXPECT_EQ(names, planned);
                }

                Strings tools{"7zz"};
                if (bsdtarReads)
                    tools.push_back("bsdtar");
                // Python's zipfile cannot decrypt AES members, so it takes part only when there is
                // no password.
                if (format == F::zip && password.empty())
                    tools.push_back("python");
                for (const std::string &tool : tools) {
                    SCOPED_TRACE(tool);
                    const fs::path out = tmp / "x" / tool;
                    ASSERT_EQ(extractWith(tool, archive, out, format, password), 0);
                    const fs::path root = out / src.filename();
                    for (const auto &[name, bytes] : files) {
                        EXPECT_EQ(readFile(root / name), bytes) << name;
                        // zipfile's extractall does not restore modification times, so comparing
                        // them would fail however good the archive is.
                        if (tool != "python") {
                            EXPECT_EQ(fs::last_write_time(root / name), fs::last_write_time(src / name)) << name;
                        }
                    }
                    EXPECT_TRUE(fs::is_directory(root / "empty dir"));
                    // The remaining checks need a peer that restores symlinks and permission bits,
                    // which zipfile's extractall does not do.
                    if (tool == "python")
                        continue;
                    EXPECT_EQ(fs::read_symlink(root / "日本語/链接"), "深い/😀 emoji.bin");
                    // Modes are compared for bsdtar in every format it extracts here, but for 7zz
                    // only with zip.
                    if (tool == "bsdtar" || format == F::zip) {
                        EXPECT_EQ(fs::status(root / "exec.sh").permissions(), fs::perms(0755));
                        EXPECT_EQ(fs::status(root / "中文.txt").permissions(), fs::perms(0600));
                    }
                }
            }
        }
    }
}

TEST_F(Writer, PlansAndReports)
{
    fs::create_directories(tmp / "Photos/sub");
    writeFile(tmp / "Photos/a.jpg", "a");
    writeFile(tmp / "Photos/sub/b.jpg", "b");
    const Strings photos = memberPaths(ArchiveWriter::plan({tmp / "Photos"}));
    // The four are Photos, Photos/a.jpg, Photos/sub and Photos/sub/b.jpg: the folder given as a
    // source is a member too.
    ASSERT_EQ(photos.size(), 4u);
    EXPECT_EQ(photos[0], "Photos");
    // Comparing iterators compares positions: a folder has to come before its content. The order
    // among siblings is left open.
    EXPECT_LT(std::find(photos.begin(), photos.end(), "Photos/sub"), std::find(photos.begin(), photos.end(), "Photos/sub/b.jpg"));
    EXPECT_NE(std::find(photos.begin(), photos.end(), "Photos/a.jpg"), photos.end());

    writeFile(tmp / "x.txt", "x");
    fs::create_directories(tmp / "F");
    writeFile(tmp / "F/y.txt", "y");
    std::vector<ArchiveWriter::Progress> reports;
    // The comma operator stores the report and then yields true, the answer that lets the creation
    // go on.
    const auto record = [&](const ArchiveWriter::Progress &p) { return reports.push_back(p), true; };
    EXPECT_EQ(ArchiveWriter().create(tmp / "xf.zip", {tmp / "x.txt", tmp / "F"}, {}, record).files, 2);
    // One report for each of the two small files and none for the folder F, matching the count of
    // 2 above.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(std::tie(reports[0].currentPath, reports[0].completedFiles, reports[0].totalFiles), std::make_tuple("x.txt", 1, 2));
    EXPECT_EQ(std::tie(reports[1].currentPath, reports[1].completedFiles, reports[1].totalFiles), std::make_tuple("F/y.txt", 2, 2));
    Strings members;
    for (const auto &e : ArchiveReader(tmp / "xf.zip").list().entries)
        members.push_back(e.path);
    // Sources keep the order in which they were given, with each folder just ahead of what it
    // contains.
    EXPECT_EQ(members, (Strings{"x.txt", "F", "F/y.txt"}));

    fs::create_directories(tmp / "D");
    reports.clear();
    // A source that is only an empty folder is valid: the archive holds that one member, the file
    // count is 0 and the handler is never called.
    EXPECT_EQ(ArchiveWriter().create(tmp / "d.tar.gz", {tmp / "D"}, {F::tarGz, 6, {}}, record).files, 0);
    EXPECT_TRUE(reports.empty());
    const auto listing = ArchiveReader(tmp / "d.tar.gz").list();
    ASSERT_EQ(listing.entries.size(), 1u);
    // The entry's own modification time is put into the expected value, so everything except the
    // time is compared.
    EXPECT_EQ(listing.entries[0], (ArchiveEntry{"D", 0, listing.entries[0].modified, true, false, false}));
}

// Covers an empty source list, a missing source and a destination folder that does not exist.
TEST_F(Writer, FailuresBeforeTheOpenLeaveNoFile)
{
    writeFile(tmp / "here.txt", "h");
    EXPECT_EQ(createError(tmp / "a.zip", {}), ArchiveError::writeFailed("没有要打包的内容"));
    // The readable source comes first, so finding the second one missing must still leave nothing
    // at the destination. The error carries the bare file name, not the full path.
    EXPECT_EQ(createError(tmp / "a.zip", {tmp / "here.txt", tmp / "gone.txt"}), ArchiveError::cannotOpen("gone.txt"));
    EXPECT_FALSE(fs::exists(tmp / "a.zip"));
    EXPECT_EQ(createError(tmp / "no/such/dir/a.zip", {tmp / "here.txt"}).kind(), Kind::writeFailed);
}

// An existing archive must survive a cancelled creation byte for byte and be replaced by a
// completed one, with no partial file left either way.
TEST_F(Writer, ReplacesOnlyWithAFinishedArchive)
{
    for (int i = 0; i < 3; ++i)
        writeFile(tmp / ("f" + std::to_string(i)), std::string(1000, char('0' + i)));
    const std::vector<fs::path> sources{tmp / "f0", tmp / "f1", tmp / "f2"};
    const fs::path dest = tmp / "existing.zip";
    writeFile(dest, "the user's old archive");

    int calls = 0;
    // The comma operator counts the call and yields false, which asks for cancellation at the
    // first report. The count of 1 checked next shows that the handler is not called again after
    // refusing.
    EXPECT_EQ(createError(dest, sources, {}, [&](const auto &) { return ++calls, false; }), ArchiveError::cancelled());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(readFile(dest), "the user's old archive");
    EXPECT_EQ(leftovers(dest), Strings{});

    // The same destination is written again, this time to the end, which also shows that the
    // cancelled attempt left nothing in the way.
    EXPECT_EQ(ArchiveWriter().create(dest, sources, {F::zip, 6, {}}).files, 3);
    EXPECT_EQ(ArchiveReader(dest).list().entries.size(), 3u);
    EXPECT_EQ(leftovers(dest), Strings{});
}

TEST_F(Writer, UnreadableFilesFailEmptyOnesAreNeverOpened)
{
    // Root reads everything, so this runs as the unprivileged "nobody" in a child.
    fs::permissions(tmp.path(), fs::perms::all);
    writeFile(tmp / "ok", "ok");
    // This file is empty and has no permission bits, so the creation can succeed only if the file
    // is never opened; its size already says there is nothing to read.
    writeFile(tmp / "empty-locked", "");
    writeFile(tmp / "locked", "data");
    fs::permissions(tmp / "empty-locked", fs::perms::none);
    fs::permissions(tmp / "locked", fs::perms::none);
    writeFile(tmp / "old.zip", "old");
    // Writable by everyone, as is the folder, so the only thing stopping the child is the locked
    // source and not the destination.
    fs::permissions(tmp / "old.zip", fs::perms(0666));

    EXPECT_EQ(inChild([&] { ArchiveWriter().create(tmp / "e.zip", {tmp / "ok", tmp / "empty-locked"}, {}); }, true), 0);
    // An ArchiveError thrown in the child comes back as an exit status derived from its kind, so
    // the parent can tell cannotOpen from other failures.
    EXPECT_EQ(inChild([&] { ArchiveWriter().create(tmp / "old.zip", {tmp / "ok", tmp / "locked"}, {}); }, true),
              exitFor(int(Kind::cannotOpen)));
    EXPECT_EQ(readFile(tmp / "old.zip"), "old");
    EXPECT_EQ(leftovers(tmp / "old.zip"), Strings{});
}

// A link found inside a source is stored as a link, while a link that is itself given as a source
// is followed and its content is stored under the link's name.
TEST_F(Writer, LinksBelowASourceAreStoredAsLinks)
{
    fs::create_directories(tmp / "S/inner");
    writeFile(tmp / "S/inner/f", "f");
    // Points from S/inner back to S, so a walk that followed it would go round in circles.
    fs::create_directory_symlink("..", tmp / "S/inner/loop");
    // The target does not exist, so a plan that resolved the link instead of storing it would find
    // nothing there.
    fs::create_symlink("nowhere", tmp / "S/dangling");
    fs::create_directory_symlink("S", tmp / "via-link");
    using Kinds = std::map<std::string, std::pair<bool, bool>>;
    // Maps each archive path to the pair of isDirectory and isSymlink. As a map it ignores order,
    // which other tests check.
    Kinds kinds;
    for (const auto &i : ArchiveWriter::plan({tmp / "S", tmp / "via-link"}))
        kinds[i.archivePath] = {i.isDirectory, i.isSymlink};
    const Kinds expected{{"S", {true, false}}, {"S/inner", {true, false}}, {"S/inner/f", {false, false}},
                         {"S/inner/loop", {false, true}}, {"S/dangling", {false, true}}, {"via-link", {true, false}},
                         {"via-link/inner", {true, false}}, {"via-link/inner/f", {false, false}},
                         {"via-link/inner/loop", {false, true}}, {"via-link/dangling", {false, true}}};
    EXPECT_EQ(kinds, expected);
    for (F format : F::allCases()) {
        SCOPED_TRACE(format.rawValue());
        const fs::path archive = tmp / ("s." + std::string(format.fileExtension()));
        // Three counts the file f and the two links, loop and dangling; S and S/inner are folders
        // and do not count.
        EXPECT_EQ(ArchiveWriter().create(archive, {tmp / "S"}, {format, 1, {}}).files, 3);
        ASSERT_EQ(extractWith("bsdtar", archive, tmp / "out", format), 0);
        EXPECT_EQ(fs::read_symlink(tmp / "out/S/inner/loop"), "..");
        EXPECT_EQ(fs::read_symlink(tmp / "out/S/dangling"), "nowhere");
        EXPECT_EQ(readFile(tmp / "out/S/inner/f"), "f");
    }
}

TEST_F(Writer, TrailingSlashesNameTheFolder)
{
    fs::create_directories(tmp / "src/sub");
    writeFile(tmp / "src/sub/b.txt", "b");
    for (const std::string given : {"src/", "src//"}) {
        // replace_filename keeps the slashes, giving a path that ends in "src/". filename() of
        // such a path is empty, so the member name has to come from the last component that is
        // not.
        EXPECT_EQ(memberPaths(ArchiveWriter::plan({(tmp / "x").replace_filename(given)})),
                  (Strings{"src", "src/sub", "src/sub/b.txt"})) << given;
    }
    ASSERT_EQ(ArchiveWriter().create(tmp / "a.zip", {tmp.path().string() + "/src/"}, {}).files, 1);
    fs::path out = tmp / "out";
    // extract counts folders as well: src, src/sub and b.txt make 3, whereas create reported 1 for
    // the same archive.
    EXPECT_EQ(ArchiveReader(tmp / "a.zip").extract(out), 3);
    EXPECT_EQ(readFile(out / "src/sub/b.txt"), "b");
}

TEST_F(Writer, ReplacingKeepsTheArchivesMode)
{
    writeFile(tmp / "a.txt", "a");
    for (F format : F::allCases()) {
        SCOPED_TRACE(format.rawValue());
        const fs::path archive = tmp / ("private." + std::string(format.fileExtension()));
        writeFile(archive, "old");
        // Owner-only access, narrower than the mode a new file normally gets, so a replacement
        // that ignored the old mode would show.
        fs::permissions(archive, fs::perms(0600));
        ArchiveWriter().create(archive, {tmp / "a.txt"}, {format, 6, {}});
        EXPECT_EQ(fs::status(archive).permissions(), fs::perms(0600));
        // Rules out the trivial case in which the mode is right only because the old file was
        // never replaced.
        EXPECT_NE(readFile(archive), "old");
    }
}

// Cancelling inside one big file is answered at the next block, not at the file's end.
TEST_F(Writer, CancelInsideABigFile)
{
    // 48 MiB of random bytes barely compress, so packing this one file takes long enough to be
    // interrupted in the middle.
    writeFile(tmp / "big.bin", randomBytes(48 << 20, 11));
    for (F format : {F::zip, F::tarGz, F::tarXz}) {
        SCOPED_TRACE(format.rawValue());
        std::vector<ArchiveWriter::Progress> reports;
        // Noted inside the handler just before it answers false. The time from there until create
        // has returned is the delay a user would feel after cancelling.
        std::chrono::steady_clock::time_point answered;
        const fs::path archive = tmp / ("big." + std::string(format.fileExtension()));
        EXPECT_EQ(createError(archive, {tmp / "big.bin"}, {format, 9, {}},
                              [&](const ArchiveWriter::Progress &p) {
                                  reports.push_back(p);
                                  answered = std::chrono::steady_clock::now();
                                  return false;
                              }),
                  ArchiveError::cancelled());
        // Generous, so a loaded machine cannot fail it: the file itself takes far longer at
        // level 9, and the half-second goal belongs to the benchmarks.
        const auto late = std::chrono::steady_clock::now() - answered;
        EXPECT_LT(late, std::chrono::seconds(5));
        // Exactly one report, since nothing may be reported after the refusal, and its byte count
        // below the total shows that it came in the middle of the file.
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_LT(reports[0].completedBytes, reports[0].totalBytes);
        // xz's encoder takes a whole block in at once; the count shows what it has compressed.
        if (format != F::tarXz) {
            EXPECT_EQ(reports[0].completedFiles, 0);
            EXPECT_GT(reports[0].completedBytes, 0);
        }
        EXPECT_EQ(reports[0].totalBytes, 48 << 20);
        EXPECT_FALSE(fs::exists(archive));
        EXPECT_EQ(leftovers(archive), Strings{});
    }
}

// Blocks are cut the same way whatever the thread count, so the archive is too.
TEST_F(Writer, SameBytesForOneThreadAndMany)
{
    fs::create_directories(tmp / "in");
    writeFile(tmp / "in/text", [] {
        std::string s;
        // Runs until the text reaches 3 MiB, roughly 93000 lines, so i * 7919 stays below 2^31 and
        // the int product does not overflow. The modulus varies the number while the rest of each
        // line repeats.
        for (int i = 0; s.size() < (3u << 20); ++i)
            s += "line " + std::to_string(i * 7919 % 100003) + " of a compressible file\n";
        return s;
    }());
    writeFile(tmp / "in/random", randomBytes(700000, 5));
    // Sizes run from 0 bytes for small0 to 49 * 37 = 1813 bytes for small49, so an empty member
    // and many short ones are included.
    for (int i = 0; i < 50; ++i)
        writeFile(tmp / "in" / ("small" + std::to_string(i)), std::string(i * 37, char('a' + i % 26)));
    for (F format : {F::zip, F::tarGz, F::tarXz}) {
        for (int level : {0, 6}) {
            SCOPED_TRACE(std::string(format.rawValue()) + " " + std::to_string(level));
            std::string bytes[2];
            for (int run = 0; run < 2; ++run) {
                // The variable is set before each creation: one thread in the first run, six in
                // the second.
                setenv("KESTRUM_THREADS", run == 0 ? "1" : "6", 1);
                const fs::path archive = tmp / ("t" + std::to_string(run) + "." + std::string(format.fileExtension()));
                ArchiveWriter().create(archive, {tmp / "in"}, {format, level, {}});
                bytes[run] = readFile(archive);
            }
            // The environment belongs to the whole process, so the setting is taken back before
            // later code can see it.
            unsetenv("KESTRUM_THREADS");
            EXPECT_EQ(bytes[0].size(), bytes[1].size());
            // EXPECT_TRUE on the comparison keeps gtest from printing two whole archives when they
            // differ; the size check above still gives a useful hint.
            EXPECT_TRUE(bytes[0] == bytes[1]);
        }
    }
}

// Sizes and offsets past 4 GiB and counts past 65,535 need Zip64 fields every reader must find.
TEST_F(Writer, ZipPastFourGigabytesAndSixtyFiveThousandMembers)
{
    fs::create_directories(tmp / "big");
    {
        // Sparse, so the test writes almost nothing; the marker at the end makes the CRC count.
        const fs::path huge = tmp / "big/huge.bin";
        const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        const std::string tail = "the last bytes";
        // 4294967296 + 5242880 = 4300210176 bytes, the size Python reports below. The casts
        // matter, because shifting a plain int 4 by 30 would overflow.
        const off_t size = (off_t(4) << 30) + (off_t(5) << 20);
        // Writing 14 bytes that end exactly at size gives the file its full length; everything
        // before them is a hole that reads as zeros.
        ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), size - off_t(tail.size())), ssize_t(tail.size()));
        ::close(fd);
    }
    writeFile(tmp / "big/after.txt", "after the big one");
    const fs::path bigZip = tmp / "big.zip";
    // after.txt comes second, so its header lies past 4 GiB.
    ASSERT_EQ(ArchiveWriter().create(bigZip, {tmp / "big/huge.bin", tmp / "big/after.txt"}, {F::zip, 1, {}}).files, 2);
    EXPECT_EQ(run("7zz t '" + bigZip.string() + "' >/dev/null"), 0);
    std::string sizes;
    // Python lists names and sizes from the zip's directory and then reads after.txt, which works
    // only if its offset beyond 4 GiB is found correctly.
    ASSERT_EQ(run("python3 -c 'import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); "
                  "print(*[(i.filename, i.file_size) for i in z.infolist()]); print(z.read(\"after.txt\").decode())' '" +
                      bigZip.string() + "'",
                  &sizes),
              0);
    EXPECT_EQ(sizes, "('huge.bin', 4300210176) ('after.txt', 17)\nafter the big one\n");

    // Just above 65535, the most a 16-bit member count can hold.
    constexpr int kFiles = 66000;
    // 66 folders of 1000 files each. Every seventh file is empty, so members with and without data
    // alternate throughout the archive.
    for (int d = 0; d < 66; ++d) {
        const fs::path folder = tmp / "many" / std::to_string(d);
        fs::create_directories(folder);
        for (int i = 0; i < kFiles / 66; ++i)
            writeFile(folder / std::to_string(i), i % 7 == 0 ? "" : std::to_string(d * 1000 + i));
    }
    const fs::path manyZip = tmp / "many.zip";
    ASSERT_EQ(ArchiveWriter().create(manyZip, {tmp / "many"}, {F::zip, 6, {}}).files, kFiles);
    std::string count;
    ASSERT_EQ(run("python3 -c 'import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None; "
                  "print(len(z.infolist()), z.read(\"many/65/999\").decode())' '" + manyZip.string() + "'",
                  &count),
              0);
    // The 67 extra members are the 66 folders and "many" itself, 66067 in all. File 999 in folder
    // 65 is not empty, as 999 % 7 is 5, and holds 65 * 1000 + 999 = 65999.
    EXPECT_EQ(count, std::to_string(kFiles + 67) + " 65999\n");
    EXPECT_EQ(run("7zz t '" + manyZip.string() + "' >/dev/null"), 0);
    EXPECT_EQ(ArchiveReader(manyZip).list().entries.size(), std::size_t(kFiles + 67));
}

// An encrypted zip is encrypted as it is written: no file made during the run, the temporary
// one included, ever holds the sources' bytes.
TEST_F(Writer, EncryptedZipNeverWritesPlaintext)
{
    // A fixed text repeated on every line of every source, so plain source bytes on disk can be
    // found by a simple search.
    const std::string marker = "MARKER-5b1e-plain-text";
    fs::create_directories(tmp / "src");
    // File i has at least 40000 * (i + 1) bytes, so the twelve sources range from about 40 KB to
    // 480 KB.
    for (int i = 0; i < 12; ++i) {
        std::string body;
        while (body.size() < std::size_t(40000 * (i + 1)))
            body += marker + " line " + std::to_string(body.size()) + "\n";
        writeFile(tmp / "src" / ("f" + std::to_string(i)), body);
    }
    fs::create_directories(tmp / "out");
    // Searches every regular file below out. Only the archive and what the writer puts beside it
    // are there; the plain sources lie in another folder.
    const auto scan = [&] {
        for (const auto &entry : fs::recursive_directory_iterator(tmp / "out"))
            if (entry.is_regular_file()) {
                EXPECT_EQ(readFile(entry.path()).find(marker), std::string::npos) << entry.path();
            }
    };
    // Level 0 makes the search strict: without compression to break up the marker, any unencrypted
    // data would show it literally.
    for (int level : {0, 6}) {
        SCOPED_TRACE(level);
        int reports = 0;
        const fs::path archive = tmp / "out/secret.zip";
        ArchiveWriter().create(archive, {tmp / "src"}, {F::zip, level, "s3cret"}, [&](const ArchiveWriter::Progress &) {
            // Scanning from the progress handler looks at the files while the archive is still
            // being written; the scan after create sees only the final state.
            scan();
            return ++reports, true;
        });
        // Every one of the 12 files has to be reported at least once, so the scan is known to have
        // run during the creation; more reports are allowed.
        EXPECT_GE(reports, 12);
        scan();
        EXPECT_NE(run("7zz t -p'wrong' '" + archive.string() + "' >/dev/null 2>&1"), 0);
        EXPECT_EQ(run("7zz t -p's3cret' '" + archive.string() + "' >/dev/null"), 0);
        const fs::path dest = tmp / ("x" + std::to_string(level));
        // Twelve files plus the folder src.
        EXPECT_EQ(ArchiveReader(archive, "s3cret").extract(dest), 13);
        EXPECT_EQ(readFile(dest / "src/f11"), readFile(tmp / "src/f11"));
    }
}

// A full disk mid-archive (here a file size limit) fails the creation with writeFailed, through
// the worker threads and libarchive's callbacks alike, and leaves the old archive as it was.
TEST_F(Writer, AFullDiskFailsAndLeavesTheOldArchive)
{
    // 3 MiB of random data cannot shrink below the 256 KiB limit set in the child, so every format
    // is bound to hit it.
    writeFile(tmp / "data.bin", randomBytes(3 << 20, 9));
    // Few threads matter: the pipeline's sink then meets the full disk while blocks are pushed.
    for (const char *threads : {"1", "2", ""})
    for (F format : {F::zip, F::sevenZip, F::tarGz, F::tarXz}) {
        SCOPED_TRACE(std::string(format.rawValue()) + " threads=" + threads);
        const fs::path archive = tmp / ("old." + std::string(format.fileExtension()));
        writeFile(archive, "old archive");
        // The limit and the signal setting apply to a whole process, and a lowered hard limit
        // cannot be raised again without privilege, hence the child.
        EXPECT_EQ(inChild([&] {
                      if (*threads)
                          setenv("KESTRUM_THREADS", threads, 1);
                      // Exceeding the limit raises SIGXFSZ, which by default ends the process.
                      // When it is ignored the write fails with EFBIG instead, and the writer gets
                      // an error it can report.
                      std::signal(SIGXFSZ, SIG_IGN);
                      const rlimit limit{256 << 10, 256 << 10};
                      setrlimit(RLIMIT_FSIZE, &limit);
                      ArchiveWriter().create(archive, {tmp / "data.bin"}, {format, 1, {}});
                  }),
                  exitFor(int(Kind::writeFailed)));
        EXPECT_EQ(readFile(archive), "old archive");
        EXPECT_EQ(leftovers(archive), Strings{});
    }
}

// An extraction sets the process umask to 0 for a moment in every header it writes (libarchive's
// disk writer); an archive created meanwhile on another thread must still get the user's mode,
// never 0666.
TEST_F(Writer, ModesNeverComeFromTheUmaskOfTheMoment)
{
    // umask can only be read by setting it, so the previous value is kept here for restoring at
    // the end.
    const mode_t saved = umask(022);
    // Taken from userUmask() and not from the live umask, which the other thread keeps changing. A
    // user umask of 022, for example, gives 0666 & ~022 = 0644.
    const mode_t expected = 0666 & ~mode_t(Kestrum::userUmask());
    // Two thousand folder entries mean two thousand headers per extraction, and so many moments at
    // which the umask is 0.
    std::vector<Member> folders;
    for (int i = 0; i < 2000; ++i)
        folders.push_back(dir("d" + std::to_string(i)));
    writeArchive(tmp / "folders.tar", "pax", folders);
    writeFile(tmp / "a.txt", "a");
    fs::create_directories(tmp / "out");

    // Written by this thread and read by the extracting one, so it has to be atomic.
    std::atomic<bool> done = false;
    std::thread extracting([&] {
        for (int round = 0; !done; ++round) {
            // A new folder for each round, removed afterwards, so every extraction creates all its
            // folders anew.
            const fs::path to = tmp / ("x" + std::to_string(round));
            ArchiveReader(tmp / "folders.tar").extract(to);
            fs::remove_all(to);
        }
    });
    const auto modeOf = [](const fs::path &p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 07777;
    };
    int wrong = 0;
    // A wrong mode appears only when the timing is unlucky, so many attempts are made; the loop
    // stops at the first hit.
    for (int i = 0; i < 20000 && wrong == 0; ++i) {
        {
            // Lives only in this inner block, so each pass creates a new temporary file. Its mode
            // is read through the descriptor right after creation.
            detail::TemporaryFile scratch(tmp / "out/scratch.zip");
            struct stat st {};
            ::fstat(scratch.fd(), &st);
            wrong += (st.st_mode & 07777) != expected;
        }
        // Whole archives take longer than a bare temporary file, so they are made only every
        // hundredth pass, 200 times in all.
        if (i % 100 == 0) {
            const fs::path archive = tmp / ("out/" + std::to_string(i) + ".zip");
            ArchiveWriter().create(archive, {tmp / "a.txt"}, {});
            wrong += modeOf(archive) != expected;
            // Volumes are separate files named with a number after the archive's name, so the
            // first of them is checked as well.
            ArchiveWriter().createVolumes(archive, {tmp / "a.txt"}, {}, 1024);
            wrong += modeOf(archive.string() + ".001") != expected;
        }
    }
    // The flag has to be set before join, or the thread would never stop. The umask is restored
    // only after join, because a running extraction could still change it.
    done = true;
    extracting.join();
    umask(saved);
    EXPECT_EQ(wrong, 0);
}

// A file that shrinks or grows while it is read fails the creation naming it, in every format,
// and the old archive stays. The progress handler changes it between two of its blocks.
TEST_F(Writer, ASourceChangedWhilePackedFailsNamingIt)
{
    for (F format : {F::zip, F::sevenZip, F::tarGz, F::tarXz})
    for (const bool shrink : {true, false}) {
        SCOPED_TRACE(std::string(format.rawValue()) + (shrink ? " shrinks" : " grows"));
        writeFile(tmp / "a.txt", "first");
        // 4 MiB, large enough for a report to arrive while the file is only partly read.
        writeFile(tmp / "big.bin", randomBytes(4 << 20, 3));
        const fs::path archive = tmp / ("old." + std::string(format.fileExtension()));
        writeFile(archive, "old archive");
        // Limits the change to the first report from big.bin; the check after the creation then
        // proves that it really took place.
        bool changed = false;
        const ArchiveError e = createError(archive, {tmp / "a.txt", tmp / "big.bin"}, {format, 0, {}},
                                           [&](const ArchiveWriter::Progress &p) {
                                               if (p.currentPath == "a.txt") {
                                                   // The next report then comes inside big.bin.
                                                   std::this_thread::sleep_for(std::chrono::milliseconds(120));
                                               } else if (p.currentPath == "big.bin" && !changed) {
                                                   changed = true;
                                                   // Shrinking cuts the 4 MiB file to 1000 bytes, so
                                                   // the expected data runs out early; growing appends
                                                   // four bytes beyond the size planned for.
                                                   if (shrink)
                                                       fs::resize_file(tmp / "big.bin", 1000);
                                                   else
                                                       std::ofstream(tmp / "big.bin", std::ios::app) << "more";
                                               }
                                               return true;
                                           });
        EXPECT_TRUE(changed);
        EXPECT_EQ(e, ArchiveError::sourceChanged("big.bin"));
        EXPECT_EQ(e.errorDescription(), "「big.bin」在压缩时被改动了");
        EXPECT_TRUE(readFile(archive) == "old archive");
        EXPECT_EQ(leftovers(archive), Strings{});
    }
}

// FIFOs and sockets cannot be stored in any of these formats: they are left out and named,
// never stored as empty files (and a FIFO is never opened, which would block).
TEST_F(Writer, SpecialFilesAreLeftOutAndNamed)
{
    fs::create_directories(tmp / "src/sub");
    writeFile(tmp / "src/a.txt", "a");
    // One FIFO lies deep inside a source folder and the other is given as a source itself, since
    // the two reach the plan by different routes.
    ASSERT_EQ(mkfifo((tmp / "src/sub/pipe").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo((tmp / "lone-pipe").c_str(), 0644), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = (tmp / "src/sock").string();
    // sun_path is a fixed array. Requiring the path to be strictly shorter leaves room for the
    // terminating zero, which the zero-initialised address already supplies.
    ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
    std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
    // Binding is what creates the socket file on disk; nothing ever listens on it or connects.
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    for (F format : F::allCases()) {
        SCOPED_TRACE(std::string(format.rawValue()));
        const fs::path archive = tmp / ("out." + std::string(format.fileExtension()));
        const ArchiveWriter::CreateSummary summary = ArchiveWriter().create(archive, {tmp / "src", tmp / "lone-pipe"}, {format, 6, {}});
        EXPECT_EQ(summary.files, 1);
        // Both lists are sorted before comparing, because the order in which a folder is walked is
        // not fixed.
        Strings skipped = summary.skippedSpecialFiles;
        std::sort(skipped.begin(), skipped.end());
        EXPECT_EQ(skipped, (Strings{"lone-pipe", "src/sock", "src/sub/pipe"}));
        Strings listed;
        for (const auto &entry : ArchiveReader(archive).list().entries)
            listed.push_back(entry.path);
        std::sort(listed.begin(), listed.end());
        EXPECT_EQ(listed, (Strings{"src", "src/a.txt", "src/sub"}));
    }
    ::close(sock);
    // When the only source is left out, the creation fails instead of producing an empty archive.
    EXPECT_EQ(createError(tmp / "none.zip", {tmp / "lone-pipe"}).kind(), Kind::writeFailed) << "nothing left to pack";
}

// File names that are not UTF-8 (a GBK name, the lone bytes 0xff and 0xfe) keep their bytes:
// zip stores them unflagged, 7z as 7-Zip escapes them, tar as pax binary names, and all extract
// (7zz, GNU tar, and for 7z our own reader) to the very same names, none lost or merged.
TEST_F(Writer, NamesThatAreNotUtf8KeepTheirBytes)
{
    // The order is by byte value, as std::string compares chars as unsigned, so the list can be
    // matched directly with the sorted result of namesIn.
    const Strings names{"plain.txt", "\xd6\xd0\xce\xc4.txt", "\xfe.txt", "\xff.txt"}; // sorted
    fs::create_directories(tmp / "src");
    // Each file contains its own name, so two names that were swapped or merged during extraction
    // show up as wrong content.
    for (const auto &name : names)
        writeFile(tmp / "src" / name, name);
    const auto namesIn = [](const fs::path &folder) {
        Strings found;
        for (const auto &entry : fs::directory_iterator(folder)) {
            found.push_back(entry.path().filename().string());
            EXPECT_EQ(readFile(entry.path()), found.back());
        }
        std::sort(found.begin(), found.end());
        return found;
    };
    for (F format : F::allCases()) {
        SCOPED_TRACE(std::string(format.rawValue()));
        const fs::path archive = tmp / ("names." + std::string(format.fileExtension()));
        ASSERT_EQ(ArchiveWriter().create(archive, {tmp / "src"}, {format, 6, {}}).files, 4);
        const fs::path byPeer = tmp / ("peer-" + std::string(format.fileExtension()));
        fs::create_directories(byPeer);
        // tar: GNU tar reads the pax hdrcharset=BINARY names as their bytes.
        const bool tar = format == F::tarGz || format == F::tarXz;
        // 7zz unpacks zip and 7z in one step, and GNU tar does the same for both tar formats,
        // choosing the decompressor itself.
        ASSERT_EQ(run(tar ? "tar xaf '" + archive.string() + "' -C '" + byPeer.string() + "' 2>/dev/null"
                          : "7zz x -bd -bso0 -o'" + byPeer.string() + "' '" + archive.string() + "'"),
                  0);
        EXPECT_EQ(namesIn(byPeer / "src"), names);
    }
    const fs::path ours = tmp / "ours";
    // Reuses the 7z archive left by the loop above. Five is the four files plus the folder src.
    EXPECT_EQ(ArchiveReader(tmp / "names.7z").extract(ours), 5);
    EXPECT_EQ(namesIn(ours / "src"), names);
}
