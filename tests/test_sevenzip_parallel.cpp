// 7z folders of one LZMA2 coder, decoded by our view on several threads.
#include <kestrum/ArchiveReader.h>

#include "TestSupport.h"
#include "read/Volumes.h"
#include "sevenzip/FileAccess.h"
#include "sevenzip/HeaderModel.h"
#include "sevenzip/Lzma2Blocks.h"
#include "sevenzip/ParallelLzma2.h"

#include <gtest/gtest.h>
#include <lzma.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

using namespace kestrum;
using namespace kestrum::detail::sevenzip;
using namespace testsupport;
using Kind = ArchiveError::Kind;

namespace {

// One LZMA2 stream as our writer makes it: blocks of one dictionary, each starting afresh.
Block encodeStream(const std::string &data, int level)
{
    const Lzma2Blocks blocks(level);
    Block stream;
    for (std::size_t at = 0; at < data.size(); at += blocks.blockSize()) {
        const std::size_t n = std::min(blocks.blockSize(), data.size() - at);
        const Block piece = blocks.encode(Block(data.begin() + std::ptrdiff_t(at), data.begin() + std::ptrdiff_t(at + n)), [] { return true; });
        stream.insert(stream.end(), piece.begin(), piece.end());
    }
    stream.push_back(Lzma2Blocks::kEndMarker);
    return stream;
}

struct Streams {
    std::vector<Block> packed;
    std::vector<std::string> plain;
    std::vector<Lzma2Stream> described;

    void add(const std::string &data, int level)
    {
        packed.push_back(encodeStream(data, level));
        plain.push_back(data);
        described.push_back({packed.back().size(), data.size(), Lzma2Blocks(level).properties(data.size())[0], {}});
    }
    PackedReader reader() const
    {
        return [this](std::size_t s, std::uint64_t at, std::uint8_t *into, std::size_t n) {
            if (s >= packed.size() || at + n > packed[s].size())
                throw ArchiveError::readFailed("read past the stream");
            std::memcpy(into, packed[s].data() + at, n);
        };
    }
};

std::string readAll(ParallelLzma2 &decoder, std::size_t stream, std::uint64_t from, std::size_t chunk)
{
    std::string out;
    std::vector<std::uint8_t> buffer(chunk);
    for (std::uint64_t at = from;;) {
        const std::size_t n = decoder.read(stream, at, buffer.data(), buffer.size());
        if (n == 0)
            return out;
        out.append(reinterpret_cast<const char *>(buffer.data()), n);
        at += n;
    }
}

std::string readSome(ParallelLzma2 &decoder, std::size_t stream, std::uint64_t at, std::size_t n)
{
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        const std::size_t k = decoder.read(stream, at + got, reinterpret_cast<std::uint8_t *>(out.data()) + got, n - got);
        if (k == 0)
            break;
        got += k;
    }
    out.resize(got);
    return out;
}

} // namespace

TEST(ParallelLzma2, CutsAtDictionaryResetsOnly)
{
    Streams s;
    s.add(compressibleText(12u << 20, 1), 1); // 1 MiB blocks, joined into pieces of at least 4 MiB
    const auto pieces = findLzma2Pieces(s.reader(), 0, s.described[0].packedSize, s.described[0].unpackedSize);
    ASSERT_EQ(pieces.size(), 3u);
    std::uint64_t packed = 0, unpacked = 0;
    for (const Lzma2Piece &p : pieces) {
        EXPECT_EQ(p.packedStart, packed);
        EXPECT_EQ(p.unpackedStart, unpacked);
        EXPECT_GE(p.unpackedSize, 4u << 20);
        packed += p.packedSize;
        unpacked += p.unpackedSize;
    }
    EXPECT_EQ(packed + 1, s.described[0].packedSize); // all but the end marker
    EXPECT_EQ(unpacked, s.described[0].unpackedSize);

    // Sizes that do not add up, no end marker, or bytes after it: damaged, whatever is read.
    struct Case {
        const char *name;
        std::uint64_t packedSize, unpackedSize;
    };
    Streams longer = s;
    longer.packed[0].push_back(0x00);
    for (const Case &c : {Case{"declared larger", s.described[0].packedSize, s.described[0].unpackedSize + 1},
                          Case{"declared smaller", s.described[0].packedSize, s.described[0].unpackedSize - 1},
                          Case{"cut short", s.described[0].packedSize / 2, s.described[0].unpackedSize},
                          Case{"a byte after the end marker", s.described[0].packedSize + 1, s.described[0].unpackedSize}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureKind([&] { findLzma2Pieces(longer.reader(), 0, c.packedSize, c.unpackedSize); }), Kind::readFailed);
    }
}

