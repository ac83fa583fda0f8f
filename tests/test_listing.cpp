/*
 * Writes small archives into a temporary directory, lists them through ArchiveReader and compares
 * the result with what went in. Covers the choice of name encoding, repaired names, header fields,
 * encryption, damaged input, process locale, zip comments and entries delivered in batches. The
 * usual path is a list of Member values, then writeArchive, then list(), with pathsOf reducing the
 * listing to its paths and listError reducing a failure to its kind. The zip comment lookup is
 * also called directly on hand-built bytes from endRecord.
 */
#include <kestrum/ArchiveReader.h>

#include "TestSupport.h"
#include "zip/ZipComment.h"

#include <gtest/gtest.h>

#include <clocale>
#include <sys/wait.h>
#include <unistd.h>

using namespace kestrum;
using namespace testsupport;
using E = ArchiveTextEncoding;
using Kind = ArchiveError::Kind;

namespace {

// Keeps the order of the listing, so comparisons against its result check the order of members as
// well as their names.
std::vector<std::string> pathsOf(const ArchiveListing &listing)
{
    std::vector<std::string> paths;
    for (const auto &e : listing.entries)
        paths.push_back(e.path);
    return paths;
}

// Turns the expected exception into a value that can be compared. A listing that succeeds is
// recorded as a failure here, and the kind returned then, cancelled, is one no caller expects, so
// their comparison fails too. Exceptions of other types pass through.
Kind listError(const fs::path &file, std::optional<E> encoding = std::nullopt)
{
    try {
        ArchiveReader(file).list(encoding);
    } catch (const ArchiveError &e) {
        return e.kind();
    }
    ADD_FAILURE() << "listing succeeded: " << file;
    return Kind::cancelled;
}

// GoogleTest builds a new fixture object for each test, so each has a TempDir of its own and file
// names can repeat between tests.
class Listing : public ::testing::Test {
protected:
    TempDir tmp;
};

} // namespace

TEST_F(Listing, DetectsLegacyCodePagesAndKeepsUtf8)
{
    struct Row {
        const char *charset;
        std::vector<std::string> names;
        E expected;
    };
    const std::vector<Row> rows{
        {"", {"中文/", "中文/文件.txt", "日本語.txt", "😀.txt"}, E::utf8},
        {"CP936", {"中文/", "中文/文件.txt", "简体.txt"}, E::gbk},
        // 的 (AA BA) lies in GBK's unassigned area, so only Big5 reads this name.
        {"CP950", {"繁體/", "繁體/的.txt"}, E::big5},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.charset);
        std::vector<Member> members;
        for (const auto &n : row.names)
            members.push_back(n.ends_with('/') ? dir(n) : file(n));
        const fs::path zip = tmp / (std::string("names-") + row.charset + ".zip");
        // The test on the first character passes the option only for rows that name a code page.
        writeArchive(zip, "zip", members, *row.charset ? std::string("zip:hdrcharset=") + row.charset : "");

        const ArchiveListing listing = ArchiveReader(zip).list();
        EXPECT_EQ(listing.usedEncoding, row.expected);
        // Listed directories carry no trailing slash: "中文/" is written but "中文" is expected.
        std::vector<std::string> expected;
        for (auto n : row.names)
            expected.push_back(n.ends_with('/') ? n.substr(0, n.size() - 1) : n);
        EXPECT_EQ(pathsOf(listing), expected);
        // Only the first three characters are compared, so whatever detail follows them in the
        // format name does not matter.
        EXPECT_EQ(listing.formatName.substr(0, 3), "ZIP");
        EXPECT_FALSE(listing.isEncrypted);
    }
}

TEST_F(Listing, EmptyArchivesListAsUtf8)
{
    for (const char *format : {"zip", "pax", "7zip"}) {
        const fs::path file = tmp / (std::string("empty.") + format);
        writeArchive(file, format, std::vector<Member>{});
        const ArchiveListing listing = ArchiveReader(file).list();
        EXPECT_TRUE(listing.entries.empty()) << format;
        // With no names there is nothing to judge an encoding by, and the answer must still be
        // UTF-8, not an unset value.
        EXPECT_EQ(listing.usedEncoding, E::utf8) << format;
    }
}

