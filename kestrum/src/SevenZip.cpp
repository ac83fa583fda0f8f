/*
 * Reads encrypted 7z archives as if they were plain ones and writes new 7z archives. For reading,
 * SevenZipSource parses the header, takes the AES coders out of its folders and serves libarchive
 * a virtual file: a new 32-byte start, the packed streams decrypted as they are read, and a
 * rewritten header. For writing, writeSevenZip sends the members through SolidStream, which cuts
 * and compresses blocks, into PackedStream, which counts and encrypts them, and then adds the
 * header and fills in the start. Reader and Writer hold the number coding for the two directions,
 * and KeyRing derives and keeps the keys.
 */
#include "SevenZip.h"

#include "BlockPipeline.h"
#include "Threads.h"
#include "Volumes.h"
#include "sevenzip/Lzma2Blocks.h"
#include "writer/Sources.h"
#include "writer/WriteJob.h"

#include <kestrum/ArchiveError.h>

#include <archive.h>
#include <lzma.h>
#include <nettle/aes.h>
#include <nettle/cbc.h>
#include <nettle/sha2.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kestrum::detail {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Bounds for what a header may declare before anything is allocated for it.
constexpr std::uint64_t kMaxCount = 1u << 22;
// Limits the coders of a folder and also the streams of one coder, so a folder has at most 64 × 64
// = 4,096 in-streams.
constexpr std::uint64_t kMaxCoders = 64;
// Applies to the stored header, to its packed data and to each decoded layer of it.
constexpr std::uint64_t kMaxHeaderSize = 1ull << 30;
constexpr std::uint64_t kMaxDecoderMemory = 1ull << 30;
// The power of two for the key's hash rounds: 24 allows 16,777,216, and an archive asking for more
// is refused as unsupported.
constexpr unsigned kMaxCyclesPower = 24;
constexpr unsigned kWriteCyclesPower = 19;
// At the 2^19 rounds used for writing, the stop is looked for 32 times.
constexpr std::uint64_t kRoundsPerCheck = 1u << 14;

