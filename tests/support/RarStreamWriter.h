#pragma once

// Test-side writers of RAR 2.9 packed streams and RAR 4 archives: literals, short matches and
// filter records through one fixed, valid table, enough to steer a decoder down a path that
// real archives on hand do not take. Not an encoder anyone would compress with.

#include "Rar29Crypt.h"

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class BitWriter {
public:
    void put(std::uint32_t value, unsigned bits)
    {
        for (unsigned i = bits; i-- > 0;) {
            if (used_ % 8 == 0)
                bytes_.push_back(0);
            if ((value >> i) & 1)
                bytes_.back() |= std::uint8_t(0x80 >> (used_ % 8));
            ++used_;
        }
    }
    void align() { used_ = (used_ + 7) & ~std::size_t(7); }
    const std::vector<std::uint8_t> &bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t used_ = 0;
};

// Every main symbol takes 9 bits, distances 6, low distances and repeats 5: the canonical code
// of a symbol is then its own number.
class Rar29Writer {
public:
    void tables()
    {
        out.align();
        out.put(0, 2); // LZ block, old table not kept
        for (int i = 0; i < 20; ++i)
            out.put(5, 4);
        auto lengths = [this](unsigned count, unsigned length) {
            for (unsigned i = 0; i < count; ++i)
                out.put(length, 5);
        };
        lengths(299, 9);
        lengths(60, 6);
        lengths(17, 5);
        lengths(28, 5);
    }
    void literal(std::uint8_t b) { out.put(b, 9); }
    void literals(const std::string &s)
    {
        for (unsigned char c : s)
            literal(c);
    }
    // length 3..10, distance 1..4 keep to codes without extra bits.
    void match(unsigned length, unsigned distance)
    {
        out.put(271 + (length - 3), 9);
        out.put(distance - 1, 6);
    }
    void endOfMember() { out.put(256, 9), out.put(0, 2); }
    // A filter record: `flags` is the record's first byte without its length bits.
    void filter(std::uint8_t flags, const std::vector<std::uint8_t> &record)
    {
        out.put(257, 9);
        const std::size_t n = record.size();
        if (n <= 6) {
            out.put(flags | std::uint8_t(n - 1), 8);
        } else if (n < 256 + 7) {
            out.put(flags | 6, 8);
            out.put(std::uint32_t(n - 7), 8);
        } else {
            out.put(flags | 7, 8);
            out.put(std::uint32_t(n), 16);
        }
        for (std::uint8_t b : record)
            out.put(b, 8);
    }
    std::vector<std::uint8_t> bytes() const { return out.bytes(); }

    BitWriter out;
};

// The same idea for RAR 2.0: main symbols 9 bits, distances 6, repeats 5; in an audio block
// every channel's 257 symbols take 9 bits.
class Rar20Writer {
public:
    void tables()
    {
        out.put(0, 2); // LZ block, old table not kept
        bitLengths();
        lengths(298, 9);
        lengths(48, 6);
        lengths(28, 5);
    }
    void audioTables(unsigned channels)
    {
        out.put(2, 2); // audio block, old table not kept
        out.put(channels - 1, 2);
        bitLengths();
        lengths(257 * channels, 9);
    }
    void literal(std::uint8_t b) { out.put(b, 9); }
    void literals(const std::string &s)
    {
        for (unsigned char c : s)
            literal(c);
    }
    void match(unsigned length, unsigned distance) // length 3..10, distance 1..4
    {
        out.put(270 + (length - 3), 9);
        out.put(distance - 1, 6);
    }
    void newTables() { out.put(269, 9); }
    void audioDelta(std::uint8_t delta) { out.put(delta, 9); }
    std::vector<std::uint8_t> bytes() const { return out.bytes(); }

    BitWriter out;

private:
    void bitLengths()
    {
        for (int i = 0; i < 19; ++i)
            out.put(5, 4);
    }
    void lengths(unsigned count, unsigned length)
    {
        for (unsigned i = 0; i < count; ++i)
            out.put(length, 5);
    }
};

// A number as filter records store it.
inline void putFilterNumber(BitWriter &w, std::uint32_t v)
{
    if (v < 16) {
        w.put(0, 2), w.put(v, 4);
    } else if (v < 256) {
        w.put(1, 2), w.put(v, 8);
    } else if (v < 65536) {
        w.put(2, 2), w.put(v, 16);
    } else {
        w.put(3, 2), w.put(v >> 16, 16), w.put(v & 0xffff, 16);
    }
}

// `size` bytes whose CRC32 is `crc` and whose first byte is the XOR of the others, as filter
// programs are: the last four are solved for, the first is searched.
inline std::vector<std::uint8_t> bytesWithCrc(std::size_t size, std::uint32_t crc)
{
    std::uint32_t table[256];
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = c & 1 ? 0xedb88320U ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    std::vector<std::uint8_t> b(size);
    for (std::size_t i = 1; i + 4 < size; ++i)
        b[i] = std::uint8_t(i * 37 + 11);
    for (unsigned tweak = 0;; ++tweak) {
        b[0] = std::uint8_t(tweak);
        b[1] = std::uint8_t(tweak >> 8);
        std::uint32_t state = 0xffffffffU;
        for (std::size_t i = 0; i + 4 < size; ++i)
            state = table[(state ^ b[i]) & 0xff] ^ (state >> 8);
        // Walk back from the final register: each step's table index is fixed by its top byte.
        std::uint32_t want = ~crc;
        std::uint8_t index[4] = {};
        for (int k = 3; k >= 0; --k) {
            for (unsigned i = 0; i < 256; ++i)
                if ((table[i] >> 24) == (want >> 24))
                    index[k] = std::uint8_t(i);
            want = (want ^ table[index[k]]) << 8;
        }
        for (int k = 0; k < 4; ++k) {
            b[size - 4 + k] = std::uint8_t((state ^ index[k]) & 0xff);
            state = table[index[k]] ^ (state >> 8);
        }
        std::uint8_t x = 0;
        for (std::size_t i = 1; i < size; ++i)
            x ^= b[i];
        if (x == b[0])
            return b;
    }
}

