// Extraction in one pass with a pool of writers: the same results as one thread, in every order
// an archive can put its members.
#include <kestrum/ArchiveReader.h>
#include <kestrum/ArchiveWriter.h>

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>

using namespace kestrum;
using namespace testsupport;
using Kind = ArchiveError::Kind;

namespace {

// What one extraction leaves behind: `error` stays empty when it returned normally, and `snapshot`
// is taken either way, so the leftovers of a failed run can be compared as well.
struct Outcome {
    std::optional<ArchiveError> error;
    std::vector<std::string> snapshot;
};

// Removes `dest` first, so that a test can run two thread counts into the same folder and each
// snapshot shows one run alone. Only ArchiveError becomes part of the outcome; another exception
// leaves the function and fails the test.
Outcome extractWith(int threads, const fs::path &arc, const fs::path &dest, const ArchiveReader::ExtractOptions &options = {})
{
    ThreadCount scope(threads);
    Outcome outcome;
    removeTree(dest);
    try {
        ArchiveReader(arc).extract(dest, options);
    } catch (const ArchiveError &e) {
        outcome.error = e;
    }
    outcome.snapshot = snapshotOf(dest);
    return outcome;
}

// The lines of `a` that `b` lacks (both sorted).
std::vector<std::string> onlyIn(const std::vector<std::string> &a, const std::vector<std::string> &b)
{
    // set_difference counts duplicates: {x, x} against {x} leaves one x. Callers ask in both
    // directions, since an empty result one way still allows extra lines on the other side; a
    // failure then prints just the differing lines.
    std::vector<std::string> rest;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(rest));
    return rest;
}

// Every row with every format.
template <typename Row>
std::vector<std::pair<Row, std::string>> rowsByFormat(const std::vector<Row> &rows, const std::vector<std::string> &formats)
{
    // The rows are copied into the result, so a loop may run over the returned vector directly.
    // Nine rows with two formats give 18 pairs, those of the first format in front.
    std::vector<std::pair<Row, std::string>> all;
    for (const auto &format : formats)
        for (const Row &row : rows)
            all.emplace_back(row, format);
    return all;
}

// `dest` sits inside `work` so that tests can look for anything that landed beside it. The paths
// are initialised from one another, so their order of declaration matters: `tmp`, `work`, `dest`.
// SetUp makes `work` only; `dest` is left to the extraction or to the test.
class Pool : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path work = tmp / "work";
    fs::path dest = work / "dest";
    void SetUp() override { fs::create_directories(work); }
};

} // namespace

