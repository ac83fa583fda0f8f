// RAR through the container layer: real archives made by rar (tests/data/rar/README.md) and,
// for names and links rar will not write, small stored archives written here.
#include <kestrum/ArchiveReader.h>

#include "RarStreamWriter.h"
#include "TestSupport.h"
#include "rar/LegacyCrypto.h"

#include <gtest/gtest.h>
#include <nettle/sha2.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sys/stat.h>

using namespace kestrum;
using namespace testsupport;

namespace {

// The fixture directory comes in as a compile definition. Tests read these archives in place; the
// one that damages fixtures changes a copy in a TempDir.
const fs::path kData = fs::path(VARNEL_TEST_DATA) / "rar";
// Two characters of three UTF-8 bytes each, so a test can offer the first character alone as a
// wrong password that shares a prefix with the right one.
const std::string kPassword = "密码";

// The tree every tree-*.rar holds.
std::map<std::string, std::string> expectedTree()
{
    // The text is 13893 bytes: 9 lines of 2 bytes, 90 of 3, 900 of 4 and 2001 of 5, newline
    // included. The listing test checks that number, so changing the 3000 means changing it and
    // the fixtures too.
    std::string seq;
    for (int i = 1; i <= 3000; ++i)
        seq += std::to_string(i) + "\n";
    std::string noise;
    // A fixed generator, so the bytes are the same on each run and platform. Before the modulus x
    // stays under 2^31, so the product fits in 64 bits. The first step gives 1103527590, whose
    // bits 16 to 23 are 0xc6, the first byte of noise.bin.
    std::uint64_t x = 1;
    for (int i = 0; i < 8192; ++i) {
        x = (x * 1103515245 + 12345) % (1u << 31);
        noise += char((x >> 16) & 0xff);
    }
    // Only regular files are in the map. The link and the two directories are checked by
    // expectTree, and copy.txt repeats seq.txt so that archives storing it as a reference must
    // yield the same bytes.
    return {{"t/a.txt", "hello\n"}, {"t/中文.txt", "中文内容\n"}, {"t/dir/seq.txt", seq}, {"t/dir/copy.txt", seq}, {"t/noise.bin", noise}};
}

void expectTree(const fs::path &root)
{
    // Reading by the expected paths finds lost or altered files but not extra ones; the count at
    // the end covers those.
    for (const auto &[path, bytes] : expectedTree())
        EXPECT_EQ(readFile(root / path), bytes) << path;
    // read_symlink returns the stored target text without following it, so a link written out as a
    // copy of a.txt fails here.
    EXPECT_EQ(fs::read_symlink(root / "t/link"), "a.txt");
    // Five files, the link and the directories t and t/dir make eight.
    EXPECT_EQ(treeOf(root).size(), 8u);
}

struct TreeCase {
    const char *file;
    bool password;
    bool headersEncrypted;
};

// Empty on purpose: the class only carries the TreeCase parameter into TEST_P.
class RarTree : public ::testing::TestWithParam<TreeCase> {};

// One reader serves list, extract and test in turn, so an earlier call must not use up state that
// a later one needs. The three answers are checked against the same tree whatever the compression,
// encryption, solid or volume layout of the fixture.
TEST_P(RarTree, ListsExtractsAndTestsToTheSameBytes)
{
    const TreeCase c = GetParam();
    // Plain fixtures are opened with no password at all, so they also show that none is asked for.
    const std::optional<std::string> pw = c.password ? std::optional(kPassword) : std::nullopt;
    const ArchiveReader reader(kData / c.file, pw);
    const ArchiveListing listing = reader.list();
    EXPECT_EQ(listing.formatName, "RAR5");
    EXPECT_EQ(listing.isEncrypted, c.password);
    // An assertion, since the checks below mean little if entries are absent.
    ASSERT_EQ(listing.entries.size(), 8u);
    for (const ArchiveEntry &e : listing.entries) {
        if (e.isDirectory || e.isSymlink)
            continue; // a link's own time is the time it was made
        // 2024-03-01 12:34:56 UTC, encrypted or not.
        ASSERT_TRUE(e.modified) << e.path;
        // count() is compared with a number of seconds, so this also fixes the unit of the entry's
        // time.
        EXPECT_EQ(e.modified->time_since_epoch().count(), 1709296496) << e.path;
        EXPECT_EQ(e.isEncrypted, c.password) << e.path;
        if (e.path == "t/dir/seq.txt") {
            // The unpacked size, worked out from the text in expectedTree, not the packed size
            // that a compressed or encrypted member takes up.
            EXPECT_EQ(e.size, 13893);
        }
    }
    TempDir out;
    reader.extract(out.path());
    expectTree(out.path());
    // test() counts the five files and the link; the two directories among the eight entries hold
    // nothing to test.
    EXPECT_EQ(reader.test(), 6);
}

// The volume set appears twice, opened by its first part and by its third: both must lead to the
// whole tree, so the reader has to find the start of the set by itself.
INSTANTIATE_TEST_SUITE_P(Fixtures, RarTree,
                         ::testing::Values(TreeCase{"tree-stored.rar", false, false}, TreeCase{"tree-m3.rar", false, false},
                                           TreeCase{"tree-solid.rar", false, false}, TreeCase{"tree-p.rar", true, false},
                                           TreeCase{"tree-stored-p.rar", true, false}, TreeCase{"tree-solid-p.rar", true, false},
                                           TreeCase{"tree-hp.rar", true, true}, TreeCase{"tree-vol.part1.rar", false, false},
                                           TreeCase{"tree-vol.part3.rar", false, false}, TreeCase{"tree-oi.rar", false, false},
                                           TreeCase{"tree-delta.rar", false, false}, TreeCase{"tree-comment.rar", false, false},
                                           TreeCase{"tree-blake2.rar", false, false}, TreeCase{"tree-blake2-p.rar", true, false}),
                         [](const auto &info) {
                             // googletest takes only letters, digits and underscores in a
                             // parameter name, so tree-vol.part1.rar becomes tree_vol_part1. The
                             // names must also stay unique, which the differing stems ensure.
                             std::string name = fs::path(info.param.file).stem().string();
                             // The cast to unsigned char matters because isalnum is undefined for
                             // negative values, which a plain char may hold.
                             std::replace_if(name.begin(), name.end(), [](char ch) { return !std::isalnum((unsigned char)ch); }, '_');
                             return name;
                         });

// No password, an unrelated one and the first half of the right one must all end in the same error
// kind, since a caller uses it to decide whether to prompt.
TEST(RarPasswords, MissingOrWrongIsNeedsPasswordWithNothingOfTheEncryptedMembersLeft)
{
    for (const char *file : {"tree-p.rar", "tree-stored-p.rar", "tree-solid-p.rar", "tree-hp.rar"}) {
        for (const std::optional<std::string> &pw : {std::optional<std::string>(), std::optional<std::string>("wrong"),
                                                     std::optional<std::string>("密")}) {
            SCOPED_TRACE(std::string(file) + " " + pw.value_or("(none)"));
            // The constructor is outside failureKind, so opening with a wrong password must not
            // throw; the error belongs to the calls that need the key.
            const ArchiveReader reader(kData / file, pw);
            TempDir out;
            EXPECT_EQ(failureKind([&] { reader.extract(out.path()); }), ArchiveError::Kind::needsPassword);
            EXPECT_EQ(failureKind([&] { reader.test(); }), ArchiveError::Kind::needsPassword);
            // Directories may have been made before the failure, but files and links may not
            // remain. A leftover t/link would dangle without a.txt, so is_directory is false for
            // it and the check catches it.
            for (const std::string &path : treeOf(out.path()))
                EXPECT_TRUE(fs::is_directory(out / path)) << path;
            // Names are readable without the password unless the headers are encrypted too.
            if (std::string(file) == "tree-hp.rar") {
                // Listing comes after the failed extract and test on the same reader, so the
                // refusal must hold across repeated calls.
                EXPECT_EQ(failureKind([&] { reader.list(); }), ArchiveError::Kind::needsPassword);
            } else {
                // A wrong password must not spoil a listing that needs none.
                EXPECT_EQ(reader.list().entries.size(), 8u);
            }
        }
    }
}

// Here the member names are themselves encrypted, so list() alone is enough to tell a right
// password from a wrong one.
TEST(RarPasswords, Rar3EncryptedHeadersOpenWithTheRightPasswordOnly)
{
    const ArchiveListing listing = ArchiveReader(kData / "rar4-hp.rar", "12345678").list();
    std::vector<std::string> names;
    for (const ArchiveEntry &e : listing.entries)
        names.push_back(e.path);
    // Compared as a sequence, unsorted: entries must come in the order the archive stores them,
    // foo.txt before bar.txt.
    EXPECT_EQ(names, (std::vector<std::string>{"foo.txt", "bar.txt"}));
    EXPECT_TRUE(listing.isEncrypted);
    EXPECT_EQ(listing.formatName, "RAR");
    // The candidates include the right password with its last digit cut off, so a near match must
    // fail like an unrelated one.
    for (const char *pw : {"", "1234567", "wrong"})
        EXPECT_EQ(failureKind([&] { ArchiveReader(kData / "rar4-hp.rar", std::string(pw)).list(); }), ArchiveError::Kind::needsPassword) << pw;
}

TEST(RarComment, ShowsAsTheListingsComment)
{
    // The trailing newline is part of the comment and has to be kept.
    EXPECT_EQ(ArchiveReader(kData / "tree-comment.rar").list().comment, "压缩包的注释\n");
    EXPECT_EQ(ArchiveReader(kData / "tree-m3.rar").list().comment, "");
}

// Damage must be reported as readFailed, not needsPassword, even for the encrypted fixture. Both
// test() and extract() are run because the second also has to remove what it had begun to write.
TEST(RarDamage, ADamagedMemberFailsNamingItAndIsNotLeftBehind)
{
    TempDir dir;
    // tree-blake2.rar is stored with BLAKE2sp checksums only: nothing else can see the damage.
    for (const char *file : {"tree-stored.rar", "tree-m3.rar", "tree-p.rar", "tree-blake2.rar"}) {
        SCOPED_TRACE(file);
        std::string bytes = readFile(kData / file);
        // A byte inside some member's packed data. With RAR5's check value the password is
        // known to be right, so damage in an encrypted member is damage too.
        const bool stored = std::string(file) == "tree-stored.rar" || std::string(file) == "tree-blake2.rar";
        // In a stored archive the text of seq.txt lies in the file as it is, so its first lines
        // mark where it starts; 4000 bytes on is still well inside its 13893. Compressed or
        // encrypted data can't be searched like that, so a third of the file's length is used. If
        // a fixture is remade, that spot must still fall in packed data and not in a header.
        const std::size_t at = stored ? bytes.find("1\n2\n3\n") + 4000 : bytes.size() / 3;
        // XOR with a non-zero mask is sure to change the byte, which writing a fixed value would
        // not be. In the stored text '1' (0x31) would become 0x11.
        bytes[at] = char(bytes[at] ^ 0x20);
        const fs::path damaged = dir / file;
        writeFile(damaged, bytes);
        const ArchiveReader reader(damaged, std::string(file) == "tree-p.rar" ? std::optional(kPassword) : std::nullopt);
        try {
            reader.test();
            // A failure without a return, so the extraction check below still runs when test()
            // misses the damage.
            ADD_FAILURE() << "the damage went unseen";
        } catch (const ArchiveError &e) {
            EXPECT_EQ(e.kind(), ArchiveError::Kind::readFailed);
            // The fixture's paths start with t/, so this accepts whichever member was hit without
            // tying the test to the exact byte.
            EXPECT_NE(e.detail().find("t/"), std::string::npos) << e.detail();
        }
        TempDir out;
        EXPECT_EQ(failureKind([&] { reader.extract(out.path()); }), ArchiveError::Kind::readFailed);
        // Members finished before the damaged one may stay, but only whole.
        for (const std::string &path : treeOf(out.path())) {
            if (fs::is_regular_file(out / path)) {
                // operator[] on the map gives an empty string for an unknown path, so an
                // unexpected file with content fails here as well.
                EXPECT_EQ(readFile(out / path), expectedTree()[path]) << path;
            }
        }
    }
}

// A solid member can't be skipped to its end cheaply, so the stop has to be noticed inside the
// decoding of one member, not just between members.
TEST(RarCancel, AStopInsideABigSolidMemberIsHeededAtOnce)
{
    const ArchiveReader reader(kData / "tree-huge-solid.rar");
    std::atomic<bool> asked = false;
    std::chrono::steady_clock::time_point askedAt;
    ArchiveReader::ExtractOptions options;
    options.onProgress = [&](const ArchiveReader::Progress &p) {
        // Waiting for completedBytes above 0 makes sure that decoding has begun; a stop before the
        // first byte would prove little. Only the first request sets the time.
        if (p.completedBytes > 0 && !asked) {
            asked = true;
            askedAt = std::chrono::steady_clock::now();
        }
        // Returning false asks for the stop, and later calls keep returning false because asked
        // stays set.
        return !asked;
    };
    TempDir out;
    EXPECT_EQ(failureKind([&] { reader.extract(out.path(), options); }), ArchiveError::Kind::cancelled);
    // Must hold before askedAt is used: without a request that time point was never set.
    ASSERT_TRUE(asked);
    // The clock runs until extract has returned, so the 500 ms also cover the removal of the
    // unfinished file.
    EXPECT_LT(std::chrono::steady_clock::now() - askedAt, std::chrono::milliseconds(500));
    EXPECT_FALSE(fs::exists(out / "big/big.txt"));
}

TEST(RarBigDictionary, A256MiBWindowDecodesItsMember)
{
    // The same archive that the cancel test breaks off is decoded to its end here; test() verifies
    // the result without writing the big file to disk.
    EXPECT_EQ(ArchiveReader(kData / "tree-huge-solid.rar").test(), 1);
}

// --- Archives written here: stored members only, with names and links rar would not write.

std::string vint(std::uint64_t v)
{
    std::string out;
    // Seven bits go out at a time, lowest first, with the top bit saying that more follow. 300 is
    // 2 * 128 + 44, so it becomes 0xac 0x02. The do-while makes 0 one zero byte instead of
    // nothing.
    do {
        std::uint8_t b = v & 0x7f;
        v >>= 7;
        out += char(b | (v ? 0x80 : 0));
    } while (v);
    return out;
}
// Low byte first whatever the host's byte order: 0x12345678 gives 78 56 34 12.
std::string le32(std::uint32_t v)
{
    return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}
// The plain zlib CRC-32 from a seed of 0. Both writers below use it for headers and data, and
// later tests use it to check extracted bytes apart from the reader's own verification.
std::uint32_t crcOf(const std::string &s)
{
    return std::uint32_t(crc32(0, reinterpret_cast<const Bytef *>(s.data()), uInt(s.size())));
}

// An aggregate whose defaults make {name, data} a regular file; the initialisers in the tests rely
// on this order of fields.
struct Rar5Member {
    std::string name;
    std::string data;
    enum { file, symlink, hardlink, fileCopy, directory } kind = file;
    // Written only for symlink, hardlink and fileCopy; the other kinds ignore it.
    std::string target{};
    std::string records{}; // more extra records, as stored
};

// Builds one RAR5 block: CRC, header size, type, flags, the optional sizes, body, extra area, then
// the data. Callers pass the type's own fields in body and leave the framing to this function.
std::string rar5Block(std::uint64_t type, const std::string &body, const std::string &extra, const std::string &data)
{
    // Bit 0 announces an extra area and bit 1 a data area. Their size fields are written only when
    // the bit is set, so flags and fields must be decided by the same test or a reader loses its
    // place.
    std::uint64_t flags = (extra.empty() ? 0 : 1) | (data.empty() ? 0 : 2);
    std::string h = vint(type) + vint(flags);
    if (!extra.empty())
        h += vint(extra.size());
    if (!data.empty())
        h += vint(data.size());
    h += body + extra;
    // The size counts from the type field to the end of the extra area, leaving out itself and the
    // CRC. The main header of storedRar5 is 01 00 00, so it gets size 03 and takes 8 bytes with
    // its CRC.
    const std::string sized = vint(h.size()) + h;
    // The CRC covers the size field and the header but not the data, which has a CRC of its own in
    // the file header.
    return le32(crcOf(sized)) + sized + data;
}

std::string storedRar5(const std::vector<Rar5Member> &members)
{
    // The length is given because the signature ends in a zero byte, where the constructor without
    // a length would stop.
    std::string out("Rar!\x1a\x07\x01\x00", 8);
    out += rar5Block(1, vint(0), {}, {});
    for (const Rar5Member &m : members) {
        // The kind is told twice, in the Unix mode here and in the directory flag or link record
        // below, and the two must agree. Hard links and file copies are regular files by mode.
        const std::uint32_t mode = m.kind == Rar5Member::directory ? (S_IFDIR | 0755) : m.kind == Rar5Member::symlink ? (S_IFLNK | 0777) : (S_IFREG | 0644);
        const bool dir = m.kind == Rar5Member::directory;
        // In order: file flags (0x4 for a CRC that is present, 0x1 for a directory), unpacked
        // size, mode, data CRC, compression 0 for stored, host 1 for Unix, then the name with its
        // length in bytes. The host value is what makes a reader take the attributes as a Unix
        // mode.
        std::string body = vint(0x4 | (dir ? 1 : 0)) + vint(m.data.size()) + vint(mode) + le32(crcOf(m.data)) + vint(0) + vint(1)
            + vint(m.name.size()) + m.name;
        std::string extra;
        if (m.kind == Rar5Member::symlink || m.kind == Rar5Member::hardlink || m.kind == Rar5Member::fileCopy) {
            // The redirection types of RAR5: 1 is a Unix symlink, 4 a hard link and 5 a file copy.
            const int type = m.kind == Rar5Member::symlink ? 1 : m.kind == Rar5Member::hardlink ? 4 : 5;
            const std::string record = vint(5) + vint(type) + vint(0) + vint(m.target.size()) + m.target;
            // The record's size doesn't count itself. A symlink to \"..\" gives the record 05 01
            // 00 02 2e 2e, stored behind a size of 06.
            extra = vint(record.size()) + record;
        }
        // These records bring their own size prefix, so they are appended as they are and must
        // already be framed by the caller.
        extra += m.records;
        // A file copy names the bytes it stands for (size and CRC) without storing them.
        out += rar5Block(2, body, extra, m.kind == Rar5Member::fileCopy ? std::string() : m.data);
    }
    // An end block with no flags set: no further volume follows.
    out += rar5Block(5, vint(0), {}, {});
    return out;
}

// The zip is stored unpacked, so its signatures and central directory lie readable inside the
// outer file. Detection that searched for them, or looked from the end, could take the archive for
// a zip.
TEST(RarWritten, ARar5HoldingAZipListsAsRar)
{
    TempDir dir;
    writeArchive(dir / "inner.zip", "zip", {file("zipped.txt", "in the zip")});
    writeFile(dir / "outer.rar", storedRar5({{"inner.zip", readFile(dir / "inner.zip")}, {"note.txt", "beside"}}));
    const ArchiveListing listing = ArchiveReader(dir / "outer.rar").list();
    EXPECT_EQ(listing.formatName, "RAR5");
    ASSERT_EQ(listing.entries.size(), 2u);
    EXPECT_EQ(listing.entries[0].path, "inner.zip");
    TempDir out;
    ArchiveReader(dir / "outer.rar").extract(out.path());
    // Byte equality also shows that the inner archive is treated as a plain file and not opened.
    EXPECT_EQ(readFile(out / "inner.zip"), readFile(dir / "inner.zip"));
}

// Each row would write or link outside the destination if its names were followed. The refusal
// must come as unsafeEntry, and the checks afterwards make sure that nothing was touched before
// it.
TEST(RarWritten, HostileNamesAndLinksAreRefusedAsForEveryFormat)
{
    struct Row {
        const char *what;
        std::vector<Rar5Member> members;
    };
    const std::vector<Row> rows = {
        {"dot-dot", {{"../evil.txt", "x"}}},
        {"absolute", {{"/tmp/evil-rar.txt", "x"}}},
        {"through a link", {{"l", {}, Rar5Member::symlink, ".."}, {"l/evil.txt", "x"}}},
        {"hard link out", {{"h", {}, Rar5Member::hardlink, "../outside.txt"}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        // The destination is one level below the temporary directory, so an escape by one .. lands
        // where the test can see it. dest/../evil.txt and l/evil.txt through the link l to ..
        // would both be evil.txt next to dest.
        fs::create_directories(dir / "dest");
        writeFile(dir / "outside.txt", "mine");
        writeFile(dir / "a.rar", storedRar5(row.members));
        EXPECT_EQ(failureKind([&] { ArchiveReader(dir / "a.rar").extract(dir / "dest"); }), ArchiveError::Kind::unsafeEntry);
        EXPECT_FALSE(fs::exists(dir / "evil.txt"));
        EXPECT_FALSE(fs::exists("/tmp/evil-rar.txt"));
        // The hard link row aims at this file; its content must survive whether or not the link is
        // refused early.
        EXPECT_EQ(readFile(dir / "outside.txt"), "mine");
    }
}

// The error has to name the copy that can't be made and the source it refers to, as either alone
// would leave a user guessing.
TEST(RarWritten, AReferenceToAMissingMemberFailsNamingBoth)
{
    TempDir dir;
    // \"lost\" isn't stored: for a fileCopy it only supplies the size and CRC in the header.
    writeFile(dir / "a.rar", storedRar5({{"real.txt", "real"}, {"copy.txt", "lost", Rar5Member::fileCopy, "gone.txt"}}));
    // The counterpart with a source that exists, whose bytes match the copy's size and CRC. It
    // shows that the failure of a.rar comes from the reference and not from the way the writer
    // builds copies.
    writeFile(dir / "b.rar", storedRar5({{"real.txt", "real"}, {"copy.txt", "real", Rar5Member::fileCopy, "real.txt"}}));
    TempDir out;
    try {
        ArchiveReader(dir / "a.rar").extract(out.path());
        ADD_FAILURE() << "extracted";
    } catch (const ArchiveError &e) {
        EXPECT_EQ(e.kind(), ArchiveError::Kind::readFailed);
        EXPECT_NE(e.detail().find("copy.txt"), std::string::npos) << e.detail();
        EXPECT_NE(e.detail().find("gone.txt"), std::string::npos) << e.detail();
    }
    // Not even an empty file may stand where the copy would have gone.
    EXPECT_FALSE(fs::exists(out / "copy.txt"));
    TempDir good;
    ArchiveReader(dir / "b.rar").extract(good.path());
    EXPECT_EQ(readFile(good / "copy.txt"), "real");
}

// RAR 4: a marker, a main header and stored file headers whose names are the bytes given.
std::string rar4Block(std::uint8_t type, std::uint16_t flags, const std::string &fields)
{
    std::string h;
    h += char(type);
    h += char(flags & 0xff);
    h += char(flags >> 8);
    // The size covers the whole header: 2 bytes of CRC, 1 of type, 2 of flags and 2 of size are
    // the 7. The main header's 6 bytes of fields thus give 13. It is a 16-bit field, which limits
    // how long a name can be.
    const std::uint16_t size = std::uint16_t(fields.size() + 7);
    h += char(size & 0xff);
    h += char(size >> 8);
    h += fields;
    // RAR 4 keeps only the low half of the CRC-32, taken over the header from the type byte on.
    // That is why the header is built first and the CRC put in front of it.
    const std::uint16_t crc = std::uint16_t(crcOf(h) & 0xffff);
    return std::string{char(crc & 0xff), char(crc >> 8)} + h;
}

std::string storedRar4(const std::vector<std::pair<std::string, std::string>> &members)
{
    // Seven bytes, the last of them zero, so the length has to be given here too.
    std::string out("Rar!\x1a\x07\x00", 7);
    // The main header's six reserved bytes are zero.
    out += rar4Block(0x73, 0, std::string(6, '\0'));
    for (const auto &[name, data] : members) {
        // Packed and unpacked size are equal because the data is stored (method 0x30). Host 3 is
        // Unix, which makes the attributes near the end a Unix mode. The name has no terminator,
        // so its two-byte length must count bytes and not characters.
        std::string f = le32(std::uint32_t(data.size())) + le32(std::uint32_t(data.size())) + char(3) + le32(crcOf(data))
            + le32(0x58610000) + char(29) + char(0x30) + char(name.size() & 0xff) + char(name.size() >> 8) + le32(S_IFREG | 0644) + name;
        // Flag 0x8000 says that data follows the header, its length being the first field. The
        // Unicode flag 0x200 stays clear, so the names are plain bytes in an unstated code page.
        out += rar4Block(0x74, 0x8000, f) + data;
    }
    out += rar4Block(0x7b, 0x4000, {});
    return out;
}

// The names reach the encoding detection undecoded; had the reader forced them to UTF-8 first, the
// GBK bytes would be lost. Extraction is checked as well, since it must use the same decoded names
// as the listing.
TEST(RarWritten, Rar4NamesWithoutTheUnicodeFlagReachDetectionAsBytes)
{
    TempDir dir;
    // "文档/说明.txt" in GBK, as Chinese Windows writers stored it.
    const std::string gbk = "\xce\xc4\xb5\xb5/\xcb\xb5\xc3\xf7.txt";
    // A second GBK name gives the detection more to go on than one short name would.
    writeFile(dir / "old.rar", storedRar4({{gbk, "GBK named"}, {"\xd6\xd0\xce\xc4.txt", "more"}}));
    const ArchiveListing listing = ArchiveReader(dir / "old.rar").list();
    EXPECT_EQ(listing.formatName, "RAR");
    EXPECT_EQ(listing.usedEncoding, ArchiveTextEncoding::gbk);
    ASSERT_EQ(listing.entries.size(), 2u);
    EXPECT_EQ(listing.entries[0].path, "文档/说明.txt");
    TempDir out;
    ArchiveReader(dir / "old.rar").extract(out.path());
    EXPECT_EQ(readFile(out / "文档/说明.txt"), "GBK named");
    EXPECT_EQ(readFile(out / "中文.txt"), "more");
}

} // namespace

namespace {

TEST(RarThreads, MembersDecodedAheadComeOutAsWithOneThread)
{
    // Non-solid members are decoded ahead on workers; the files and every failure must be the
    // same as the reading thread alone gives.
    for (const char *file : {"tree-m3.rar", "tree-p.rar", "tree-delta.rar"}) {
        SCOPED_TRACE(file);
        std::vector<std::string> snapshots;
        for (const char *threads : {"1", "8"}) {
            // Set before the readers are made, so that they see it whenever they look at the
            // variable.
            setenv("KESTRUM_THREADS", threads, 1);
            TempDir out;
            // The password is given to the unencrypted archives too, where it must make no
            // difference.
            ArchiveReader(kData / file, kPassword).extract(out.path());
            // Printed to text so that the two runs can be compared after their temporary
            // directories are gone.
            snapshots.push_back(testing::PrintToString(snapshotOf(out.path())));
            EXPECT_EQ(ArchiveReader(kData / file, kPassword).test(), 6);
            // Only tree-p.rar can fail on a wrong password; for the other two nothing is thrown
            // and the expected kind is nullopt.
            EXPECT_EQ(failureKind([&] { ArchiveReader(kData / file, std::string("wrong")).test(); }),
                      std::string(file) == "tree-p.rar" ? std::optional(ArchiveError::Kind::needsPassword) : std::nullopt);
        }
        // The environment belongs to the whole process, so the variable is removed before other
        // tests run.
        unsetenv("KESTRUM_THREADS");
        EXPECT_EQ(snapshots[0], snapshots[1]);
    }
}

TEST(RarThreads, ManyMembersDecodedAheadComeOutAsWithOneThreadAndFailAlike)
{
    // Members ahead are decoded on workers only when there is enough of them to pay for the
    // threads (over 1 MiB): five of 400 KB, written here as RAR 2.9 LZ; in the second archive
    // the middle one's packed bytes are damaged.
    std::vector<Rar4File> files;
    std::map<std::string, std::string> expected;
    for (int i = 0; i < 5; ++i) {
        // Each file gets four letters of its own, \"aku\\n\" for the first, so output mixed up
        // between workers shows as wrong content.
        const std::string seed = {char('a' + i), char('k' + i), char('u' + i), '\n'};
        Rar29Writer w;
        w.tables();
        w.literals(seed);
        std::string content = seed;
        for (int n = 0; n < 40000; ++n) {
            // A match of 10 bytes at distance 4 overlaps its own output, so it repeats the last
            // four bytes two and a half times.
            w.match(10, 4);
            // The decoder's result for that match, worked out by hand: after abcd come abcdabcdab.
            // 40000 rounds on a seed of 4 make 400004 bytes a file and 2000020 for the five,
            // enough to pass the 1 MiB threshold.
            content += content.substr(content.size() - 4, 4) + content.substr(content.size() - 4, 4) + content.substr(content.size() - 4, 2);
        }
        const std::string name = "m" + std::to_string(i) + ".txt";
        files.push_back({name, w.bytes(), content.size(), crcOf(content)});
        expected[name] = content;
    }
    std::vector<Rar4File> damaged = files;
    // The sizes and CRC in the header stay those of the good content, so the change must show up
    // in decoding or in the CRC check.
    damaged[2].packed[damaged[2].packed.size() / 2] ^= 0x24;
    TempDir dir;
    const auto good = rar4Archive(files, false), bad = rar4Archive(damaged, false);
    writeFile(dir / "good.rar", std::string(good.begin(), good.end()));
    writeFile(dir / "bad.rar", std::string(bad.begin(), bad.end()));

    std::vector<std::string> snapshots, failures;
    for (const char *threads : {"1", "8"}) {
        setenv("KESTRUM_THREADS", threads, 1);
        TempDir out;
        ArchiveReader(dir / "good.rar").extract(out.path());
        // Compared with == inside EXPECT_TRUE so that a mismatch doesn't print 400 KB of text
        // twice.
        for (const auto &[name, content] : expected)
            EXPECT_TRUE(readFile(out / name) == content) << name << " with " << threads;
        snapshots.push_back(testing::PrintToString(snapshotOf(out.path())));
        try {
            ArchiveReader(dir / "bad.rar").test();
            ADD_FAILURE() << "the damage went unseen with " << threads;
        } catch (const ArchiveError &e) {
            // Kind and detail are joined so that one comparison covers both: with workers the
            // error has to be the same and name the same member.
            failures.push_back(std::to_string(int(e.kind())) + " " + e.detail());
        }
    }
    unsetenv("KESTRUM_THREADS");
    EXPECT_EQ(snapshots[0], snapshots[1]);
    // Guards the indexing below: a run that missed the damage adds no entry.
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0], failures[1]);
    // Index 2 of the files is m2.txt. The members after it may already be decoded when it fails,
    // yet the error must still be about this one.
    EXPECT_NE(failures[0].find("m2.txt"), std::string::npos) << failures[0];
}

} // namespace