// Coder ids as they stand in a folder, compared byte for byte. An id outside these four is refused
// in a header folder but passes through a data folder unchanged.
const Bytes kCopy{0x00};
const Bytes kLzma{0x03, 0x01, 0x01};
const Bytes kLzma2{0x21};
const Bytes kAes{0x06, 0xF1, 0x07, 0x01};
constexpr std::array<std::uint8_t, 6> kSignature{'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};

// Ids that open the sections of the header. The parsers read one id ahead and test it against the
// next section allowed, so an optional section can be missing but sections cannot change places.
enum Id : std::uint8_t {
    kEnd = 0, kHeader = 1, kArchiveProperties = 2, kAdditionalStreamsInfo = 3, kMainStreamsInfo = 4,
    kFilesInfo = 5, kPackInfo = 6, kUnpackInfo = 7, kSubStreamsInfo = 8, kSize = 9, kCrc = 10, kFolder = 11,
    kCodersUnpackSize = 12, kNumUnpackStream = 13, kEmptyStream = 14, kEncodedHeader = 23,
};

// The readFailed kind matters: thrown while the view is being built, it makes ArchiveReader drop
// the view and leave the file to libarchive. The noreturn mark lets functions such as decodeChain
// end with this call instead of a return.
[[noreturn]] void damaged()
{
    throw ArchiveError::readFailed("7z 文件头已损坏");
}

[[noreturn]] void unsupported()
{
    throw ArchiveError::readFailed("不支持这种 7z 加密方式");
}

// One decoding step of a folder. Streams are numbered across the whole folder, coder after coder:
// if the first coder has 4 in-streams, the second coder's first in-stream is number 4.
struct Coder {
    Bytes id;
    std::uint64_t numIn = 1;
    std::uint64_t numOut = 1;
    Bytes props;
};

// In-stream inIndex reads what out-stream outIndex produces.
struct BindPair {
    std::uint64_t inIndex;
    std::uint64_t outIndex;
};

// A small graph of coders that turns packed streams into one output. For AES followed by LZMA2 the
// only pair is {1, 0}, the packed stream feeds in-stream 0, and out-stream 1, which no pair reads,
// is the result.
struct Folder {
    std::vector<Coder> coders;
    std::vector<BindPair> bindPairs;
    std::vector<std::uint64_t> packedStreams; // in-stream indices fed by packed streams
    std::vector<std::uint64_t> unpackSizes;   // one per out stream
    // Covers the folder's final output. Whether it is present also decides how many member digests
    // skipSubStreams has to expect.
    std::optional<std::uint32_t> crc;

    std::uint64_t numInTotal() const
    {
        std::uint64_t n = 0;
        for (const auto &c : coders)
            n += c.numIn;
        return n;
    }
    std::uint64_t numOutTotal() const
    {
        std::uint64_t n = 0;
        for (const auto &c : coders)
            n += c.numOut;
        return n;
    }
    bool hasAes() const
    {
        return std::any_of(coders.begin(), coders.end(), [](const Coder &c) { return c.id == kAes; });
    }
};

struct StreamsInfo {
    // Counted from the end of the 32-byte start, so the place in the file is 32 + packPos.
    std::uint64_t packPos = 0;
    // The packed streams of all folders in one row, in folder order; whoever walks the folders has
    // to carry a running index into it.
    std::vector<std::uint64_t> packSizes;
    std::vector<Folder> folders;
    std::vector<std::uint64_t> unpackStreams; // members per folder, in order
    Bytes subStreams; // kept verbatim, kSubStreamsInfo included
};

// Only the streams are taken apart, as decryption changes them. The file list goes back out byte
// for byte, and numFiles and emptyStream are drawn from it on the side to match members to
// folders.
struct Header {
    std::optional<StreamsInfo> main;
    Bytes files; // kFilesInfo … kEnd, kept verbatim
    std::uint64_t numFiles = 0;
    std::vector<bool> emptyStream; // per file: no data of its own (folders, empty files)
};

// Cursor over header bytes that checks the end before it reads or moves. pos_ never passes the
// size of the data, so the remaining length comes from a subtraction that cannot wrap, however
// large n is. The data is held by reference and must outlive the cursor.
class Reader {
public:
    explicit Reader(const Bytes &data) : data_(data) {}

    std::size_t position() const { return pos_; }

    std::uint8_t byte()
    {
        if (pos_ >= data_.size())
            damaged();
        return data_[pos_++];
    }
    Bytes bytes(std::uint64_t n)
    {
        if (n > data_.size() - pos_)
            damaged();
        Bytes out(data_.begin() + std::ptrdiff_t(pos_), data_.begin() + std::ptrdiff_t(pos_ + n));
        pos_ += n;
        return out;
    }
    void skip(std::uint64_t n)
    {
        if (n > data_.size() - pos_)
            damaged();
        pos_ += n;
    }
    std::uint32_t uint32()
    {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= std::uint32_t(byte()) << (8 * i);
        return v;
    }
    // The leading one bits of the first byte tell how many bytes follow, lowest first; the bits
    // after the first zero are the top of the value. In 0x81 0x2C one byte follows: 0x2C plus 1 <<
    // 8 gives 300. A first byte of 0xFF means eight full bytes.
    std::uint64_t number()
    {
        const std::uint8_t first = byte();
        std::uint8_t mask = 0x80;
        std::uint64_t value = 0;
        for (int i = 0; i < 8; ++i) {
            if ((first & mask) == 0)
                return value | (std::uint64_t(first & (mask - 1)) << (8 * i));
            value |= std::uint64_t(byte()) << (8 * i);
            mask >>= 1;
        }
        return value;
    }
    // For numbers that size an allocation or a loop: the value is held against the limit, itself
    // allowed, before the caller acts on it.
    std::uint64_t count(std::uint64_t limit = kMaxCount)
    {
        const std::uint64_t n = number();
        if (n > limit)
            damaged();
        return n;
    }
    // The bytes from an earlier position up to the cursor, which is how a section is kept verbatim
    // once it has been walked.
    Bytes slice(std::size_t from) const { return Bytes(data_.begin() + std::ptrdiff_t(from), data_.begin() + std::ptrdiff_t(pos_)); }

private:
    const Bytes &data_;
    std::size_t pos_ = 0;
};

class Writer {
public:
    Bytes data;
    void byte(std::uint8_t b) { data.push_back(b); }
    void bytes(const Bytes &b) { data.insert(data.end(), b.begin(), b.end()); }
    void uint32(std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            byte(std::uint8_t(v >> (8 * i)));
    }
    void uint64(std::uint64_t v)
    {
        for (int i = 0; i < 8; ++i)
            byte(std::uint8_t(v >> (8 * i)));
    }
    // Picks the shortest form. For 300 the step i = 1 fits, as 300 < 2^14: the first byte is 0x80
    // | 1 = 0x81, then comes 0x2C. From 2^56 on no step fits, and 0xFF leads eight full bytes.
    void number(std::uint64_t v)
    {
        for (int i = 0; i < 8; ++i) {
            if (v < (std::uint64_t(1) << (7 * (i + 1)))) {
                byte(std::uint8_t((0xFF00u >> i) & 0xFF) | std::uint8_t(v >> (8 * i)));
                for (int k = 0; k < i; ++k)
                    byte(std::uint8_t(v >> (8 * k)));
                return;
            }
        }
        byte(0xFF);
        uint64(v);
    }
};

// Reads n optional CRCs. A nonzero first byte says that all are there; zero is followed by one bit
// per digest, highest bit first, so 0xA0 for three means that the first and third are given. Only
// those have four bytes afterwards. The caller must bound n, as it sizes two tables here.
std::vector<std::optional<std::uint32_t>> readDigests(Reader &r, std::uint64_t n)
{
    std::vector<bool> defined(n, true);
    if (r.byte() == 0) {
        std::uint8_t bits = 0;
        for (std::uint64_t i = 0; i < n; ++i) {
            if (i % 8 == 0)
                bits = r.byte();
            defined[i] = (bits & (0x80 >> (i % 8))) != 0;
        }
    }
    std::vector<std::optional<std::uint32_t>> digests(n);
    for (std::uint64_t i = 0; i < n; ++i)
        if (defined[i])
            digests[i] = r.uint32();
    return digests;
}

void writeDigests(Writer &w, const std::vector<std::optional<std::uint32_t>> &digests)
{
    const bool all = std::all_of(digests.begin(), digests.end(), [](const auto &d) { return d.has_value(); });
    w.byte(all ? 1 : 0);
    if (!all) {
        std::uint8_t bits = 0;
        for (std::size_t i = 0; i < digests.size(); ++i) {
            if (digests[i])
                bits |= std::uint8_t(0x80 >> (i % 8));
            // A byte goes out when it is full or after the last digest, so a partial one is padded
            // with zero bits.
            if (i % 8 == 7 || i + 1 == digests.size()) {
                w.byte(bits);
                bits = 0;
            }
        }
    }
    for (const auto &d : digests)
        if (d)
            w.uint32(*d);
}

// Reads the coders, the bind pairs and the packed stream indices in that order, as the later
// counts follow from the earlier ones: out-streams less one gives the pairs, and in-streams less
// the pairs gives the streams fed from the file.
Folder readFolder(Reader &r)
{
    Folder f;
    const std::uint64_t numCoders = r.count(kMaxCoders);
    if (numCoders == 0)
        damaged();
    for (std::uint64_t i = 0; i < numCoders; ++i) {
        const std::uint8_t flags = r.byte();
        // The low four bits are the length of the id, 0x10 announces stream counts and 0x20
        // properties; the two top bits have no handling here.
        if (flags & 0xC0)
            unsupported();
        Coder c;
        c.id = r.bytes(flags & 0x0F);
        if (flags & 0x10) {
            c.numIn = r.count(kMaxCoders);
            c.numOut = r.count(kMaxCoders);
        }
        if (flags & 0x20)
            c.props = r.bytes(r.count(1 << 16));
        f.coders.push_back(std::move(c));
    }
    const std::uint64_t numOut = f.numOutTotal(), numIn = f.numInTotal();
    // Without this test numOut - 1, or the number of packed streams below, could wrap to a huge
    // value.
    if (numOut == 0 || numIn < numOut - 1)
        damaged();
    for (std::uint64_t i = 0; i + 1 < numOut; ++i) {
        BindPair b{r.count(numIn), r.count(numOut)};
        // count lets the limit itself through, but an index has to stay below it.
        if (b.inIndex >= numIn || b.outIndex >= numOut)
            damaged();
        f.bindPairs.push_back(b);
    }
    const std::uint64_t numPacked = numIn - f.bindPairs.size();
    // The index of a lone packed stream is not stored: it is the in-stream that no pair names. For
    // AES and LZMA2 with the pair {1, 0} that is 0.
    if (numPacked == 1) {
        for (std::uint64_t i = 0; i < numIn; ++i) {
            if (std::none_of(f.bindPairs.begin(), f.bindPairs.end(), [&](const BindPair &b) { return b.inIndex == i; })) {
                f.packedStreams.push_back(i);
                break;
            }
        }
        if (f.packedStreams.empty())
            damaged();
    } else {
        for (std::uint64_t i = 0; i < numPacked; ++i) {
            const std::uint64_t index = r.count(numIn);
            if (index >= numIn)
                damaged();
            f.packedStreams.push_back(index);
        }
    }
    return f;
}

// Must mirror readFolder field by field, including what is left out: stream counts of 1 and 1,
// empty properties and the index of a lone packed stream.
void writeFolder(Writer &w, const Folder &f)
{
    w.number(f.coders.size());
    for (const Coder &c : f.coders) {
        const bool complex = c.numIn != 1 || c.numOut != 1;
        w.byte(std::uint8_t(c.id.size()) | (complex ? 0x10 : 0) | (c.props.empty() ? 0 : 0x20));
        w.bytes(c.id);
        if (complex) {
            w.number(c.numIn);
            w.number(c.numOut);
        }
        if (!c.props.empty()) {
            w.number(c.props.size());
            w.bytes(c.props);
        }
    }
    for (const BindPair &b : f.bindPairs) {
        w.number(b.inIndex);
        w.number(b.outIndex);
    }
    if (f.packedStreams.size() > 1)
        for (std::uint64_t p : f.packedStreams)
            w.number(p);
}

// Walks kSubStreamsInfo to find where it ends (it is kept verbatim) and how many members
// each folder holds.
std::vector<std::uint64_t> skipSubStreams(Reader &r, const std::vector<Folder> &folders)
{
    // A folder holds one member unless the section says otherwise.
    std::vector<std::uint64_t> perFolder(folders.size(), 1);
    std::uint8_t id = r.byte();
    if (id == kNumUnpackStream) {
        for (auto &n : perFolder)
            n = r.count();
        id = r.byte();
    }
    // The last size of a folder is left out, being the rest of its output: 3 members store 2
    // sizes.
    if (id == kSize) {
        for (std::uint64_t n : perFolder)
            for (std::uint64_t i = 1; i < n; ++i)
                r.number();
        id = r.byte();
    }
    // A digest is stored only where the folder's CRC does not already serve its single member. One
    // folder with 3 members and one with a single member and a CRC of its own give 3 digests, not
    // 4.
    std::uint64_t unknown = 0;
    for (std::size_t i = 0; i < folders.size(); ++i)
        if (perFolder[i] != 1 || !folders[i].crc)
            unknown += perFolder[i];
    // Each folder passed its own limit, but it is the sum that sizes the tables in readDigests.
    if (unknown > kMaxCount)
        damaged();
    while (id != kEnd) {
        if (id != kCrc)
            damaged();
        readDigests(r, unknown);
        id = r.byte();
    }
    return perFolder;
}

// Reads the pack, folder and substream sections, each of them optional. Between sections id holds
// the byte that follows the last one read, and the one left at the end has to be kEnd.
StreamsInfo readStreamsInfo(Reader &r)
{
    StreamsInfo s;
    std::uint8_t id = r.byte();
    if (id == kPackInfo) {
        s.packPos = r.number();
        s.packSizes.resize(r.count());
        id = r.byte();
        if (id == kSize) {
            for (auto &size : s.packSizes)
                size = r.number();
            id = r.byte();
        }
        if (id == kCrc) {
            readDigests(r, s.packSizes.size()); // packed data changes, so its digests are dropped
            id = r.byte();
        }
        if (id != kEnd)
            damaged();
        id = r.byte();
    }
    if (id == kUnpackInfo) {
        if (r.byte() != kFolder)
            damaged();
        const std::uint64_t numFolders = r.count();
        if (r.byte() != 0)
            unsupported();
        for (std::uint64_t i = 0; i < numFolders; ++i)
            s.folders.push_back(readFolder(r));
        if (r.byte() != kCodersUnpackSize)
            damaged();
        for (auto &f : s.folders) {
            f.unpackSizes.resize(f.numOutTotal());
            for (auto &size : f.unpackSizes)
                size = r.number();
        }
        id = r.byte();
        if (id == kCrc) {
            const auto digests = readDigests(r, s.folders.size());
            for (std::size_t i = 0; i < s.folders.size(); ++i)
                s.folders[i].crc = digests[i];
            id = r.byte();
        }
        if (id != kEnd)
            damaged();
        id = r.byte();
    }
    // build later walks packSizes by the folders' packed stream counts without testing the index,
    // so the two have to agree here.
    std::uint64_t packedNeeded = 0;
    for (const auto &f : s.folders)
        packedNeeded += f.packedStreams.size();
    if (packedNeeded != s.packSizes.size())
        damaged();
    // The default for archives without a substream section: one member per folder.
    s.unpackStreams.assign(s.folders.size(), 1);
    if (id == kSubStreamsInfo) {
        // One byte back, to take the id into the slice that writeStreamsInfo puts back as it is.
        const std::size_t start = r.position() - 1;
        s.unpackStreams = skipSubStreams(r, s.folders);
        s.subStreams = r.slice(start);
        id = r.byte();
    }
    if (id != kEnd)
        damaged();
    return s;
}

// Leaves out empty sections together with their ids. The packed streams get no digests, but a
// folder's own CRC covers the unpacked data and so still holds after decryption.
void writeStreamsInfo(Writer &w, const StreamsInfo &s)
{
    if (!s.packSizes.empty()) {
        w.byte(kPackInfo);
        w.number(s.packPos);
        w.number(s.packSizes.size());
        w.byte(kSize);
        for (std::uint64_t size : s.packSizes)
            w.number(size);
        w.byte(kEnd);
    }
    if (!s.folders.empty()) {
        w.byte(kUnpackInfo);
        w.byte(kFolder);
        w.number(s.folders.size());
        w.byte(0);
        for (const Folder &f : s.folders)
            writeFolder(w, f);
        w.byte(kCodersUnpackSize);
        for (const Folder &f : s.folders)
            for (std::uint64_t size : f.unpackSizes)
                w.number(size);
        std::vector<std::optional<std::uint32_t>> crcs;
        for (const Folder &f : s.folders)
            crcs.push_back(f.crc);
        if (std::any_of(crcs.begin(), crcs.end(), [](const auto &c) { return c.has_value(); })) {
            w.byte(kCrc);
            writeDigests(w, crcs);
        }
        w.byte(kEnd);
    }
    // Empty when the archive had no such section, and then adds nothing.
    w.bytes(s.subStreams);
    w.byte(kEnd);
}

Header readHeader(Reader &r)
{
    Header h;
    std::uint8_t id = r.byte();
    if (id == kArchiveProperties || id == kAdditionalStreamsInfo)
        unsupported();
    if (id == kMainStreamsInfo) {
        h.main = readStreamsInfo(r);
        id = r.byte();
    }
    if (id == kFilesInfo) {
        const std::size_t start = r.position() - 1;
        h.numFiles = r.count();
        h.emptyStream.assign(h.numFiles, false);
        for (std::uint8_t type = r.byte(); type != kEnd; type = r.byte()) {
            // Each property states its size, so the ones not needed here can be passed over; they
            // stay in the verbatim slice.
            const std::uint64_t size = r.number();
            if (type != kEmptyStream) {
                r.skip(size);
                continue;
            }
            const Bytes bits = r.bytes(size);
            // One bit per file, rounded up to whole bytes: 9 files need 2.
            if (bits.size() < (h.numFiles + 7) / 8)
                damaged();
            for (std::uint64_t i = 0; i < h.numFiles; ++i)
                h.emptyStream[i] = (bits[i / 8] & (0x80 >> (i % 8))) != 0;
        }
        h.files = r.slice(start);
        id = r.byte();
    }
    if (id != kEnd)
        damaged();
    return h;
}

// Gives the plain form of the header. The decrypted view serves it like that, while writeSevenZip
// compresses it and writes an encoded header that points to it.
Bytes serializeHeader(const Header &h)
{
    Writer w;
    w.byte(kHeader);
    if (h.main) {
        w.byte(kMainStreamsInfo);
        writeStreamsInfo(w, *h.main);
    }
    w.bytes(h.files);
    w.byte(kEnd);
    return w.data;
}

// ---- file access -------------------------------------------------------------------------

// The archive is read through a JoinedFile, so a split set reads like the one file it was cut from.
void readExactly(const JoinedFile &file, std::uint64_t offset, void *into, std::size_t n)
{
    auto *p = static_cast<std::uint8_t *>(into);
    while (n > 0) {
        const ssize_t got = file.read(p, n, offset);
        if (got < 0 && errno == EINTR)
            continue;
        // 0 is the end of the joined file: the header promised bytes that are not there.
        if (got <= 0)
            throw ArchiveError::readFailed("7z 压缩包不完整");
        p += got;
        n -= std::size_t(got);
        offset += std::uint64_t(got);
    }
}

void writeAll(int fd, const void *from, std::size_t n)
{
    const auto *p = static_cast<const std::uint8_t *>(from);
    while (n > 0) {
        const ssize_t put = ::write(fd, p, n);
        // A signal before anything was written repeats the call; a short write goes on with the
        // rest.
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            throw ArchiveError::writeFailed(std::strerror(errno));
        p += put;
        n -= std::size_t(put);
    }
}

std::uint64_t fileSize(const JoinedFile &file)
{
    return file.size();
}

std::uint64_t le64(const std::uint8_t *p)
{
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v |= std::uint64_t(p[i]) << (8 * i);
    return v;
}

std::uint32_t le32(const std::uint8_t *p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

std::uint32_t crc32(const Bytes &b)
{
    return lzma_crc32(b.data(), b.size(), 0);
}

// The 32 bytes that open every 7z: signature, version, and where the header is.
Bytes signatureHeader(std::uint64_t nextHeaderOffset, const Bytes &nextHeader)
{
    // The last 20 bytes are built first, since their CRC stands before them. The layout is 6 bytes
    // of signature, 2 of version and 4 of CRC, then the offset at 12, the size at 20 and the
    // header's CRC at 28.
    Writer rest;
    rest.uint64(nextHeaderOffset);
    rest.uint64(nextHeader.size());
    rest.uint32(crc32(nextHeader));
    Writer start;
    start.bytes(Bytes(kSignature.begin(), kSignature.end()));
    start.byte(0);
    start.byte(4);
    start.uint32(crc32(rest.data));
    start.bytes(rest.data);
    return start.data;
}

// The header as stored: the bytes at the end that the signature header points to.
Bytes readNextHeader(const JoinedFile &fd)
{
    std::array<std::uint8_t, 32> start{};
    readExactly(fd, 0, start.data(), start.size());
    if (!std::equal(kSignature.begin(), kSignature.end(), start.begin()))
        throw ArchiveError::unsupportedFormat();
    // Covers the offset, the size and the header's CRC, and is checked before any of them is used
    // to place or size a read.
    if (lzma_crc32(start.data() + 12, 20, 0) != le32(start.data() + 8))
        damaged();
    const std::uint64_t offset = le64(start.data() + 12), size = le64(start.data() + 20);
    const std::uint64_t total = fileSize(fd);
    // With size and offset bounded first, the sum at the end cannot wrap. In a file of 1,000 bytes
    // with offset 900, size can be at most 1,000 - 32 - 900 = 68.
    if (size > kMaxHeaderSize || offset > total || size > total - 32 - std::min(offset, total - 32) || 32 + offset + size > total)
        throw ArchiveError::readFailed("7z 压缩包不完整");
    Bytes header(size);
    readExactly(fd, 32 + offset, header.data(), header.size());
    if (lzma_crc32(header.data(), header.size(), 0) != le32(start.data() + 28))
        damaged();
    return header;
}

// ---- AES ---------------------------------------------------------------------------------

struct AesParams {
    unsigned cyclesPower = 0;
    Bytes salt;
    // An archive may store a shorter IV; the remaining bytes then stay zero.
    std::array<std::uint8_t, 16> iv{};
};

AesParams parseAesProps(const Bytes &props)
{
    if (props.empty())
        damaged();
    AesParams p;
    // The low six bits are the power of two; the top two bits belong to the salt and the IV.
    p.cyclesPower = props[0] & 0x3F;
    if (p.cyclesPower > kMaxCyclesPower)
        unsupported();
    // Neither bit set means that no salt and no IV follow.
    if ((props[0] & 0xC0) == 0)
        return p;
    if (props.size() < 2)
        damaged();
    // Each size is split between a bit of the first byte and half of the second. 0xD3 0xFF gives 1
    // + 15 = 16 for both and so 34 bytes in all. Neither can exceed 16, so the IV fits its array.
    const std::size_t saltSize = ((props[0] >> 7) & 1) + (props[1] >> 4);
    const std::size_t ivSize = ((props[0] >> 6) & 1) + (props[1] & 0x0F);
    if (props.size() != 2 + saltSize + ivSize)
        damaged();
    p.salt.assign(props.begin() + 2, props.begin() + 2 + std::ptrdiff_t(saltSize));
    std::copy(props.begin() + 2 + std::ptrdiff_t(saltSize), props.end(), p.iv.begin());
    return p;
}

// The inverse of parseAesProps for a salt of 1 to 16 bytes: the second byte holds the sizes less
// one, and the top bits of the first add that one back. The first byte is 19 | 0xC0 = 0xD3, and 16
// bytes each of salt and IV make the second 0xFF.
Bytes aesProps(const Bytes &salt, const std::array<std::uint8_t, 16> &iv)
{
    Bytes props{std::uint8_t(kWriteCyclesPower | 0xC0), std::uint8_t(((salt.size() - 1) << 4) | (iv.size() - 1))};
    props.insert(props.end(), salt.begin(), salt.end());
    props.insert(props.end(), iv.begin(), iv.end());
    return props;
}

// Key material, wiped when it goes.
struct Key {
    std::array<std::uint8_t, 32> bytes{};
    Key() = default;
    // Without copies there is one place to wipe.
    Key(const Key &) = delete;
    Key &operator=(const Key &) = delete;
    ~Key() { explicit_bzero(bytes.data(), bytes.size()); }
};

// 7z takes text as UTF-16 with the low byte first, for the password and the member names alike:
// "é" becomes E9 00. Invalid UTF-8 turns into U+FFFD instead of failing.
Bytes utf16le(const std::string &password)
{
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    // This call only measures. It reports a buffer overflow in status, which has to be reset, or
    // the second call would return without converting.
    u_strFromUTF8WithSub(nullptr, 0, &length, password.data(), int32_t(password.size()), 0xFFFD, nullptr, &status);
    std::u16string text(std::size_t(length), u'\0');
    status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(text.data(), length, nullptr, password.data(), int32_t(password.size()), 0xFFFD, nullptr, &status);
    Bytes bytes;
    for (char16_t c : text) {
        bytes.push_back(std::uint8_t(c & 0xFF));
        bytes.push_back(std::uint8_t(c >> 8));
    }
    explicit_bzero(text.data(), text.size() * sizeof(char16_t));
    return bytes;
}

// Asks the caller's hook whether to stop, at most every few milliseconds: the hook may be a
// progress report that posts to a window.
class Stopper {
public:
    explicit Stopper(std::function<bool()> hook = {}) : hook_(std::move(hook)) {}
    // Throws cancelled when the hook answers true.
    void check()
    {
        if (!hook_)
            return;
        const auto now = std::chrono::steady_clock::now();
        // Until the first question has been asked last_ holds no real time, hence asked_.
        if (asked_ && now - last_ < kInterval)
            return;
        asked_ = true;
        last_ = now;
        if (hook_()) {
            // Remembered because libarchive passes on only an error number and a text; the reader
            // asks for this flag to tell a stop from a broken archive.
            stopped_ = true;
            throw ArchiveError::cancelled();
        }
    }
    bool stopped() const { return stopped_; }

private:
    static constexpr std::chrono::milliseconds kInterval{20};
    std::function<bool()> hook_;
    std::chrono::steady_clock::time_point last_;
    bool asked_ = false;
    bool stopped_ = false;
};

// SHA-256 over salt, password and an 8-byte counter, repeated 2^cyclesPower times. 2^24
// rounds take about half a second, so a stop is looked for along the way.
void deriveKey(const std::string &password, const AesParams &params, Key &key, Stopper &stopper)
{
    Bytes block = params.salt;
    Bytes pw = utf16le(password);
    block.insert(block.end(), pw.begin(), pw.end());
    explicit_bzero(pw.data(), pw.size());
    const std::size_t counterAt = block.size();
    // Salt and password stay in place, and only these last 8 bytes change between rounds, lowest
    // byte first: round 258 ends in 02 01 and six zeros. One running hash takes in the block of
    // each round.
    block.resize(counterAt + 8, 0);
    sha256_ctx ctx;
    sha256_init(&ctx);
    const std::uint64_t rounds = std::uint64_t(1) << params.cyclesPower;
    // Needed on both ways out, since the block holds the password and the hash state depends on
    // it.
    const auto wipe = [&] {
        explicit_bzero(&ctx, sizeof ctx);
        explicit_bzero(block.data(), block.size());
    };
    for (std::uint64_t i = 0; i < rounds; ++i) {
        // Round 0 is included, so a stop that is already pending costs no hashing.
        if (i % kRoundsPerCheck == 0) {
            try {
                stopper.check();
            } catch (...) {
                wipe();
                throw;
            }
        }
        for (int b = 0; b < 8; ++b)
            block[counterAt + std::size_t(b)] = std::uint8_t(i >> (8 * b));
        sha256_update(&ctx, block.size(), block.data());
    }
    sha256_digest(&ctx, key.bytes.size(), key.bytes.data());
    wipe();
}

// Keys by salt and cycle count, each derived when first asked for: 7-Zip uses one salt for
// the whole archive, but another writer may give every folder its own, and each derivation
// costs up to 2^24 hashes.
class KeyRing {
public:
    explicit KeyRing(std::string password, std::function<bool()> stopRequested = {})
        : password_(std::move(password)), stopper_(std::move(stopRequested))
    {
    }
    ~KeyRing() { explicit_bzero(password_.data(), password_.size()); }
    const Key &key(const AesParams &p)
    {
        // The slot is filled only after deriveKey returns, so a stop midway leaves it empty and
        // the next request starts afresh. The keys sit behind pointers and keep their address,
        // which Stream::key relies on.
        auto &slot = keys_[{p.salt, p.cyclesPower}];
        if (!slot) {
            auto key = std::make_unique<Key>();
            deriveKey(password_, p, *key, stopper_);
            slot = std::move(key);
        }
        return *slot;
    }
    bool hasPassword() const { return !password_.empty(); }
    Stopper &stopper() { return stopper_; }
    const Stopper &stopper() const { return stopper_; }

private:
    std::string password_;
    Stopper stopper_;
    std::map<std::pair<Bytes, unsigned>, std::unique_ptr<Key>> keys_;
};

// Works in place on a length that must be a multiple of 16. iv is left holding the last ciphertext
// block, so a further call would continue the same chain.
void cbcDecrypt(const Key &key, std::array<std::uint8_t, 16> &iv, std::uint8_t *data, std::size_t length)
{
    aes256_ctx ctx;
    aes256_set_decrypt_key(&ctx, key.bytes.data());
    cbc_decrypt(&ctx, reinterpret_cast<nettle_cipher_func *>(aes256_decrypt), AES_BLOCK_SIZE, iv.data(), length, data, data);
    explicit_bzero(&ctx, sizeof ctx);
}

// PackedStream depends on the iv that is left behind here: its calls, each with whole blocks, form
// one continuous CBC stream.
void cbcEncrypt(const Key &key, std::array<std::uint8_t, 16> &iv, std::uint8_t *data, std::size_t length)
{
    aes256_ctx ctx;
    aes256_set_encrypt_key(&ctx, key.bytes.data());
    cbc_encrypt(&ctx, reinterpret_cast<nettle_cipher_func *>(aes256_encrypt), AES_BLOCK_SIZE, iv.data(), length, data, data);
    explicit_bzero(&ctx, sizeof ctx);
}

// ---- decoding a header folder --------------------------------------------------------------

Bytes lzmaDecode(const Coder &coder, const Bytes &input, std::uint64_t outSize)
{
    // Anything but kLzma2 is taken for LZMA1, so the caller must pass one of the two.
    lzma_filter filters[2] = {{coder.id == kLzma2 ? LZMA_FILTER_LZMA2 : LZMA_FILTER_LZMA1, nullptr},
                              {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_properties_decode(&filters[0], nullptr, coder.props.data(), coder.props.size()) != LZMA_OK)
        damaged();
    // liblzma allocates the options with malloc and leaves them to its caller.
    const std::unique_ptr<void, void (*)(void *)> options(filters[0].options, ::free);
    // The dictionary size comes from the archive, so the memory is counted before a decoder is
    // made. For a filter it cannot use liblzma returns the largest value, which fails here too.
    if (lzma_raw_decoder_memusage(filters) > kMaxDecoderMemory)
        damaged();
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&stream, filters) != LZMA_OK)
        damaged();
    // decodeChain has already held this size to kMaxHeaderSize.
    Bytes out(outSize);
    stream.next_in = input.data();
    stream.avail_in = input.size();
    stream.next_out = out.data();
    stream.avail_out = out.size();
    lzma_ret r = LZMA_OK;
    // Done once the declared size is out: LZMA streams may or may not end in a marker.
    while (stream.avail_out > 0 && r == LZMA_OK)
        r = lzma_code(&stream, stream.avail_in ? LZMA_RUN : LZMA_FINISH);
    const bool complete = stream.avail_out == 0;
    lzma_end(&stream);
    if (!complete)
        throw ArchiveError::needsPassword(); // garbage in: with AES, the usual cause is the password
    return out;
}

// Decodes a folder whose coders form one chain from a single packed stream (what headers use).
Bytes decodeChain(const Folder &f, Bytes data, KeyRing &keys)
{
    if (f.packedStreams.size() != 1)
        unsupported();
    // Follows the data from coder to coder: find the one that reads in-stream in, run it, then go
    // to the in-stream bound to its output. For AES and LZMA2 with the pair {1, 0}, in is 0, then
    // 1, and out-stream 1 ends the chain. The limit on steps stops pairs that form a loop.
    std::uint64_t in = f.packedStreams[0];
    for (std::size_t steps = 0; steps <= f.coders.size(); ++steps) {
        // Find the coder owning in-stream `in`.
        std::uint64_t inBase = 0, outBase = 0;
        std::size_t c = 0;
        for (; c < f.coders.size(); ++c) {
            if (in >= inBase && in < inBase + f.coders[c].numIn)
                break;
            inBase += f.coders[c].numIn;
            outBase += f.coders[c].numOut;
        }
        if (c == f.coders.size() || f.coders[c].numIn != 1 || f.coders[c].numOut != 1)
            unsupported();
        const Coder &coder = f.coders[c];
        const std::uint64_t outSize = f.unpackSizes[outBase];
        if (outSize > kMaxHeaderSize)
            damaged();
        if (coder.id == kAes) {
            if (!keys.hasPassword())
                throw ArchiveError::needsPassword();
            AesParams p = parseAesProps(coder.props);
            // CBC needs whole blocks of 16 bytes, and padding can only make the ciphertext longer
            // than the data.
            if (data.size() % 16 != 0 || outSize > data.size())
                damaged();
            cbcDecrypt(keys.key(p), p.iv, data.data(), data.size());
            // Cuts off the padding, which the next coder must not see.
            data.resize(outSize);
        } else if (coder.id == kLzma || coder.id == kLzma2) {
            data = lzmaDecode(coder, data, outSize);
        } else if (coder.id == kCopy) {
            if (outSize > data.size())
                damaged();
            data.resize(outSize);
        } else {
            unsupported();
        }
        const auto bound = std::find_if(f.bindPairs.begin(), f.bindPairs.end(),
                                        [&](const BindPair &b) { return b.outIndex == outBase; });
        // No coder reads this output, so it is the folder's result.
        if (bound == f.bindPairs.end()) {
            if (f.crc && crc32(data) != *f.crc)
                throw ArchiveError::needsPassword();
            return data;
        }
        in = bound->inIndex;
    }
    damaged();
}

// The archive's header, decoded from an encoded header as often as it is encoded.
struct ParsedArchive {
    Header header;
    // Set when any layer of the header was under AES, which means that even the names need the
    // password.
    bool headerEncrypted = false;
};

ParsedArchive parseArchive(const JoinedFile &fd, KeyRing &keys)
{
    ParsedArchive result;
    Bytes raw = readNextHeader(fd);
    // Peels one layer per round: a plain header may lie under up to three encoded ones, and deeper
    // nesting is refused.
    for (int depth = 0; depth < 4; ++depth) {
        // Only refers to raw, so raw may be replaced only after everything needed has been read
        // into s.
        Reader r(raw);
        const std::uint8_t id = r.byte();
        if (id == kHeader) {
            result.header = readHeader(r);
            return result;
        }
        if (id != kEncodedHeader)
            damaged();
        const StreamsInfo s = readStreamsInfo(r);
        if (s.folders.size() != 1 || s.packSizes.size() != 1)
            unsupported();
        result.headerEncrypted = result.headerEncrypted || s.folders[0].hasAes();
        if (s.packSizes[0] > kMaxHeaderSize || s.packPos > fileSize(fd) || s.packSizes[0] > fileSize(fd) - 32 - std::min<std::uint64_t>(s.packPos, fileSize(fd) - 32))
            damaged();
        Bytes packed(s.packSizes[0]);
        readExactly(fd, 32 + s.packPos, packed.data(), packed.size());
        raw = decodeChain(s.folders[0], std::move(packed), keys);
    }
    unsupported();
}

// ---- rewriting folders ---------------------------------------------------------------------

// Removes an AES coder that sits on a packed stream, so the stream it decrypts feeds the next
// coder directly. An AES coder that is the whole folder becomes a Copy coder.
void removeAes(Folder &f, std::size_t c)
{
    // The coder's own in- and out-stream in the numbering of the whole folder.
    std::uint64_t ic = 0, oc = 0;
    for (std::size_t k = 0; k < c; ++k) {
        ic += f.coders[k].numIn;
        oc += f.coders[k].numOut;
    }
    const auto bound = std::find_if(f.bindPairs.begin(), f.bindPairs.end(), [&](const BindPair &b) { return b.outIndex == oc; });
    if (bound == f.bindPairs.end()) {
        // Nothing reads this output, so there is no next coder to hand the stream to. Copy keeps
        // the stream counts and the unpack size as they are.
        f.coders[c] = Coder{kCopy, 1, 1, {}};
        return;
    }
    // For AES and LZMA2 with the pair {1, 0}, the packed stream moves from in-stream 0 to 1, the
    // pair and the coder go, and indices above the removed ones drop by one, so 1 becomes 0. LZMA2
    // is left alone, reading the packed stream directly.
    const std::uint64_t target = bound->inIndex;
    f.bindPairs.erase(bound);
    // Done before the renumbering below, while both indices still use the old numbering.
    std::replace(f.packedStreams.begin(), f.packedStreams.end(), ic, target);
    f.coders.erase(f.coders.begin() + std::ptrdiff_t(c));
    for (auto &b : f.bindPairs) {
        b.inIndex -= b.inIndex > ic ? 1 : 0;
        b.outIndex -= b.outIndex > oc ? 1 : 0;
    }
    for (auto &p : f.packedStreams)
        p -= p > ic ? 1 : 0;
    // There is one size per out-stream, so the size of the removed one goes too.
    f.unpackSizes.erase(f.unpackSizes.begin() + std::ptrdiff_t(oc));
}

} // namespace

