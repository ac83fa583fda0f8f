/*
 * Builds small archives in a temporary folder, extracts them through ArchiveReader and compares
 * the resulting tree, the error and the progress reports with what is expected. The central rule
 * under test is that nothing an archive names, directly or through a link, may be written outside
 * the destination, and that a refusal leaves the members extracted before it in place. Most tests
 * share one path: a fixture writes the archive below `tmp`, extraction fills `dest`, and a helper
 * turns the thrown ArchiveError into a value to compare. Loops that extract repeatedly clear
 * `dest` first, because leftovers would show up in the next comparison. Security cases also run
 * with one thread and with eight, since the outcome must not depend on scheduling.
 */
#include <kestrum/ArchiveReader.h>

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kestrum;
using namespace testsupport;
using Kind = ArchiveError::Kind;

namespace {

// SetUp makes only the parent of `dest`, so a test can tell whether extraction created the
// destination itself. `tmp` must stay declared before `dest`, whose initializer reads it.
class Extract : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path dest = tmp / "work/dest";

    void SetUp() override { fs::create_directories(tmp / "work"); }

    // The file name depends on the format alone: two "pax" calls in one test both give `a.pax`, so
    // finish with the first archive before asking for another. A "zip" next to a "pax" does not
    // clash.
    fs::path archive(const std::vector<Member> &members, const std::string &format = "pax",
                     const std::string &options = {}, const std::string &passphrase = {})
    {
        const fs::path file = tmp / ("a." + format);
        writeArchive(file, format, members, options, passphrase);
        return file;
    }

    // Everything in the work folder that is not below the destination.
    std::vector<std::string> outside() const
    {
        std::vector<std::string> rest;
        // The slash in "dest/" matters: a stray sibling such as "dest2" still counts as outside,
        // where a bare "dest" prefix would hide it.
        for (const auto &p : treeOf(tmp / "work"))
            if (!p.starts_with("dest/") && p != "dest")
                rest.push_back(p);
        return rest;
    }
};

// Only ArchiveError is turned into a value; another exception type leaves this helper and fails
// the test. If nothing is thrown, the failure is recorded here and the returned `cancelled()`
// merely lets the caller carry on to its remaining checks.
ArchiveError extractError(const ArchiveReader &reader, const fs::path &dest,
                          const std::optional<PathSet> &selection = std::nullopt)
{
    try {
        reader.extract(dest, selection);
    } catch (const ArchiveError &e) {
        return e;
    }
    ADD_FAILURE() << "extraction succeeded";
    return ArchiveError::cancelled();
}

} // namespace

// A ".." component is refused wherever it stands, even in "a/../b", which would resolve to "/d/b"
// inside the folder. Only whole components count, so "..." and "..a" are plain names, and a
// backslash is an ordinary character. Paths that leave no name at all, such as "././/", are
// refused too, since they would mean the destination itself.
TEST(SafeDestination, MapsInsideOrRefuses)
{
    const fs::path under = "/d";
    struct Row {
        const char *path;
        const char *expected; // nullptr: refused
    };
    // The element type has to be spelled out, because a bare list of braced rows gives the loop
    // nothing to deduce a type from.
    for (const Row &row : std::initializer_list<Row>{
             {"a/./b", "/d/a/b"},
             {"a//b/", "/d/a/b"},
             {"...", "/d/..."},
             {"..a", "/d/..a"},
             {"a..b/c", "/d/a..b/c"},
             {"back\\slash", "/d/back\\slash"},
             {"../evil.txt", nullptr},
             {"a/b/../../../evil.txt", nullptr},
             {"a/../b", nullptr},
             {"a/..", nullptr},
             {"/etc/x", nullptr},
             {".", nullptr},
             {"./.", nullptr},
             {"././/", nullptr},
             {"", nullptr},
         }) {
        SCOPED_TRACE(row.path);
        if (row.expected) {
            EXPECT_EQ(ArchiveReader::safeDestination(row.path, under), fs::path(row.expected));
        } else {
            try {
                ArchiveReader::safeDestination(row.path, under);
                ADD_FAILURE() << "accepted";
            } catch (const ArchiveError &e) {
                // The error carries the path exactly as the archive spells it, not a normalised
                // form.
                EXPECT_EQ(e, ArchiveError::unsafeEntry(row.path));
            }
        }
    }
}

// Matching goes by path component: "docs" takes in "docs/sub/b.txt" but not "docs2/c.txt".
// Selected names survive even when no entry matches, as "nothing" shows. Separators are compared
// loosely while spellings are kept, so "x/" finds "x//y" and both appear unchanged in the result.
TEST(ExpandSelection, FolderBringsEverythingBelowIt)
{
    const std::vector<ArchiveEntry> entries{
        {"docs", 0, {}, true, false, false},       {"docs/a.txt", 1, {}, false, false, false},
        {"docs/sub/b.txt", 1, {}, false, false, false}, {"docs2/c.txt", 1, {}, false, false, false},
        {"x//y", 1, {}, false, false, false},
    };
    EXPECT_EQ(ArchiveReader::expandSelection({"docs"}, entries), (PathSet{"docs", "docs/a.txt", "docs/sub/b.txt"}));
    EXPECT_EQ(ArchiveReader::expandSelection({"nothing"}, entries), PathSet{"nothing"});
    EXPECT_EQ(ArchiveReader::expandSelection({"x/"}, entries), (PathSet{"x/", "x//y"}));
    EXPECT_EQ(ArchiveReader::expandSelection({}, entries), PathSet{});
}