TEST(ParallelLzma2, ReadsInOrderAndAfterEverySeek)
{
    Streams s;
    s.add(compressibleText(13u << 20, 2), 1);
    s.add("short stream, one piece", 1);
    s.add(compressibleText(6u << 20, 3), 1);
    // Started early on the stream read first, or on another one: the reads come out the same.
    for (const auto &[threads, prefetched] : {std::pair{1u, -1}, {3u, -1}, {8u, -1}, {3u, 0}, {8u, 2}}) {
        SCOPED_TRACE(std::to_string(threads) + " threads, prefetched " + std::to_string(prefetched));
        ParallelLzma2 decoder(s.described, s.reader(), [] {}, threads);
        if (prefetched >= 0)
            decoder.prefetch(std::size_t(prefetched));
        // Straight through every stream, in reads that straddle the pieces.
        for (std::size_t i = 0; i < s.plain.size(); ++i)
            EXPECT_TRUE(readAll(decoder, i, 0, 100003) == s.plain[i]) << "stream " << i;

        const std::string &big = s.plain[0];
        struct Seek {
            std::size_t stream;
            std::uint64_t at;
            std::size_t n;
        };
        for (const Seek &k : {Seek{0, 0, 5000}, Seek{0, 3000, 10}, Seek{0, 1000, 20}, Seek{0, 9u << 20, 3u << 20},
                              Seek{2, 5u << 20, 1000}, Seek{0, 12u << 20, 1u << 20}, Seek{0, big.size() - 1, 1},
                              Seek{1, 6, 6}, Seek{0, (4u << 20) - 3, 6}}) {
            SCOPED_TRACE(std::to_string(k.stream) + " at " + std::to_string(k.at));
            EXPECT_TRUE(readSome(decoder, k.stream, k.at, k.n) == s.plain[k.stream].substr(k.at, k.n));
        }
        EXPECT_EQ(readSome(decoder, 0, big.size(), 10), "");
    }
}

std::uint32_t crcOf(const std::string &data, std::uint64_t from, std::uint64_t to)
{
    return lzma_crc32(reinterpret_cast<const std::uint8_t *>(data.data()) + from, std::size_t(to - from), 0);
}

TEST(ParallelLzma2, SegmentCrcsJoinedAcrossPieces)
{
    Streams s;
    s.add(compressibleText(12u << 20, 7), 1);
    const std::string &data = s.plain[0];
    const auto pieces = findLzma2Pieces(s.reader(), 0, s.described[0].packedSize, s.described[0].unpackedSize);
    ASSERT_EQ(pieces.size(), 3u);
    const std::uint64_t second = pieces[1].unpackedStart, third = pieces[2].unpackedStart, size = data.size();
    // Cuts beside and on the pieces' edges, an empty segment, and one over all three pieces.
    const std::vector<std::vector<std::uint64_t>> cuts{
        {1, 1000, 1000, second - 1, second, second + 5, third + 77, size},
        {5, size},
    };
    for (const auto &ends : cuts) {
        for (const bool sumsOnly : {false, true}) {
            for (const unsigned threads : {1u, 4u}) {
                SCOPED_TRACE(std::to_string(ends.size()) + " segments, sums only " + std::to_string(sumsOnly) + ", "
                             + std::to_string(threads) + " threads");
                Streams cut = s;
                cut.described[0].segmentEnds = ends;
                cut.described[0].sumsOnly = sumsOnly;
                ParallelLzma2 decoder(cut.described, cut.reader(), [] {}, threads);
                const std::string read = readAll(decoder, 0, 0, 100003);
                EXPECT_TRUE(sumsOnly ? read == std::string(data.size(), '\0') : read == data);
                // Never read: decoded once more for the asking.
                ParallelLzma2 unread(cut.described, cut.reader(), [] {}, threads);
                for (std::size_t k = 0; k < ends.size(); ++k) {
                    const std::uint64_t from = k > 0 ? ends[k - 1] : 0;
                    EXPECT_EQ(decoder.segmentCrc(0, k), crcOf(data, from, ends[k])) << "segment " << k;
                    EXPECT_EQ(unread.segmentCrc(0, k), crcOf(data, from, ends[k])) << "segment " << k;
                }
            }
        }
    }
}