// ---- the decrypted view ----------------------------------------------------------------------

class SevenZipSource {
public:
    // One packed stream of the view. Its place there and its place in the file drift apart, since
    // the plaintext can be shorter than the ciphertext.
    struct Stream {
        std::uint64_t virtualStart = 0;
        std::uint64_t length = 0;         // bytes served: the plaintext length
        std::uint64_t fileOffset = 0;     // where its (cipher)text starts in the file
        std::optional<AesParams> aes;     // none: served as stored
        const Key *key = nullptr;         // derived on the first read, not before
        bool zeros = false;               // stands in for data that cannot be decrypted
    };

    SevenZipSource(std::unique_ptr<JoinedFile> file, std::string password, std::function<bool()> stopRequested)
        : file_(std::move(file)), keys_(std::move(password), std::move(stopRequested))
    {
    }
    ~SevenZipSource() { explicit_bzero(buffer_.data(), buffer_.size()); }

    // Has to run before read or seek. It parses the real header, lays the packed streams end to
    // end in the view, rewrites the folders to match, and then makes the new header and the start
    // that points to it.
    void build()
    {
        ParsedArchive parsed = parseArchive(*file_, keys_);
        headerEncrypted_ = parsed.headerEncrypted;
        Header &h = parsed.header;
        std::uint64_t virtualPos = 0;
        std::vector<bool> folderEncrypted;
        if (h.main) {
            StreamsInfo &s = *h.main;
            const std::uint64_t total = fileSize(*file_);
            std::uint64_t fileOffset = 32 + s.packPos;
            std::size_t packIndex = 0;
            std::vector<std::uint64_t> packSizes;
            for (Folder &f : s.folders) {
                // Noted before the folder is rewritten, as no AES coder is left to be seen
                // afterwards.
                folderEncrypted.push_back(f.hasAes());
                if (!keys_.hasPassword() && f.hasAes()) {
                    // Without the password the data cannot be read, but the names can: a
                    // folder of zeros of the right size behind a Copy coder lets libarchive
                    // list (and skip) without decoding anything.
                    std::uint64_t mainOut = 0;
                    // The folder's result is the out-stream that no pair reads, and its size is
                    // the number of zeros to serve.
                    for (std::uint64_t o = 0; o < f.unpackSizes.size(); ++o)
                        if (std::none_of(f.bindPairs.begin(), f.bindPairs.end(), [&](const BindPair &b) { return b.outIndex == o; }))
                            mainOut = o;
                    Stream st;
                    st.virtualStart = virtualPos;
                    st.length = f.unpackSizes[mainOut];
                    st.zeros = true;
                    // The real packed streams are still stepped over, so that the next folder
                    // finds its own sizes and offset.
                    for (std::size_t j = 0; j < f.packedStreams.size(); ++j, ++packIndex)
                        fileOffset += s.packSizes[packIndex];
                    f = Folder{{Coder{kCopy, 1, 1, {}}}, {}, {0}, {st.length}, f.crc};
                    virtualPos += st.length;
                    packSizes.push_back(st.length);
                    streams_.push_back(st);
                    continue;
                }
                for (std::size_t j = 0; j < f.packedStreams.size(); ++j, ++packIndex) {
                    Stream st;
                    st.virtualStart = virtualPos;
                    st.fileOffset = fileOffset;
                    const std::uint64_t stored = s.packSizes[packIndex];
                    // Compared by subtraction, so a huge stored size cannot wrap the sum.
                    if (stored > total || fileOffset > total - stored)
                        throw ArchiveError::readFailed("7z 压缩包不完整");
                    st.length = stored;
                    // The coder reading this packed stream, if it is AES. Its key is derived
                    // only when the stream is read: listing reads none of them.
                    std::uint64_t base = 0;
                    for (std::size_t c = 0; c < f.coders.size(); ++c) {
                        // base is the first in-stream of coder c, so this finds the coder that
                        // owns the packed stream.
                        if (f.packedStreams[j] >= base && f.packedStreams[j] < base + f.coders[c].numIn) {
                            if (f.coders[c].id == kAes) {
                                st.aes = parseAesProps(f.coders[c].props);
                                std::uint64_t out = 0;
                                for (std::size_t k = 0; k < c; ++k)
                                    out += f.coders[k].numOut;
                                st.length = f.unpackSizes[out];
                                // readStream rounds its reads up to whole cipher blocks, and these
                                // two conditions keep that rounding inside the stored stream.
                                if (stored % 16 != 0 || st.length > stored)
                                    damaged();
                            }
                            break;
                        }
                        base += f.coders[c].numIn;
                    }
                    // The file advances by the stored size and the view by the served one: 100
                    // bytes of data stored as 112 move fileOffset by 112 and virtualPos by 100.
                    fileOffset += stored;
                    virtualPos += st.length;
                    packSizes.push_back(st.length);
                    streams_.push_back(st);
                }
                // From the last coder down, because a removal shifts only the coders after it and
                // so leaves the remaining values of c valid.
                for (std::size_t c = f.coders.size(); c-- > 0;)
                    if (f.coders[c].id == kAes)
                        removeAes(f, c);
            }
            // From here the header describes the view: plaintext lengths, with the first stream
            // right behind the start.
            s.packSizes = packSizes;
            s.packPos = 0;
            // Until now the positions were counted from the end of the start; readStream needs
            // them from the beginning of the view.
            for (auto &st : streams_)
                st.virtualStart += 32;
            markMembers(h, s.unpackStreams, folderEncrypted);
        } else {
            markMembers(h, {}, {});
        }
        header_ = serializeHeader(h);
        packEnd_ = 32 + virtualPos;
        // Comes last because the start holds the size and CRC of the finished header. The header
        // follows the streams directly, so its offset is the total of the served lengths.
        prefix_ = signatureHeader(virtualPos, header_);
    }

