#include <kestrum/ArchiveEditor.h>
#include <kestrum/ArchiveReader.h>
#include <kestrum/ArchiveWriter.h>

#include "TestSupport.h"
#include "edit/EditPlan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kestrum;
using namespace testsupport;
using Kind = ArchiveError::Kind;
using Change = ArchiveEditor::Change;
using Collision = ArchiveEditor::Collision;
using Strings = std::vector<std::string>;

namespace {

const fs::path kZipRaw = fs::path(VARNEL_TEST_SUPPORT_DIR) / "zip_raw.py";
const fs::path kMembers = fs::path(VARNEL_TEST_SUPPORT_DIR) / "members.py";

std::string shellQuote(const fs::path &p) { return "'" + p.string() + "'"; }

Strings lines(const std::string &text)
{
    Strings out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            out.push_back(line);
    return out;
}

// Member names as bsdtar lists them (folders with their "/"), sorted.
Strings bsdtarNames(const fs::path &archive)
{
    std::string out;
    EXPECT_EQ(run("LC_ALL=C.UTF-8 bsdtar -tf " + shellQuote(archive), &out), 0);
    Strings names = lines(out);
    std::sort(names.begin(), names.end());
    return names;
}

// Names as stored, in the Unicode form they were written in, sorted.
Strings storedNames(const fs::path &archive)
{
    std::string out;
    EXPECT_EQ(run("python3 " + shellQuote(kMembers) + " " + shellQuote(archive), &out), 0);
    Strings names = lines(out);
    std::sort(names.begin(), names.end());
    return names;
}

std::string storedText(const fs::path &archive, const std::string &member)
{
    std::string out;
    EXPECT_EQ(run("python3 " + shellQuote(kMembers) + " " + shellQuote(archive) + " " + shellQuote(member), &out), 0) << member;
    return out;
}

std::string memberText(const fs::path &archive, const std::string &member)
{
    std::string out;
    EXPECT_EQ(run("LC_ALL=C.UTF-8 bsdtar -xOf " + shellQuote(archive) + " " + shellQuote(member), &out), 0) << member;
    return out;
}

bool sevenZipTests(const fs::path &archive, const std::string &password = {})
{
    return run("7zz t -bso0 -bse0 " + (password.empty() ? std::string() : "-p" + password + " ") + shellQuote(archive)) == 0;
}

Strings zipRaw(const fs::path &zip)
{
    std::string out;
    EXPECT_EQ(run("python3 " + shellQuote(kZipRaw) + " " + shellQuote(zip), &out), 0);
    return lines(out);
}

ArchiveEditor::Summary apply(const fs::path &archive, const std::vector<Change> &changes, ArchiveEditor::Options options = {})
{
    return ArchiveEditor().apply(archive, changes, options);
}

class Edit : public ::testing::Test {
protected:
    TempDir tmp;