TEST_F(Listing, DotDirectoryIsSkippedAndUtf8StillWins)
{
    const fs::path tar = tmp / "dot.tar";
    writeArchive(tar, "ustar", {dir("./"), file("./a.txt"), dir("././sub/"), file(".//b")});
    const ArchiveListing listing = ArchiveReader(tar).list();
    EXPECT_EQ(listing.usedEncoding, E::utf8);
    // "./" itself yields no entry. Leading "./" pieces are dropped one after another, so
    // "././sub/" becomes "sub", but ".//b" loses only its first two characters and keeps the
    // second slash as "/b".
    EXPECT_EQ(pathsOf(listing), (std::vector<std::string>{"a.txt", "sub", "/b"}));
    EXPECT_TRUE(listing.entries[1].isDirectory);
}

TEST_F(Listing, TabMakesAPassUncleanLineFeedDoesNot)
{
    // "\uFFFD\uFFFD" is unclean as UTF-8 but reads as the clean "锟斤拷" under GBK, so GBK wins
    // unless another name holds a control character that every encoding reads alike; then no
    // pass is clean and the earliest pass with the fewest skipped headers stays.
    const auto list = [&](const std::string &extra) {
        const fs::path tar = tmp / "ctl.tar";
        // Six bytes, EF BF BD twice. UTF-8 reads them as two replacement characters; GBK pairs
        // them as EF BF, BD EF, BF BD and gets three ordinary ones.
        Member replacement = file("\xEF\xBF\xBD\xEF\xBF\xBD.txt");
        replacement.rawPath = true;
        writeArchive(tar, "ustar", {replacement, file(extra)});
        return ArchiveReader(tar).list();
    };
    const ArchiveListing withLineFeed = list("a\nb.txt");
    // The line feed does not count against a reading, so the GBK pass is clean and beats the UTF-8
    // one.
    EXPECT_EQ(withLineFeed.usedEncoding, E::gbk);
    EXPECT_EQ(pathsOf(withLineFeed), (std::vector<std::string>{"锟斤拷.txt", "a\nb.txt"}));

    const ArchiveListing withTab = list("a\tb.txt");
    // The tab spoils the GBK pass as well. Neither pass skips a header, so UTF-8 stays as the
    // earlier one.
    EXPECT_EQ(withTab.usedEncoding, E::utf8);
    EXPECT_EQ(pathsOf(withTab), (std::vector<std::string>{"\uFFFD\uFFFD.txt", "a\tb.txt"}));
}

TEST_F(Listing, ForcedEncodingRepairsUnreadableNamesWithoutError)
{
    const fs::path zip = tmp / "big5.zip";
    writeArchive(zip, "zip", {file("繁體.txt"), file("的.txt"), file("plain.txt")}, "zip:hdrcharset=CP950");
    const ArchiveListing forced = ArchiveReader(zip).list(E::gbk);
    EXPECT_EQ(forced.usedEncoding, E::gbk);
    const auto names = pathsOf(forced);
    EXPECT_EQ(std::count(names.begin(), names.end(), "plain.txt"), 1);
    ASSERT_EQ(forced.entries.size(), 3u) << "no member is left out";
    const auto repaired = std::count_if(forced.entries.begin(), forced.entries.end(), [](const ArchiveEntry &e) { return e.nameRepaired; });
    // Only a lower bound: 的 is certain to fail, since GBK assigns nothing to AA BA, while bytes of
    // other Big5 names may happen to form GBK characters.
    EXPECT_GE(repaired, 1);
    EXPECT_EQ(forced.unreadableNames, std::size_t(repaired));
    // The same file read under its real code page gives every name back, so the repair above came
    // from the forced encoding and not from the archive.
    EXPECT_EQ(pathsOf(ArchiveReader(zip).list(E::big5)), (std::vector<std::string>{"繁體.txt", "的.txt", "plain.txt"}));
}

TEST_F(Listing, EntryFieldsComeFromTheHeaders)
{
    const fs::path tar = tmp / "fields.tar";
    Member f = file("dir/f.bin", std::string(1234, 'z'));
    f.mtime = 1600000000;
    writeArchive(tar, "pax", {dir("dir/"), f, symlinkTo("dir/l", "f.bin")});
    const ArchiveListing listing = ArchiveReader(tar).list();
    // An assertion that stops the test, because the lines below index three entries.
    ASSERT_EQ(listing.entries.size(), 3u);
    // The test sets no time for this member, so the expected 1700000000 is the one dir() gives it;
    // the next entry shows a time set explicitly.
    EXPECT_EQ(listing.entries[0], (ArchiveEntry{"dir", 0, Timestamp(std::chrono::seconds(1700000000)), true, false, false}));
    EXPECT_EQ(listing.entries[1], (ArchiveEntry{"dir/f.bin", 1234, Timestamp(std::chrono::seconds(1600000000)), false, false, false}));
    EXPECT_TRUE(listing.entries[2].isSymlink);
    EXPECT_EQ(listing.entries[2].linkTarget, "f.bin");
    // Three entries but two files: the directory is left out of the count and the symlink is in
    // it.
    EXPECT_EQ(listing.fileCount(), 2u);
    EXPECT_NE(listing.formatName.find("tar"), std::string::npos) << listing.formatName;
}

