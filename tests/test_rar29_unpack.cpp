// The RAR 2.9-4.x decompressor on real archives (libarchive's samples, hashes of what unrar
// 6.21 extracts) and on streams crafted to reach filters, solid members and damage.

#include "Rar4Walk.h"
#include "RarStreamWriter.h"
#include "rar/Unpack29.h"
#include "rar/Unpack29Filters.h"
#include "rar/Unpacker.h"

#include <kestrum/ArchiveError.h>

#include <gtest/gtest.h>
#include <nettle/sha2.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using namespace kestrum::detail::rar;
using kestrum::ArchiveError;

namespace {

const std::string data = VARNEL_TEST_DATA "/rar/";

std::string sha256(const std::vector<std::uint8_t> &bytes)
{
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, bytes.size(), bytes.data());
    std::uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof digest, digest);
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (std::uint8_t b : digest)
        s += hex[b >> 4], s += hex[b & 15];
    return s;
}

PackedReader readerOf(const std::uint8_t *bytes, std::size_t size)
{
    auto served = std::make_shared<std::size_t>(0);
    // Hands out odd-sized pieces so refills land mid-symbol.
    return [bytes, size, served](std::uint8_t *into, std::size_t want) {
        const std::size_t n = std::min({want, size - *served, std::size_t(1237)});
        if (n != 0)
            std::memcpy(into, bytes + *served, n);
        *served += n;
        return n;
    };
}

std::vector<std::uint8_t> drain(Unpacker &u, std::size_t piece = 65536)
{
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> buf(piece);
    for (std::size_t n; (n = u.read(buf.data(), buf.size())) != 0;)
        out.insert(out.end(), buf.begin(), buf.begin() + n);
    return out;
}

std::vector<std::uint8_t> unpack(Unpacker &u, const std::vector<std::uint8_t> &packed, std::uint64_t size, bool solid = false)
{
    u.startMember(readerOf(packed.data(), packed.size()), size, solid);
    return drain(u);
}

struct Decoded {
    std::string name;
    std::string sha;
};

// Every compressed member of `archive`, one unpacker across a solid run.
std::vector<Decoded> decodeArchive(const std::string &path, std::array<std::uint64_t, 7> *counts = nullptr, std::size_t piece = 65536)
{
    const std::vector<std::uint8_t> archive = testsupport::readFileBytes(path);
    std::vector<Decoded> out;
    std::unique_ptr<Unpacker> u;
    for (const auto &m : testsupport::walkRar4(archive)) {
        if (m.directory || m.method == 0x30)
            continue;
        if (!u || !m.solid)
            u = makeUnpacker(Method::rar29, 4 << 20);
        u->startMember(readerOf(archive.data() + m.dataOffset, m.packedSize), m.unpackedSize, m.solid);
        const std::vector<std::uint8_t> bytes = drain(*u, piece);
        EXPECT_EQ(bytes.size(), m.unpackedSize) << m.name;
        EXPECT_EQ(std::uint32_t(crc32(0, bytes.data(), static_cast<uInt>(bytes.size()))), m.crc) << m.name;
        out.push_back({m.name, sha256(bytes)});
        if (counts)
            *counts = unpack29Counts(*u);
    }
    return out;
}

constexpr const char *html = "ee16390e87152d7dec632ae2b37566da6135966e46b5166e6f40a1c827fa61ad";
constexpr const char *testTxt = "5a5f16e01faf8adf92eb4499a2d3e93010c4b41dbb7f698f4a8466d9f58e6dd2";

} // namespace