    // An encrypted header outranks encrypted data; the answer none makes ArchiveReader give up the
    // view.
    SevenZipEncryption encryption() const
    {
        if (headerEncrypted_)
            return SevenZipEncryption::everything;
        return dataEncrypted_ ? SevenZipEncryption::dataOnly : SevenZipEncryption::none;
    }

    bool memberEncrypted(std::size_t index) const
    {
        // A member the header did not describe: judged by the archive as a whole.
        return index < memberEncrypted_.size() ? memberEncrypted_[index] : headerEncrypted_ || dataEncrypted_;
    }

    bool stopped() const { return keys_.stopper().stopped(); }

    // Serves one buffer from the part that holds pos_: the start, the streams or the header. A
    // call does not cross from one part into the next; the following call goes on there. The bytes
    // stay valid until the next call, which reuses the buffer.
    la_ssize_t read(archive *a, const void **out)
    {
        *out = buffer_.data();
        const std::uint64_t end = packEnd_ + header_.size();
        if (pos_ >= end)
            return 0;
        std::size_t n = 0;
        try {
            if (pos_ < 32) {
                n = std::size_t(32 - pos_);
                std::memcpy(buffer_.data(), prefix_.data() + pos_, n);
            } else if (pos_ >= packEnd_) {
                n = std::min<std::size_t>(buffer_.size(), std::size_t(end - pos_));
                std::memcpy(buffer_.data(), header_.data() + (pos_ - packEnd_), n);
            } else {
                n = readStream(pos_);
            }
        } catch (const ArchiveError &e) {
            // An exception must not travel through libarchive's C code, so it becomes an error on
            // the handle.
            archive_set_error(a, e.kind() == ArchiveError::Kind::cancelled ? ECANCELED : EIO, "%s", e.detail().c_str());
            return -1;
        }
        pos_ += n;
        return la_ssize_t(n);
    }