TEST_F(Pool, LinksAndFilesUnderOneNameComeOutAsWithOneThread)
{
    // The links point at the parent of `dest` by absolute path, so a write that followed one would
    // put evil.txt straight into `work`, where the checks below look.
    const std::string outside = work.string();
    writeFile(work / "outside.txt", "keep");
    struct Row {
        std::string name;
        std::vector<Member> members;
    };
    // Each row uses one name for two things, or puts a member below or behind a name that may
    // still be waiting for its writer. The order inside a row is the case under test; sorting the
    // members would lose it. The `fill/7` row relies on withFiller supplying that file.
    const std::vector<Row> rows{
        {"file, then a link in its place, then a file through it",
         {file("a", "1"), symlinkTo("a", outside), file("a/evil.txt", "E")}},
        {"link, then a folder in its place, then a file inside",
         {symlinkTo("l", outside), dir("l"), file("l/evil.txt", "E")}},
        {"files in a folder, then a link in its place, then a file through it",
         {file("d/1"), file("d/2"), symlinkTo("d", outside), file("d/evil.txt", "E")}},
        {"a queued file, then a link under the same name among more files",
         withFiller({file("x", "first"), symlinkTo("x", "../outside.txt"), file("fill/y"), file("x/evil.txt", "E")}, "more")},
        {"a link replaced by a file, then a file below that name",
         {symlinkTo("r", outside), file("r", "plain"), file("r/inner", "i")}},
        {"the same file three times", {file("s", "1"), file("s", "22"), file("s", "333")}},
        {"hard link to a file later replaced by a link", {file("t", "t"), symlinkTo("t", outside), hardlinkTo("h", "t")}},
        {"hard link to a file written among many", withFiller({hardlinkTo("h", "fill/7", "new")})},
        {"folder below a queued file", {file("p", "x"), file("p/q/r", "r")}},
    };
    // In a zip the writers decode the files themselves, on handles of their own.
    for (const auto &[row, format] : rowsByFormat(rows, {"pax", "zip"})) {
        SCOPED_TRACE(row.name + " (" + format + ")");
        const fs::path arc = tmp / ("mix." + format);
        // The filler makes the archive more than a handful of members, so that the run with four
        // threads has enough work to share out.
        writeArchive(arc, format, withFiller(row.members));
        // Taken before any extraction, because a mode or time applied through one of the links
        // would land on `work` itself.
        struct stat before {};
        ASSERT_EQ(::stat(work.c_str(), &before), 0);
        const Outcome one = extractWith(1, arc, dest);
        const Outcome many = extractWith(4, arc, dest);
        // A row may fail, as long as both runs fail with the same error and leave the same tree.
        EXPECT_EQ(one.error, many.error);
        EXPECT_EQ(onlyIn(one.snapshot, many.snapshot), std::vector<std::string>{});
        EXPECT_EQ(onlyIn(many.snapshot, one.snapshot), std::vector<std::string>{});
        // The count catches a stray file whatever its name: with 100 entries under `dest`, `work`
        // must hold 102, and one more file beside `dest` makes it 103.
        EXPECT_EQ(treeOf(work).size(), treeOf(dest).size() + 2) << "only dest and outside.txt beside it";
        EXPECT_EQ(readFile(work / "outside.txt"), "keep");
        EXPECT_FALSE(fs::exists(work / "evil.txt"));
        struct stat after {};
        ASSERT_EQ(::stat(work.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode) << "the folder beside dest changed its mode";
        // The time cannot be compared with `before`, since removing and recreating `dest` changes
        // the folder's time anyway. It is enough that it did not become the members' time.
        EXPECT_NE(after.st_mtime, 1700000000) << "a member's time reached the folder beside dest";
    }
}

TEST_F(Pool, AHardLinkToAFileStillQueuedIsMadeWithAnyThreadCount)
{
    // GNU tar's shape: many files, then a hard link to the last one, into a new folder, where
    // the link's target may still be waiting for its writer.
    std::vector<Member> members;
    // Sizes run from 50 to 149 bytes, so no two of the files have the same length.
    for (int i = 0; i < 100; ++i)
        members.push_back(file("src/file-" + std::to_string(i) + ".txt", std::string(std::size_t(50 + i), 'a')));
    // The link comes directly after its target, which leaves a writer the least time to have
    // created file-99.txt.
    members.push_back(hardlinkTo("src/last-link.txt", "src/file-99.txt"));
    const fs::path arc = tmp / "links.tar";
    writeArchive(arc, "gnutar", members);
    // One listing serves all the runs that want one; it is shared and const, so no run can change
    // it for the next.
    const auto listing = std::make_shared<const ArchiveListing>(ArchiveReader(arc).list());
    const Outcome one = extractWith(1, arc, dest);
    // The single-threaded run is the reference below, so it has to succeed before a comparison
    // with it means anything.
    ASSERT_EQ(one.error, std::nullopt);
    for (const int threads : {2, 8}) {
        for (const bool withListing : {false, true}) {
            SCOPED_TRACE(std::to_string(threads) + " threads" + (withListing ? ", with a listing" : ""));
            ArchiveReader::ExtractOptions options;
            if (withListing)
                options.listing = listing;
            const Outcome many = extractWith(threads, arc, dest, options);
            EXPECT_EQ(many.error, std::nullopt);
            EXPECT_EQ(many.snapshot, one.snapshot);
            // Two names for one inode count 2. A separate copy with the same bytes would count 1.
            EXPECT_EQ(fs::hard_link_count(dest / "src/last-link.txt"), 2u);
        }
    }
}

TEST_F(Pool, ALaterNameThatIsNotUtf8StartsAgainWithNothingLeft)
{
    // "文件" in UTF-8 also reads as GBK ("鏂囦欢"); the later GBK name makes GBK the right reading, so the
    // first attempt's UTF-8 names must not survive it.
    Member utf8Name = file("文件.txt", "u");
    utf8Name.rawPath = true;
    Member readOnly = dir("文录");
    readOnly.rawPath = true;
    // Without write permission on the folder, an ordinary user cannot unlink the file inside it,
    // so clearing away the first attempt has to cope with a read-only folder.
    readOnly.perm = 0555;
    Member inside = file("文录/a", "a");
    inside.rawPath = true;
    // 0xBC is a continuation byte in UTF-8 and cannot begin a character, so this name rules UTF-8
    // out. The escape \xE5 ends at the dot because a dot is no hex digit.
    Member gbk = file("\xBC\xF2\xCC\xE5.txt", "g"); // 简体.txt
    gbk.rawPath = true;
    // Each pair is (many, occupied). Four shapes with two formats give eight runs.
    const std::vector<std::pair<bool, bool>> cases{{false, false}, {true, false}, {false, true}, {true, true}};
    for (const auto &[shape, format] : rowsByFormat(cases, {"ustar", "zip"})) {
        const auto [many, occupied] = shape;
        SCOPED_TRACE(format + (many ? ", pool" : ", a handful") + (occupied ? ", into a folder holding a file" : ""));
        // A zip's names are stored in GBK by its writer: the same bytes come from these names.
        const auto zipped = [&](Member m, const std::string &gbkReading) {
            // Works on a copy, so the members built above keep their UTF-8 names for the tar runs
            // and the other shapes.
            m.path = gbkReading;
            m.rawPath = false;
            return m;
        };
        const bool zip = format == "zip";
        std::vector<Member> members = zip ? std::vector<Member>{zipped(utf8Name, "鏂囦欢.txt"), zipped(readOnly, "鏂囧綍"), zipped(inside, "鏂囧綍/a")}
                                          : std::vector<Member>{utf8Name, readOnly, inside};
        if (many)
            members = withFiller(members);
        // Added after the filler, so it is the last member and the names before it have been met
        // while UTF-8 still fitted.
        members.push_back(zip ? zipped(gbk, "简体.txt") : gbk);
        const fs::path arc = tmp / ("mixed." + format);
        writeArchive(arc, format, members, zip ? "zip:hdrcharset=CP936" : "");
        const ArchiveReader reader(arc);
        // Makes sure the archive does what the test needs: read to its end, it is taken for GBK.
        ASSERT_EQ(reader.list().usedEncoding, ArchiveTextEncoding::gbk);

        // Extracts into a fresh `dest`, which holds a file of the user's own if `occupied`. That
        // file keeps a restart from simply deleting the whole folder.
        const auto withUserFile = [&](const ArchiveReader::ExtractOptions &options) {
            ThreadCount scope(4);
            removeTree(dest);
            // The comma operator creates `dest` before the file is written into it, then yields
            // the path.
            if (occupied)
                writeFile((fs::create_directories(dest), dest / "mine.txt"), "mine");
            ArchiveReader(arc).extract(dest, options);
            return snapshotOf(dest);
        };
        // The reference run is given the encoding and so has no reason to start again. The second
        // run gets default options and must guess, then end with the same tree.
        const std::vector<std::string> told = withUserFile({{}, ArchiveTextEncoding::gbk, nullptr, {}});
        const std::vector<std::string> guessed = withUserFile({});
        EXPECT_EQ(guessed, told);
        EXPECT_EQ(fs::exists(dest / "mine.txt"), occupied);
        EXPECT_TRUE(fs::exists(dest / "简体.txt"));
        EXPECT_TRUE(fs::exists(dest / "鏂囦欢.txt"));
        EXPECT_FALSE(fs::exists(dest / "文件.txt"));
        EXPECT_FALSE(fs::exists(dest / "文录"));
    }
}

TEST_F(Pool, CancelAndFailureWithWritesInFlightLeaveOnlyWholeMembers)
{
    InProcess inProcess; // every progress call counts here
    std::vector<Member> members;
    // The content follows from the number alone, so a file can be checked by its name: file 7 is
    // 20700 bytes of 'h'. The largest, 299, has 49900 bytes and stays below the 65536 limit, so
    // only `too-big` can exceed it.
    const auto content = [](int i) { return std::string(std::size_t(20000 + i * 100), char('a' + i % 26)); };
    for (int i = 0; i < 300; ++i)
        members.push_back(file("f/" + std::to_string(i), content(i)));
    // A 100 KiB member past a 64 KiB file-size limit stands in for a full disk.
    members.insert(members.begin() + 200, file("f/too-big", std::string(100 << 10, 'z')));
    for (const std::string format : {"pax", "zip"}) {
        SCOPED_TRACE(format);
        removeTree(dest);
        const fs::path arc = tmp / ("many." + format);
        writeArchive(arc, format, members);
        // A file cut short differs from the content its number calls for, so it is caught here.
        // The ASSERT leaves only this lambda, not the test.
        const auto onlyWhole = [&] {
            for (const auto &name : treeOf(dest / "f")) {
                ASSERT_NE(name, "too-big");
                EXPECT_EQ(readFile(dest / "f" / name), content(std::stoi(name))) << name;
            }
        };

        ThreadCount scope(4);
        int calls = 0;
        try {
            // The callback returns true 149 times and false at the 150th call, while writers may
            // still hold members.
            ArchiveReader(arc).extract(dest, {{}, {}, nullptr, [&](const auto &) { return ++calls < 150; }});
            FAIL() << "not cancelled";
        } catch (const ArchiveError &e) {
            EXPECT_EQ(e, ArchiveError::cancelled());
        }
        onlyWhole();
        // Writers that decode drop what is queued at a cancel; the others write what they hold.
        if (format == "pax") {
            EXPECT_GE(treeOf(dest / "f").size(), 100u);
        }

        removeTree(dest);
        // The file-size limit and the signal's handling belong to the whole process, and an
        // unprivileged process cannot raise a hard limit again, so both are set in a child.
        // SIGXFSZ would by default kill it; ignored, the write fails with an error that the
        // extraction can report.
        const int status = inChild([&] {
            signal(SIGXFSZ, SIG_IGN);
            rlimit limit{65536, 65536};
            setrlimit(RLIMIT_FSIZE, &limit);
            ArchiveReader(arc).extract(dest);
        });
        EXPECT_EQ(status, exitFor(int(Kind::writeFailed)));
        onlyWhole();
        // 200 members precede the one that is too big. The bound of 150 leaves room for some that
        // were not written when the failure stopped the run.
        EXPECT_GE(treeOf(dest / "f").size(), 150u);
    }
}

TEST_F(Pool, ACancelStopsAWriterInsideTheMemberItDecodes)
{
    InProcess inProcess; // every progress call counts here
    // 64 MiB of zeros deflate to a few dozen KiB and take a writer a while to inflate and write.
    // The cancel comes a moment after that member is handed over, or only while the decoding
    // thread waits for the writers at the end, where the progress must not have run ahead.
    const fs::path arc = tmp / "zeros.zip";
    writeArchive(arc, "zip", withFiller({file("fill/huge", std::string(64u << 20, '\0')), file("fill/after")}));
    // Where the member after it starts: the first mention of its name is its local header.
    const auto afterOffset = std::int64_t(readFile(arc).find("fill/after"));
    for (const auto &[atTheEnd, withListing] : std::vector<std::pair<bool, bool>>{{false, true}, {true, true}, {true, false}}) {
        SCOPED_TRACE(std::string(atTheEnd ? "while waiting at the end" : "after the hand-over") + (withListing ? "" : ", no listing"));
        removeTree(dest);
        ThreadCount scope(4);
        const std::string last = atTheEnd ? "fill/after" : "fill/huge";
        int seen = 0;
        std::int64_t bytesWhileWaiting = 0;
        // Cancels at the first report for `fill/huge`, or at the second for `fill/after`: the
        // first of those comes with the member itself, a further one while the writers are being
        // waited for.
        const auto onProgress = [&](const ArchiveReader::Progress &p) {
            if (p.currentPath != last)
                return true;
            if (atTheEnd && ++seen == 1)
                return true;
            bytesWhileWaiting = p.completedBytes;
            // The pause gives a writer time to get into the large member, so that the cancel meets
            // it at work and not still in the queue.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return false;
        };
        auto listing = withListing ? std::make_shared<ArchiveListing>(ArchiveReader(arc).list()) : nullptr;
        EXPECT_EQ(failureKind([&] { ArchiveReader(arc).extract(dest, {{}, {}, listing, onProgress}); }), Kind::cancelled);
        EXPECT_FALSE(fs::exists(dest / "fill" / "huge"));
        if (!atTheEnd) {
            EXPECT_FALSE(fs::exists(dest / "fill" / "after"));
        }
        // The two cases count in different units: with a listing, progress is measured in the
        // members' unpacked bytes, hence the 64 MiB; without one, in bytes of the archive, hence
        // the offset.
        if (withListing) {
            EXPECT_LT(bytesWhileWaiting, std::int64_t(64u << 20)) << "counted before it was written";
        } else {
            EXPECT_LT(bytesWhileWaiting, afterOffset) << "the archive counted as read past a member not yet written";
        }
    }
}

TEST_F(Pool, WritersLeaveTheUmaskAndEveryModeAlone)
{
    // libarchive flips the process umask inside every header it writes; unguarded, writers in
    // parallel give folders the wrong mode and can leave the umask at 0.
    std::vector<Member> members;
    // 60 folders get 50 files each. No member describes the folders, so their modes come from the
    // umask: 0777 without 022 is 0755.
    for (int i = 0; i < 3000; ++i) {
        Member m = file("d" + std::to_string(i % 60) + "/f" + std::to_string(i), "x");
        m.perm = 0640;
        members.push_back(m);
    }
    const fs::path arc = tmp / "modes.tar";
    writeArchive(arc, "pax", members);
    const mode_t saved = umask(022);
    {
        ThreadCount scope(8);
        ArchiveReader(arc).extract(dest);
    }
    // umask can only be read by setting it, so this one call restores the old value and returns
    // the one the extraction left.
    EXPECT_EQ(umask(saved), 022u);
    for (const auto &line : snapshotOf(dest)) {
        // Every file here lies in a folder, so a line without a slash is a folder. The modes
        // include the file type: 40000 for a folder, 100000 for a regular file.
        const bool folder = line.find("/") == std::string::npos;
        EXPECT_NE(line.find(folder ? "mode=40755 " : "mode=100640 "), std::string::npos) << line;
    }
}

TEST_F(Pool, SmallFilesOfEveryShapeComeOutAsWithOneThread)
{
    // Written by the pool's own writers, not libarchive's: modes, times, holes, empty files.
    const fs::path src = tmp / "src";
    fs::create_directories(src / "fill");
    for (int i = 0; i < 100; ++i)
        writeFile(src / "fill" / std::to_string(i), std::string(std::size_t(i), 'f'));
    writeFile(src / "empty", "");
    for (const auto &[name, mode] : std::vector<std::pair<std::string, int>>{{"private", 0600}, {"tool", 0755}, {"sticky", 01644}, {"setuid", 04755}}) {
        // The mode is set after the write, because a new file's mode passes through the umask and
        // writing can clear a setuid bit.
        writeFile(src / name, name);
        ::chmod((src / name).c_str(), mode_t(mode));
    }
    {
        FILE *f = fopen((src / "holes").c_str(), "wb");
        fputs("head", f);
        // Seeking past the end leaves a gap from byte 4 to byte 921600, for a size of 921604.
        // Reading the gap gives zeros, so the plain content comparison below holds whether or not
        // it is stored as a hole.
        fseek(f, 900 << 10, SEEK_SET);
        fputs("tail", f);
        fclose(f);
    }
    // Access time first, then modification time. The fractions need the pax format, as a plain
    // ustar header keeps whole seconds.
    const timespec times[2] = {{1600000000, 123456789}, {1650000000, 987654321}};
    ::utimensat(AT_FDCWD, (src / "tool").c_str(), times, 0);
    ASSERT_EQ(run("cd '" + src.string() + "' && bsdtar --format pax -cf ../shapes.tar --read-sparse fill empty private tool sticky setuid holes"), 0);
    const Outcome one = extractWith(1, tmp / "shapes.tar", dest);
    const Outcome many = extractWith(4, tmp / "shapes.tar", dest);
    ASSERT_FALSE(one.error);
    ASSERT_FALSE(many.error);
    EXPECT_EQ(onlyIn(one.snapshot, many.snapshot), std::vector<std::string>{});
    EXPECT_EQ(onlyIn(many.snapshot, one.snapshot), std::vector<std::string>{});
    EXPECT_EQ(readFile(dest / "holes"), readFile(src / "holes"));
    struct stat st {};
    ASSERT_EQ(::stat((dest / "tool").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1650000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
    ASSERT_EQ(::stat((dest / "setuid").c_str(), &st), 0);
    // The setuid bit must be gone after a default extraction: 04755 comes out as 0755.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(Pool, ZipsDecodedByTheWritersComeOutAsWithOneThread)
{
    // Many folders of small files, an empty one, members past the size kept in memory, modes,
    // times and a link, in zips from our writer (whole and split) and from bsdtar (ours stores
    // folders as 0755).
    const fs::path src = tmp / "src";
    for (int d = 0; d < 12; ++d) {
        fs::create_directories(src / ("d" + std::to_string(d)) / "sub");
        // Every third file goes into the folder itself, the others into `sub`, so writers meet
        // both levels. Sizes run from 0 (d0/f0) to 4211 bytes (d11/f14), and 12 folders of 15
        // files make 180.
        for (int i = 0; i < 15; ++i)
            writeFile(src / ("d" + std::to_string(d)) / (i % 3 ? "sub" : "") / ("f" + std::to_string(i)),
                      std::string(std::size_t(i * 300 + d), char('a' + (i + d) % 26)));
    }
    writeFile(src / "d0" / "empty", "");
    // Random bytes do not compress, so this file alone fills several of the 1 MiB volumes below
    // and a third part is sure to exist.
    writeFile(src / "d1" / "big", randomBytes(3 << 20, 7));
    writeFile(src / "d2" / "zeros", std::string(2 << 20, '\0'));
    writeFile(src / "tool", "#!/bin/sh\n");
    ::chmod((src / "tool").c_str(), 0750);
    const timespec times[2] = {{1600000000, 0}, {1650000000, 0}};
    ::utimensat(AT_FDCWD, (src / "tool").c_str(), times, 0);
    fs::create_symlink("d1/big", src / "link");

    ASSERT_GT(ArchiveWriter().create(tmp / "ours.zip", {src}, {ArchiveFormat::zip, 6, {}}).files, 180);
    ASSERT_GT(ArchiveWriter().createVolumes(tmp / "split.zip", {src}, {ArchiveFormat::zip, 6, {}}, 1 << 20).files, 180);
    ASSERT_EQ(run("cd '" + tmp.path().string() + "' && bsdtar --format zip -cf bsdtar.zip src"), 0);
    // Stored with data descriptors: only the directory knows where such a member ends.
    ASSERT_EQ(run("cd '" + tmp.path().string() + "' && bsdtar --format zip --options zip:compression=store -cf stored.zip src"), 0);
    // Code before the zip, as a self-extractor has: every recorded offset is shifted.
    writeFile(tmp / "prefixed.zip", std::string(4099, '\x7f') + readFile(tmp / "ours.zip"));
    // The split archive is opened by its third part, so the reader has to find the others from
    // there.
    for (const std::string name : {"ours.zip", "split.zip.003", "bsdtar.zip", "stored.zip", "prefixed.zip"}) {
        SCOPED_TRACE(name);
        const Outcome one = extractWith(1, tmp / name, dest);
        const Outcome many = extractWith(4, tmp / name, dest);
        ASSERT_FALSE(one.error);
        ASSERT_FALSE(many.error);
        EXPECT_EQ(onlyIn(one.snapshot, many.snapshot), std::vector<std::string>{});
        EXPECT_EQ(onlyIn(many.snapshot, one.snapshot), std::vector<std::string>{});
        // Comparing with the source as well catches a mistake that both thread counts share.
        EXPECT_EQ(onlyIn(snapshotOf(dest / "src"), snapshotOf(src)), std::vector<std::string>{});
        EXPECT_EQ(onlyIn(snapshotOf(src), snapshotOf(dest / "src")), std::vector<std::string>{});
    }
}

TEST_F(Pool, ADamagedZipMemberFailsAsWithOneThreadAndLeavesNothingHalfWritten)
{
    // Stored, so a flipped byte is a CRC failure in the writer decoding it. The unsafe member
    // right after it is met by the decoding thread long before that writer has read 4 MiB: the
    // damaged member, earlier, is still the error.
    const std::string payload = "DAMAGE" + randomBytes(4 << 20, 3);
    std::vector<Member> members = withFiller({file("fill/bad", payload), file("../escape", "e")});
    for (int i = 0; i < 50; ++i)
        members.push_back(file("later/" + std::to_string(i), std::string(std::size_t(500 + i), 'l')));
    const fs::path arc = tmp / "damaged.zip";
    writeArchive(arc, "zip", members, "zip:compression=store");
    std::string bytes = readFile(arc);
    const std::size_t at = bytes.find("DAMAGE");
    ASSERT_NE(at, std::string::npos);
    // Offset 1000 is past the six marker bytes, inside the random data. XOR with a nonzero value
    // always changes the byte, and CRC-32 detects any change confined to one byte.
    bytes[at + 1000] = char(bytes[at + 1000] ^ 0x55);
    writeFile(arc, bytes);

    const Outcome one = extractWith(1, arc, dest);
    // Which thread meets its error first varies from run to run, so the pool gets three tries
    // against one reference.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const Outcome many = extractWith(4, arc, dest);
        ASSERT_TRUE(one.error);
        EXPECT_EQ(one.error->kind(), Kind::readFailed);
        EXPECT_EQ(many.error, one.error);
        EXPECT_FALSE(fs::exists(dest / "fill" / "bad"));
        // Members ahead of the damaged one must be complete: file 27, for instance, is 127 bytes
        // of 'b'.
        for (int i = 0; i < 100; ++i)
            EXPECT_EQ(readFile(dest / "fill" / std::to_string(i)), std::string(std::size_t(100 + i), char('a' + i % 26))) << i;
        EXPECT_FALSE(fs::exists(tmp / "escape"));
    }
}

TEST_F(Pool, EncryptedZipsWithTheRightAndTheWrongPassword)
{
    std::vector<Member> members;
    for (int i = 0; i < 120; ++i)
        members.push_back(file("s" + std::to_string(i % 6) + "/" + std::to_string(i), std::string(std::size_t(1000 + i), char('a' + i % 26))));
    members.push_back(file("s0/large", randomBytes(2 << 20, 5)));
    const fs::path src = tmp / "src";
    // ArchiveWriter packs from disk while writeArchive takes the members directly, so the same
    // data is needed in both forms.
    for (const Member &m : members)
        writeFile((fs::create_directories((src / m.path).parent_path()), src / m.path), m.data);
    struct Row {
        std::string name;
        std::function<void(const fs::path &)> make;
    };
    const std::vector<Row> rows{
        {"ours (AES-256)", [&](const fs::path &at) { ArchiveWriter().create(at, {src}, {ArchiveFormat::zip, 6, "secret"}); }},
        {"libarchive, AES-256", [&](const fs::path &at) { writeArchive(at, "zip", members, "zip:encryption=aes256", "secret"); }},
        {"libarchive, traditional", [&](const fs::path &at) { writeArchive(at, "zip", members, "zip:encryption=zipcrypt", "secret"); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path arc = tmp / "secret.zip";
        fs::remove(arc);
        row.make(arc);
        for (const std::optional<std::string> &password : std::vector<std::optional<std::string>>{"secret", "wrong", std::nullopt}) {
            SCOPED_TRACE(password.value_or("no password"));
            // Repeats extractWith because the password goes to the reader's constructor, not into
            // the extract options.
            const auto extractWithPassword = [&](int threads) {
                ThreadCount scope(threads);
                Outcome outcome;
                removeTree(dest);
                try {
                    ArchiveReader(arc, password).extract(dest);
                } catch (const ArchiveError &e) {
                    outcome.error = e;
                }
                outcome.snapshot = snapshotOf(dest);
                return outcome;
            };
            const Outcome one = extractWithPassword(1);
            const Outcome many = extractWithPassword(4);
            EXPECT_EQ(many.error, one.error);
            // An empty optional is unequal to any string, so the run without a password takes the
            // failing branch together with the wrong one.
            if (password == "secret") {
                EXPECT_FALSE(one.error);
                EXPECT_EQ(many.snapshot, one.snapshot);
            } else {
                EXPECT_TRUE(one.error);
                // Folders may remain after a failure, but no regular file, whose mode begins with
                // 100. The trees of the two runs are not compared here, only their errors.
                for (const auto &line : many.snapshot)
                    EXPECT_EQ(line.find("mode=100"), std::string::npos) << "a file written without its password: " << line;
            }
        }
    }
}