#include <archive.h>
#include <archive_entry.h>
#include <clocale>
#include <locale.h>

namespace {

// libarchive's own RAR readers, as they list an archive: path, size, mtime, type.
std::vector<std::string> libarchiveListing(const fs::path &file)
{
    // A row is path, size, mtime and two digits, the first set for a directory and the second for
    // a symlink: 00 is a file, 10 a directory, 01 a link. The test below builds its rows in the
    // same shape.
    std::vector<std::string> rows;
    // libarchive converts names through the thread's locale.
    const locale_t utf8 = newlocale(LC_ALL_MASK, "C.UTF-8", nullptr);
    // uselocale changes only the calling thread and returns the locale to put back, so other
    // threads keep theirs.
    const locale_t before = uselocale(utf8);
    archive *a = archive_read_new();
    archive_read_support_format_rar(a);
    archive_read_support_format_rar5(a);
    EXPECT_EQ(archive_read_open_filename(a, file.c_str(), 65536), ARCHIVE_OK);
    archive_entry *e = nullptr;
    // Anything but ARCHIVE_OK ends the loop, a warning included. The listing is then short and the
    // comparison in the test fails, so trouble doesn't pass unnoticed.
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
        const char *path = archive_entry_pathname_utf8(e);
        // The path pointer belongs to the entry, which the next header overwrites, so its text is
        // copied into the row at once. \"?\" marks a name that could not be converted.
        rows.push_back(std::string(path ? path : "?") + " " + std::to_string(archive_entry_size(e)) + " "
                       + std::to_string(archive_entry_mtime(e)) + " " + std::to_string(archive_entry_filetype(e) == AE_IFDIR)
                       + std::to_string(archive_entry_filetype(e) == AE_IFLNK));
        archive_read_data_skip(a);
    }
    // Closes the file as well and releases the entry, which belongs to the reader and must not be
    // freed separately.
    archive_read_free(a);
    // The old locale has to be back in place before utf8 is freed, because freeing a locale still
    // in use is undefined.
    uselocale(before);
    freelocale(utf8);
    return rows;
}