    la_int64_t seek(la_int64_t offset, int whence)
    {
        const std::int64_t end = std::int64_t(packEnd_ + header_.size());
        std::int64_t target = whence == SEEK_SET ? offset : whence == SEEK_CUR ? std::int64_t(pos_) + offset : end + offset;
        if (target < 0)
            return ARCHIVE_FATAL;
        // A position past the end is accepted; read then returns 0.
        pos_ = std::uint64_t(target);
        return target;
    }

private:
    // Which members lie in an encrypted folder: files with data take the folders' streams in
    // order, as libarchive hands out its headers; the rest have no data to encrypt.
    void markMembers(const Header &h, const std::vector<std::uint64_t> &unpackStreams, const std::vector<bool> &folderEncrypted)
    {
        dataEncrypted_ = std::find(folderEncrypted.begin(), folderEncrypted.end(), true) != folderEncrypted.end();
        // Members without data keep this value: they count as encrypted only if the header is.
        memberEncrypted_.assign(h.numFiles, headerEncrypted_);
        // Say the folders hold 2 and 1 members and only the first is encrypted. For the members A,
        // a directory, B and C, the files A and B take the first folder and are marked, the
        // directory uses up no stream, and C falls to the second folder.
        std::size_t folder = 0;
        std::uint64_t left = unpackStreams.empty() ? 0 : unpackStreams[0];
        for (std::uint64_t i = 0; i < h.numFiles; ++i) {
            if (h.emptyStream[i])
                continue;
            // Steps over folders that hold no member.
            while (left == 0 && folder + 1 < unpackStreams.size())
                left = unpackStreams[++folder];
            if (left == 0) {
                // More files than streams: libarchive refuses it; stay on the safe side.
                memberEncrypted_[i] = headerEncrypted_ || dataEncrypted_;
                continue;
            }
            --left;
            memberEncrypted_[i] = headerEncrypted_ || folderEncrypted[folder];
        }
    }