TEST(ParallelLzma2, PiecesInFlightStayUnderOneGiB)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator keeps freed memory, so resident memory says nothing here";
#endif
    // Six pieces of 256 MiB of zeros under a declared 256 MiB dictionary, as 7-Zip cuts a
    // stream of zeros: every decoder's dictionary and every piece's buffer would be filled.
    // One piece is encoded (with a small dictionary) and repeated: each starts afresh.
    const int status = inChild([] {
        lzma_options_lzma options{};
        lzma_lzma_preset(&options, 0);
        const lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
        lzma_stream z = LZMA_STREAM_INIT;
        if (lzma_raw_encoder(&z, filters) != LZMA_OK)
            std::exit(2);
        constexpr std::uint64_t kPiece = 256ull << 20;
        const std::vector<std::uint8_t> zeros(1 << 20);
        Block piece(1 << 20);
        std::uint64_t fed = 0;
        z.next_out = piece.data();
        z.avail_out = piece.size();
        for (lzma_ret r = LZMA_OK; r != LZMA_STREAM_END;) {
            if (z.avail_in == 0 && fed < kPiece) {
                z.next_in = zeros.data();
                z.avail_in = zeros.size();
                fed += zeros.size();
            }
            if (z.avail_out == 0) {
                piece.resize(piece.size() * 2);
                z.next_out = piece.data() + z.total_out;
                z.avail_out = piece.size() - z.total_out;
            }
            r = lzma_code(&z, fed < kPiece || z.avail_in > 0 ? LZMA_RUN : LZMA_FINISH);
            if (r != LZMA_OK && r != LZMA_STREAM_END)
                std::exit(3);
        }
        piece.resize(z.total_out - 1); // without its end marker
        lzma_end(&z);
        Streams s;
        s.packed.emplace_back();
        for (int i = 0; i < 6; ++i)
            s.packed[0].insert(s.packed[0].end(), piece.begin(), piece.end());
        s.packed[0].push_back(0x00);
        lzma_options_lzma declared{};
        declared.dict_size = std::uint32_t(kPiece);
        lzma_filter properties{LZMA_FILTER_LZMA2, &declared};
        std::uint8_t byte = 0;
        if (lzma_properties_encode(&properties, &byte) != LZMA_OK)
            std::exit(4);
        s.described.push_back({s.packed[0].size(), 6 * kPiece, byte, {}});

        ParallelLzma2 decoder(s.described, s.reader(), [] {}, 8);
        std::vector<std::uint8_t> out(1 << 20);
        std::uint64_t at = decoder.read(0, 0, out.data(), out.size());
        // A slow reader: the workers fill whatever they are allowed to hold.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        while (const std::size_t n = decoder.read(0, at, out.data(), out.size()))
            at += n;
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        if (at != 6 * kPiece)
            std::exit(5);
        std::exit(usage.ru_maxrss < (1 << 20) ? 0 : 6); // KiB
    });
    EXPECT_EQ(status, 0);
}

TEST(ParallelLzma2, DamageFailsTheRead)
{
    const std::string data = compressibleText(12u << 20, 4);
    struct Case {
        const char *name;
        std::function<void(Block &)> damage;
    };
    for (const Case &c : {Case{"flipped inside a piece", [](Block &b) { b[b.size() / 2] ^= 0x55; }},
                          Case{"flipped near the start", [](Block &b) { b[40] ^= 0x55; }},
                          Case{"cut short", [](Block &b) { b.resize(b.size() - 1000); }}}) {
        for (const bool sumsOnly : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (sumsOnly ? ", sums only" : ""));
            Streams s;
            s.add(data, 1);
            c.damage(s.packed[0]);
            s.described[0].packedSize = s.packed[0].size();
            s.described[0].segmentEnds = {data.size()};
            s.described[0].sumsOnly = sumsOnly;
            ParallelLzma2 decoder(s.described, s.reader(), [] {}, 4);
            std::string out;
            const auto kind = failureKind([&] { out = readAll(decoder, 0, 0, 1 << 16); });
            // A flip the decoder cannot see must at least change the bytes: the members' CRCs catch it.
            if (!kind) {
                EXPECT_NE(decoder.segmentCrc(0, 0), crcOf(data, 0, data.size()));
                if (!sumsOnly) {
                    EXPECT_NE(out, data);
                }
            } else {
                EXPECT_EQ(kind, Kind::readFailed);
            }
        }
    }
}

