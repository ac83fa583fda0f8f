// Testing an archive: every member's data read through and checked, nothing written.
#include <kestrum/ArchiveReader.h>
#include <kestrum/ArchiveWriter.h>

#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace kestrum;
using namespace testsupport;

namespace {

// Gives each test its own folder and the two steps of a damage test: flipInside spoils an archive
// that has just passed, and failure hands back the error the next read throws. Unlike failureKind,
// failure keeps the whole error, so that its detail can be compared as well.
class ArchiveTest : public ::testing::Test {
protected:
    TempDir tmp;

    // Flips one byte inside the first occurrence of `marker` in `archive`.
    void flipInside(const fs::path &archive, const std::string &marker)
    {
        std::string bytes = readFile(archive);
        // Works only on data stored uncompressed and unencrypted, where the marker's bytes appear
        // as they are. The ASSERT leaves this helper, not the calling test.
        const std::size_t at = bytes.find(marker);
        ASSERT_NE(at, std::string::npos) << "stored data not found in " << archive;
        // One bit changes and no length does, so only a checksum can tell. In kVictim the middle
        // is index 17 of 34, the 'b' of "byte", which becomes 'B'.
        bytes[at + marker.size() / 2] ^= 0x20;
        writeFile(archive, bytes);
    }

    // The ArchiveError `body` throws, or none.
    template <typename F>
    std::optional<ArchiveError> failure(F body)
    {
        // Only ArchiveError is caught; another exception reaches gtest and fails the test.
        try {
            body();
        } catch (const ArchiveError &e) {
            return e;
        }
        return std::nullopt;
    }
};

const std::string kGood = "good member data, good member data";
// Must not occur in kGood or in a member's name, since flipInside takes the first match.
const std::string kVictim = "the member whose byte gets flipped";

} // namespace

TEST_F(ArchiveTest, GoodArchivesPassAndNothingIsWritten)
{
    InProcess inProcess; // every progress call counts here
    // Five members, of which four count below: three files, one of them empty, and the link. The
    // folder does not.
    const std::vector<Member> members{dir("d"), file("d/one.txt", kGood), file("two", ""), symlinkTo("link", "two"),
                                      file("文件.txt", kVictim)};
    struct Row {
        const char *name, *format, *options, *filter;
    };
    for (const Row &row : std::vector<Row>{{"a.zip", "zip", "", ""},
                                           {"a.7z", "7zip", "", ""},
                                           {"a.tar.gz", "pax", "", "gzip"},
                                           {"a.tar.xz", "pax", "", "xz"}}) {
        SCOPED_TRACE(row.name);
        writeArchive(tmp / row.name, row.format, members, row.options, "", row.filter);
    }
    // Taken once all four archives exist, so that anything the reads leave behind shows up as a
    // difference.
    const std::vector<std::string> before = treeOf(tmp.path());
    for (const char *name : {"a.zip", "a.7z", "a.tar.gz", "a.tar.xz"}) {
        // Read once, nothing listed first: the progress counts the archive's own bytes.
        std::vector<std::int64_t> filesSeen;
        std::int64_t lastBytes = 0;
        const auto size = std::int64_t(fs::file_size(tmp / name));
        // The total is the archive's size on disk, not that of the unpacked data, and the bytes
        // done may stand still between calls but not fall back.
        const auto onProgress = [&](const ArchiveReader::Progress &p) {
            filesSeen.push_back(p.completedFiles);
            EXPECT_EQ(p.totalBytes, size);
            EXPECT_GE(p.completedBytes, lastBytes);
            EXPECT_LE(p.completedBytes, size);
            lastBytes = p.completedBytes;
            return true;
        };
        EXPECT_EQ(ArchiveReader(tmp / name).test(std::nullopt, onProgress), 4) << name;
        // One call for each counted member, with none skipped or repeated; that is why this test
        // reads in process.
        EXPECT_EQ(filesSeen, (std::vector<std::int64_t>{1, 2, 3, 4})) << name;
    }
    EXPECT_EQ(treeOf(tmp.path()), before);
}