TEST_F(Listing, EncryptedZipListsWithoutPassword)
{
    const fs::path zip = tmp / "secret.zip";
    writeArchive(zip, "zip", {dir("d/"), file("d/a.txt", "secret")}, "zip:encryption=aes256", "pw");
    const ArchiveListing listing = ArchiveReader(zip).list();
    EXPECT_TRUE(listing.isEncrypted);
    EXPECT_EQ(pathsOf(listing), (std::vector<std::string>{"d", "d/a.txt"}));
    EXPECT_TRUE(listing.entries[1].isEncrypted);
    // Zip encryption covers the contents and leaves names readable, so a wrong password must not
    // hinder listing either.
    EXPECT_EQ(ArchiveReader(zip, "wrong").list().entries.size(), 2u);
}

TEST_F(Listing, BadInputEndsInAnArchiveError)
{
    writeFile(tmp / "notes.txt", "just some text, not an archive at all\n");
    EXPECT_EQ(listError(tmp / "notes.txt"), Kind::unsupportedFormat);
    // Forcing an encoding must not change the kind of error for something that is no archive.
    EXPECT_EQ(listError(tmp / "notes.txt", E::big5), Kind::unsupportedFormat);

    EXPECT_EQ(listError(tmp / "missing.zip"), Kind::readFailed);
    // A directory with an archive's name: it exists, yet it must be reported differently from the
    // missing file above.
    fs::create_directory(tmp / "folder.zip");
    EXPECT_EQ(listError(tmp / "folder.zip"), Kind::cannotOpen);

    // Truncated: headers of the first members survive, the rest is cut.
    std::vector<Member> members;
    for (int i = 0; i < 20; ++i)
        members.push_back(file("f" + std::to_string(i), std::string(5000, char('a' + i))));
    for (const char *format : {"zip", "pax"}) {
        SCOPED_TRACE(format);
        const fs::path whole = tmp / (std::string("whole.") + format);
        writeArchive(whole, format, members);
        const std::string bytes = readFile(whole);
        const fs::path cut = tmp / (std::string("cut.") + format);
        // Keeps little more than half, which drops the end record a zip has at its very end and
        // leaves the reader only the local headers.
        writeFile(cut, bytes.substr(0, bytes.size() / 2 + 100));
        // A zip read from its local headers lists the members before the cut and says it is cut.
        if (format == std::string("zip")) {
            const ArchiveListing listing = ArchiveReader(cut).list();
            EXPECT_TRUE(listing.truncated);
            // The bounds are loose because the exact member at the cut depends on how the writer
            // packed the data; what matters is that some are listed and not all 20.
            EXPECT_GE(listing.entries.size(), 5u);
            EXPECT_LT(listing.entries.size(), 20u);
        } else {
            EXPECT_EQ(listError(cut), Kind::readFailed);
        }
    }
    // Trying to list a path that does not exist must not create it.
    ASSERT_FALSE(fs::exists(tmp / "missing.zip"));
}

TEST_F(Listing, UnreadableFileIsAReadFailure)
{
    writeArchive(tmp / "locked.zip", "zip", {file("a")});
    fs::permissions(tmp / "locked.zip", fs::perms::none);
    // Opens the directory to everyone, so that the mode of the file itself is the only thing in
    // the way.
    fs::permissions(tmp.path(), fs::perms::all);
    EXPECT_EQ(inChild([&] { ArchiveReader(tmp / "locked.zip").list(); }, true), exitFor(int(Kind::readFailed)));
}