TEST_F(Extract, HostileMembersAreRefusedAndNothingLandsOutside)
{
    const std::string work = (tmp / "work").string();
    writeFile(tmp / "work/outside.txt", "keep");
    struct Row {
        std::string name;
        std::vector<Member> members;
        std::string refused;
        std::vector<std::string> kept; // below dest
        // The default lets rows leave out the format; only the zip row sets it.
        std::string format = "pax";
    };
    // Each refusal falls on the member that would leave the destination, not on the link that
    // prepares it. In "absolute link", `esc` is created and stays, then "esc/evil.txt" is refused,
    // so `kept` is just `esc`. For hard links the error names the link member `h`, not its target.
    const std::vector<Row> rows{
        {"dotdot", {file("ok.txt"), file("../evil.txt")}, "../evil.txt", {"ok.txt"}},
        {"deep dotdot", {file("ok.txt"), file("a/b/../../../evil.txt")}, "a/b/../../../evil.txt", {"ok.txt"}},
        {"inner dotdot", {file("a/../b")}, "a/../b", {}},
        {"absolute", {file("ok.txt"), file(work + "/evil.txt")}, work + "/evil.txt", {"ok.txt"}},
        {"absolute link", {symlinkTo("esc", work), file("esc/evil.txt")}, "esc/evil.txt", {"esc"}},
        {"dotdot link", {symlinkTo("up", ".."), file("up/evil.txt")}, "up/evil.txt", {"up"}},
        {"link in subfolder",
         {dir("sub"), symlinkTo("sub/link", "../.."), file("sub/link/evil.txt")},
         "sub/link/evil.txt",
         {"sub", "sub/link"}},
        {"zip link", {symlinkTo("esc", work), file("esc/evil.txt")}, "esc/evil.txt", {"esc"}, "zip"},
        {"hard link up", {file("ok.txt"), hardlinkTo("h", "../outside.txt")}, "h", {"ok.txt"}},
        {"hard link absolute", {hardlinkTo("h", work + "/outside.txt")}, "h", {}},
        {"hard link through link", {symlinkTo("esc", work), hardlinkTo("h", "esc/outside.txt")}, "h", {"esc"}},
    };
    // Taken once, before any extraction: each row must leave the surroundings exactly as they
    // were, `outside.txt` included.
    const std::vector<std::string> before = outside();
    // The verdict and the tree are the same with one thread and with eight, behind enough files
    // for the writers' pool to start or not.
    for (const int threads : {1, 8}) {
        for (const bool filler : {false, true}) {
            ThreadCount scope(threads);
            for (const Row &row : rows) {
                SCOPED_TRACE(row.name + ", " + std::to_string(threads) + " threads" + (filler ? ", after 100 files" : ""));
                removeTree(dest);
                std::vector<std::string> kept = row.kept;
                // The filler adds the folder `fill` and its files 0 to 99 to the expected tree.
                // The list is compared element by element, so it has to be sorted as text, where
                // "fill/10" comes before "fill/2".
                if (filler) {
                    kept.push_back("fill");
                    for (int i = 0; i < 100; ++i)
                        kept.push_back("fill/" + std::to_string(i));
                    std::sort(kept.begin(), kept.end());
                }
                const ArchiveError error =
                    extractError(ArchiveReader(archive(filler ? withFiller(row.members) : row.members, row.format)), dest);
                EXPECT_EQ(error, ArchiveError::unsafeEntry(row.refused));
                EXPECT_EQ(error.errorDescription(), "压缩包里有指向外部的路径，已拒绝：" + row.refused);
                EXPECT_EQ(treeOf(dest), kept);
                EXPECT_EQ(outside(), before);
                EXPECT_EQ(readFile(tmp / "work/outside.txt"), "keep");
                // A hard link made to the outside file would change neither its content nor the
                // outer tree. Only the link count, going from 1 to 2, would give it away.
                EXPECT_EQ(fs::hard_link_count(tmp / "work/outside.txt"), 1u);
            }
        }
    }
}