TEST(RarListing, NamesSizesTimesAndTypesAreLibarchivesOwn)
{
    // Unicode names of RAR 4 (the packed form with its correction runs), DOS times in the
    // local zone, a RAR 4 symlink whose target is its data; RAR5 names and times.
    for (const char *file : {"rar4-unicode.rar", "tree-m3.rar", "tree-solid.rar"}) {
        SCOPED_TRACE(file);
        std::vector<std::string> ours;
        // Links and directories are listed with size 0, and an absent time as 0, which is also
        // what libarchive returns for an unset mtime.
        for (const ArchiveEntry &e : ArchiveReader(kData / file).list().entries)
            ours.push_back(e.path + " " + std::to_string(e.isSymlink || e.isDirectory ? 0 : e.size) + " "
                           + std::to_string(e.modified ? e.modified->time_since_epoch().count() : 0) + " "
                           + std::to_string(e.isDirectory) + std::to_string(e.isSymlink));
        std::vector<std::string> theirs = libarchiveListing(kData / file);
        for (std::string &row : theirs) // libarchive gives links and folders their stored size
            if (row.ends_with(" 10") || row.ends_with(" 01")) {
                // The row is cut from the right because a path may contain spaces. \"t/link 5
                // 1709296496 01\" becomes \"t/link 0 1709296496 01\": the path and everything from
                // the time on are kept and only the size is replaced.
                const std::size_t last = row.rfind(' ');
                const std::size_t time = row.rfind(' ', last - 1);
                const std::size_t size = row.rfind(' ', time - 1);
                row = row.substr(0, size) + " 0" + row.substr(time);
            }
        // The order counts too: both readers must report the members as the archive stores them.
        EXPECT_EQ(ours, theirs);
    }
}

} // namespace