TEST_F(ArchiveTest, AFlippedByteNamesTheDamagedMember)
{
    struct Row {
        const char *name, *format, *options, *filter;
    };
    // Nothing here is really compressed, gzip level 0 included, so kVictim can be found in the
    // file and flipped.
    for (const Row &row : std::vector<Row>{{"stored.zip", "zip", "zip:compression=store", ""},
                                           {"stored.7z", "7zip", "7zip:compression=store", ""},
                                           // tar has no checksum of its own: the gzip trailer's CRC catches it
                                           {"plain.tar.gz", "pax", "gzip:compression-level=0", "gzip"}}) {
        SCOPED_TRACE(row.name);
        const fs::path archive = tmp / row.name;
        writeArchive(archive, row.format, {file("first.txt", kGood), file("目录/损坏.txt", kVictim), file("last.txt", kGood)},
                     row.options, "", row.filter);
        // Passing first shows that the failure after the flip comes from the flip. Each read uses
        // a new reader.
        ASSERT_EQ(ArchiveReader(archive).test(), 3);
        flipInside(archive, kVictim);
        const std::optional<ArchiveError> error = failure([&] { ArchiveReader(archive).test(); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), ArchiveError::Kind::readFailed);
        // A zip or 7z checksum belongs to a member, which the message can name; the gzip one
        // covers the whole stream, so the message names gzip instead. The full-width colon in the
        // other pattern makes sure the whole name matched.
        if (std::string(row.name).ends_with(".gz"))
            EXPECT_TRUE(error->detail().starts_with("gzip 校验失败")) << error->detail();
        else
            EXPECT_TRUE(error->detail().starts_with("目录/损坏.txt：")) << error->detail();
    }
}