TEST(ParallelLzma2, AStopEndsTheReadOnASlowDisk)
{
    Streams s;
    s.add(compressibleText(8u << 20, 5), 1);
    // Slow while looking for the pieces (a few bytes a read), or while the workers decode them.
    for (std::size_t slowAbove : {std::size_t(0), std::size_t(6)}) {
        SCOPED_TRACE(slowAbove);
        const PackedReader slow = [&](std::size_t i, std::uint64_t at, std::uint8_t *into, std::size_t n) {
            if (n > slowAbove)
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            s.reader()(i, at, into, n);
        };
        const auto started = std::chrono::steady_clock::now();
        {
            ParallelLzma2 decoder(s.described, slow, [] { throw ArchiveError::cancelled(); }, 2);
            std::uint8_t byte = 0;
            EXPECT_EQ(failureKind([&] { decoder.read(0, 0, &byte, 1); }), Kind::cancelled);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    }
}

namespace {

class SevenZipParallel : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path src = tmp / "src";

    void SetUp() override
    {
        fs::create_directories(src / "sub");
        for (int i = 0; i < 4; ++i)
            writeFile(src / ("part" + std::to_string(i) + ".txt"), compressibleText(2500000, std::uint32_t(10 + i)));
        writeFile(src / "sub" / "small.txt", "small\n");
        writeFile(src / "sub" / "last.txt", compressibleText(300000, 99));
    }

    // 7-Zip cuts LZMA2 into blocks of four dictionaries when it runs several threads.
    fs::path by7zz(const std::string &name, const std::string &options, const std::string &coders = "-m0=LZMA2:d=1m")
    {
        const fs::path archive = tmp / name;
        EXPECT_EQ(run("cd '" + tmp.path().string() + "' && 7zz a -mx=1 -mmt=4 " + coders + " " + options + " '"
                      + archive.string() + "' src > /dev/null"),
                  0);
        return archive;
    }

    std::vector<std::string> extracted(const fs::path &archive, const char *threads, std::optional<std::string> password = {},
                                       std::optional<PathSet> selection = {})
    {
        const fs::path out = tmp / ("out-" + std::string(threads));
        removeTree(out);
        setenv("KESTRUM_THREADS", threads, 1);
        ArchiveReader(archive, password).extract(out, selection);
        unsetenv("KESTRUM_THREADS");
        return snapshotOf(out / "src");
    }
};

} // namespace

TEST_F(SevenZipParallel, SameFilesAsOneThread)
{
    const std::vector<std::string> expected = snapshotOf(src);
    struct Case {
        const char *name;
        std::string options;
        std::optional<std::string> password;
        std::string coders = "-m0=LZMA2:d=1m";
    };
    for (const Case &c : {Case{"plain", "", {}}, Case{"names and data encrypted", "-ppw -mhe=on", "pw"},
                          Case{"data encrypted", "-ppw -mhe=off", "pw"},
                          Case{"under x86 BCJ", "", {}, "-m0=BCJ -m1=LZMA2:d=1m"},
                          Case{"under x86 BCJ, encrypted", "-ppw -mhe=on", "pw", "-m0=BCJ -m1=LZMA2:d=1m"}}) {
        SCOPED_TRACE(c.name);
        const fs::path archive = by7zz(std::string("a-") + c.name + ".7z", c.options, c.coders);
        EXPECT_EQ(extracted(archive, "1", c.password), expected);
        EXPECT_EQ(extracted(archive, "4", c.password), expected);
        EXPECT_EQ(ArchiveReader(archive, c.password).test(), 6);
    }
}