TEST_F(Listing, SameNamesWhateverTheProcessLocale)
{
    const fs::path gbk = tmp / "gbk.zip", utf = tmp / "utf.zip", tar = tmp / "utf.tar";
    writeArchive(gbk, "zip", {file("中文/文件.txt")}, "zip:hdrcharset=CP936");
    writeArchive(utf, "zip", {file("中文/文件.txt"), file("한국어.txt")});
    writeArchive(tar, "pax", {file("日本語/😀")});

    // Called with null, setlocale only reports the current locale. The text is copied at once
    // because later calls may overwrite the buffer it points to.
    const std::string before = std::setlocale(LC_ALL, nullptr);
    std::vector<ArchiveListing> underC, underUtf8;
    std::setlocale(LC_ALL, "C");
    for (const auto &f : {gbk, utf, tar})
        underC.push_back(ArchiveReader(f).list());
    // Null means the locale is not installed; going on would compare the C locale with itself and
    // prove nothing.
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
    for (const auto &f : {gbk, utf, tar})
        underUtf8.push_back(ArchiveReader(f).list());
    std::setlocale(LC_ALL, before.c_str());

    // Both vectors were filled in the order gbk, utf, tar, so equal indexes are the same archive;
    // the checks after the loop rely on that order for 0 and 2.
    for (std::size_t i = 0; i < underC.size(); ++i) {
        EXPECT_EQ(underC[i].entries, underUtf8[i].entries);
        EXPECT_EQ(underC[i].usedEncoding, underUtf8[i].usedEncoding);
    }
    EXPECT_EQ(pathsOf(underC[0]), std::vector<std::string>{"中文/文件.txt"});
    EXPECT_EQ(underC[0].usedEncoding, E::gbk);
    EXPECT_EQ(pathsOf(underC[2]), std::vector<std::string>{"日本語/😀"});
}