// An NTFS volume in a file, mounted with ignore_case by lowntfs-3g (FUSE) for one test.
class CaseInsensitiveVolume {
public:
    // Setup problems are stored in `why_` instead of thrown, so that a machine without root or the
    // NTFS tools skips the test rather than failing it. `mounted_` is set last, which keeps the
    // destructor from unmounting something that was never mounted. The paths go into shell
    // commands inside single quotes and so must not contain one.
    explicit CaseInsensitiveVolume(const fs::path &dir) : image_(dir / "ntfs.img"), mount_(dir / "ci")
    {
        if (geteuid() != 0) {
            why_ = "mounting a FUSE volume needs root";
            return;
        }
        fs::create_directories(mount_);
        std::string output;
        if (run("truncate -s 16M '" + image_.string() + "' && mkntfs -F -Q -q '" + image_.string() + "' >/dev/null 2>&1", &output) != 0) {
            why_ = "mkntfs (ntfs-3g) could not make a volume";
            return;
        }
        if (run("lowntfs-3g -o ignore_case '" + image_.string() + "' '" + mount_.string() + "' 2>&1", &output) != 0) {
            why_ = "lowntfs-3g could not mount: " + output;
            return;
        }
        mounted_ = true;
    }
    // A test's local volume is destroyed before the fixture's `tmp`, so the mount is released
    // before the folder holding it goes away. If the plain unmount fails, for instance because the
    // volume is busy, the lazy one detaches it.
    ~CaseInsensitiveVolume()
    {
        if (mounted_)
            run("umount '" + mount_.string() + "' || umount -l '" + mount_.string() + "'");
    }
    // A copy would unmount the same folder a second time.
    CaseInsensitiveVolume(const CaseInsensitiveVolume &) = delete;
    CaseInsensitiveVolume &operator=(const CaseInsensitiveVolume &) = delete;
    // Empty when mounted, else why not.
    const std::string &unavailable() const { return why_; }
    const fs::path &path() const { return mount_; }

private:
    fs::path image_, mount_;
    std::string why_;
    bool mounted_ = false;
};

TEST_F(Extract, OnACaseInsensitiveVolumeALinkSpelledOtherwiseStillStopsTheWrite)
{
    CaseInsensitiveVolume volume(tmp.path());
    if (!volume.unavailable().empty())
        GTEST_SKIP() << volume.unavailable();
    // `D` replaces the folder `d` on this volume; `d/evil` would follow it out.
    const std::vector<Member> members{dir("d"), symlinkTo("D", "../outside"), file("d/evil", "E")};
    // Both folders are on the mounted volume, side by side, so "../outside" seen from `into` leads
    // to this `outside`. The local name hides the fixture's `outside()`, which looks at the work
    // folder instead.
    const fs::path into = volume.path() / "dest", outside = volume.path() / "outside";
    for (const std::string format : {"pax", "zip"}) {
        for (const int threads : {1, 8}) {
            for (const bool filler : {false, true}) {
                SCOPED_TRACE(format + ", " + std::to_string(threads) + " threads" + (filler ? ", after 100 files" : ""));
                ThreadCount scope(threads);
                removeTree(into);
                removeTree(outside);
                // The link's target has to exist, otherwise a write through the link could fail
                // for want of a folder and the test would prove nothing.
                fs::create_directories(outside);
                const ArchiveError error =
                    extractError(ArchiveReader(archive(filler ? withFiller(members) : members, format)), into);
                EXPECT_EQ(error, ArchiveError::unsafeEntry("d/evil"));
                EXPECT_TRUE(fs::is_empty(outside));
            }
        }
    }

    // Names that differ only in case are one entry here: written in archive order whatever the
    // thread count, and a folder replaced under another spelling is not taken for a folder.
    const std::vector<std::vector<Member>> spellings{
        {dir("d"), file("D", "F"), file("d/y", "Y")},
        {file("a", "1"), file("A", "22")},
        {file("x/1"), file("X/2"), file("x/3")},
    };
    for (const std::string format : {"pax", "zip"}) {
        for (const auto &members : spellings) {
            SCOPED_TRACE(format + ": " + members[1].path);
            const fs::path arc = archive(withFiller(members), format);
            std::vector<std::vector<std::string>> outcomes;
            for (const int threads : {1, 8}) {
                ThreadCount scope(threads);
                removeTree(into);
                std::string verdict = "ok";
                try {
                    ArchiveReader(arc).extract(into);
                } catch (const ArchiveError &e) {
                    verdict = e.errorDescription();
                }
                outcomes.push_back(snapshotOf(into));
                // Putting the verdict in front of the snapshot lets a single comparison cover both
                // the error text and the files on disk. `outcomes[0]` is the run with one thread,
                // `outcomes[1]` the one with eight.
                outcomes.back().insert(outcomes.back().begin(), verdict);
            }
            EXPECT_EQ(outcomes[0], outcomes[1]);
        }
    }
}

TEST_F(Extract, MembersWithAclsGetThemAndNeverGoThroughALink)
{
    // libarchive's disk writer restores ACLs; such members still may not follow a link out.
    // bsdtar stores `d/shared` with its ACL, a link `esc` out, and the same file as `esc/evil`.
    const fs::path src = tmp / "src";
    // The comma expression creates the folder first and then yields the file's path, so the folder
    // exists by the time the file is written.
    writeFile((fs::create_directories(src / "d"), src / "d/shared"), "s");
    fs::create_directory_symlink(tmp / "work", src / "esc");
    const std::string in = "cd '" + tmp.path().string() + "' && ";
    ASSERT_EQ(run(in + "setfacl -m u:nobody:r src/d/shared"), 0);
    // Two archives are joined because the link and the file below it cannot come from one source
    // tree: `esc` is a link there. The `-s` rule, with commas as delimiters, renames `d/shared` to
    // `esc/evil` in the second. The order in the joined file matters, since the link has to be
    // extracted before the member that would pass through it.
    ASSERT_EQ(run(in + "bsdtar --format pax --acls -cf one.tar -C src d/shared esc && "
                       "bsdtar --format pax --acls -cf two.tar -s ',^d/shared$,esc/evil,' -C src d/shared && "
                       "bsdtar --format pax -cf acl.tar @one.tar @two.tar"),
              0);
    EXPECT_EQ(extractError(ArchiveReader(tmp / "acl.tar"), dest), ArchiveError::unsafeEntry("esc/evil"));
    // `esc` points at the work folder, so a followed link would show up here as "evil".
    EXPECT_EQ(outside(), std::vector<std::string>{});
    std::string acl;
    // `d/shared` precedes the refused member and is therefore still on disk, which allows checking
    // that its ACL was restored.
    ASSERT_EQ(run("getfacl -c '" + (dest / "d/shared").string() + "' 2>&1", &acl), 0);
    EXPECT_NE(acl.find("user:nobody:r--"), std::string::npos) << acl;
}