namespace {

// Expected results for one fixture: the unpacked size and CRC-32 of each member by path, and the
// names that must be listed as encrypted. A name in sizeAndCrc but not in encrypted is a plain
// member.
struct Rar4Case {
    const char *file;
    const char *password;
    std::map<std::string, std::pair<std::size_t, std::uint32_t>> sizeAndCrc;
    std::vector<std::string> encrypted;
};

TEST(Rar4Passwords, DecryptToTheRightBytesAndRefuseTheWrongPassword)
{
    const std::vector<Rar4Case> cases = {
        {"rar4-p.rar", "12345678", {{"foo.txt", {16, 0xa6ad865c}}, {"bar.txt", {16, 0xcd90e2be}}}, {"foo.txt", "bar.txt"}},
        {"rar4-partly.rar", "12345678", {{"foo.txt", {16, 0xa6ad865c}}, {"bar.txt", {16, 0xcd90e2be}}}, {"foo.txt"}},
        {"rar4-solid-p.rar", "password",
         {{"a.txt", {18, 0xee5a6e55}}, {"b.txt", {18, 0xa9fa1485}}, {"c.txt", {18, 0x949a3d35}}, {"d.txt", {18, 0x26bae125}}},
         {"a.txt", "b.txt", "c.txt", "d.txt"}},
        {"rar4-hp.rar", "12345678", {{"foo.txt", {16, 0xa6ad865c}}, {"bar.txt", {16, 0xcd90e2be}}}, {"foo.txt", "bar.txt"}},
    };
    for (const Rar4Case &c : cases) {
        SCOPED_TRACE(c.file);
        const ArchiveReader reader(kData / c.file, std::string(c.password));
        // Collected from the listing, so the encryption mark is checked for each entry; in
        // rar4-partly.rar only foo.txt may carry it.
        std::vector<std::string> encrypted;
        for (const ArchiveEntry &e : reader.list().entries)
            if (e.isEncrypted)
                encrypted.push_back(e.path);
        // Both lists are sorted because the cases don't promise archive order.
        std::sort(encrypted.begin(), encrypted.end());
        std::vector<std::string> expected = c.encrypted;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(encrypted, expected);
        TempDir out;
        reader.extract(out.path());
        for (const auto &[path, sizeCrc] : c.sizeAndCrc) {
            const std::string bytes = readFile(out / path);
            EXPECT_EQ(bytes.size(), sizeCrc.first) << path;
            // Computed here from the bytes on disk, so it doesn't rest on the reader's own CRC
            // check.
            EXPECT_EQ(crcOf(bytes), sizeCrc.second) << path;
        }
        // Plain members count as well: rar4-partly.rar gives 2 with one encrypted member.
        EXPECT_EQ(reader.test(), std::int64_t(c.sizeAndCrc.size()));

        // RAR 3 has no check value: the first encrypted member's CRC tells, and nothing of it
        // stays on disk. Plain members of a partly encrypted archive need no password.
        for (const std::optional<std::string> &pw : {std::optional<std::string>(), std::optional<std::string>("wrong")}) {
            const ArchiveReader without(kData / c.file, pw);
            TempDir none;
            EXPECT_EQ(failureKind([&] { without.extract(none.path()); }), ArchiveError::Kind::needsPassword);
            // Only encrypted names are looked for. A plain member extracted before the failure may
            // stay.
            for (const std::string &name : c.encrypted)
                EXPECT_FALSE(fs::exists(none / name)) << name;
        }
        if (std::string(c.file) == "rar4-partly.rar") {
            TempDir plain;
            // No password is given and the selection leaves out foo.txt, so its encryption must
            // not stand in the way of bar.txt.
            ArchiveReader(kData / c.file).extract(plain.path(), PathSet{"bar.txt"});
            EXPECT_EQ(crcOf(readFile(plain / "bar.txt")), 0xcd90e2beu);
        }
    }
}

} // namespace