    fs::path source(const std::string &relative, const std::string &data = "x")
    {
        const fs::path p = tmp / "src" / relative;
        fs::create_directories(p.parent_path());
        writeFile(p, data);
        return p;
    }
    // Names of files beside `archive` left by a rewrite.
    Strings leftovers(const fs::path &archive) const
    {
        Strings rest;
        for (const auto &entry : fs::directory_iterator(archive.parent_path()))
            if (entry.path().filename().string().ends_with(".part"))
                rest.push_back(entry.path().filename().string());
        return rest;
    }
};

TEST_F(Edit, EncryptedZipKeepsStoredBytesAndEncryption)
{
    source("pack/keep.txt", compressibleText(300000, 1));
    source("pack/gone.txt", "delete me");
    source("pack/sub/moved.bin", randomBytes(70000, 2));
    const fs::path zip = tmp / "secret.zip";
    ArchiveWriter().create(zip, {tmp / "src/pack"}, {ArchiveFormat::zip, 6, std::string("pw")});
    setZipComment(zip, "archive comment");
    const Strings before = zipRaw(zip);
    const fs::path added = source("new.txt", "new member");

    EXPECT_EQ(failureKind([&] { apply(zip, {Change::add({added})}); }), Kind::needsPassword);
    EXPECT_EQ(failureKind([&] { apply(zip, {Change::add({added})}, {Collision::replace, std::string("nope"), 6}); }),
              Kind::wrongPassword);
    EXPECT_EQ(zipRaw(zip), before);

    // Deleting and renaming need no password.
    apply(zip, {Change::remove("pack/gone.txt"), Change::rename("pack/sub", "elsewhere/sub2")});
    apply(zip, {Change::add({added}, "pack")}, {Collision::replace, std::string("pw"), 6});

    const Strings after = zipRaw(zip);
    const auto find = [](const Strings &rows, const std::string &name) {
        const auto it = std::find_if(rows.begin(), rows.end(), [&](const std::string &r) { return r.starts_with(name + " "); });
        return it == rows.end() ? std::string() : it->substr(name.size());
    };
    for (const auto &[was, is] : std::vector<std::pair<std::string, std::string>>{
             {"pack/keep.txt", "pack/keep.txt"}, {"pack/sub/moved.bin", "elsewhere/sub2/moved.bin"}}) {
        EXPECT_FALSE(find(before, was).empty());
        EXPECT_EQ(find(after, is), find(before, was)) << is;
        EXPECT_TRUE(find(after, is).starts_with(" 1 99 ")) << "still AES-encrypted: " << is;
    }
    EXPECT_TRUE(find(after, "pack/gone.txt").empty());
    EXPECT_TRUE(find(after, "pack/new.txt").starts_with(" 1 99 "));
    EXPECT_EQ(after.back(), "comment archive comment");
    EXPECT_TRUE(sevenZipTests(zip, "pw"));
    EXPECT_EQ(run("7zz x -bso0 -bse0 -ppw -o" + shellQuote(tmp / "out") + " " + shellQuote(zip)), 0);
    EXPECT_EQ(readFile(tmp / "out/pack/new.txt"), "new member");
    EXPECT_EQ(readFile(tmp / "out/elsewhere/sub2/moved.bin"), randomBytes(70000, 2));
}

// Zips from other writers: libarchive's data descriptors, Info-ZIP's ZipCrypto and its Unicode
// Path field, Python's Zip64 local fields and member comments.
TEST_F(Edit, ZipsFromOtherWritersSurviveRenameAndDelete)
{
    source("中文.txt", "unicode");
    source("plain.txt", "plain");
    source("other.txt", "other");
    const fs::path infoZip = tmp / "infozip.zip";
    ASSERT_EQ(run("cd " + shellQuote(tmp / "src") + " && LC_ALL=C.UTF-8 zip -q -P pw " + shellQuote(infoZip) +
                  " 中文.txt plain.txt other.txt"),
              0);
    const fs::path libarchiveZip = tmp / "libarchive.zip";
    writeArchive(libarchiveZip, "zip", {dir("d/"), file("d/中文.txt", "unicode"), file("plain.txt", "plain"), file("other.txt", "other")});
    const fs::path pythonZip = tmp / "python.zip";
    ASSERT_EQ(run("python3 -c \"import zipfile\nz=zipfile.ZipFile('" + pythonZip.string() +
                  "','w',zipfile.ZIP_DEFLATED)\nz.comment=b'top'\n"
                  "i=zipfile.ZipInfo('中文.txt');i.comment=b'mine'\nz.writestr(i,'unicode')\n"
                  "with z.open('plain.txt','w',force_zip64=True) as f: f.write(b'plain')\n"
                  "z.writestr('other.txt','other')\nz.close()\""),
              0);
    // A legacy stored name with a Unicode Path field (0x7075) that readers show instead.
    const fs::path unicodePathZip = tmp / "unicodepath.zip";
    ASSERT_EQ(run("python3 -c \"import zipfile,zlib,struct\nz=zipfile.ZipFile('" + unicodePathZip.string() +
                  "','w')\nu='中文.txt'.encode()\ni=zipfile.ZipInfo('legacy.txt')\n"
                  "i.extra=struct.pack('<HHBI',0x7075,5+len(u),1,zlib.crc32(b'legacy.txt'))+u\nz.writestr(i,'unicode')\n"
                  "z.writestr('plain.txt','plain')\nz.writestr('other.txt','other')\nz.close()\""),
              0);

    for (const fs::path &zip : {infoZip, libarchiveZip, pythonZip, unicodePathZip}) {
        SCOPED_TRACE(zip.filename().string());
        const std::string unicode = zip == libarchiveZip ? "d/中文.txt" : "中文.txt";
        const std::string stored = zip == unicodePathZip ? "legacy.txt" : unicode;
        const Strings before = zipRaw(zip);
        apply(zip, {Change::rename(unicode, "改名/新.txt"), Change::remove("other.txt")});
        // bsdtar prefers a 0x7075 field to the name: a stale one would show the old name.
        Strings expected{"plain.txt", "改名/新.txt"};
        if (zip == libarchiveZip)
            expected.insert(expected.begin(), "d/");
        EXPECT_EQ(bsdtarNames(zip), expected);
        const std::string password = zip == infoZip ? "pw" : "";
        EXPECT_TRUE(sevenZipTests(zip, password));
        EXPECT_EQ(run("7zz x -bso0 -bse0 -y " + (password.empty() ? "" : "-p" + password + " ") + "-o" +
                      shellQuote(tmp / "out" / zip.stem()) + " " + shellQuote(zip)),
                  0);
        EXPECT_EQ(readFile(tmp / "out" / zip.stem() / "改名/新.txt"), "unicode");
        EXPECT_EQ(readFile(tmp / "out" / zip.stem() / "plain.txt"), "plain");
        const Strings after = zipRaw(zip);
        EXPECT_EQ(before.back(), after.back()) << "archive comment";
        const auto row = [](const Strings &rows, const std::string &name) {
            for (const auto &r : rows)
                if (r.starts_with(name + " "))
                    return r.substr(name.size());
            return std::string();
        };
        EXPECT_EQ(row(after, "改名/新.txt"), row(before, stored));
        EXPECT_EQ(row(after, "plain.txt"), row(before, "plain.txt"));
    }
    std::string comment;
    run("python3 -c \"import zipfile;print(zipfile.ZipFile('" + pythonZip.string() + "').getinfo('改名/新.txt').comment)\"", &comment);
    EXPECT_EQ(comment, "b'mine'\n");
}

struct TarCase {
    const char *name;
    const char *filter;
    std::string magic;
};

class TarFamily : public Edit, public ::testing::WithParamInterface<TarCase> {};

// A folder of 1,000 members renamed: every one below moves, nothing else changes, and the
// compression stays what it was.
TEST_P(TarFamily, RenamesAFolderWithAThousandMembers)
{
    std::vector<Member> members{dir("top/"), dir("top/big/"), file("top/keep.txt", "keep"), file("top/gone.txt", "gone")};
    for (int i = 0; i < 1000; ++i)
        members.push_back(file("top/big/f" + std::to_string(i) + ".txt", "data " + std::to_string(i)));
    members.push_back(hardlinkTo("top/link", "top/big/f7.txt"));
    const fs::path archive = tmp / (std::string("a.") + GetParam().name);
    writeArchive(archive, "pax", members, {}, {}, GetParam().filter);

    const auto summary = apply(archive, {Change::rename("top/big", "moved/big2"), Change::remove("top/gone.txt")});
    EXPECT_EQ(summary.renamed, 1001);
    EXPECT_EQ(summary.removed, 1);
    const Strings names = bsdtarNames(archive);
    EXPECT_EQ(names.size(), members.size() - 1);
    EXPECT_TRUE(std::binary_search(names.begin(), names.end(), "moved/big2/f999.txt"));
    EXPECT_FALSE(std::any_of(names.begin(), names.end(), [](const std::string &n) { return n.starts_with("top/big"); }));
    EXPECT_EQ(memberText(archive, "moved/big2/f123.txt"), "data 123");
    EXPECT_EQ(readFile(archive).substr(0, GetParam().magic.size()), GetParam().magic);
    // The hard link follows its target's new name.
    ASSERT_EQ(run("bsdtar -xf " + shellQuote(archive) + " -C " + shellQuote(tmp.path())), 0);
    EXPECT_EQ(readFile(tmp / "top/link"), "data 7");
}

INSTANTIATE_TEST_SUITE_P(Filters, TarFamily,
                         ::testing::Values(TarCase{"tar", "", ""}, TarCase{"tar.gz", "gzip", "\x1f\x8b"},
                                           TarCase{"tar.xz", "xz", "\xfd" "7zXZ"}, TarCase{"tar.zst", "zstd", "\x28\xb5\x2f\xfd"},
                                           TarCase{"tar.bz2", "bzip2", "BZh"}),
                         [](const auto &info) {
                             std::string n = info.param.name;
                             std::replace(n.begin(), n.end(), '.', '_');
                             return n;
                         });

// Hard links keep their data when the member they name is deleted or replaced.
TEST_F(Edit, TarHardLinksOutliveTheirTarget)
{
    const fs::path tar = tmp / "links.tar";
    const fs::path replacement = source("a", "replacement");
    for (const Change &change : {Change::remove("a"), Change::add({replacement})}) {
        SCOPED_TRACE(int(change.kind));
        fs::remove(tar);
        writeArchive(tar, "pax", {file("a", "shared"), hardlinkTo("b", "a"), hardlinkTo("c", "a")});
        apply(tar, {change});
        const fs::path out = tmp / "out";
        fs::remove_all(out);
        fs::create_directories(out);
        ASSERT_EQ(run("bsdtar -xf " + shellQuote(tar) + " -C " + shellQuote(out)), 0);
        EXPECT_EQ(readFile(out / "b"), "shared");
        EXPECT_EQ(readFile(out / "c"), "shared");
        EXPECT_TRUE(fs::equivalent(out / "b", out / "c"));
    }
}

// GNU tar's sparse members come out whole, holes and all.
TEST_F(Edit, TarSparseMemberSurvivesARename)
{
    const fs::path sparse = tmp / "src/sparse.bin";
    fs::create_directories(sparse.parent_path());
    writeFile(sparse, "head");
    fs::resize_file(sparse, 3 << 20);
    {
        std::FILE *f = std::fopen(sparse.c_str(), "ab");
        std::fputs("tail", f);
        std::fclose(f);
    }
    const fs::path tgz = tmp / "s.tar.gz";
    ASSERT_EQ(run("tar -C " + shellQuote(sparse.parent_path()) + " --sparse -czf " + shellQuote(tgz) + " sparse.bin"), 0);
    apply(tgz, {Change::rename("sparse.bin", "moved.bin")});
    ASSERT_EQ(run("tar -C " + shellQuote(tmp.path()) + " -xzf " + shellQuote(tgz)), 0);
    EXPECT_EQ(readFile(tmp / "moved.bin"), readFile(sparse));
}

// Names that are not UTF-8 go in as their bytes (pax binary names), as the writer stores them:
// added files and a link's target, a rename and the hard link that follows it. GNU tar gives
// the very same names back.
TEST_F(Edit, TarTakesNamesThatAreNotUtf8)
{
    const std::string gbk = "\xd6\xd0\xce\xc4.txt", renamed = "\xb0\xa1.txt";
    source("d/" + gbk, "gbk");
    fs::create_symlink("\xb0\xa1", tmp / "src/d/link");
    const fs::path tgz = tmp / "a.tar.gz";
    writeArchive(tgz, "pax", {file("old.txt", "old"), hardlinkTo("hard", "old.txt")}, {}, {}, "gzip");
    const auto summary = apply(tgz, {Change::add({tmp / "src/d"}), Change::rename("old.txt", renamed)});
    EXPECT_EQ(summary.added, 3);
    EXPECT_EQ(summary.renamed, 1);
    const fs::path out = tmp / "out";
    fs::create_directories(out);
    ASSERT_EQ(run("tar -xzf " + shellQuote(tgz) + " -C " + shellQuote(out) + " 2>/dev/null"), 0);
    EXPECT_EQ(readFile(out / "d" / gbk), "gbk");
    EXPECT_EQ(fs::read_symlink(out / "d/link").string(), "\xb0\xa1");
    EXPECT_EQ(readFile(out / renamed), "old");
    EXPECT_TRUE(fs::equivalent(out / renamed, out / "hard"));
}

TEST_F(Edit, ZipFolderRenameWithAThousandMembers)
{
    for (int i = 0; i < 1000; ++i)
        source("top/big/f" + std::to_string(i) + ".txt", "data " + std::to_string(i));
    source("top/keep.txt", "keep");
    const fs::path zip = tmp / "a.zip";
    ArchiveWriter().create(zip, {tmp / "src/top"}, {});
    apply(zip, {Change::rename("top/big", "big2"), Change::makeFolder("top/empty")});
    const Strings names = bsdtarNames(zip);
    EXPECT_EQ(names.size(), 1004u); // top/, big2/, 1,000 files, keep.txt, empty/
    EXPECT_TRUE(std::binary_search(names.begin(), names.end(), "big2/f0.txt"));
    EXPECT_TRUE(std::binary_search(names.begin(), names.end(), "top/empty/"));
    EXPECT_TRUE(sevenZipTests(zip));
    std::string bad;
    ASSERT_EQ(run("python3 -c \"import zipfile;print(zipfile.ZipFile('" + zip.string() + "').testzip())\"", &bad), 0);
    EXPECT_EQ(bad, "None\n");
}

// More members than the classic end record counts: the Zip64 records are read and written.
TEST_F(Edit, ZipWithZip64RecordsKeepsThem)
{
    const fs::path zip = tmp / "many.zip";
    ASSERT_EQ(run("python3 -c \"import zipfile\nz=zipfile.ZipFile('" + zip.string() +
                  "','w')\nfor i in range(70000): z.writestr('m/%05d' % i, b'')\nz.comment=b'many'\nz.close()\""),
              0);
    apply(zip, {Change::remove("m/00001"), Change::rename("m/69999", "last")});
    std::string out;
    ASSERT_EQ(run("python3 -c \"import zipfile\nz=zipfile.ZipFile('" + zip.string() +
                  "')\nn=z.namelist()\nprint(len(n), n[-1], 'm/00001' in n, z.comment)\"",
                  &out),
              0);
    EXPECT_EQ(out, "69999 last False b'many'\n");
    EXPECT_TRUE(sevenZipTests(zip));
}

// An added name already in the archive, in the same or another Unicode form.
TEST_F(Edit, CollisionsReplaceKeepBothOrSkip)
{
    const std::string nfc = "caf\xc3\xa9.txt", nfd = "cafe\xcc\x81.txt";
    struct Row {
        Collision collision;
        Strings names; // below docs/
        std::string nfcText;
        std::string numberedText;
    };
    const std::vector<Row> rows{
        {Collision::replace, {"docs/", "docs/" + nfd, "docs/a.txt", "docs/a/", "docs/a/inner.txt"}, "", ""},
        {Collision::keepBoth,
         {"docs/", "docs/" + nfc, "docs/a (2).txt", "docs/a.txt", "docs/a/", "docs/a/inner.txt", "docs/cafe\xcc\x81 (2).txt"},
         "old", "new"},
        {Collision::skip, {"docs/", "docs/" + nfc, "docs/a.txt", "docs/a/", "docs/a/inner.txt"}, "old", ""},
    };
    const fs::path added = source(nfd, "new");
    const fs::path addedA = source("a.txt", "new a");
    for (const char *format : {"zip", "pax"}) {
        for (const Row &row : rows) {
            SCOPED_TRACE(std::string(format) + " " + std::to_string(int(row.collision)));
            const fs::path archive = tmp / (std::string("c.") + format);
            fs::remove(archive);
            writeArchive(archive, format, {dir("docs/"), file("docs/" + nfc, "old"), file("docs/a.txt", "old a"), dir("docs/a/"),
                                           file("docs/a/inner.txt", "inner")});
            const auto summary = apply(archive, {Change::add({added, addedA}, "docs/")}, {row.collision, {}, 6});
            // libarchive's pax writer stores names in NFC; our zip writer as given.
            const bool tar = std::string(format) == "pax";
            const auto stored = [&](std::string name) {
                if (tar && name.find("e\xcc\x81") != std::string::npos)
                    name.replace(name.find("e\xcc\x81"), 3, "\xc3\xa9");
                return name;
            };
            Strings expected;
            for (const auto &n : row.names)
                expected.push_back(stored(n));
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(storedNames(archive), expected);
            EXPECT_EQ(summary.skipped, row.collision == Collision::skip ? 2 : 0);
            if (row.collision == Collision::replace) {
                EXPECT_EQ(storedText(archive, stored("docs/" + nfd)), "new");
                EXPECT_EQ(storedText(archive, "docs/a.txt"), "new a");
            } else {
                EXPECT_EQ(storedText(archive, "docs/" + nfc), row.nfcText);
            }
            if (row.collision == Collision::keepBoth) {
                EXPECT_EQ(storedText(archive, "docs/a (2).txt"), "new a");
            }
        }
    }
}

TEST(EditPlan, KeysIgnoreDotPiecesSlashesAndUnicodeForm)
{
    EXPECT_EQ(detail::edit::memberKey("./a//b/"), "a/b");
    EXPECT_EQ(detail::edit::memberKey("cafe\xcc\x81"), "caf\xc3\xa9");
    // A legacy name is compared as stored, not replaced by U+FFFD.
    EXPECT_EQ(detail::edit::memberKey("\xc4\xe3.txt"), "\xc4\xe3.txt");
}

// Every refused change leaves the archive byte for byte as it was.
TEST_F(Edit, RefusedChangesLeaveTheArchiveAlone)
{
    const fs::path zip = tmp / "a.zip";
    writeArchive(zip, "zip", {dir("d/"), file("d/x.txt"), file("y.txt")});
    const std::string before = readFile(zip);
    const fs::path dotdot = tmp / "src";
    fs::create_directories(dotdot);
    const fs::path f = source("f.txt");
    struct Row {
        Change change;
        Kind kind;
    };
    const std::vector<Row> rows{
        {Change::add({f}, "../out"), Kind::unsafeEntry},
        {Change::add({f}, "/abs"), Kind::unsafeEntry},
        {Change::add({f}, "d/../../up"), Kind::unsafeEntry},
        {Change::add({dotdot / ".."}), Kind::unsafeEntry},
        {Change::add({tmp / "missing"}), Kind::cannotOpen},
        {Change::rename("y.txt", "../y.txt"), Kind::unsafeEntry},
        {Change::rename("y.txt", "d/x.txt"), Kind::writeFailed},
        {Change::rename("d", "d/inner"), Kind::writeFailed},
        {Change::rename("nothing", "z"), Kind::writeFailed},
        {Change::remove("nothing"), Kind::writeFailed},
        {Change::makeFolder(".."), Kind::unsafeEntry},
        {Change::makeFolder("d"), Kind::writeFailed},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.change.path + " " + row.change.newPath);
        EXPECT_EQ(failureKind([&] { apply(zip, {Change::makeFolder("fresh"), row.change}); }), row.kind);
        EXPECT_EQ(readFile(zip), before);
        EXPECT_EQ(leftovers(zip), Strings{});
    }
}