// Selecting "other" brings in "other/h" but not the file it links to. Extraction must then name
// the missing target, with or without a listing supplied, rather than quietly writing a file
// nobody selected.
TEST_F(Extract, AHardLinkWhoseTargetIsNotSelectedNamesTheTarget)
{
    const fs::path arc = archive({file("docs/a.txt", "a"), hardlinkTo("other/h", "docs/a.txt")});
    for (const bool withListing : {false, true}) {
        SCOPED_TRACE(withListing ? "with a listing" : "without one");
        removeTree(dest);
        const ArchiveReader reader(arc);
        ArchiveReader::ExtractOptions options;
        options.selection = PathSet{"other"};
        if (withListing)
            options.listing = std::make_shared<const ArchiveListing>(reader.list());
        try {
            reader.extract(dest, options);
            ADD_FAILURE() << "extracted a hard link without its target";
        } catch (const ArchiveError &e) {
            EXPECT_EQ(e, ArchiveError::linkTargetNotSelected("docs/a.txt"));
            EXPECT_EQ(e.errorDescription(), "硬链接指向的文件没有一起选中，请把它也选上：docs/a.txt");
        }
        EXPECT_FALSE(fs::exists(dest / "docs/a.txt"));
        // Selected together, both come out.
        removeTree(dest);
        options.selection = PathSet{"other", "docs/a.txt"};
        reader.extract(dest, options);
        // A count of 2 shows that `other/h` and `docs/a.txt` are one file on disk and not two
        // copies.
        EXPECT_EQ(fs::hard_link_count(dest / "other/h"), 2u);
    }
}

TEST_F(Extract, NamesThatOnlyLookDangerousAreOrdinary)
{
    const auto written = ArchiveReader(archive({file("..."), file("..a"), file("a..b"), file("b\\c"), file("中文/文件.txt")}))
                             .extract(dest);
    // The count covers archive members only: the folder for the last file is created on the way
    // and not counted, which is why five are written but the tree has six entries.
    EXPECT_EQ(written, 5);
    EXPECT_EQ(treeOf(dest), (std::vector<std::string>{"...", "..a", "a..b", "b\\c", "中文", "中文/文件.txt"}));
}

// `written` and `completedFiles` measure different things. A folder adds to `written` and gets its
// own report, but does not advance `completedFiles`: for `d`, `a`, `b` the reports say 0, 1, 2
// while `written` ends at 3. The byte total is 2 + 3 = 5.
TEST_F(Extract, ProgressCountsFilesNotFoldersOrLinks)
{
    InProcess inProcess; // every progress call counts here
    struct Row {
        std::vector<Member> members;
        std::vector<std::int64_t> completedFiles;
    };
    const std::vector<Row> rows{
        {{dir("d"), file("a", "12"), file("b", "345")}, {0, 1, 2}},
        {{file("a", "12"), dir("d"), file("b", "345")}, {1, 1, 2}},
        {{file("a", "12"), file("b", "345"), dir("d")}, {1, 2, 2}},
    };
    for (const Row &row : rows) {
        removeTree(dest);
        std::vector<ArchiveReader::Progress> reports;
        const ArchiveReader reader(archive(row.members));
        // The braces fill the options by position: the selection, an optional value left empty,
        // the listing and the progress handler. Reordering those fields would break this call and
        // the similar ones below.
        const auto written = reader.extract(dest, {{}, {}, std::make_shared<const ArchiveListing>(reader.list()), [&](const auto &p) {
                                                       reports.push_back(p);
                                                       return true;
                                                   }}).written;
        EXPECT_EQ(written, 3);
        ASSERT_EQ(reports.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(reports[i].completedFiles, row.completedFiles[i]);
            EXPECT_EQ(reports[i].totalFiles, 2);
            EXPECT_EQ(reports[i].totalBytes, 5);
            EXPECT_EQ(reports[i].currentPath, row.members[i].path);
        }
        EXPECT_EQ(reports.back().completedBytes, 5);
    }

    std::vector<ArchiveReader::Progress> reports;
    const ArchiveReader links(archive({file("f", "abc"), symlinkTo("l", "f")}));
    links.extract(dest / "links", {{}, {}, std::make_shared<const ArchiveListing>(links.list()), [&](const auto &p) {
                       reports.push_back(p);
                       return true;
                   }});
    ASSERT_EQ(reports.size(), 2u);
    // The link is part of `totalFiles` but never advances `completedFiles`, so this finished
    // extraction ends at 1 of 2. Reaching the total is therefore no usable sign of completion.
    EXPECT_EQ(reports.back().completedFiles, 1);
    EXPECT_EQ(reports.back().totalFiles, 2);
    EXPECT_TRUE(fs::is_symlink(dest / "links/l"));
    EXPECT_EQ(fs::read_symlink(dest / "links/l"), "f");
}