namespace {

// RAR 1.5 and 2.0 encryption. rar 7 writes neither, so members are encrypted here with the
// library's ciphers; tests/data/rar/rar15-p.rar and rar20-p.rar, written by this test
// (RAR29_DUMP=folder), were checked with unrar, so the ciphers answer to an independent reader
// and not only to themselves.
const std::string kOldPassword = "密码"; // its UTF-8 bytes, as unrar takes a password on Linux

std::vector<std::uint8_t> bytesOf(const std::string &s)
{
    return {s.begin(), s.end()};
}

// Makes one member, encrypting packed in place on its own copy. The version picks the cipher, and
// the size and CRC describe the plain content, as the reader checks them after decryption and
// unpacking.
Rar4File oldMember(unsigned version, const std::string &name, const std::string &content, std::vector<std::uint8_t> packed,
                   std::uint8_t method, bool encrypt)
{
    if (encrypt && version >= 20) {
        // Rounds up to the next multiple of 16: the 15 bytes of short.txt become 16, while a
        // length that is already whole stays. The member's size stays 15, which tells the reader
        // to drop the padding.
        packed.resize((packed.size() + 15) / 16 * 16); // whole cipher blocks
        detail::rar::Rar20Cipher(detail::rar::rar20Key(kOldPassword)).encrypt(packed.data(), packed.size());
    } else if (encrypt) {
        // The RAR 1.5 cipher XORs the data with a key stream, so applying decrypt to plain bytes
        // encrypts them. It works bytewise and needs no padding.
        detail::rar::Rar15Cipher(detail::rar::rar15Key(kOldPassword)).decrypt(packed.data(), packed.size());
    }
    return {name, packed, content.size(), crcOf(content), version, method, encrypt};
}

struct OldArchive {
    std::vector<std::uint8_t> bytes;
    std::map<std::string, std::string> contents;
    // In stored order, since the test compares it with the listing without sorting.
    std::vector<std::string> encrypted;
};

// Stored members over several cipher blocks and one short of a block, a plain one between them
// and, for RAR 2.0, a compressed one (the cipher under the decoder).
OldArchive oldEncrypted(unsigned version)
{
    std::string text;
    for (int i = 0; i < 60; ++i)
        text += "第 " + std::to_string(i) + " 行 line of the old archive\n";
    std::vector<Rar4File> files = {
        oldMember(version, "secret.txt", text, bytesOf(text), 0x30, true),
        oldMember(version, "plain.txt", "not encrypted\n", bytesOf("not encrypted\n"), 0x30, false),
        oldMember(version, "short.txt", "15 bytes here.\n", bytesOf("15 bytes here.\n"), 0x30, true),
    };
    OldArchive a;
    a.contents = {{"secret.txt", text}, {"plain.txt", "not encrypted\n"}, {"short.txt", "15 bytes here.\n"}};
    a.encrypted = {"secret.txt", "short.txt"};
    if (version >= 20) {
        // The packed member spelled out: abcd as literals, 6 bytes from 4 back give abcdab, then 3
        // from 1 back give bbb, together the 13 bytes abcdabcdabbbb. Content and stream must be
        // changed together.
        Rar20Writer w;
        w.tables();
        w.literals("abcd");
        w.match(6, 4);
        w.match(3, 1);
        files.push_back(oldMember(version, "packed.txt", "abcdabcdabbbb", w.bytes(), 0x33, true));
        a.contents["packed.txt"] = "abcdabcdabbbb";
        a.encrypted.push_back("packed.txt");
    }
    a.bytes = rar4Archive(files, false);
    // Writes the archive out only when the variable is set; this is how the fixtures in
    // tests/data/rar are produced.
    if (const char *dir = std::getenv("RAR29_DUMP"))
        std::ofstream(std::string(dir) + "/rar" + std::to_string(version) + "-p.rar", std::ios::binary)
            .write(reinterpret_cast<const char *>(a.bytes.data()), std::streamsize(a.bytes.size()));
    return a;
}

TEST(RarOldEncryption, DecryptsWithThePasswordAndIsNeedsPasswordWithoutIt)
{
    for (const unsigned version : {15u, 20u}) {
        SCOPED_TRACE(version);
        TempDir dir;
        const OldArchive a = oldEncrypted(version);
        const fs::path file = dir / "old.rar";
        writeFile(file, std::string(a.bytes.begin(), a.bytes.end()));

        const ArchiveReader reader(file, kOldPassword);
        std::vector<std::string> encrypted;
        for (const ArchiveEntry &e : reader.list().entries)
            if (e.isEncrypted)
                encrypted.push_back(e.path);
        // Order matters here, and plain.txt between the two encrypted members must not be marked.
        EXPECT_EQ(encrypted, a.encrypted);
        TempDir out;
        reader.extract(out.path());
        for (const auto &[name, content] : a.contents)
            EXPECT_EQ(readFile(out / name), content) << name;
        EXPECT_EQ(reader.test(), std::int64_t(a.contents.size()));

        // No check value: the first encrypted member's CRC tells, and nothing of it is left.
        for (const std::optional<std::string> &pw : {std::optional<std::string>(), std::optional<std::string>("wrong"),
                                                     std::optional<std::string>("密")}) {
            SCOPED_TRACE(pw.value_or("(none)"));
            // A new reader for each password, so a key derived for one attempt can't help the
            // next.
            const ArchiveReader without(file, pw);
            TempDir none;
            EXPECT_EQ(failureKind([&] { without.extract(none.path()); }), ArchiveError::Kind::needsPassword);
            EXPECT_EQ(failureKind([&] { without.test(); }), ArchiveError::Kind::needsPassword);
            for (const std::string &name : a.encrypted)
                EXPECT_FALSE(fs::exists(none / name)) << name;
        }
        TempDir plain;
        // Neither the encrypted member before plain.txt nor the one after it may cause a prompt
        // when only the plain one is asked for.
        ArchiveReader(file).extract(plain.path(), PathSet{"plain.txt"});
        EXPECT_EQ(readFile(plain / "plain.txt"), "not encrypted\n");
    }
}

TEST(RarOldEncryption, ArchivesUnrarAcceptedDecryptToTheirBytes)
{
    // rar15-p.rar and rar20-p.rar are what oldEncrypted writes: `unrar t -p密码` 6.21 passed
    // every member of both and failed the encrypted ones with any other password.
    for (const unsigned version : {15u, 20u}) {
        const std::string name = "rar" + std::to_string(version) + "-p.rar";
        SCOPED_TRACE(name);
        const OldArchive expected = oldEncrypted(version);
        // This equality is what ties the generated archives to the ones checked with unrar. If the
        // writer or a cipher changes on purpose, the fixtures must be written again and checked
        // again, not just replaced.
        EXPECT_TRUE(readFile(kData / name) == std::string(expected.bytes.begin(), expected.bytes.end())) << "the writer changed";
        TempDir out;
        ArchiveReader(kData / name, kOldPassword).extract(out.path());
        for (const auto &[member, content] : expected.contents)
            EXPECT_EQ(readFile(out / member), content) << member;
    }
}

} // namespace