TEST_F(SevenZipParallel, OneMemberFromTheMiddle)
{
    const fs::path archive = by7zz("a.7z", "");
    const fs::path out = tmp / "one";
    ArchiveReader(archive).extract(out, PathSet{"src/part2.txt"});
    EXPECT_EQ(readFile(out / "src" / "part2.txt"), readFile(src / "part2.txt"));
    EXPECT_FALSE(fs::exists(out / "src" / "part1.txt"));
}

TEST_F(SevenZipParallel, DamageAndWrongPasswords)
{
    const fs::path plain = by7zz("plain.7z", "");
    std::string bytes = readFile(plain);
    bytes[bytes.size() / 2] ^= 0x55; // inside the packed stream, before the header at the end
    writeFile(plain, bytes);
    EXPECT_EQ(failureKind([&] { extracted(plain, "4"); }), Kind::readFailed);
    EXPECT_EQ(failureKind([&] { ArchiveReader(plain).test(); }), Kind::readFailed);

    const fs::path secret = by7zz("secret.7z", "-ppw -mhe=off");
    EXPECT_EQ(failureKind([&] { extracted(secret, "4", "wrong"); }), Kind::needsPassword);
}

namespace {

// Rewrites the plain header (7zz -mhc=off) of `archive` after `change`; the packed streams stay.
void changeHeader(const fs::path &archive, const std::function<void(detail::sevenzip::StreamsInfo &)> &change)
{
    namespace sz = detail::sevenzip;
    const std::string bytes = readFile(archive);
    sz::Bytes raw = sz::readNextHeader(detail::JoinedFile({archive}));
    sz::Reader r(raw);
    ASSERT_EQ(r.byte(), sz::kHeader);
    sz::Header header = sz::readHeader(r);
    ASSERT_TRUE(header.main);
    change(*header.main);
    const sz::Bytes written = sz::serializeHeader(header);
    const std::uint64_t offset = sz::le64(reinterpret_cast<const std::uint8_t *>(bytes.data()) + 12);
    const sz::Bytes signature = sz::signatureHeader(offset, written);
    writeFile(archive, std::string(signature.begin(), signature.end()) + bytes.substr(32, offset)
                           + std::string(written.begin(), written.end()));
}

} // namespace