TEST_F(Edit, ReadOnlyFormatsAndSplitSetsAreRefused)
{
    const fs::path f = source("f.txt");
    const fs::path cpio = tmp / "a.cpio";
    writeArchive(cpio, "cpio", {file("f.txt")});
    const fs::path lz4 = tmp / "a.tar.lz4";
    writeArchive(lz4, "pax", {file("f.txt")}, {}, {}, "lz4");
    const fs::path iso = tmp / "a.iso";
    writeArchive(iso, "iso9660", {file("f.txt")});
    std::vector<fs::path> readOnly{cpio, lz4, iso};
    // rar, cab and lha from the shared corpus, copied so nothing could touch the originals.
    if (const auto corpus = corpusDir())
        for (const char *name : {"test_read_format_rar5_hardlink.rar", "test_read_format_cab_1.cab", "test_read_format_lha_header0.lzh"}) {
            const fs::path copy = tmp / name;
            fs::copy_file(*corpus / "formats/libarchive" / name, copy);
            readOnly.push_back(copy);
        }
    for (const fs::path &archive : readOnly) {
        const std::string before = readFile(archive);
        EXPECT_FALSE(ArchiveEditor::canChange(archive)) << archive.filename();
        try {
            apply(archive, {Change::remove("f.txt")});
            ADD_FAILURE() << archive.filename() << " was changed";
        } catch (const ArchiveError &e) {
            EXPECT_EQ(e.kind(), Kind::readOnlyFormat) << archive.filename();
            EXPECT_EQ(e.errorDescription(), "这种格式只能读，不能修改");
        }
        EXPECT_EQ(readFile(archive), before);
    }
    const fs::path zip = tmp / "set.zip";
    ArchiveWriter().createVolumes(zip, {f}, {}, 1024);
    EXPECT_FALSE(ArchiveEditor::canChange(tmp / "set.zip.001"));
    EXPECT_FALSE(ArchiveEditor::canChange(tmp / "missing.zip"));
    for (const char *format : {"zip", "pax"}) {
        const fs::path editable = tmp / (std::string("ok.") + format);
        writeArchive(editable, format, {file("f.txt")}, {}, {}, format == std::string("pax") ? "gzip" : "");
        EXPECT_TRUE(ArchiveEditor::canChange(editable)) << format;
    }
    try {
        apply(tmp / "set.zip.001", {Change::remove("f.txt")});
        ADD_FAILURE() << "a volume was changed";
    } catch (const ArchiveError &e) {
        EXPECT_EQ(e.kind(), Kind::readOnlyFormat);
        EXPECT_EQ(e.errorDescription(), "分卷压缩包不能修改，请先合并成一个文件：set.zip.001");
    }
}