    std::size_t readStream(std::uint64_t at)
    {
        // Finds the first stream starting after at; the one before it is the stream that holds the
        // position.
        auto it = std::upper_bound(streams_.begin(), streams_.end(), at,
                                   [](std::uint64_t v, const Stream &s) { return v < s.virtualStart; });
        if (it == streams_.begin())
            damaged();
        Stream &s = *std::prev(it);
        const std::uint64_t offset = at - s.virtualStart;
        if (offset >= s.length) {
            // A zero-length stream between others: nothing to serve here, move on.
            return 0;
        }
        const std::size_t want = std::size_t(std::min<std::uint64_t>(s.length - offset, kChunk));
        if (s.zeros) {
            std::memset(buffer_.data(), 0, want);
            return want;
        }
        if (!s.aes) {
            readExactly(*file_, s.fileOffset + offset, buffer_.data(), want);
            return want;
        }
        // Asked on each encrypted read, so that a stop also works between key derivations; what it
        // throws is caught in read.
        keys_.stopper().check();
        if (!s.key)
            s.key = &keys_.key(*s.aes);
        // CBC decrypts from any block: the previous ciphertext block is its IV.
        const std::uint64_t block = offset & ~std::uint64_t(15);
        const std::size_t lead = std::size_t(offset - block);
        // Takes the whole blocks around the wanted bytes: offset 100 with 50 bytes wanted gives
        // block 96, lead 4 and span 64.
        const std::size_t span = (lead + want + 15) & ~std::size_t(15);
        std::array<std::uint8_t, 16> iv = s.aes->iv;
        // Only the first block uses the IV from the header; for block 96 it is the 16 stored bytes
        // from 80 on.
        if (block > 0)
            readExactly(*file_, s.fileOffset + block - 16, iv.data(), 16);
        readExactly(*file_, s.fileOffset + block, scratch_.data(), span);
        cbcDecrypt(*s.key, iv, scratch_.data(), span);
        std::memcpy(buffer_.data(), scratch_.data() + lead, want);
        explicit_bzero(scratch_.data(), span);
        return want;
    }

    static constexpr std::size_t kChunk = 1 << 16;
    std::unique_ptr<JoinedFile> file_;
    KeyRing keys_;
    std::vector<Stream> streams_;
    std::vector<bool> memberEncrypted_;
    Bytes prefix_;
    Bytes header_;
    std::uint64_t packEnd_ = 0;
    std::uint64_t pos_ = 0;
    bool headerEncrypted_ = false;
    bool dataEncrypted_ = false;
    // Can hold decrypted data between calls, so the destructor wipes it.
    std::array<std::uint8_t, kChunk> buffer_{};
    // lead is at most 15, so a full chunk spans up to 65,552 bytes, 16 more than kChunk.
    std::array<std::uint8_t, kChunk + 32> scratch_{};
};

void SevenZipSourceDelete::operator()(SevenZipSource *source) const noexcept
{
    delete source;
}

bool looksLikeSevenZip(const std::filesystem::path &path)
{
    // A split set starts with its first volume.
    const int fd = ::open(volumeSet(path).front().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::array<std::uint8_t, 6> head{};
    // A file of fewer than 6 bytes reads short and does not count as 7z.
    const bool is = ::pread(fd, head.data(), head.size(), 0) == ssize_t(head.size()) && head == kSignature;
    ::close(fd);
    return is;
}

SevenZipSourcePtr makeSevenZipSource(const std::filesystem::path &path, const std::string &password,
                                     std::function<bool()> stopRequested)
{
    // The smart pointer owns the source before build runs, so it is released when build throws.
    SevenZipSourcePtr source(new SevenZipSource(std::make_unique<JoinedFile>(volumeSet(path)), password, std::move(stopRequested)));
    source->build();
    return source;
}

SevenZipEncryption encryptionOf(const SevenZipSource &source)
{
    return source.encryption();
}

bool memberEncrypted(const SevenZipSource &source, std::size_t index)
{
    return source.memberEncrypted(index);
}

bool stopRequested(const SevenZipSource &source)
{
    return source.stopped();
}

// libarchive gets the bare address, so the source has to stay alive and in place as long as the
// handle reads from it. The handle is not opened here; that is left to the caller.
void openSevenZipSource(archive *handle, SevenZipSource &source)
{
    archive_read_set_callback_data(handle, &source);
    archive_read_set_read_callback(handle, [](archive *a, void *self, const void **out) {
        return static_cast<SevenZipSource *>(self)->read(a, out);
    });
    archive_read_set_seek_callback(handle, [](archive *, void *self, la_int64_t offset, int whence) {
        return static_cast<SevenZipSource *>(self)->seek(offset, whence);
    });
}

// ---- writing -------------------------------------------------------------------------------

namespace {

// The header's compression: its properties and the encoder must agree, so both come from here.
lzma_options_lzma headerOptions()
{
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 6);
    return options;
}

Bytes lzma2Encode(const Bytes &input)
{
    lzma_options_lzma options = headerOptions();
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&stream, filters) != LZMA_OK)
        throw ArchiveError::writeFailed("LZMA2");
    // Leaves room for data that does not shrink: 1,600 bytes of input get 1,600 + 100 + 1,024 =
    // 2,724.
    Bytes out(input.size() + input.size() / 16 + 1024);
    stream.next_in = input.data();
    stream.avail_in = input.size();
    stream.next_out = out.data();
    stream.avail_out = out.size();
    // With all the input and enough room a single call finishes the stream; any result other than
    // its end counts as a failure.
    const lzma_ret r = lzma_code(&stream, LZMA_FINISH);
    out.resize(out.size() - stream.avail_out);
    lzma_end(&stream);
    if (r != LZMA_STREAM_END)
        throw ArchiveError::writeFailed("LZMA2");
    return out;
}

Bytes lzma2Props()
{
    lzma_options_lzma options = headerOptions();
    lzma_filter filter{LZMA_FILTER_LZMA2, &options};
    std::uint32_t size = 0;
    lzma_properties_size(&size, &filter);
    Bytes props(size);
    lzma_properties_encode(&filter, props.data());
    return props;
}