namespace {

// RAR 2.9 encryption with a Chinese password: the key comes from the password as UTF-16LE, so
// a reader hashing its UTF-8 bytes opens nothing. rar 7 cannot write RAR 4: the members are
// encrypted by the test writer (tests/support/Rar29Crypt.cpp, nettle, not the library's code)
// and tests/data/rar/rar29-p-chinese.rar and rar29-hp-chinese.rar, what it writes
// (RAR29_DUMP=folder), were checked with unrar.
const std::string kChinesePassword = "解压密码";
// 40 characters: past 28, RAR 3's SHA-1 rewrote the bytes it was hashing, and the key with it.
const std::string kLongPassword = "这个解压密码足足有三十多个字：RAR 3 的 SHA-1 会改写它自己读到的输入";

// No list of encrypted names is needed, as the members are all encrypted.
struct Rar29Archive {
    std::vector<std::uint8_t> bytes;
    std::map<std::string, std::string> contents;
};

// Stored members: one with a Chinese name under the Unicode flag, one ending inside a cipher
// block and one of whole blocks, each with a salt of its own; with `headers` the names are
// encrypted too (-hp).
Rar29Archive rar29Encrypted(const std::string &file, const std::string &password, bool headers)
{
    std::string text;
    for (int i = 1; i <= 12; ++i)
        text += "第 " + std::to_string(i) + " 行：用解压密码打开的说明\n";
    std::string noise;
    // The 32-bit product is meant to wrap. The top byte is taken, 0x3d for the first step. The
    // 1000 bytes are 62 cipher blocks and 8 bytes over, so this is the member that ends inside a
    // block.
    std::uint32_t x = 7;
    for (int i = 0; i < 1000; ++i) {
        x = x * 1664525 + 1013904223;
        noise += char(x >> 24);
    }
    Rar29Archive a;
    a.contents = {{"说明文档.txt", text}, {"data.bin", noise}, {"block32.txt", "thirty-two bytes, two AES blocks"}};
    std::vector<Rar4File> files;
    std::uint8_t n = 0;
    // The names are listed again to fix the member order; iterating the map would sort them by
    // bytes and change the archive.
    for (const char *name : {"说明文档.txt", "data.bin", "block32.txt"}) {
        const std::string &content = a.contents[name];
        // The last salt byte counts 1, 2, 3, so the members have different keys and a reader
        // reusing the first key fails on the second. The salts are constant because the result is
        // compared byte for byte with the fixtures.
        const Rar29Salt salt = {'s', 'a', 'l', 't', 'r', '2', '9', ++n};
        Rar4File f{name, rar29Encrypt(bytesOf(content), rar29Key(password, salt)), content.size(), crcOf(content), 29, 0x30, true};
        f.salt = salt;
        f.unicodeName = true;
        files.push_back(f);
    }
    // The null argument is the place of a main header comment. The last one is the password for
    // the headers, or null to leave the names readable.
    a.bytes = rar4Archive(files, false, nullptr, headers ? &password : nullptr);
    if (const char *dir = std::getenv("RAR29_DUMP"))
        std::ofstream(std::string(dir) + "/" + file, std::ios::binary)
            .write(reinterpret_cast<const char *>(a.bytes.data()), std::streamsize(a.bytes.size()));
    return a;
}

std::string sha256Hex(const std::string &bytes)
{
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, bytes.size(), reinterpret_cast<const std::uint8_t *>(bytes.data()));
    std::uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof digest, digest);
    static const char *hex = "0123456789abcdef";
    std::string out;
    // High nibble first, so 0x6c becomes \"6c\", the usual notation that the expected hashes use.
    for (const std::uint8_t b : digest)
        out += {hex[b >> 4], hex[b & 15]};
    return out;
}