TEST(Rar29Unpack, DecodesRealArchivesAsUnrarDoes)
{
    struct Case {
        std::string file;
        std::vector<Decoded> expected;
    };
    const std::vector<Case> cases = {
        {data + "rar4-normal.rar",
         {{"LibarchiveAddingTest.html", html}, {"testdir\\test.txt", testTxt}, {"testdir\\LibarchiveAddingTest.html", html}}},
        {data + "rar4-best.rar",
         {{"LibarchiveAddingTest.html", html}, {"testdir\\test.txt", testTxt}, {"testdir\\LibarchiveAddingTest.html", html}}},
        {data + "rar4-filter-e8.rar", {{"bsdcat.exe", "a961532b3a196e0b2c0126ad6f35d511c9fdfeadacbe78a1b15dc221251ad9a2"}}},
        {data + "rar4-ppmd-lzss.rar",
         {{"ppmd_lzss_conversion_test.txt", "a0b8a5130c56577e61620f3f51ae29478a4c5251f1ed575cec73455fc9b485ea"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const std::vector<Decoded> got = decodeArchive(c.file);
        ASSERT_EQ(got.size(), c.expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].name, c.expected[i].name);
            EXPECT_EQ(got[i].sha, c.expected[i].sha) << got[i].name;
        }
    }
}

TEST(Rar29Unpack, FixturesTakeTheirPaths)
{
    std::array<std::uint64_t, 7> counts{};
    decodeArchive(data + "rar4-filter-e8.rar", &counts);
    EXPECT_GT(counts[0] + counts[1], 0U) << "no x86 filter ran";
    // PPMd blocks and LZ blocks alternate in this one; libarchive loses its place at a switch.
    decodeArchive(data + "rar4-ppmd-lzss.rar", &counts, 4093);
    EXPECT_GT(counts[6], 1U);
}

namespace {

using testsupport::BitWriter;
using testsupport::Rar29Writer;

// Standard filter programs are known by CRC32 and length alone, so any bytes with the right
// pair stand in for them.
std::vector<std::uint8_t> programFor(Filter29 type)
{
    switch (type) {
    case Filter29::e8: return testsupport::bytesWithCrc(53, 0xad576887);
    case Filter29::e8e9: return testsupport::bytesWithCrc(57, 0x3cd7e57e);
    case Filter29::itanium: return testsupport::bytesWithCrc(120, 0x3769893f);
    case Filter29::delta: return testsupport::bytesWithCrc(29, 0x0e06077d);
    case Filter29::rgb: return testsupport::bytesWithCrc(149, 0x1c2c5dc8);
    case Filter29::audio: return testsupport::bytesWithCrc(216, 0xbc85e701);
    default: return {1, 2, 3, 4, 5};
    }
}

// A record defining filter 0 over the next `length` bytes, with registers r[0] and r[1].
std::vector<std::uint8_t> filterRecord(const std::vector<std::uint8_t> &program, std::uint32_t length, std::uint32_t r0, std::uint32_t r1)
{
    BitWriter w;
    testsupport::putFilterNumber(w, 0); // filter number 0: forget earlier filters, define anew
    testsupport::putFilterNumber(w, 0); // block starts here
    testsupport::putFilterNumber(w, length);
    w.put(0x03, 7); // registers 0 and 1 follow
    testsupport::putFilterNumber(w, r0);
    testsupport::putFilterNumber(w, r1);
    testsupport::putFilterNumber(w, std::uint32_t(program.size()));
    for (std::uint8_t b : program)
        w.put(b, 8);
    return w.bytes();
}

std::vector<std::uint8_t> filteredStream(Filter29 type, const std::string &payload, std::uint32_t r0, std::uint32_t r1)
{
    Rar29Writer w;
    w.tables();
    w.literals("head");
    w.filter(0x80 | 0x20 | 0x10, filterRecord(programFor(type), std::uint32_t(payload.size()), r0, r1));
    w.literals(payload);
    w.literals("tail");
    w.endOfMember();
    return w.bytes();
}

// Writes what a case builds as a RAR 4 archive when RAR29_DUMP names a folder: how the
// expected hashes below were taken from unrar.
void dump(const std::string &name, const std::vector<testsupport::Rar4File> &files, bool solid)
{
    if (const char *dir = std::getenv("RAR29_DUMP")) {
        const auto a = testsupport::rar4Archive(files, solid);
        std::ofstream(std::string(dir) + "/" + name + ".rar", std::ios::binary).write(reinterpret_cast<const char *>(a.data()), std::streamsize(a.size()));
    }
}

std::string payloadFor(Filter29 type)
{
    std::string p;
    for (int i = 0; i < 300; ++i)
        p += char(i * 7 % 256);
    if (type == Filter29::e8 || type == Filter29::e8e9) {
        static const char calls[] = "\xe8\x10\x00\x00\x00xyz\xe9\xf8\xff\xff\xff";
        p = std::string(calls, sizeof calls - 1) + p + std::string("\xe8\x00\x00\x00\x01", 5);
    }
    return p;
}

} // namespace

TEST(Rar29Unpack, StandardFiltersMatchUnrar)
{
    struct Case {
        const char *name;
        Filter29 type;
        std::uint32_t r0, r1;
        const char *sha;
    };
    const Case cases[] = {
        {"e8", Filter29::e8, 0, 0, "543fdba2cb91763c271d10ab18406d0734c48bbf30fbbff9172a773787b517d0"},
        {"e8e9", Filter29::e8e9, 0, 0, "12e71f30a4f7e9c02cb9155058e65311891c5b2c70657414ed71f6d20a6af29a"},
        {"itanium", Filter29::itanium, 0, 0, "89c59be733cef0f1f32ea11f71c73af4a4048a6b21834f8ecea4d36a6656b9f3"},
        {"delta", Filter29::delta, 3, 0, "cf10ac1b25d3a93528a2c25694576f05b17eeb94c83a2303ced39e916fa5022a"},
        {"rgb", Filter29::rgb, 3 + 30, 1, "4e6aa201fc8ddb150855fe434abc4120ca5ce464f9b344102d225bfbd6378f7a"},
        {"audio", Filter29::audio, 2, 0, "9b5adc84c271d854b4683510b3047d3b3b21ecb0065d1ae77f41db99471eb19c"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string payload = payloadFor(c.type);
        const auto packed = filteredStream(c.type, payload, c.r0, c.r1);
        const std::uint64_t size = payload.size() + 8;
        auto u = makeUnpacker(Method::rar29, 1 << 20);
        const auto out = unpack(*u, packed, size);
        ASSERT_EQ(out.size(), size);
        EXPECT_EQ(unpack29Counts(*u)[static_cast<unsigned>(c.type) - 1], 1U);
        EXPECT_EQ(std::string(out.begin(), out.begin() + 4), "head");
        EXPECT_EQ(std::string(out.end() - 4, out.end()), "tail");
        EXPECT_EQ(sha256(out), c.sha);
        dump(std::string("filter-") + c.name, {{"f", packed, size, std::uint32_t(crc32(0, out.data(), static_cast<uInt>(out.size())))}}, false);
    }
}

TEST(Rar29Unpack, UnknownFilterIsRefused)
{
    // Right length and check byte for the E8 filter, wrong CRC.
    std::vector<std::uint8_t> program = programFor(Filter29::e8);
    program[10] ^= 1;
    program[0] ^= 1;
    for (const auto &p : {program, programFor(Filter29::unknown)}) {
        Rar29Writer w;
        w.tables();
        w.filter(0x80 | 0x20 | 0x10, filterRecord(p, 16, 0, 0));
        w.literals("0123456789abcdef");
        w.endOfMember();
        auto u = makeUnpacker(Method::rar29, 1 << 20);
        try {
            unpack(*u, w.bytes(), 16);
            ADD_FAILURE() << "an unknown filter was accepted";
        } catch (const ArchiveError &e) {
            EXPECT_EQ(e.kind(), ArchiveError::Kind::readFailed);
            EXPECT_NE(e.detail().find("filter"), std::string::npos) << e.detail();
        }
    }
}

TEST(Rar29Unpack, SolidMemberReachesBackIntoTheOneBefore)
{
    Rar29Writer first;
    first.tables();
    first.literals("abcdefgh");
    first.endOfMember(); // keeps the tables for the next member
    Rar29Writer second;
    second.match(4, 4); // "efgh" from the member before
    second.match(10, 2);
    second.literal('!');
    second.endOfMember();

    auto u = makeUnpacker(Method::rar29, 1 << 20);
    EXPECT_EQ(unpack(*u, first.bytes(), 8), std::vector<std::uint8_t>({'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}));
    const auto out = unpack(*u, second.bytes(), 15, true);
    EXPECT_EQ(std::string(out.begin(), out.end()), "efghghghghghgh!");
    // Checked once with unrar 6.21: `unrar p` of the dumped archive gives "abcdefgh" then this.
    dump("solid", {{"a", first.bytes(), 8, std::uint32_t(crc32(0, reinterpret_cast<const Bytef *>("abcdefgh"), 8))},
                   {"b", second.bytes(), 15, std::uint32_t(crc32(0, out.data(), static_cast<uInt>(out.size())))}},
         true);

    // Alone, the member has no tables of its own to decode with.
    auto fresh = makeUnpacker(Method::rar29, 1 << 20);
    EXPECT_THROW(unpack(*fresh, second.bytes(), 15), ArchiveError);
}

TEST(Rar29Unpack, DamagedDataFailsCleanly)
{
    // Cut short, every member fails with readFailed; with bytes flipped, decoding ends (an
    // error, or bytes the container's CRC then rejects) without reading out of bounds.
    for (const char *file : {"rar4-filter-e8.rar", "rar4-best.rar", "rar4-ppmd-lzss.rar"}) {
        SCOPED_TRACE(file);
        const std::vector<std::uint8_t> archive = testsupport::readFileBytes(data + file);
        const auto m = testsupport::walkRar4(archive).front();
        const std::vector<std::uint8_t> packed(archive.begin() + std::ptrdiff_t(m.dataOffset),
                                               archive.begin() + std::ptrdiff_t(m.dataOffset + m.packedSize));
        for (std::size_t cut : {std::size_t(0), std::size_t(1), std::size_t(7), packed.size() / 2, packed.size() - 16}) {
            const std::vector<std::uint8_t> part(packed.begin(), packed.begin() + std::ptrdiff_t(cut));
            auto u = makeUnpacker(Method::rar29, 4 << 20);
            try {
                unpack(*u, part, m.unpackedSize);
                ADD_FAILURE() << "cut at " << cut << " went unnoticed";
            } catch (const ArchiveError &e) {
                EXPECT_EQ(e.kind(), ArchiveError::Kind::readFailed);
            }
        }
        for (std::size_t at : {std::size_t(3), std::size_t(40), packed.size() / 3, packed.size() - 40}) {
            std::vector<std::uint8_t> bad = packed;
            bad[at] ^= 0x5a;
            auto u = makeUnpacker(Method::rar29, 4 << 20);
            try {
                const auto out = unpack(*u, bad, m.unpackedSize);
                EXPECT_LE(out.size(), m.unpackedSize);
            } catch (const ArchiveError &e) {
                EXPECT_EQ(e.kind(), ArchiveError::Kind::readFailed);
            }
        }
    }
}

TEST(Rar29Unpack, UnknownSizeEndsAtTheEndMarker)
{
    Rar29Writer w;
    w.tables();
    w.literals("no size given");
    w.endOfMember();
    w.literals("never reached");
    auto u = makeUnpacker(Method::rar29, 1 << 20);
    const auto out = unpack(*u, w.bytes(), unknownSize);
    EXPECT_EQ(std::string(out.begin(), out.end()), "no size given");
}

namespace {

TEST(Rar29Unpack, APpmdModelOverTheMemoryBudgetIsRefusedSayingWhatItNeeds)
{
    // A PPMd block's header asks up to 256 MiB of model on one byte's word: held to the budget
    // (128 MiB here) as RAR5 dictionaries are, not allocated. A model within it goes on to
    // decode (here the bytes after the header are noise: whatever it fails with, not memory).
    struct Budget {
        Budget() { setenv("KESTRUM_MEMORY_BUDGET", "128", 1); }
        ~Budget() { unsetenv("KESTRUM_MEMORY_BUDGET"); }
    } budget;
    for (const unsigned maxMB : {255u, 127u, 100u}) {
        SCOPED_TRACE(maxMB);
        std::vector<std::uint8_t> packed = {0x80 | 0x20 | 5, std::uint8_t(maxMB)}; // PPMd, reset, order 6
        packed.resize(64, 0x3c);
        auto u = makeUnpacker(Method::rar29, 4 << 20);
        try {
            unpack(*u, packed, 1000);
            EXPECT_LE(maxMB, 127u) << "decoded under the budget";
        } catch (const ArchiveError &e) {
            EXPECT_EQ(e.kind(), ArchiveError::Kind::readFailed);
            const bool overBudget = e.detail().find("PPMd 模型需要 " + std::to_string(maxMB + 1) + " MiB 内存，超出可用的 128 MiB")
                != std::string::npos;
            EXPECT_EQ(overBudget, maxMB >= 128) << e.detail();
        }
    }
}

} // namespace