struct Rar4File {
    std::string name;
    std::vector<std::uint8_t> packed;
    std::uint64_t unpackedSize = 0;
    std::uint32_t crc = 0;
    unsigned version = 29;
    std::uint8_t method = 0x33; // 0x30: stored
    bool encrypted = false;     // `packed` is already encrypted
    std::optional<Rar29Salt> salt = std::nullopt; // RAR 2.9 encryption's per-file salt, written after the name
    bool unicodeName = false;      // `name` (UTF-8) stored with the Unicode flag, packed as RAR packs it
};

// A RAR 2.x archive comment, kept in the main header.
struct Rar4Comment {
    std::vector<std::uint8_t> packed;
    std::string text;
    unsigned version = 20;
    std::uint8_t method = 0x30;
};

// A RAR 2.x–4 archive of the given members, solid when asked, with a RAR 2.x comment if given.
// With `headerPassword` the headers after the main one are encrypted the RAR 2.9 way (-hp),
// each after a salt of its own.
inline std::vector<std::uint8_t> rar4Archive(const std::vector<Rar4File> &files, bool solid, const Rar4Comment *comment = nullptr,
                                             const std::string *headerPassword = nullptr)
{
    std::vector<std::uint8_t> a = {'R', 'a', 'r', '!', 0x1a, 0x07, 0x00};
    bool encryptHeaders = false;
    std::uint8_t headerCount = 0;
    auto block = [&](std::vector<std::uint8_t> h) {
        const std::uint32_t crc = std::uint32_t(crc32(0, h.data() + 2, static_cast<uInt>(h.size() - 2)));
        h[0] = std::uint8_t(crc), h[1] = std::uint8_t(crc >> 8);
        if (encryptHeaders) {
            const Rar29Salt salt = {'h', 'e', 'a', 'd', 's', 'a', 'l', ++headerCount};
            a.insert(a.end(), salt.begin(), salt.end());
            h = rar29Encrypt(std::move(h), rar29Key(*headerPassword, salt));
        }
        a.insert(a.end(), h.begin(), h.end());
    };
    auto le = [](std::vector<std::uint8_t> &v, std::uint64_t x, int n) {
        for (int i = 0; i < n; ++i)
            v.push_back(std::uint8_t(x >> (8 * i)));
    };
    if (comment) {
        // The main header's size takes in the comment block; its CRC covers its own 13 bytes.
        std::vector<std::uint8_t> c = {0, 0, 0x75, 0, 0};
        le(c, 13 + comment->packed.size(), 2);
        le(c, comment->text.size(), 2);
        c.push_back(std::uint8_t(comment->version));
        c.push_back(comment->method);
        le(c, crc32(0, reinterpret_cast<const Bytef *>(comment->text.data()), static_cast<uInt>(comment->text.size())) & 0xffff, 2);
        const std::uint32_t ccrc = std::uint32_t(crc32(0, c.data() + 2, static_cast<uInt>(c.size() - 2)));
        c[0] = std::uint8_t(ccrc), c[1] = std::uint8_t(ccrc >> 8);
        c.insert(c.end(), comment->packed.begin(), comment->packed.end());
        std::vector<std::uint8_t> h = {0, 0, 0x73, std::uint8_t((solid ? 0x08 : 0) | 0x02), 0};
        le(h, 13 + c.size(), 2);
        h.insert(h.end(), 6, 0);
        const std::uint32_t crc = std::uint32_t(crc32(0, h.data() + 2, 11));
        h[0] = std::uint8_t(crc), h[1] = std::uint8_t(crc >> 8);
        h.insert(h.end(), c.begin(), c.end());
        a.insert(a.end(), h.begin(), h.end());
    } else {
        block({0, 0, 0x73, std::uint8_t((solid ? 0x08 : 0) | (headerPassword ? 0x80 : 0)), 0, 13, 0, 0, 0, 0, 0, 0, 0});
    }
    encryptHeaders = headerPassword != nullptr;
    bool first = true;
    for (const Rar4File &f : files) {
        const std::vector<std::uint8_t> name = f.unicodeName ? rar4UnicodeName(f.name) : std::vector<std::uint8_t>(f.name.begin(), f.name.end());
        std::vector<std::uint8_t> h = {0, 0, 0x74};
        le(h, 0x8000 | 0xc0 | (solid && !first ? 0x10 : 0) | (f.encrypted ? 0x04 : 0) | (f.unicodeName ? 0x200 : 0) | (f.salt ? 0x400 : 0),
           2);
        le(h, 32 + name.size() + (f.salt ? 8 : 0), 2);
        le(h, f.packed.size(), 4);
        le(h, f.unpackedSize, 4);
        h.push_back(3); // Unix
        le(h, f.crc, 4);
        le(h, 0x5a210000, 4);
        h.push_back(std::uint8_t(f.version));
        h.push_back(f.method);
        le(h, name.size(), 2);
        le(h, 0x81a4, 4);
        h.insert(h.end(), name.begin(), name.end());
        if (f.salt)
            h.insert(h.end(), f.salt->begin(), f.salt->end());
        block(h);
        a.insert(a.end(), f.packed.begin(), f.packed.end());
        first = false;
    }
    block({0, 0, 0x7b, 0, 0x40, 7, 0});
    return a;
}

} // namespace testsupport