// Read once with names as stored, a failure still names its member as the listing shows it.
TEST_F(ArchiveTest, ADamagedLegacyNameIsNamedInTheDetectedEncoding)
{
    // "损坏.txt" in GBK, for the tar as it is stored.
    Member rawGbk = file("\xcb\xf0\xbb\xb5.txt", kVictim);
    // These bytes are not valid UTF-8, so they have to go into the header without conversion.
    rawGbk.rawPath = true;
    struct Row {
        const char *name, *format, *options;
        std::vector<Member> members;
        std::string damaged;
    };
    // An empty `damaged` marks a row where only the listing and the count are compared. CP936
    // makes the writer store the names in GBK.
    const std::vector<Row> rows{
        {"gbk.zip", "zip", "zip:compression=store,zip:hdrcharset=CP936",
         {file("工作报告.txt", kGood), file("会议记录/损坏的文件.txt", kVictim), file("最后.txt", kGood)},
         "会议记录/损坏的文件.txt"},
        // An unflagged GBK name beside a flagged UTF-8 one: only libarchive's own pass in GBK
        // tells which reading the listing shows. The ASCII placeholder becomes the GBK bytes below.
        {"mixed.zip", "zip", "zip:compression=store", {file("Café ★.txt", kGood), file("XXXX.txt", kVictim)}, "损坏.txt"},
        {"gbk.tar", "ustar", "", {file("工作报告.txt", kGood), rawGbk}, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path archive = tmp / row.name;
        writeArchive(archive, row.format, row.members, row.options);
        if (std::string(row.name) == "mixed.zip") {
            std::string bytes = readFile(archive);
            // A zip holds each name twice, in the member's own header and in the central
            // directory, and both must change. Four bytes replace four, so lengths and offsets
            // stay valid, and a replaced name no longer matches, so the search moves on.
            for (std::size_t at = bytes.find("XXXX.txt"); at != std::string::npos; at = bytes.find("XXXX.txt", at))
                bytes.replace(at, 4, "\xcb\xf0\xbb\xb5");
            writeFile(archive, bytes);
        }
        const ArchiveListing listing = ArchiveReader(archive).list();
        // A second reader, so this test does not profit from a listing made earlier.
        ASSERT_EQ(ArchiveReader(archive).test(), std::int64_t(listing.fileCount()));
        if (row.damaged.empty())
            continue; // tar has no checksum to fail
        flipInside(archive, kVictim);
        const std::optional<ArchiveError> error = failure([&] { ArchiveReader(archive).test(); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), ArchiveError::Kind::readFailed);
        EXPECT_TRUE(error->detail().starts_with(row.damaged + "：")) << error->detail();
    }
}

// A zip with many members is checked on several threads: the verdict, the member named and
// the count are those of one thread, whichever checker meets the damage first.
TEST_F(ArchiveTest, ManyZipMembersCheckedOnEveryCoreAsOnOne)
{
    // The two texts differ, so each flip below hits its own member.
    const std::string early = "the first damaged member's data", late = "the later damaged member's data";
    std::vector<Member> members;
    for (int i = 0; i < 150; ++i)
        members.push_back(file("文件夹/成员" + std::to_string(i) + ".txt", std::string(std::size_t(200 + i), char('a' + i % 26))));
    // The second insert goes in at 120, behind the first at 40, so `early` stays ahead of `late`
    // in archive order. With "big" at the end that makes 153 members.
    members.insert(members.begin() + 40, file("报告/损坏的文件.txt", early));
    members.insert(members.begin() + 120, file("z/later.txt", late));
    members.push_back(file("big", randomBytes(3 << 20, 5)));
    struct Row {
        const char *name, *options, *password;
        std::string damaged; // the member a test must name
    };
    // The aes row has no member to name: its data is encrypted, so flipInside would not find the
    // text. It checks the count and the wrong password instead.
    const std::vector<Row> rows{
        {"plain.zip", "zip:compression=store", "", "报告/损坏的文件.txt"},
        {"gbk.zip", "zip:compression=store,zip:hdrcharset=CP936", "", "报告/损坏的文件.txt"},
        {"aes.zip", "zip:compression=store,zip:encryption=aes256", "pw", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path archive = tmp / row.name;
        writeArchive(archive, "zip", members, row.options, row.password);
        // An empty string in the table means no password at all, not an empty one.
        const std::optional<std::string> password = *row.password ? std::optional<std::string>(row.password) : std::nullopt;
        for (const int threads : {1, 6}) {
            SCOPED_TRACE(threads);
            // Lives for one pass of the loop, so the variable is gone again before the next count
            // is set.
            const ThreadCount count(threads);
            std::int64_t lastFiles = 0;
            // Whatever the number of threads, the files done must not go backwards, and the final
            // count is the full 153.
            EXPECT_EQ(ArchiveReader(archive, password).test(std::nullopt, [&](const ArchiveReader::Progress &p) {
                EXPECT_GE(p.completedFiles, lastFiles);
                lastFiles = p.completedFiles;
                return true;
            }), std::int64_t(members.size()));
            if (password) {
                // The wrong password must be reported as such, and not as damaged data, on one
                // thread and on six.
                const std::optional<ArchiveError> error = failure([&] { ArchiveReader(archive, std::string("wrong")).test(); });
                ASSERT_TRUE(error);
                EXPECT_EQ(error->kind(), ArchiveError::Kind::needsPassword);
            }
        }
        if (row.damaged.empty())
            continue;
        // Damages a copy, leaving the archive that passed as it was.
        const fs::path damaged = tmp / (std::string("damaged-") + row.name);
        fs::copy_file(archive, damaged);
        // With both members damaged, one of six threads may reach the later one first; the error
        // must still name the earlier, as a single thread would.
        flipInside(damaged, late);
        flipInside(damaged, early);
        for (const int threads : {1, 6}) {
            SCOPED_TRACE(threads);
            const ThreadCount count(threads);
            const std::optional<ArchiveError> error = failure([&] { ArchiveReader(damaged).test(); });
            ASSERT_TRUE(error);
            EXPECT_EQ(error->kind(), ArchiveError::Kind::readFailed);
            EXPECT_TRUE(error->detail().starts_with(row.damaged + "：")) << error->detail();
        }
    }
}

TEST_F(ArchiveTest, EncryptedArchivesNeedTheirPassword)
{
    writeArchive(tmp / "aes.zip", "zip", {file("open", kGood)}, "zip:encryption=aes256", "pw");
    writeArchive(tmp / "zipcrypto.zip", "zip", {file("open", kGood)}, "zip:encryption=zipcrypt", "pw");
    fs::create_directories(tmp / "src");
    writeFile(tmp / "src/secret.txt", kGood);
    // This archive comes from the library's own writer, where the two zips come from libarchive's.
    ArchiveWriter().create(tmp / "data.7z", {tmp / "src"}, {ArchiveFormat::sevenZip, 6, std::string("pw")});
    for (const char *name : {"aes.zip", "zipcrypto.zip", "data.7z"}) {
        SCOPED_TRACE(name);
        const fs::path archive = tmp / name;
        // Only secret.txt counts; the folder around it does not.
        EXPECT_EQ(ArchiveReader(archive, "pw").test(), 1);
        // No password and a wrong one must give the same kind of error, so a caller can ask for a
        // password in both cases.
        for (const std::optional<std::string> &password : {std::optional<std::string>(), std::optional<std::string>("wrong")}) {
            const std::optional<ArchiveError> error = failure([&] { ArchiveReader(archive, password).test(); });
            ASSERT_TRUE(error) << password.value_or("(none)");
            EXPECT_EQ(error->kind(), ArchiveError::Kind::needsPassword) << error->errorDescription();
        }
    }
}

TEST_F(ArchiveTest, APasswordIsCheckedWithoutExtracting)
{
    writeArchive(tmp / "aes.zip", "zip", {file("plain-first", "p"), file("open", kGood)}, "zip:encryption=aes256", "右边");
    writeArchive(tmp / "zipcrypto.zip", "zip", {file("open", kGood)}, "zip:encryption=zipcrypt", "右边");
    writeArchive(tmp / "plain.zip", "zip", {file("open", kGood)});
    fs::create_directories(tmp / "src");
    writeFile(tmp / "src/secret.txt", kGood);
    // Names and data encrypted (ours), and data only (7zz's -mhe=off).
    ArchiveWriter().create(tmp / "all.7z", {tmp / "src"}, {ArchiveFormat::sevenZip, 6, std::string("右边")});
    // Needs 7zz on the path; without it the command's status is not 0 and the test stops here.
    ASSERT_EQ(run("cd '" + tmp.path().string() + "' && 7zz a -bd -p右边 -mhe=off data.7z src >/dev/null"), 0);
    struct Case {
        const char *archive;
        std::optional<std::string> password;
        bool accepted;
    };
    // An archive that needs no password accepts any, as the last row shows.
    const Case cases[] = {
        {"aes.zip", "右边", true},       {"aes.zip", "wrong", false},       {"aes.zip", std::nullopt, false},
        {"zipcrypto.zip", "右边", true}, {"zipcrypto.zip", "wrong", false}, {"all.7z", "右边", true},
        {"all.7z", "wrong", false},      {"all.7z", std::nullopt, false},   {"data.7z", "右边", true},
        {"data.7z", "wrong", false},     {"plain.zip", "anything", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.archive) + " / " + c.password.value_or("(none)"));
        // A missing or wrong password is an answer here, returned as false, where test() would
        // throw needsPassword.
        EXPECT_EQ(ArchiveReader(tmp / c.archive, c.password).acceptsPassword(), c.accepted);
    }
    // The check's own failures are not a wrong password.
    EXPECT_THROW(ArchiveReader(tmp / "missing.zip", "x").acceptsPassword(), ArchiveError);
    try {
        // In this callback true means stop, the reverse of the progress callback of test(), where
        // false does.
        ArchiveReader(tmp / "all.7z", "右边").acceptsPassword([] { return true; });
        ADD_FAILURE() << "a stop must end the check";
    } catch (const ArchiveError &e) {
        EXPECT_EQ(e.kind(), ArchiveError::Kind::cancelled);
    }
}

TEST_F(ArchiveTest, StopsWhenAskedWithinAMember)
{
    // One big member: the stop must come before its end, not after; in a compressed stream it
    // also ends the thread decoding ahead.
    for (const char *filter : {"", "xz", "zstd"}) {
        SCOPED_TRACE(filter);
        const fs::path archive = tmp / (std::string("big.tar.") + filter);
        // The member is 24 MiB of one letter, which shrinks to very little under xz and zstd. The
        // second member gives a late stop something to run into.
        writeArchive(archive, "pax", {file("big", std::string(24 << 20, 'z')), file("after")}, "", "", filter);
        int calls = 0;
        const std::optional<ArchiveError> error = failure([&] {
            ArchiveReader(archive).test(std::nullopt, [&](const ArchiveReader::Progress &p) {
                ++calls;
                // Still zero, so the call comes while the first member is being read, not once it
                // is finished.
                EXPECT_EQ(p.completedFiles, 0);
                return false;
            });
        });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), ArchiveError::Kind::cancelled);
        // After the first false there must be no further call.
        EXPECT_EQ(calls, 1);
    }
}

// Declared sizes near INT64_MAX, summed for the totals: the sanitizer build stops on an overflow.
TEST_F(ArchiveTest, HugeDeclaredSizesDoNotOverflowTheTotals)
{
    const auto corpus = corpusDir();
    // The corpus is optional, so its absence skips the test and does not fail it.
    if (!corpus)
        GTEST_SKIP() << "the shared corpus is not beside the project";
    // Returning and throwing an ArchiveError both pass; an exception of another type would not.
    try {
        ArchiveReader(*corpus / "formats/libarchive/test_read_format_mtree.mtree").test();
    } catch (const ArchiveError &) {
        // Its members have no data to read; only the totals matter here.
    }
}