TEST(Rar29ChinesePassword, OpensWithTheRightPasswordOnlyAndLeavesNothingWithoutIt)
{
    // SHA-256 of what `unrar p` 6.21 printed for each member of every fixture.
    const std::map<std::string, std::string> unrarHashes = {
        {"说明文档.txt", "6c42e8a1a8745fa952f19b4621552a2caf8c14ccdd8f0026328ea4a2b4fefc08"},
        {"data.bin", "ec1c9b52a9e9728523be2e587a424d3eb9c7f10b853e8b17d69576db27b73b55"},
        {"block32.txt", "e62280a164a0bcccad31bf53ba291ae53fbd8f07f41c762a5bbe54a21bdc978d"},
    };
    struct Case {
        const char *file;
        // A reference is enough because the passwords are constants that outlive the cases.
        const std::string &password;
        bool headers;
    };
    for (const Case &c : {Case{"rar29-p-chinese.rar", kChinesePassword, false}, Case{"rar29-hp-chinese.rar", kChinesePassword, true},
                          Case{"rar29-p-long.rar", kLongPassword, false}}) {
        SCOPED_TRACE(c.file);
        const Rar29Archive expected = rar29Encrypted(c.file, c.password, c.headers);
        EXPECT_TRUE(readFile(kData / c.file) == std::string(expected.bytes.begin(), expected.bytes.end())) << "the writer changed";

        const ArchiveReader reader(kData / c.file, c.password);
        // Asked before anything else, so the answer can't rest on an earlier listing or
        // extraction.
        EXPECT_TRUE(reader.acceptsPassword());
        const ArchiveListing listing = reader.list();
        std::map<std::string, std::int64_t> listed;
        for (const ArchiveEntry &e : listing.entries) {
            EXPECT_TRUE(e.isEncrypted) << e.path;
            listed[e.path] = e.size;
        }
        // Plain sizes, not those of the padded cipher text: data.bin is 1000 although its
        // encrypted form fills 1008 bytes.
        EXPECT_EQ(listed, (std::map<std::string, std::int64_t>{{"说明文档.txt", std::int64_t(expected.contents.at("说明文档.txt").size())},
                                                               {"data.bin", 1000},
                                                               {"block32.txt", 32}}));
        TempDir out;
        reader.extract(out.path());
        EXPECT_EQ(treeOf(out.path()).size(), 3u);
        // These hashes come from another program, so a mistake shared by the test writer and the
        // reader would still show.
        for (const auto &[name, hash] : unrarHashes)
            EXPECT_EQ(sha256Hex(readFile(out / name)), hash) << name;
        EXPECT_EQ(reader.test(), 3);

        // Another password, the right one a character short or long, none at all: nothing
        // opens, no file is left, and with encrypted headers not even the listing.
        const std::string shorter = c.password.substr(0, c.password.size() - 3); // ends in a Chinese character
        // The shorter password lost 3 bytes, exactly one Chinese character, so it is still valid
        // UTF-8 and fails for being wrong and not for being malformed.
        for (const std::optional<std::string> &pw :
             {std::optional<std::string>(), std::optional<std::string>("wrong"), std::optional(shorter), std::optional(c.password + "码")}) {
            SCOPED_TRACE(pw.value_or("(none)"));
            const ArchiveReader without(kData / c.file, pw);
            EXPECT_FALSE(without.acceptsPassword());
            TempDir none;
            EXPECT_EQ(failureKind([&] { without.extract(none.path()); }), ArchiveError::Kind::needsPassword);
            EXPECT_EQ(failureKind([&] { without.test(); }), ArchiveError::Kind::needsPassword);
            // The prompt comes at listing for -hp and at extraction for -p.
            if (c.headers) {
                EXPECT_EQ(failureKind([&] { without.list(); }), ArchiveError::Kind::needsPassword);
            } else {
                EXPECT_EQ(without.list().entries.size(), 3u);
            }
            // Stricter than in the RAR5 test: the archive holds no directories, so the destination
            // must be completely empty.
            EXPECT_EQ(treeOf(none.path()), std::vector<std::string>{});
        }
    }
}

} // namespace