// A stop, a kill -9 and a full disk mid-rewrite: the original is untouched.
TEST_F(Edit, InterruptedRewritesLeaveTheOriginal)
{
    for (int i = 0; i < 8; ++i)
        source("big/f" + std::to_string(i), randomBytes(4 << 20, static_cast<std::uint32_t>(i)));
    const fs::path zip = tmp / "a.zip";
    ArchiveWriter().create(zip, {tmp / "src/big"}, {ArchiveFormat::zip, 0, std::nullopt});
    const std::string before = readFile(zip);
    const fs::path extra = source("extra.bin", randomBytes(1 << 20, 99));

    EXPECT_EQ(failureKind([&] {
                  ArchiveEditor().apply(zip, {Change::remove("big/f0")}, {},
                                        [](const ArchiveEditor::Progress &p) { return p.completedFiles < 3; });
              }),
              Kind::cancelled);
    EXPECT_EQ(readFile(zip), before);
    EXPECT_EQ(leftovers(zip), Strings{});

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        try {
            ArchiveEditor().apply(zip, {Change::remove("big/f0"), Change::add({extra})}, {}, [&](const ArchiveEditor::Progress &p) {
                if (p.completedFiles >= 3) {
                    (void)!write(ready[1], "x", 1);
                    pause();
                }
                return true;
            });
        } catch (...) {
        }
        _exit(0);
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1) << "the child never got half-way";
    close(ready[0]);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(readFile(zip), before);
    // Only the half-written archive can outlive a kill; the new members' scratch zip has no name.
    EXPECT_LE(leftovers(zip).size(), 1u);
}