TEST_F(SevenZipParallel, DamagedStreamsGetOneVerdictOnAnyThreadCount)
{
    namespace sz = detail::sevenzip;
    struct Case {
        const char *name;
        std::string coders;
        std::function<void(const fs::path &)> damage;
    };
    const std::string lzma2 = "-m0=LZMA2:d=1m", bcj = "-m0=BCJ -m1=LZMA2:d=1m";
    const Case cases[] = {
        {"unchanged", lzma2, [](const fs::path &a) { changeHeader(a, [](sz::StreamsInfo &) {}); }},
        {"the LZMA2 end marker changed", lzma2,
         [](const fs::path &a) {
             sz::StreamsInfo info;
             changeHeader(a, [&](sz::StreamsInfo &s) { info = s; });
             std::string bytes = readFile(a);
             bytes[32 + info.packPos + info.packSizes[0] - 1] = 0x01;
             writeFile(a, bytes);
         }},
        {"the packed size one too large", lzma2, [](const fs::path &a) { changeHeader(a, [](sz::StreamsInfo &s) { s.packSizes[0] += 1; }); }},
        {"the LZMA2 size under BCJ one too large", bcj,
         [](const fs::path &a) {
             changeHeader(a, [](sz::StreamsInfo &s) {
                 sz::Folder &f = s.folders[0];
                 for (std::size_t i = 0; i < f.coders.size(); ++i)
                     if (f.coders[i].id == sz::kLzma2)
                         f.unpackSizes[i] += 1;
             });
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path archive = by7zz("damaged.7z", "-mhc=off", c.coders);
        c.damage(archive);
        // 7-Zip is the judge: it rejects all but the unchanged one.
        const bool sevenZipPasses = run("7zz t '" + archive.string() + "' > /dev/null") == 0;
        EXPECT_EQ(sevenZipPasses, std::string(c.name) == "unchanged");
        for (const char *threads : {"1", "4"}) {
            SCOPED_TRACE(std::string(threads) + " threads");
            setenv("KESTRUM_THREADS", threads, 1);
            const auto tested = failureKind([&] { ArchiveReader(archive).test(); });
            unsetenv("KESTRUM_THREADS");
            const auto extractedKind = failureKind([&] { extracted(archive, threads); });
            const auto expected = sevenZipPasses ? std::nullopt : std::optional(Kind::readFailed);
            EXPECT_EQ(tested, expected);
            EXPECT_EQ(extractedKind, expected);
        }
        fs::remove(archive);
    }
}

TEST_F(SevenZipParallel, CancelWithPiecesInFlight)
{
    InProcess inProcess; // every progress call counts here
    const fs::path archive = by7zz("a.7z", "");
    int reports = 0;
    setenv("KESTRUM_THREADS", "4", 1);
    const auto kind = failureKind([&] {
        ArchiveReader(archive).extract(tmp / "out", std::nullopt, std::nullopt, [&](const ArchiveReader::Progress &) {
            return ++reports < 3;
        });
    });
    unsetenv("KESTRUM_THREADS");
    EXPECT_EQ(kind, Kind::cancelled);
    EXPECT_EQ(reports, 3);
}

TEST_F(SevenZipParallel, AWrongCrcNamesItsMemberInTestAndExtract)
{
    namespace sz = detail::sevenzip;
    writeFile(src / "big.txt", compressibleText(9u << 20, 42)); // over three pieces of 4 MiB
    fs::create_symlink("part0.txt", src / "link");
    const fs::path good = by7zz("good.7z", "-mhc=off -snl");
    // Members with data in header order, as their CRCs are listed, from 7-Zip's own listing
    // (libarchive 3.6 cannot list this archive: its link's data lies inside the solid folder).
    std::vector<std::string> withData;
    {
        ASSERT_EQ(run("7zz l -slt '" + good.string() + "' > '" + (tmp / "listing.txt").string() + "'"), 0);
        const std::string listing = readFile(tmp / "listing.txt");
        std::string path;
        bool items = false;
        for (std::size_t at = 0, end; at < listing.size(); at = end + 1) {
            end = std::min(listing.find('\n', at), listing.size());
            const std::string line = listing.substr(at, end - at);
            items = items || line.starts_with("----------");
            if (items && line.starts_with("Path = "))
                path = line.substr(7);
            if (items && line.starts_with("Size = ") && line != "Size = 0")
                withData.push_back(path);
        }
    }
    ASSERT_EQ(withData.size(), 8u);
    for (const char *threads : {"1", "4"}) {
        setenv("KESTRUM_THREADS", threads, 1);
        EXPECT_NO_THROW(EXPECT_EQ(ArchiveReader(good).test(), 8) << threads << " threads");
        unsetenv("KESTRUM_THREADS");
    }
    EXPECT_EQ(extracted(good, "4"), snapshotOf(src));

    for (const std::string member : {"src/big.txt", "src/part1.txt", "src/sub/small.txt", "src/sub/last.txt"}) {
        SCOPED_TRACE(member);
        const auto at = std::find(withData.begin(), withData.end(), member);
        ASSERT_NE(at, withData.end());
        const fs::path archive = tmp / "wrong-crc.7z";
        fs::copy_file(good, archive, fs::copy_options::overwrite_existing);
        changeHeader(archive, [&](sz::StreamsInfo &s) {
            sz::SubStreams sub = sz::readSubStreams(s);
            ASSERT_TRUE(sub.digests[std::size_t(at - withData.begin())]);
            *sub.digests[std::size_t(at - withData.begin())] ^= 0x10;
            s.subStreams = sz::writeSubStreams(sub, s.folders);
        });
        EXPECT_NE(run("7zz t '" + archive.string() + "' > /dev/null"), 0);
        for (const char *threads : {"1", "4"}) {
            SCOPED_TRACE(std::string(threads) + " threads");
            setenv("KESTRUM_THREADS", threads, 1);
            std::optional<ArchiveError> tested, extraction;
            try {
                ArchiveReader(archive).test();
            } catch (const ArchiveError &e) {
                tested = e;
            }
            unsetenv("KESTRUM_THREADS");
            try {
                extracted(archive, threads);
            } catch (const ArchiveError &e) {
                extraction = e;
            }
            for (const auto &error : {tested, extraction}) {
                ASSERT_TRUE(error);
                EXPECT_EQ(error->kind(), Kind::readFailed);
                EXPECT_TRUE(error->detail().starts_with(member + "：7-Zip bad CRC")) << error->detail();
            }
        }
    }
}