namespace {

// RAR5 key parameters asking 2^log2 PBKDF2 rounds, no check value, salt and IV of zeros.
std::string keyParams(std::uint8_t log2)
{
    // Version 0, flags 0 for no check value, the exponent as one byte and a 16-byte salt. The IV
    // isn't here, since it has a different place for headers than for a file.
    return vint(0) + vint(0) + char(log2) + std::string(16, '\0');
}

std::string withManyRounds(bool headers, std::uint8_t log2)
{
    // Block type 4 announces encrypted headers. The 64 bytes after it only stand where the first
    // encrypted header would be; the cancel has to come before they matter.
    if (headers) // -hp: the key is derived before any name can be read
        return std::string("Rar!\x1a\x07\x01\x00", 8) + rar5Block(4, keyParams(log2), {}, {}) + std::string(64, '\x55');
    // Extra record type 1 is file encryption: the key parameters followed by a 16-byte IV, 36
    // bytes in total. It carries its own size in front, as Rar5Member's records must.
    const std::string record = vint(1) + keyParams(log2) + std::string(16, '\0');
    // The data is 16 bytes, one whole AES block, as encrypted data has to be.
    return storedRar5({{"locked.txt", std::string(16, 'x'), Rar5Member::file, {}, vint(record.size()) + record}});
}

TEST(RarKeyDerivation, ACancelDuringTwoToThe24RoundsIsHeededAtOnce)
{
    for (const bool headers : {true, false}) {
        SCOPED_TRACE(headers ? "-hp" : "-p");
        TempDir dir;
        writeFile(dir / "a.rar", withManyRounds(headers, 24));
        using Clock = std::chrono::steady_clock;
        std::optional<Clock::time_point> first, stopped;
        const auto onProgress = [&](const ArchiveReader::Progress &) {
            const Clock::time_point now = Clock::now();
            // The time is taken from the first progress call, and the stop is asked for 100 ms
            // later, when the 16777216 rounds are under way. This needs progress calls during the
            // derivation itself; without them the request would never be made.
            if (!first)
                first = now;
            if (now - *first < std::chrono::milliseconds(100))
                return true;
            // Only the first refusal is timed, so the later bound measures the whole delay from
            // asking to returning.
            if (!stopped)
                stopped = now;
            return false;
        };
        const ArchiveReader reader(dir / "a.rar", std::string("password"));
        const auto kind = failureKind([&] {
            // With encrypted headers the key is needed for the listing already, otherwise not
            // before extraction, so each form is cancelled in the call that derives it.
            if (headers) {
                reader.list(std::nullopt, onProgress);
            } else {
                ArchiveReader::ExtractOptions options;
                options.onProgress = onProgress;
                TempDir out;
                reader.extract(out.path(), options);
            }
        });
        EXPECT_EQ(kind, ArchiveError::Kind::cancelled);
        // Fails here if the derivation ended before a stop was asked for, and keeps an empty
        // optional from being read below.
        ASSERT_TRUE(stopped);
        // The derivation alone takes seconds; a generous bound, not a timing test.
        EXPECT_LT(Clock::now() - *stopped, std::chrono::seconds(3));
    }
}

TEST(RarKeyDerivation, MoreRoundsThanRarAllowsFailSayingSo)
{
    TempDir dir;
    // One step above the 24 that the cancel test runs, so the two tests hold the limit from both
    // sides.
    writeFile(dir / "a.rar", withManyRounds(false, 25));
    try {
        ArchiveReader(dir / "a.rar", std::string("password")).test();
        ADD_FAILURE() << "tested";
    } catch (const ArchiveError &e) {
        EXPECT_EQ(e.kind(), ArchiveError::Kind::readFailed);
        // The message must state the limit, so that the user doesn't take the refusal for a wrong
        // password or a damaged file.
        EXPECT_NE(e.detail().find("2^24"), std::string::npos) << e.detail();
    }
}

} // namespace

namespace {

TEST(RarComment, ARar2CommentInTheMainHeaderShowsAsTheOthers)
{
    // RAR 2.x wrote the comment inside the main header, stored or packed (here RAR 2.0 LZ),
    // in the code page of the names. `unrar l` 6.21 shows both comments the test writes
    // (RAR29_DUMP=folder); the damaged one it calls broken, and so is it left out here.
    const std::string gbk = "\xd7\xa2\xca\xcd\xa3\xba\xbe\xc9\xb0\xe6"; // 注释：旧版 in GBK
    Rar20Writer w;
    w.tables();
    w.literals("abcd");
    w.match(6, 4);
    w.match(3, 1);
    // Each comment has its stored bytes, the text they stand for, the version and the method. In
    // the damaged row bytes and text differ in the last letter, so what is read can't match what
    // the header vouches for.
    const std::vector<std::pair<std::string, Rar4Comment>> rows = {
        {"stored", {bytesOf(gbk), gbk, 20, 0x30}},
        {"packed", {w.bytes(), "abcdabcdabbbb", 20, 0x33}},
        {"damaged", {bytesOf("abcdefgh"), "abcdefgX", 20, 0x30}},
    };
    for (const auto &[what, comment] : rows) {
        SCOPED_TRACE(what);
        TempDir dir;
        // A GBK name too, so the listing knows the code page.
        const auto bytes = rar4Archive({oldMember(20, "\xd6\xd0\xce\xc4.txt", "x", bytesOf("x"), 0x30, false)}, false, &comment);
        if (const char *dump = std::getenv("RAR29_DUMP"))
            std::ofstream(std::string(dump) + "/rar20-comment-" + what + ".rar", std::ios::binary)
                .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
        writeFile(dir / "c.rar", std::string(bytes.begin(), bytes.end()));
        const ArchiveListing listing = ArchiveReader(dir / "c.rar").list();
        // A comment inside the main header makes that header longer; a reader that skipped it
        // wrongly would lose the file header after it.
        ASSERT_EQ(listing.entries.size(), 1u);
        EXPECT_EQ(listing.entries[0].path, "中文.txt");
        // The damaged comment must come out empty and not as the text it decodes to, while the
        // listing itself succeeds.
        const std::string expected = what == "stored" ? "注释：旧版" : what == "packed" ? "abcdabcdabbbb" : "";
        EXPECT_EQ(listing.comment, expected);
        TempDir out;
        ArchiveReader(dir / "c.rar").extract(out.path());
        // The member stays readable in the damaged row as well: a broken comment costs only the
        // comment.
        EXPECT_EQ(readFile(out / "中文.txt"), "x");
    }
}

} // namespace