// The report comes after the member is written, so returning false on the first call keeps `a`
// complete and leaves `b` and `c` out.
TEST_F(Extract, CancelStopsAfterTheReportedMember)
{
    int calls = 0;
    try {
        ArchiveReader(archive({file("a"), file("b"), file("c")})).extract(dest, std::nullopt, std::nullopt, [&](const auto &) {
            ++calls;
            return false;
        });
        FAIL() << "not cancelled";
    } catch (const ArchiveError &e) {
        EXPECT_EQ(e, ArchiveError::cancelled());
    }
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(treeOf(dest), std::vector<std::string>{"a"});
}

TEST_F(Extract, SelectionAndEmptyArchives)
{
    InProcess inProcess; // every progress call counts here
    const fs::path arc = archive({dir("docs"), file("docs/a.txt"), file("docs/sub/b.txt"), file("docs2/c.txt")});
    int calls = 0;
    // The comma expression counts the call and then yields true, which tells extraction to go on.
    const auto count = [&](const auto &) { return ++calls, true; };
    // The three are `docs`, `docs/a.txt` and `docs/sub/b.txt`. `docs/sub` appears on disk as a
    // needed parent but is no member, so it adds neither to the result nor to the calls.
    EXPECT_EQ(ArchiveReader(arc).extract(dest, PathSet{"docs"}, std::nullopt, count), 3);
    EXPECT_EQ(treeOf(dest), (std::vector<std::string>{"docs", "docs/a.txt", "docs/sub", "docs/sub/b.txt"}));
    EXPECT_EQ(calls, 3);

    calls = 0;
    // A selection that matches nothing is not an error: the destination is still created, nothing
    // is written and the handler is never called. An empty archive behaves the same way.
    EXPECT_EQ(ArchiveReader(arc).extract(dest / "none", PathSet{"nothing"}, std::nullopt, count), 0);
    EXPECT_TRUE(fs::is_directory(dest / "none"));
    EXPECT_EQ(ArchiveReader(archive({}, "zip")).extract(dest / "empty", std::nullopt, std::nullopt, count), 0);
    EXPECT_TRUE(fs::is_empty(dest / "empty"));
    EXPECT_EQ(calls, 0);
}

TEST_F(Extract, EncryptedZipNeedsTheRightPassword)
{
    const std::string secret(100000, 's');
    const fs::path zip = archive({dir("d"), file("d/a.txt", secret), file("d/b.txt", "b")}, "zip", "zip:encryption=aes256", "pw");
    // A missing password and a wrong one must give the same error, so a caller can respond to both
    // by asking for a password.
    for (const std::optional<std::string> &password : {std::optional<std::string>(), std::optional<std::string>("wrong")}) {
        removeTree(dest);
        EXPECT_EQ(extractError(ArchiveReader(zip, password), dest), ArchiveError::needsPassword());
        // The member whose data failed does not stay.
        EXPECT_EQ(treeOf(dest), (std::vector<std::string>{"d"}));
    }
    removeTree(dest);
    EXPECT_EQ(ArchiveReader(zip, "pw").extract(dest), 3);
    EXPECT_EQ(readFile(dest / "d/a.txt"), secret);
}