TEST_F(Listing, ZipCommentIsReadInTheNamesEncoding)
{
    const std::string gbkComment = "\xD5\xE2\xCA\xC7\xD7\xA2\xCA\xCD"; // 这是注释
    struct Case {
        const char *label;
        std::string options;
        std::string comment;
        std::string expected;
        std::optional<E> encoding;
    } cases[] = {
        {"utf8", {}, "第一行\r\n第二行", "第一行\r\n第二行", E::utf8},
        {"gbk", "zip:hdrcharset=CP936", gbkComment, "这是注释", E::gbk},
        {"none", {}, {}, {}, E::utf8},
        // not UTF-8, and nothing to say which legacy code page: shown, marked where it breaks
        {"unknown", {}, "ok\xFF", "ok\xEF\xBF\xBD", E::utf8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path zip = tmp / (std::string(c.label) + ".zip");
        writeArchive(zip, "zip", {file("中文/压缩包说明.txt", "hello")}, c.options);
        // The comment goes in as raw bytes and is read in the encoding found for the names. With
        // GBK names, D5 E2 CA C7 and so on become 这是注释; with UTF-8 names, the lone FF in the last
        // case becomes U+FFFD, stored as EF BF BD.
        setZipComment(zip, c.comment);
        const ArchiveListing listing = ArchiveReader(zip).list();
        EXPECT_EQ(listing.usedEncoding, c.encoding);
        EXPECT_EQ(pathsOf(listing), std::vector<std::string>{"中文/压缩包说明.txt"});
        EXPECT_EQ(listing.comment, c.expected);
    }

    // Zip64 end records before the classic one: the comment is still the classic record's.
    const fs::path zip64 = tmp / "zip64.zip";
    writeArchive(zip64, "zip", {file("a.txt", "hello")}, "zip:zip64");
    // PK 06 07 opens the Zip64 end locator. Without it the archive would be an ordinary zip and
    // this part would test nothing new.
    ASSERT_NE(readFile(zip64).find("PK\x06\x07"), std::string::npos);
    setZipComment(zip64, "big one", true);
    std::string oracle;
    // Python's zipfile reads the altered archive first, so a mistake in building it shows up here
    // and is not blamed on ArchiveReader. Needs python3 on the path.
    ASSERT_EQ(run("python3 -c 'import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); print(z.comment.decode(), *z.namelist())' '"
                      + zip64.string() + "'",
                  &oracle),
              0);
    ASSERT_EQ(oracle, "big one a.txt\n");
    const ArchiveListing listing = ArchiveReader(zip64).list();
    EXPECT_EQ(pathsOf(listing), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(listing.comment, "big one");

    // Other formats keep none, even with zip bytes at their end.
    const fs::path tar = tmp / "x.tar";
    // Uses the archive the loop above wrote for the utf8 case, whose comment is not empty, as the
    // tail of a tar member.
    writeArchive(tar, "ustar", {file("a.txt", std::string(600, 'x') + readFile(tmp / "utf8.zip"))});
    EXPECT_EQ(ArchiveReader(tar).list().comment, "");
}

namespace {

// An end-of-central-directory record saying where the directory is and how long its comment.
std::string endRecord(std::uint32_t directoryOffset, std::uint32_t directorySize, std::uint16_t commentLength)
{
    // Signature and eight zero bytes, then two 4-byte numbers and a 2-byte length: 22 bytes, the
    // fixed size the cases below count on.
    std::string r = "PK\x05\x06" + std::string(8, '\0');
    // The record holds the size before the offset, the reverse of the parameter order, both low
    // byte first: 99990 is 0x18696 and goes out as 96 86 01 00.
    for (std::uint32_t v : {directorySize, directoryOffset})
        for (int i = 0; i < 4; ++i)
            r += char((v >> (8 * i)) & 0xFF);
    r += char(commentLength & 0xFF);
    r += char(commentLength >> 8);
    return r;
}

} // namespace

TEST_F(Listing, ZipCommentTrustsNoLengthBeyondTheFile)
{
    // Longer than the 65535-byte maximum comment plus the 22-byte record, so a position in the
    // file's tail differs from one in the file. The record after it starts at 100000: a directory
    // at 99990 of size 10 ends exactly there, while size 11 runs one byte into it.
    const std::string prefix(100000, 'z');
    struct Case {
        const char *label;
        std::string bytes;
        // Two different answers: nullopt means no record was accepted, an empty string means one
        // was accepted and declares no comment.
        std::optional<std::string> comment;
    } cases[] = {
        {"empty file", {}, std::nullopt},
        {"shorter than a record", endRecord(0, 0, 0).substr(0, 21), std::nullopt},
        {"no comment", endRecord(0, 0, 0), ""},
        {"comment cut short", endRecord(0, 0, 100) + "hello", std::nullopt},
        {"length past the end", endRecord(0, 0, 0xFFFF), std::nullopt},
        {"signature inside the comment", endRecord(0, 0, 26) + "x" + endRecord(0, 0, 0) + "yyy",
         "x" + endRecord(0, 0, 0) + "yyy"},
        {"bytes after the comment", endRecord(0, 0, 2) + "hi" + "trailing", "hi"},
        {"directory after the record", endRecord(1, 0, 0), std::nullopt},
        {"directory just before a far record", prefix + endRecord(99990, 10, 1) + "!", "!"},
        {"directory overlapping a far record", prefix + endRecord(99990, 11, 1) + "!", std::nullopt},
        {"zip64 markers", endRecord(0xFFFFFFFF, 0xFFFFFFFF, 3) + "z64", "z64"},
        {"record too far back", endRecord(0, 0, 0) + std::string(0x10000, '\0'), std::nullopt},
    };
    // Lengths are chosen at the edges. The comment holding a whole record is 1 + 22 + 3 = 26
    // bytes, and the outer record must win over the inner one. The last row puts 65536 bytes after
    // the record, one more than a comment can fill.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path f = tmp / "tail.zip";
        writeFile(f, c.bytes);
        EXPECT_EQ(detail::zip::storedComment(f), c.comment);
    }
    // A file that cannot be opened gives no comment, not an exception.
    EXPECT_EQ(detail::zip::storedComment(tmp / "missing.zip"), std::nullopt);

    // A zip whose end record lost its tail still lists, or fails as an archive error, never more.
    const fs::path zip = tmp / "cut.zip";
    writeArchive(zip, "zip", {file("a.txt", "hello")});
    setZipComment(zip, std::string(300, 'c'));
    std::string cut = readFile(zip);
    // The record still declares 300 bytes of comment but only 200 remain.
    writeFile(zip, cut.substr(0, cut.size() - 100));
    // Both outcomes are accepted, a listing without a comment or an ArchiveError; any other
    // exception escapes and fails the test.
    try {
        EXPECT_EQ(ArchiveReader(zip).list().comment, "");
    } catch (const ArchiveError &) {
    }
}

TEST_F(Listing, MembersHandedOverAsTheyComeAddUpToTheListing)
{
    // Members whose names are all ASCII so far go out while the headers are read; whatever
    // comes after them (legacy names, a name no encoding reads, a control character that makes
    // every reading unclean), the batches handed over are the listing, in order.
    const auto ascii = [](int count) {
        // With count 5000 this makes 5002 members, of which "./" gives no entry.
        std::vector<Member> members{dir("./"), dir("top/")};
        for (int i = 0; i < count; ++i)
            members.push_back(file("top/m" + std::to_string(i) + ".txt", "d"));
        return members;
    };
    const auto raw = [](std::string bytes) {
        Member m = file(std::move(bytes));
        m.rawPath = true;
        return m;
    };
    struct Row {
        const char *label;
        std::string format;
        std::vector<Member> tail;
        std::optional<E> encoding;
        bool early; // batches come before the reading ends
    };
    const std::vector<Row> rows{
        {"all ASCII", "pax", {}, std::nullopt, true},
        {"then GBK", "ustar", {raw("\xD6\xD0\xCE\xC4/\xCE\xC4\xBC\xFE.txt"), file("after.txt")}, std::nullopt, true},
        {"then a name no encoding reads", "ustar", {raw("bad\xFF\xFE.txt"), file("after.txt")}, std::nullopt, true},
        {"then a tab", "ustar", {file("a\tb.txt"), file("after.txt")}, std::nullopt, true},
        {"zip", "zip", {file("after.txt")}, std::nullopt, false},
        {"forced encoding", "pax", {}, E::gbk, false},
    };
    // Also the yardstick for early delivery: the first batch must come before this many members
    // are read, or not until then, depending on the row.
    constexpr int kAscii = 5000;
    for (const Row &row : rows) {
        std::vector<Member> members = ascii(kAscii);
        members.insert(members.end(), row.tail.begin(), row.tail.end());
        // From here to the end of the loop, file is this path and hides the helper that makes
        // members, so those are built before it. Rows of one format reuse the same path.
        const fs::path file = tmp / ("stream." + row.format + ".gz");
        writeArchive(file, row.format, members, {}, {}, row.format == "zip" ? "" : "gzip");
        ArchiveListing whole;
        {
            // The inner scope ends the in-process mode before the loop below, whose second round
            // must run without it.
            const InProcess inProcess;
            // The reference: a plain listing with no callbacks, which keeps its entries.
            whole = ArchiveReader(file).list(row.encoding);
        }
        ASSERT_GE(whole.entries.size(), std::size_t(kAscii));
        for (const bool isolated : {false, true}) {
            SCOPED_TRACE(std::string(row.label) + (isolated ? ", worker" : ", in process"));
            std::optional<InProcess> inProcess;
            if (!isolated)
                inProcess.emplace();
            std::vector<ArchiveEntry> handed;
            std::int64_t readSoFar = 0;
            // Stays unset until a batch arrives, which tells "no batch at all" from "a batch
            // before the first progress call".
            std::optional<std::int64_t> readAtFirstBatch;
            const ArchiveListing listing = ArchiveReader(file).list(
                row.encoding,
                [&](const ArchiveReader::Progress &p) {
                    readSoFar = p.completedFiles;
                    return true;
                },
                [&](std::span<const ArchiveEntry> batch) {
                    EXPECT_FALSE(batch.empty());
                    if (!readAtFirstBatch)
                        readAtFirstBatch = readSoFar;
                    handed.insert(handed.end(), batch.begin(), batch.end());
                });
            // Entries handed to the callback are not returned a second time.
            EXPECT_TRUE(listing.entries.empty());
            // Has to stop the test on a difference: the three-iterator std::mismatch below assumes
            // the second range is at least as long as the first.
            ASSERT_EQ(handed.size(), whole.entries.size());
            const auto differs = std::mismatch(handed.begin(), handed.end(), whole.entries.begin()).first;
            // The streamed message is evaluated only when the check fails, so differs is not
            // dereferenced when it is the end iterator.
            EXPECT_TRUE(differs == handed.end()) << "member " << (differs - handed.begin()) << ": " << differs->path;
            EXPECT_EQ(listing.usedEncoding, whole.usedEncoding);
            EXPECT_EQ(listing.unreadableNames, whole.unreadableNames);
            EXPECT_EQ(listing.isEncrypted, whole.isEncrypted);
            EXPECT_EQ(listing.formatName, whole.formatName);
            // Progress through the worker is sparse: only in process does it tell when.
            if (!isolated) {
                // Guards the dereferences below. An early row must have its first batch while
                // fewer than 5000 members are done; the zip and forced rows only once at least
                // 5000 are.
                ASSERT_TRUE(readAtFirstBatch);
                if (row.early)
                    EXPECT_LT(*readAtFirstBatch, kAscii);
                else
                    EXPECT_GE(*readAtFirstBatch, kAscii);
            }
        }
    }
}
