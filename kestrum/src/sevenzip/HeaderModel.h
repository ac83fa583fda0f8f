#pragma once

// The 7z header as a model: folders, coders and streams parsed into values, the rest kept
// verbatim, and written back. Every count a header declares is bounded before it is used.

#include <kestrum/ArchiveError.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kestrum::detail::sevenzip {

using Bytes = std::vector<std::uint8_t>;

// Bounds for what a header may declare before anything is allocated for it.
inline constexpr std::uint64_t kMaxCount = 1u << 22;
inline constexpr std::uint64_t kMaxCoders = 64;
inline constexpr std::uint64_t kMaxHeaderSize = 1ull << 30;
inline constexpr std::uint64_t kMaxDecoderMemory = 1ull << 30;
inline const Bytes kCopy{0x00};
inline const Bytes kLzma{0x03, 0x01, 0x01};
inline const Bytes kLzma2{0x21};
inline const Bytes kAes{0x06, 0xF1, 0x07, 0x01};
inline constexpr std::array<std::uint8_t, 6> kSignature{'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};

enum Id : std::uint8_t {
    kEnd = 0, kHeader = 1, kArchiveProperties = 2, kAdditionalStreamsInfo = 3, kMainStreamsInfo = 4,
    kFilesInfo = 5, kPackInfo = 6, kUnpackInfo = 7, kSubStreamsInfo = 8, kSize = 9, kCrc = 10, kFolder = 11,
    kCodersUnpackSize = 12, kNumUnpackStream = 13, kEmptyStream = 14, kEncodedHeader = 23,
};

[[noreturn]] void damaged();

[[noreturn]] void unsupported();

struct Coder {
    Bytes id;
    std::uint64_t numIn = 1;
    std::uint64_t numOut = 1;
    Bytes props;
};

struct BindPair {
    std::uint64_t inIndex;
    std::uint64_t outIndex;
};

struct Folder {
    std::vector<Coder> coders;
    std::vector<BindPair> bindPairs;
    std::vector<std::uint64_t> packedStreams; // in-stream indices fed by packed streams
    std::vector<std::uint64_t> unpackSizes;   // one per out stream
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
    std::uint64_t packPos = 0;
    std::vector<std::uint64_t> packSizes;
    std::vector<Folder> folders;
    std::vector<std::uint64_t> unpackStreams; // members per folder, in order
    Bytes subStreams; // kept verbatim, kSubStreamsInfo included
};

struct Header {
    std::optional<StreamsInfo> main;
    Bytes files; // kFilesInfo … kEnd, kept verbatim
    std::uint64_t numFiles = 0;
    std::vector<bool> emptyStream; // per file: no data of its own (folders, empty files)
};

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
    std::uint64_t count(std::uint64_t limit = kMaxCount)
    {
        const std::uint64_t n = number();
        if (n > limit)
            damaged();
        return n;
    }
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

std::vector<std::optional<std::uint32_t>> readDigests(Reader &r, std::uint64_t n);

// A bit vector, most significant bit first, padded to whole bytes.
void writeBits(Writer &w, const std::vector<bool> &bits);
void writeDigests(Writer &w, const std::vector<std::optional<std::uint32_t>> &digests);

Folder readFolder(Reader &r);

void writeFolder(Writer &w, const Folder &f);

// Walks kSubStreamsInfo to find where it ends (it is kept verbatim) and how many members
// each folder holds.
std::vector<std::uint64_t> skipSubStreams(Reader &r, const std::vector<Folder> &folders);

// Every member's size and CRC within its folder, from kSubStreamsInfo (or, without one, a
// member per folder): members in folder order, a folder's one member taking the folder's CRC.
struct SubStreams {
    std::vector<std::uint64_t> counts; // members per folder
    std::vector<std::uint64_t> sizes;  // every member's
    std::vector<std::optional<std::uint32_t>> digests;
};

// The folder's size when decoded: its one out stream no bind pair consumes.
std::uint64_t unpackSize(const Folder &f);
SubStreams readSubStreams(const StreamsInfo &s);
// kSubStreamsInfo … kEnd for `sub`, the members' CRCs given where the folders' do not stand in.
Bytes writeSubStreams(const SubStreams &sub, const std::vector<Folder> &folders);

StreamsInfo readStreamsInfo(Reader &r);

void writeStreamsInfo(Writer &w, const StreamsInfo &s);

Header readHeader(Reader &r);

Bytes serializeHeader(const Header &h);

} // namespace kestrum::detail::sevenzip