void randomBytes(std::uint8_t *into, std::size_t n)
{
    while (n > 0) {
        // May give fewer bytes than asked for or be interrupted, hence the loop.
        const ssize_t got = ::getrandom(into, n, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            throw ArchiveError::writeFailed(std::strerror(errno));
        into += got;
        n -= std::size_t(got);
    }
}

std::array<std::uint8_t, 16> randomIv()
{
    std::array<std::uint8_t, 16> iv{};
    randomBytes(iv.data(), iv.size());
    return iv;
}

// One packed stream going to the file: bytes are counted and, with a key, encrypted with
// AES-256-CBC as they arrive, so only ciphertext is ever written.
class PackedStream {
public:
    PackedStream(int fd, const Key *key) : fd_(fd), key_(key)
    {
        // Each stream draws its own IV, so data and header can share one key. firstIv_ stays as
        // drawn for the AES properties in the header, while iv_ moves on with every block.
        if (key_)
            iv_ = firstIv_ = randomIv();
    }
    ~PackedStream() { explicit_bzero(pending_.data(), pending_.size()); }
    PackedStream(const PackedStream &) = delete;
    PackedStream &operator=(const PackedStream &) = delete;

    void put(const std::uint8_t *data, std::size_t n)
    {
        plainSize_ += n;
        if (!key_) {
            writeAll(fd_, data, n);
            packedSize_ += n;
            return;
        }
        // Only whole blocks go out. With 5 bytes pending and 30 new ones, whole is 32: 27 are
        // taken from data and 3 wait, so pending_ stays below 16 bytes.
        const std::size_t whole = (pending_.size() + n) & ~std::size_t(15);
        if (whole == 0) {
            pending_.insert(pending_.end(), data, data + n);
            return;
        }
        const std::size_t fromData = whole - pending_.size();
        work_.assign(pending_.begin(), pending_.end());
        work_.insert(work_.end(), data, data + fromData);
        pending_.assign(data + fromData, data + n);
        seal(work_);
    }
    void put(const Bytes &b) { put(b.data(), b.size()); }

    // Zeros fill the last cipher block; the coder's unpack size tells readers where data ends.
    void finish()
    {
        // Belongs after the last put, as later bytes would land behind the padding. With nothing
        // pending no block is added: 32 bytes stay 32.
        if (!key_ || pending_.empty())
            return;
        work_.assign(pending_.begin(), pending_.end());
        work_.resize(16, 0);
        pending_.clear();
        seal(work_);
    }

    // Leaves out the padding, so this is the length a reader cuts the decrypted bytes back to.
    std::uint64_t plainSize() const { return plainSize_; }
    std::uint64_t packedSize() const { return packedSize_; }
    const std::array<std::uint8_t, 16> &firstIv() const { return firstIv_; }

private:
    void seal(Bytes &block)
    {
        cbcEncrypt(*key_, iv_, block.data(), block.size());
        writeAll(fd_, block.data(), block.size());
        packedSize_ += block.size();
    }

    int fd_;
    const Key *key_;
    std::array<std::uint8_t, 16> iv_{};
    std::array<std::uint8_t, 16> firstIv_{};
    Bytes pending_;
    Bytes work_;
    std::uint64_t plainSize_ = 0;
    std::uint64_t packedSize_ = 0;
};

// What the header says about one member.
struct MemberRecord {
    std::string name;
    bool isDirectory = false;
    // False for folders and for files without content; for these neither a size nor a CRC goes
    // into the header.
    bool hasStream = false;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    std::uint64_t mtime = 0; // FILETIME: 100 ns since 1601
    std::uint32_t attributes = 0;
};

constexpr std::uint32_t kAttributeReadOnly = 0x01;
constexpr std::uint32_t kAttributeDirectory = 0x10;
constexpr std::uint32_t kAttributeArchive = 0x20;
// The high 16 bits hold the Unix st_mode, as 7-Zip and libarchive store it.
constexpr std::uint32_t kAttributeUnixExtension = 0x8000;

std::uint64_t fileTime(const timespec &t)
{
    constexpr std::int64_t kEpochDelta = 11644473600; // 1601 to 1970, in seconds
    // The count is unsigned, so a time before its epoch becomes 0.
    if (t.tv_sec < -kEpochDelta)
        return 0;
    // For example, tv_sec 0 gives 116444736000000000.
    return std::uint64_t(t.tv_sec + kEpochDelta) * 10000000u + std::uint64_t(t.tv_nsec / 100);
}

std::uint32_t attributesFor(mode_t mode)
{
    // A regular file with mode 0644 has st_mode 0x81A4 and gets 0x81A48020. Without the owner's
    // write permission, as with 0444, the read-only bit joins in: 0x81248021.
    std::uint32_t a = kAttributeUnixExtension | (std::uint32_t(mode & 0xFFFF) << 16);
    a |= S_ISDIR(mode) ? kAttributeDirectory : kAttributeArchive;
    if ((mode & S_IWUSR) == 0)
        a |= kAttributeReadOnly;
    return a;
}

// Packs the highest bit first, the order in which readHeader takes them apart: {0, 1, 1} becomes
// 0x60.
void writeBits(Writer &w, const std::vector<bool> &bits)
{
    std::uint8_t b = 0;
    for (std::size_t i = 0; i < bits.size(); ++i) {
        if (bits[i])
            b |= std::uint8_t(0x80 >> (i % 8));
        if (i % 8 == 7 || i + 1 == bits.size()) {
            w.byte(b);
            b = 0;
        }
    }
}

// The body is built on its own because its length goes ahead of it, which lets a reader skip a
// property it does not know.
void property(Writer &w, std::uint8_t id, const Writer &body)
{
    w.byte(id);
    w.number(body.data.size());
    w.bytes(body.data);
}

enum FileProperty : std::uint8_t { kEmptyFile = 15, kName = 17, kMTime = 20, kWinAttributes = 21 };

Bytes filesInfo(const std::vector<MemberRecord> &members)
{
    Writer w;
    w.byte(kFilesInfo);
    w.number(members.size());
    std::vector<bool> emptyStream, emptyFile;
    for (const MemberRecord &m : members) {
        emptyStream.push_back(!m.hasStream);
        // emptyFile has a bit only for members without a stream. A file with data, a folder and an
        // empty file give 0x60 for emptyStream and 0x40 for emptyFile.
        if (!m.hasStream)
            emptyFile.push_back(!m.isDirectory);
    }
    if (!emptyFile.empty()) {
        Writer body;
        writeBits(body, emptyStream);
        property(w, kEmptyStream, body);
        if (std::find(emptyFile.begin(), emptyFile.end(), true) != emptyFile.end()) {
            Writer files;
            writeBits(files, emptyFile);
            property(w, kEmptyFile, files);
        }
    }
    Writer names, times, attributes;
    // Each list opens with flags: 0 says that the values follow right here, and the 1 ahead of it
    // for times and attributes says that every member has one.
    names.byte(0);
    times.byte(1);
    times.byte(0);
    attributes.byte(1);
    attributes.byte(0);
    for (const MemberRecord &m : members) {
        names.bytes(utf16le(m.name));
        // Names have no length of their own; a UTF-16 zero ends each.
        names.byte(0);
        names.byte(0);
        times.uint64(m.mtime);
        attributes.uint32(m.attributes);
    }
    property(w, kName, names);
    property(w, kMTime, times);
    property(w, kWinAttributes, attributes);
    w.byte(kEnd);
    return w.data;
}

// Called only when there is data, so streams is not empty. The last size is left for the reader to
// work out: of 10, 20 and 30 bytes only 10 and 20 are stored. The members' CRCs stand here because
// the data folder carries none.
Bytes subStreamsInfo(const std::vector<MemberRecord> &members)
{
    std::vector<const MemberRecord *> streams;
    for (const MemberRecord &m : members)
        if (m.hasStream)
            streams.push_back(&m);
    Writer w;
    w.byte(kSubStreamsInfo);
    w.byte(kNumUnpackStream);
    w.number(streams.size());
    if (streams.size() > 1) {
        w.byte(kSize);
        for (std::size_t i = 0; i + 1 < streams.size(); ++i)
            w.number(streams[i]->size);
    }
    std::vector<std::optional<std::uint32_t>> crcs;
    for (const MemberRecord *m : streams)
        crcs.push_back(m->crc);
    w.byte(kCrc);
    writeDigests(w, crcs);
    w.byte(kEnd);
    return w.data;
}

// Cuts the members' bytes into blocks, compresses them (in parallel when there are threads to
// spare) and writes them in order to the packed stream. Progress and the stop are looked at as
// bytes come in and every 100 ms while the oldest block keeps the writer waiting; an encoder
// looks at the stop every 64 KiB, so a stop never waits for a whole block.
class SolidStream {
public:
    SolidStream(int level, PackedStream &out, WriteProgress &progress) : out_(out), progress_(progress)
    {
        // Level 0 stores the bytes as they are: no encoder, one thread, blocks of 1 MiB. For other
        // levels the encoder sets the block size, and its memory need goes into the choice of
        // threads.
        unsigned threads = 1;
        if (level > 0) {
            lzma_.emplace(level);
            blockSize_ = lzma_->blockSize();
            threads = workerThreads(lzma_->memoryPerEncoder());
        }
        inline_ = threads == 1;
        current_.reserve(blockSize_);
        // Takes blocks to compress and hands the results back in order; the second function writes
        // them and takes their input size off the backlog.
        pipeline_.emplace(
            threads,
            [this](Packed &&packed) {
                out_.put(packed.bytes);
                queued_ -= std::int64_t(packed.inputSize);
            },
            [this] { progress_.poll(); });
        progress_.setBacklog([this] { return queued_; });
    }
    ~SolidStream()
    {
        // Set before the members are destroyed, so encoders still at work give up instead of
        // finishing their block while pipeline_ joins them. The backlog function is withdrawn
        // because it refers to this object.
        stop_ = true;
        progress_.setBacklog({});
    }
    SolidStream(const SolidStream &) = delete;
    SolidStream &operator=(const SolidStream &) = delete;

    // Room left in the block being filled; at least 1.
    std::size_t room()
    {
        // A full block is cut only when more room is asked for, so one that ends exactly full
        // waits for the next call or for finish.
        if (current_.size() >= blockSize_)
            cut();
        return blockSize_ - current_.size();
    }
    // n must not exceed room. Within the reserved size the buffer does not move, so the pointer
    // holds until the block is cut.
    std::uint8_t *grow(std::size_t n)
    {
        current_.resize(current_.size() + n);
        return current_.data() + current_.size() - n;
    }
    void shrink(std::size_t n) { current_.resize(current_.size() - n); }
    void append(const std::uint8_t *data, std::size_t n)
    {
        while (n > 0) {
            const std::size_t k = std::min(n, room());
            std::memcpy(grow(k), data, k);
            data += k;
            n -= k;
        }
    }

    void finish()
    {
        if (!current_.empty())
            cut();
        pipeline_->finish();
        // An LZMA2 stream needs its end marker after the last block, so this waits until the
        // pipeline has drained, and it has to come before PackedStream pads. Without any data
        // there is no marker, and the header then lists no stream either.
        if (lzma_ && out_.plainSize() > 0)
            out_.put(&sevenzip::Lzma2Blocks::kEndMarker, 1);
    }

    bool compressed() const { return lzma_.has_value(); }
    // Depends on the largest block cut, so the answer is final only after finish.
    Bytes properties() const { return lzma_ ? lzma_->properties(largestBlock_) : Bytes(); }

private:
    struct Packed {
        Bytes bytes;
        // The size before compression, so that queued_ falls by what cut added, whatever size the
        // block came down to.
        std::size_t inputSize = 0;
    };

    void cut()
    {
        largestBlock_ = std::max(largestBlock_, current_.size());
        queued_ += std::int64_t(current_.size());
        // The task takes the filled block along and a fresh buffer replaces it, so filling can go
        // on while the block is compressed.
        auto block = std::make_shared<const Bytes>(std::move(current_));
        current_ = Bytes();
        current_.reserve(blockSize_);
        pipeline_->push([this, block]() -> Packed {
            if (!lzma_)
                return {*block, block->size()};
            // Inline, the progress (and so the caller's stop) is asked from here; a worker
            // thread never calls the caller and only watches the stop flag.
            const auto keepGoing = [this] {
                if (inline_)
                    progress_.poll();
                return !stop_.load(std::memory_order_relaxed);
            };
            return {lzma_->encode(*block, keepGoing), block->size()};
        });
    }

    PackedStream &out_;
    WriteProgress &progress_;
    std::optional<sevenzip::Lzma2Blocks> lzma_;
    bool inline_ = true;
    std::size_t blockSize_ = std::size_t(1) << 20; // Copy: the unit of progress and stop
    Bytes current_;
    std::size_t largestBlock_ = 0;
    std::int64_t queued_ = 0; // bytes cut but not yet written; only the calling thread touches it
    std::atomic<bool> stop_{false};
    // Last, so that its workers are joined before anything they use goes.
    std::optional<OrderedPipeline<Packed>> pipeline_;
};

// Adds one member's bytes to the stream: a file's data, a link's target (a link is stored as
// 7-Zip stores it, with S_IFLNK in the mode), nothing for a folder.
MemberRecord addMember(const ArchiveWriter::PlannedItem &item, SolidStream &stream, WriteProgress &progress)
{
    MemberRecord m;
    m.name = item.archivePath;
    struct stat st {};
    // A link is described by itself and not by its target; other items are looked at through any
    // link.
    if ((item.isSymlink ? ::lstat(item.source.c_str(), &st) : ::stat(item.source.c_str(), &st)) != 0)
        throw ArchiveError::cannotOpen(item.source.filename().string());
    m.mtime = fileTime(st.st_mtim);
    m.attributes = attributesFor(st.st_mode);
    if (item.isDirectory || S_ISDIR(st.st_mode)) {
        m.isDirectory = true;
        // The type bits are set to directory whatever stat found, so the attributes agree with how
        // the member is listed.
        m.attributes = attributesFor(mode_t(S_IFDIR | (st.st_mode & 07777)));
        return m;
    }
    std::uint32_t crc = 0;
    if (item.isSymlink) {
        const std::string target = attributesOf(item).linkTarget;
        const auto *bytes = reinterpret_cast<const std::uint8_t *>(target.data());
        stream.append(bytes, target.size());
        crc = lzma_crc32(bytes, target.size(), 0);
        m.size = target.size();
    } else if (S_ISREG(st.st_mode)) {
        SourceFile file(item);
        for (;;) {
            // Reads at most 1 MiB at a time and never beyond the current block. The order matters:
            // room may cut the block, grow makes space in the one being filled, and shrink takes
            // back what read left unused, all of it at the end of the file.
            const std::size_t want = std::min<std::size_t>(stream.room(), std::size_t(1) << 20);
            std::uint8_t *into = stream.grow(want);
            const std::size_t n = file.read(into, want);
            stream.shrink(want - n);
            if (n == 0)
                break;
            crc = lzma_crc32(into, n, crc);
            // Adds up the bytes read instead of trusting st_size, so the header fits the stream
            // even if the file changes meanwhile.
            m.size += n;
            progress.addBytes(std::int64_t(n), item.archivePath);
        }
    } else {
        // Sockets, FIFOs and devices go in as empty files: nothing to read, nothing to recreate.
        m.attributes = attributesFor(mode_t(S_IFREG | (st.st_mode & 07777)));
    }
    // Decided by the content, so an empty file or an empty target gets no stream.
    m.hasStream = m.size > 0;
    m.crc = crc;
    return m;
}

// One coder, or with a key the AES coder first and the codec reading from it, in the order
// 7-Zip writes them (some readers accept no other).
Folder folderFor(Coder codec, std::uint64_t unpacked, const PackedStream &packed, const Key *key, const AesParams &params)
{
    Folder f;
    if (!key) {
        f.coders = {std::move(codec)};
        f.packedStreams = {0};
        f.unpackSizes = {unpacked};
        return f;
    }
    f.coders = {Coder{kAes, 1, 1, aesProps(params.salt, packed.firstIv())}, std::move(codec)};
    // The codec is coder 1, and its in-stream 1 reads out-stream 0 of the AES coder. This is the
    // shape decodeChain and removeAes take apart again.
    f.bindPairs = {BindPair{1, 0}};
    f.packedStreams = {0};
    // One size per out-stream: first the codec's bytes without padding, then the members' total.
    f.unpackSizes = {packed.plainSize(), unpacked};
    return f;
}

} // namespace