// The fixed times lie far in the past, so an entry left with its creation time cannot match by
// accident. The 07777 mask drops the file-type bits and leaves permissions and special bits to
// compare. The owner must be the user running the extraction.
TEST_F(Extract, ModesAndTimesComeBackOwnershipDoesNot)
{
    Member f = file("f", "data");
    f.perm = 0640;
    f.mtime = 1234567890;
    Member x = file("x", "#!/bin/sh\n");
    x.perm = 0755;
    Member d = dir("d");
    d.perm = 0750;
    d.mtime = 1111111111;
    ArchiveReader(archive({f, x, d})).extract(dest);
    struct stat st {};
    ASSERT_EQ(stat((dest / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtime, 1234567890);
    EXPECT_EQ(st.st_uid, geteuid());
    ASSERT_EQ(stat((dest / "x").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(stat((dest / "d").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_mtime, 1111111111);
}

TEST_F(Extract, SparseMembersComeOutByteExact)
{
    const fs::path sparse = tmp / "sparse.bin";
    {
        std::string head = "head", tail = "tail";
        FILE *f = fopen(sparse.c_str(), "wb");
        fwrite(head.data(), 1, head.size(), f);
        // Seeking to 4 MiB without writing leaves a gap after "head", so the file is 4194304 + 4
        // bytes long. The gap reads back as zeros, and the comparison below would catch a tail put
        // at the wrong offset or a lost gap.
        fseek(f, 4 << 20, SEEK_SET);
        fwrite(tail.data(), 1, tail.size(), f);
        fclose(f);
    }
    ASSERT_EQ(run("cd '" + tmp.path().string() + "' && bsdtar --format pax -cf sparse.tar sparse.bin"), 0);
    ArchiveReader(tmp / "sparse.tar").extract(dest);
    EXPECT_EQ(readFile(dest / "sparse.bin"), readFile(sparse));
}

TEST_F(Extract, DestinationThatCannotBeMadeIsTheFileSystemsError)
{
    writeFile(tmp / "work/plain", "");
    // `plain` is a file, so no folder can be made below it. That failure reaches the caller as the
    // standard exception and is not wrapped in an ArchiveError.
    EXPECT_THROW(ArchiveReader(archive({file("a")})).extract(tmp / "work/plain/dest"), fs::filesystem_error);
    EXPECT_THROW(ArchiveReader(tmp / "missing.zip").extract(dest), ArchiveError);
    EXPECT_FALSE(fs::exists(dest)) << "an archive that does not open creates nothing";
}

TEST_F(Extract, FullDiskIsAWriteFailure)
{
    // The archive must be written before the limit applies, since it is itself far larger than 64
    // KiB.
    const fs::path arc = archive({file("small", "s"), file("big", std::string(1 << 20, 'b'))});
    // A child with a 64 KiB file-size limit stands in for a full disk.
    const fs::path said = tmp / "said.txt";
    const int status = inChild([&] {
        // By default this signal ends the process. When it is ignored, the write past the limit
        // returns an error instead, and extraction gets the chance to report it and clean up.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{65536, 65536};
        setrlimit(RLIMIT_FSIZE, &limit);
        try {
            ArchiveReader(arc).extract(dest);
        } catch (const ArchiveError &e) {
            // The child's memory is not visible to the parent, so the message travels through a
            // file, which is short enough to stay under the limit. Rethrowing then lets the error
            // kind come back as the exit status.
            writeFile(said, e.errorDescription());
            throw;
        }
    });
    EXPECT_EQ(status, exitFor(int(Kind::writeFailed)));
    // The file system's reason, not only that the write failed.
    EXPECT_NE(readFile(said).find("big: File too large"), std::string::npos) << readFile(said);
    EXPECT_EQ(readFile(dest / "small"), "s");
    // Left behind, it would keep its declared size with a hole and look whole.
    EXPECT_FALSE(fs::exists(dest / "big"));
}

TEST_F(Extract, DamagedArchivesFailWithTheReadError)
{
    // Corrupt deflate data in the third member: listing reads headers only and succeeds.
    const std::string noise = [] {
        std::string s;
        std::uint32_t x = 12345;
        for (int i = 0; i < 50000; ++i)
            s += char('a' + (x = x * 1103515245u + 12345u) % 26);
        return s;
    }();
    const fs::path zip = archive({file("one", "1"), file("two", "2"), file("three", noise), file("four", "4")}, "zip");
    std::string bytes = readFile(zip);
    // The first "three" in the file is the name in that member's local header, ahead of its data.
    // Skipping the 5 letters and 200 more bytes lands inside the compressed data, clear of the
    // headers.
    const std::size_t at = bytes.find("three") + 5 + 200;
    // XOR with a nonzero value changes each of the 64 bytes but not the file's length, so the
    // other members stay where the zip's directory says they are.
    for (std::size_t i = at; i < at + 64; ++i)
        bytes[i] = char(bytes[i] ^ 0x5A);
    writeFile(zip, bytes);
    const ArchiveError error = extractError(ArchiveReader(zip), dest);
    EXPECT_EQ(error.kind(), Kind::readFailed) << error.errorDescription();
    // The failure names the damaged member, so the caller can say which and leave it out.
    EXPECT_EQ(error.member(), "three");
    EXPECT_TRUE(error.detail().starts_with("three：")) << error.detail();
    EXPECT_EQ(readFile(dest / "one"), "1");
    EXPECT_EQ(readFile(dest / "two"), "2");
    EXPECT_FALSE(fs::exists(dest / "three")) << "the damaged member stays";
    EXPECT_FALSE(fs::exists(dest / "four"));
    // Without the damaged member the rest comes out whole.
    removeTree(dest);
    // Leaving out the damaged member is enough to reach `four` behind it, so its data must not be
    // decoded when it is not selected.
    EXPECT_EQ(ArchiveReader(zip).extract(dest, PathSet{"one", "two", "four"}), 3);
    EXPECT_EQ(readFile(dest / "four"), "4");

    // A cut tar: the members before the cut are whole, the one it cuts is gone.
    std::vector<Member> members;
    // In a tar each of these takes a 512-byte header plus 5000 bytes padded to 5120. Cutting the
    // file in half therefore leaves about five whole members.
    for (int i = 0; i < 10; ++i)
        members.push_back(file("f" + std::to_string(i), std::string(5000, char('0' + i))));
    const fs::path tar = archive(members, "ustar");
    bytes = readFile(tar);
    writeFile(tar, bytes.substr(0, bytes.size() / 2));
    removeTree(dest);
    EXPECT_EQ(extractError(ArchiveReader(tar), dest).kind(), Kind::readFailed);
    const std::vector<std::string> left = treeOf(dest);
    ASSERT_FALSE(left.empty());
    // The names sort in archive order, so `left[i]` has to be member `i` with all its 5000
    // characters. A half-written file left behind would fail here.
    for (std::size_t i = 0; i < left.size(); ++i)
        EXPECT_EQ(readFile(dest / left[i]), std::string(5000, char('0' + i))) << left[i];
}

// A zip keeps its central directory at the end, so the cut removes it and the listing has to be
// built from what precedes the data. The listing must flag this and leave out the member the cut
// goes through.
TEST_F(Extract, AZipCutShortListsAndExtractsWhatIsWhole)
{
    std::vector<Member> members;
    for (int i = 0; i < 8; ++i) {
        std::string text;
        // The numbers differ from member to member, so the data spreads over the file and a cut at
        // 60% falls among the members, with some whole ones before it.
        for (int j = 0; j < 3000; ++j)
            text += std::to_string(i * 7919 + j * 31);
        members.push_back(file("m" + std::to_string(i) + ".txt", text));
    }
    const fs::path zip = archive(members, "zip");
    const std::string bytes = readFile(zip);
    writeFile(zip, bytes.substr(0, bytes.size() * 6 / 10));
    const auto listing = std::make_shared<const ArchiveListing>(ArchiveReader(zip).list());
    EXPECT_TRUE(listing->truncated);
    ASSERT_GE(listing->entries.size(), 2u);
    ASSERT_LT(listing->entries.size(), 8u);
    PathSet whole;
    for (const ArchiveEntry &e : listing->entries)
        whole.insert(e.path);
    // The members before the cut come out whole, and reaching the cut is no failure.
    EXPECT_EQ(ArchiveReader(zip).extract(dest, {whole, std::nullopt, listing, {}}).written, std::int64_t(whole.size()));
    for (std::size_t i = 0; i < listing->entries.size(); ++i)
        EXPECT_EQ(readFile(dest / listing->entries[i].path), members[i].data) << i;
    // An archive that is whole says so.
    writeFile(zip, bytes);
    EXPECT_FALSE(ArchiveReader(zip).list().truncated);
}

TEST_F(Extract, AHardLinkMayOnlyPointAtAFileThisExtractionWrote)
{
    // `victim` is there before, itself a hard link to a file outside the destination.
    struct Row {
        std::string name;
        std::vector<Member> members;
        std::string refused; // empty: accepted
    };
    // The third row shows why remembering written names is not enough: `a` was written by this
    // extraction, but by the time `h` refers to it, it is a link to `victim`. Rows with data are
    // the more dangerous ones, because their content would go into the file the link shares.
    const std::vector<Row> rows{
        {"to a file already there", {hardlinkTo("h", "victim")}, "h"},
        {"with data, to a file already there", {file("ok", "1"), hardlinkTo("h", "victim", "EVIL")}, "h"},
        {"to a file written, then replaced by a link", {file("a"), symlinkTo("a", "victim"), hardlinkTo("h", "a", "EVIL")}, "h"},
        {"to a folder", {dir("d"), hardlinkTo("h", "d")}, "h"},
        {"to a file written before", {file("a", "mine"), hardlinkTo("h", "a")}, ""},
        {"with data, to a file written before", {file("a", "mine"), hardlinkTo("h", "a", "new!")}, ""},
    };
    // Into a folder holding the victim, and into a new one (where the disk says what is ours).
    for (const bool fresh : {false, true}) {
        for (const Row &row : rows) {
            SCOPED_TRACE(row.name + (fresh ? ", new folder" : ""));
            removeTree(dest);
            // Removing the file before writing it anew gives each row a fresh one, with no link
            // count or content carried over from the previous row.
            fs::remove(tmp / "work/outside");
            writeFile(tmp / "work/outside", "keep");
            if (!fresh) {
                fs::create_directories(dest);
                fs::create_hard_link(tmp / "work/outside", dest / "victim");
            }
            const ArchiveReader reader(archive(row.members));
            if (row.refused.empty()) {
                reader.extract(dest);
                EXPECT_EQ(fs::hard_link_count(dest / "h"), 2u);
                // Both names share one file, so data carried by the link member shows under `a` as
                // well.
                EXPECT_EQ(readFile(dest / "h"), readFile(dest / "a"));
            } else {
                EXPECT_EQ(extractError(reader, dest), ArchiveError::unsafeEntry(row.refused));
                // `symlink_status` does not follow links, so even a dangling link left at `h`
                // would be noticed.
                EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "h")));
            }
            EXPECT_EQ(readFile(tmp / "work/outside"), "keep");
            if (!fresh) {
                EXPECT_EQ(readFile(dest / "victim"), "keep");
            }
            // With an existing folder, `victim` itself is the second name, so 2 is the untouched
            // state. In the new folder there is no `victim` and the count stays at 1. One more
            // would mean `h` had been linked to the outside file.
            EXPECT_EQ(fs::hard_link_count(tmp / "work/outside"), fresh ? 1u : 2u);
        }
    }
}

// Device members are skipped and counted, not treated as errors, while the named pipe is created.
// Skipped ones stay out of `written`: the pipe, the two files and the folder make 4.
TEST_F(Extract, NoDeviceNodesAndNoSetIdBits)
{
    Member setuid = file("su", "x");
    setuid.perm = 04755;
    Member setgid = file("sg", "x");
    setgid.perm = 02755;
    Member folder = dir("gd");
    folder.perm = 02775;
    const fs::path arc = archive({{"chr", {}, MemberType::characterDevice, {}}, {"blk", {}, MemberType::blockDevice, {}},
                                  {"pipe", {}, MemberType::fifo, {}}, setuid, setgid, folder});
    const ArchiveReader::ExtractSummary summary = ArchiveReader(arc).extract(dest, ArchiveReader::ExtractOptions{});
    EXPECT_EQ(summary.skippedDevices, 2);
    EXPECT_EQ(summary.written, 4);
    EXPECT_EQ(treeOf(dest), (std::vector<std::string>{"gd", "pipe", "sg", "su"}));
    EXPECT_EQ(fs::status(dest / "pipe").type(), fs::file_type::fifo);
    for (const char *name : {"su", "sg", "gd"}) {
        struct stat st {};
        ASSERT_EQ(stat((dest / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u) << name;
        // Only the special bits may go; the read, write and execute bits covered by this mask must
        // still be set.
        EXPECT_EQ(st.st_mode & 0755, 0755u) << name;
    }
}

TEST_F(Extract, ProgressAndCancelReachInsideABigMember)
{
    const std::int64_t big = 2 << 20;
    const fs::path arc = tmp / "big.tar.gz";
    writeArchive(arc, "pax", {file("small", "s"), file("big", std::string(std::size_t(big), 'b'))}, {}, {}, "gzip");
    const ArchiveReader reader(arc);
    const auto listing = std::make_shared<const ArchiveListing>(reader.list());

    // A slow handler sees every 64 KiB block: the next is due once 20 ms have passed.
    std::vector<std::int64_t> inside;
    reader.extract(dest, {{}, {}, listing, [&](const ArchiveReader::Progress &p) {
                              if (p.currentPath == "big")
                                  inside.push_back(p.completedBytes);
                              std::this_thread::sleep_for(std::chrono::milliseconds(21));
                              return true;
                          }});
    // 2 MiB is 32 blocks of 64 KiB; asking for 16 reports leaves room for variation while still
    // proving that they arrive during the member.
    ASSERT_GE(inside.size(), 16u);
    EXPECT_TRUE(std::is_sorted(inside.begin(), inside.end()));
    EXPECT_LT(inside.front(), big / 2);
    // The byte count runs over the whole extraction, so the one byte of `small` comes on top of
    // `big`.
    EXPECT_EQ(inside.back(), big + 1);

    // Stopped inside the member: the half-written file goes, the one before it stays.
    removeTree(dest);
    int calls = 0;
    try {
        reader.extract(dest, {{}, {}, listing, [&](const ArchiveReader::Progress &p) {
                                  std::this_thread::sleep_for(std::chrono::milliseconds(21));
                                  // Reports for `small` return true without touching `calls`. For
                                  // `big` the first two calls give 1 < 3 and 2 < 3, and the third
                                  // returns false and cancels.
                                  return p.currentPath != "big" || ++calls < 3;
                              }});
        FAIL() << "not cancelled";
    } catch (const ArchiveError &e) {
        EXPECT_EQ(e, ArchiveError::cancelled());
    }
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(treeOf(dest), std::vector<std::string>{"small"});
}

// With no listing the uncompressed total is unknown, so the total is the size of the archive file
// and the completed bytes are a position within it. That position must grow with each member and
// not pass the end.
TEST_F(Extract, WithoutAListingProgressCountsArchiveBytes)
{
    InProcess inProcess; // every progress call counts here
    std::vector<Member> members;
    for (int i = 0; i < 20; ++i)
        members.push_back(file("f" + std::to_string(i), std::string(20000, char('a' + i))));
    const fs::path arc = archive(members);
    std::vector<ArchiveReader::Progress> reports;
    ArchiveReader(arc).extract(dest, {{}, {}, nullptr, [&](const ArchiveReader::Progress &p) {
                                          reports.push_back(p);
                                          return true;
                                      }});
    ASSERT_EQ(reports.size(), 20u);
    for (std::size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].totalBytes, std::int64_t(fs::file_size(arc)));
        EXPECT_EQ(reports[i].completedFiles, std::int64_t(i + 1));
        EXPECT_LE(reports[i].completedBytes, reports[i].totalBytes);
        if (i > 0) {
            EXPECT_GT(reports[i].completedBytes, reports[i - 1].completedBytes);
        }
    }
    EXPECT_GT(reports.front().completedBytes, 0);
}

// The listing is made by hand and does not match the tiny archive it accompanies, which shows that
// the totals come from the listing. INT64_MAX - 1 plus 3 would overflow a signed value, so the sum
// has to stop at INT64_MAX, both in `totalSize()` and in the progress reports.
TEST_F(Extract, HugeDeclaredSizesSaturateTheTotals)
{
    // Declared sizes near INT64_MAX (as in hostile mtree files): summed, they would overflow.
    const std::vector<ArchiveEntry> entries{{"a", INT64_MAX - 1, {}, false, false, false}, {"b", 3, {}, false, false, false}};
    auto listing = std::make_shared<ArchiveListing>();
    listing->entries = entries;
    listing->usedEncoding = ArchiveTextEncoding::utf8;
    EXPECT_EQ(listing->totalSize(), INT64_MAX);
    std::int64_t total = 0;
    ArchiveReader(archive({file("a"), file("b")})).extract(dest, {{}, {}, listing, [&](const ArchiveReader::Progress &p) {
                                                                       total = p.totalBytes;
                                                                       return true;
                                                                   }});
    EXPECT_EQ(total, INT64_MAX);
}