TEST_F(Edit, FullDiskLeavesTheOriginal)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    const fs::path mountPoint = tmp / "small";
    fs::create_directories(mountPoint);
    if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=3m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    struct Unmount {
        fs::path at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{mountPoint};
    source("one.bin", randomBytes(1200 << 10, 1));
    const fs::path zip = mountPoint / "a.zip";
    ArchiveWriter().create(zip, {tmp / "src/one.bin"}, {ArchiveFormat::zip, 0, std::nullopt});
    const fs::path tgz = mountPoint / "a.tar.gz";
    writeArchive(tgz, "pax", {file("small.txt", "small")}, {}, {}, "gzip");
    const std::string zipBefore = readFile(zip), tgzBefore = readFile(tgz);
    const fs::path big = source("two.bin", randomBytes(2 << 20, 2));
    EXPECT_EQ(failureKind([&] { apply(zip, {Change::add({big})}, {Collision::replace, {}, 0}); }), Kind::writeFailed);
    EXPECT_EQ(failureKind([&] { apply(tgz, {Change::add({big})}); }), Kind::writeFailed);
    EXPECT_EQ(readFile(zip), zipBefore);
    EXPECT_EQ(readFile(tgz), tgzBefore);
    EXPECT_EQ(leftovers(zip), Strings{});
}

TEST_F(Edit, KeepsTheArchivesMode)
{
    const fs::path tgz = tmp / "a.tar.gz";
    writeArchive(tgz, "pax", {file("a.txt", "a")}, {}, {}, "gzip");
    ASSERT_EQ(chmod(tgz.c_str(), 0600), 0);
    apply(tgz, {Change::makeFolder("new")});
    struct stat st {};
    ASSERT_EQ(stat(tgz.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(bsdtarNames(tgz), (Strings{"a.txt", "new/"}));
}

} // namespace