// Writes in file order a blank start, the data, the packed header and the encoded header, then
// goes back to fill in the start. Until that last step the file has no 7z signature.
void writeSevenZip(const WriteJob &job)
{
    const int fd = job.fd;
    const std::optional<std::string> &password = job.options.password;
    const bool encrypted = password && !password->empty();
    const int level = clampedLevel(job.options);

    AesParams params;
    std::optional<KeyRing> keys;
    const Key *key = nullptr;
    if (encrypted) {
        params.cyclesPower = kWriteCyclesPower;
        params.salt.resize(16);
        randomBytes(params.salt.data(), params.salt.size());
        // The derivation (2^19 hashes) answers a stop too; poll throws cancelled itself.
        keys.emplace(*password, [&job] {
            job.progress.poll();
            return false;
        });
        // The data and the header use the same key, so the costly derivation runs once.
        key = &keys->key(params);
    }

    // Holds the place of the start, whose offset, size and CRC are known only at the end. The data
    // then begins at 32, the point from which packPos counts.
    const Bytes placeholder(32, 0);
    writeAll(fd, placeholder.data(), placeholder.size());

    std::vector<MemberRecord> members;
    members.reserve(job.items.size());
    PackedStream data(fd, key);
    Bytes codecProps;
    bool compressed = false;
    {
        // The inner block destroys the stream, and with it the workers, before the data is padded.
        SolidStream stream(level, data, job.progress);
        for (const auto &item : job.items) {
            members.push_back(addMember(item, stream, job.progress));
            if (!item.isDirectory)
                job.progress.fileDone(item.archivePath);
        }
        stream.finish();
        compressed = stream.compressed();
        codecProps = stream.properties();
    }
    data.finish();

    Header h;
    std::uint64_t unpacked = 0;
    for (const MemberRecord &m : members)
        unpacked += m.size;
    // With nothing but folders and empty files there is no stream to describe, and the list of
    // files is enough.
    if (unpacked > 0) {
        StreamsInfo s;
        s.packSizes = {data.packedSize()};
        s.folders = {folderFor(Coder{compressed ? kLzma2 : kCopy, 1, 1, codecProps}, unpacked, data, key, params)};
        s.subStreams = subStreamsInfo(members);
        h.main = s;
    }
    h.files = filesInfo(members);

    // The header goes compressed (and with a password, encrypted) after the data.
    const Bytes plainHeader = serializeHeader(h);
    const Bytes packedHeader = lzma2Encode(plainHeader);
    PackedStream headerStream(fd, key);
    headerStream.put(packedHeader);
    headerStream.finish();

    StreamsInfo encoded;
    // The packed header lies directly behind the data.
    encoded.packPos = data.packedSize();
    encoded.packSizes = {headerStream.packedSize()};
    Folder folder = folderFor(Coder{kLzma2, 1, 1, lzma2Props()}, plainHeader.size(), headerStream, key, params);
    // Lets a reader notice a wrong password: decodeChain compares this CRC after the last coder.
    folder.crc = crc32(plainHeader);
    encoded.folders = {folder};
    Writer next;
    next.byte(kEncodedHeader);
    writeStreamsInfo(next, encoded);
    // Stays unencrypted even with a password, as it holds the salt, the IV and the sizes needed to
    // read the real header.
    writeAll(fd, next.data.data(), next.data.size());

    // The offset steps over both packed streams: 992 bytes of data and 160 of header give 1,152.
    const Bytes start = signatureHeader(data.packedSize() + headerStream.packedSize(), next.data);
    if (::pwrite(fd, start.data(), start.size(), 0) != ssize_t(start.size()))
        throw ArchiveError::writeFailed(std::strerror(errno));
}

} // namespace kestrum::detail
