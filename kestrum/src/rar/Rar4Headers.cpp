// RAR 1.5–4.x headers: blocks of a 16-bit CRC, a type, flags and a 16-bit size, optionally
// encrypted (-hp) with AES-128-CBC, each block after its own 8-byte salt.
#include "Bytes.h"
#include "Headers.h"

#include <kestrum/ArchiveError.h>

#include <sys/stat.h>
#include <unicode/ustring.h>
#include <zlib.h>

#include <cstring>
#include <ctime>
#include <vector>

namespace kestrum::detail::rar {

namespace {

enum : std::uint8_t {
    kMain = 0x73,
    kFile = 0x74,
    kComment = 0x75, // RAR 2.x: inside the main header
    kNewSub = 0x7a,
    kEnd = 0x7b,
};

std::optional<Member::Time> fromDos(std::uint32_t dos)
{
    if (dos == 0)
        return std::nullopt;
    // DOS times are local: as every RAR reader does, they are taken in the local time zone.
    std::tm tm{};
    tm.tm_sec = int(dos & 0x1f) * 2;
    tm.tm_min = int(dos >> 5) & 0x3f;
    tm.tm_hour = int(dos >> 11) & 0x1f;
    tm.tm_mday = int(dos >> 16) & 0x1f;
    tm.tm_mon = (int(dos >> 21) & 0x0f) - 1;
    tm.tm_year = int(dos >> 25) + 80;
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == std::time_t(-1))
        return std::nullopt;
    return Member::Time{std::int64_t(t), 0};
}

struct Block {
    std::vector<std::uint8_t> bytes; // the whole header, CRC first
    std::uint8_t type = 0;
    std::uint16_t flags = 0;
    std::uint64_t dataSize = 0;
    std::uint64_t dataOffset = 0;
};

class VolumeReader {
public:
    VolumeReader(Archive &archive, std::size_t volume) : archive_(archive), volume_(volume)
    {
        size_ = volumeSize(archive, volume);
        pos_ = sizeof kRar4Signature;
    }

    std::optional<Block> next()
    {
        if (size_ - pos_ < 7)
            return std::nullopt;
        Block b;
        std::uint64_t consumed = 0;
        if (key_) {
            if (size_ - pos_ < 8 + 16)
                return std::nullopt;
            std::array<std::uint8_t, 8> salt{};
            readAt(archive_, volume_, pos_, salt.data(), 8);
            const Rar30Key &key = keys_->rar30(salt);
            std::uint8_t first[16];
            readAt(archive_, volume_, pos_ + 8, first, 16);
            {
                CbcDecryptor d(key.aes, key.iv);
                d.decrypt(first, 16);
            }
            // Garbage here is what a wrong password gives: only the CRC can tell, and the size
            // read before it must not send the reader elsewhere.
            const std::uint16_t size = std::uint16_t(first[5] | first[6] << 8);
            const std::uint64_t padded = (std::uint64_t(size) + 15) / 16 * 16;
            if (size < 7 || padded > size_ - pos_ - 8)
                throw ArchiveError::needsPassword();
            b.bytes.resize(std::size_t(padded));
            readAt(archive_, volume_, pos_ + 8, b.bytes.data(), b.bytes.size());
            CbcDecryptor d(key.aes, key.iv);
            d.decrypt(b.bytes.data(), b.bytes.size());
            b.bytes.resize(size);
            consumed = 8 + padded;
        } else {
            std::uint8_t head[7];
            readAt(archive_, volume_, pos_, head, 7);
            const std::uint16_t size = std::uint16_t(head[5] | head[6] << 8);
            if (size < 7)
                damagedHeader();
            if (size > size_ - pos_)
                throw ArchiveError::readFailed("RAR 压缩包不完整");
            b.bytes.resize(size);
            readAt(archive_, volume_, pos_, b.bytes.data(), b.bytes.size());
            consumed = size;
        }
        ByteReader r(b.bytes);
        const std::uint16_t crc = r.u16();
        b.type = r.u8();
        b.flags = r.u16();
        r.u16();
        const std::uint32_t actual = std::uint32_t(::crc32(::crc32(0, nullptr, 0), b.bytes.data() + 2, uInt(b.bytes.size() - 2)));
        // The main header's CRC of old writers leaves out fields they did not know of.
        if ((actual & 0xffff) != crc && b.type != kMain) {
            if (key_)
                throw ArchiveError::needsPassword();
            throw ArchiveError::readFailed("RAR 头部校验失败");
        }
        if (b.type == kFile || b.type == kNewSub) {
            const std::uint32_t low = r.u32();
            b.dataSize = low;
            if (b.flags & 0x100) { // the high halves of the sizes, after the fixed fields
                ByteReader high(std::span(b.bytes).subspan(32));
                b.dataSize |= std::uint64_t(high.u32()) << 32;
            }
        } else if (b.flags & 0x8000) {
            b.dataSize = r.u32();
        }
        b.dataOffset = pos_ + consumed;
        if (b.dataSize > size_ - b.dataOffset)
            throw ArchiveError::readFailed("RAR 压缩包不完整");
        pos_ = b.dataOffset + b.dataSize;
        return b;
    }

    void encryptHeaders(Keys &keys)
    {
        key_ = true;
        keys_ = &keys;
    }

private:
    Archive &archive_;
    std::size_t volume_;
    std::uint64_t size_ = 0;
    std::uint64_t pos_ = 0;
    bool key_ = false;
    Keys *keys_ = nullptr;
};

void readExtTime(ByteReader &r, Member &m)
{
    const std::uint16_t flags = r.u16();
    std::optional<Member::Time> *slots[4] = {&m.mtime, &m.ctime, &m.atime, nullptr};
    for (int i = 0; i < 4; ++i) {
        const unsigned nibble = (flags >> ((3 - i) * 4)) & 0xf;
        if (!(nibble & 8))
            continue;
        std::optional<Member::Time> t = i == 0 ? m.mtime : fromDos(r.u32());
        std::uint32_t rest = 0; // in 100 ns, the most significant bytes stored
        const unsigned count = nibble & 3;
        for (unsigned j = 0; j < count; ++j)
            rest |= std::uint32_t(r.u8()) << ((j + 3 - count) * 8);
        if (t) {
            if (nibble & 4)
                t->seconds += 1;
            t->nanoseconds = std::min<std::uint32_t>(rest, 9999999) * 100;
        }
        if (slots[i])
            *slots[i] = t;
    }
}

Member readFileHeader(const Block &b, std::size_t volume)
{
    ByteReader r{std::span<const std::uint8_t>(b.bytes).subspan(7)};
    Member m;
    r.u32(); // packed size, already known
    std::uint64_t unpacked = r.u32();
    const std::uint8_t hostOs = r.u8();
    m.crc = r.u32();
    m.mtime = fromDos(r.u32());
    const std::uint8_t unpackVersion = r.u8();
    const std::uint8_t method = r.u8();
    const std::uint16_t nameSize = r.u16();
    const std::uint32_t attributes = r.u32();
    if (b.flags & 0x100) {
        r.u32();
        unpacked |= std::uint64_t(r.u32()) << 32;
    }
    m.size = unpacked;
    const auto stored = r.bytes(nameSize);
    if (b.flags & 0x200) {
        const auto nul = std::find(stored.begin(), stored.end(), std::uint8_t(0));
        if (nul == stored.end()) {
            m.name.assign(stored.begin(), stored.end()); // RAR 3 wrote plain UTF-8 here
        } else if (std::optional<std::string> name = decodeRar4UnicodeName(stored)) {
            m.name = std::move(*name);
        } else {
            m.name.assign(stored.begin(), nul);
            m.nameUnicode = false;
        }
    } else {
        m.name.assign(stored.begin(), stored.end());
        m.nameUnicode = false;
    }
    // Windows writers store backslashes, which RAR never allows inside a name.
    std::replace(m.name.begin(), m.name.end(), '\\', '/');

    std::optional<std::array<std::uint8_t, 8>> salt;
    if (b.flags & 0x400) {
        std::array<std::uint8_t, 8> s{};
        std::memcpy(s.data(), r.bytes(8).data(), 8);
        salt = s;
    }
    if ((b.flags & 0x1000) && r.remaining() >= 2)
        readExtTime(r, m);

    m.isDirectory = (b.flags & 0xe0) == 0xe0;
    m.dictionary = std::uint64_t(64) << 10 << ((b.flags >> 5) & 7);
    m.solid = b.flags & 0x10;
    if (method != 0x30 && !m.isDirectory) {
        if (unpackVersion <= 15)
            m.method = Method::rar15;
        else if (unpackVersion <= 26)
            m.method = Method::rar20;
        else if (unpackVersion <= 36)
            m.method = Method::rar29;
        else
            throw ArchiveError::readFailed(m.name + "：不支持的 RAR 压缩版本");
    }
    if (hostOs == 3 || hostOs == 5) { // Unix, BeOS: the mode as stat gives it
        m.mode = attributes & 07777;
        if ((attributes & S_IFMT) == S_IFLNK)
            m.link = Member::Link::symlink; // the target is the member's data
        if ((attributes & S_IFMT) == S_IFDIR)
            m.isDirectory = true;
    } else {
        if (attributes & 0x10)
            m.isDirectory = true;
        m.mode = m.isDirectory ? 0755 : ((attributes & 1) ? 0444 : 0644);
    }

    Piece piece;
    piece.volume = volume;
    piece.offset = b.dataOffset;
    piece.length = b.dataSize;
    if (b.flags & 0x04) {
        m.encrypted = true;
        Encryption e;
        e.kind = unpackVersion >= 29 ? Encryption::Kind::rar30 : unpackVersion >= 20 ? Encryption::Kind::rar20 : Encryption::Kind::rar15;
        e.salt30 = salt;
        piece.encryption = e;
    }
    m.pieces.push_back(piece);
    m.complete = !(b.flags & 0x02);
    return m;
}

// RAR 2.x kept the archive comment in the main header, after its own fields, as a block of
// its own: type 0x75, the comment's size, unpack version and method, and the low 16 bits of
// its CRC-32, then the packed text. The main header's CRC leaves it out.
std::optional<Member> oldStyleComment(const Block &b, std::size_t volume)
{
    constexpr std::size_t kMainFields = 13, kCommentFields = 13;
    if (b.bytes.size() < kMainFields + kCommentFields)
        return std::nullopt;
    ByteReader r{std::span<const std::uint8_t>(b.bytes).subspan(kMainFields)};
    r.u16(); // its header CRC, which old writers did not keep either
    if (r.u8() != kComment)
        return std::nullopt;
    r.u16();
    const std::uint16_t size = r.u16();
    if (size < kCommentFields || size > b.bytes.size() - kMainFields)
        return std::nullopt;
    Member m;
    m.name = "CMT";
    m.nameUnicode = false;
    m.size = r.u16();
    const std::uint8_t version = r.u8();
    const std::uint8_t method = r.u8();
    m.crc = r.u16();
    m.crcLow16 = true;
    if (method != 0x30) {
        if (version < 15 || version > 29 || method > 0x35)
            return std::nullopt;
        m.method = version <= 15 ? Method::rar15 : version <= 26 ? Method::rar20 : Method::rar29;
        m.dictionary = 64 << 10;
    }
    Piece piece;
    piece.volume = volume;
    piece.offset = b.dataOffset - b.bytes.size() + kMainFields + kCommentFields;
    piece.length = size - kCommentFields;
    m.pieces.push_back(piece);
    return m;
}

} // namespace

std::optional<std::string> decodeRar4UnicodeName(std::span<const std::uint8_t> stored)
{
    const auto nul = std::find(stored.begin(), stored.end(), std::uint8_t(0));
    const std::span<const std::uint8_t> narrow(stored.begin(), nul);
    if (nul == stored.end())
        return std::nullopt;
    const std::span<const std::uint8_t> packed(nul + 1, stored.end());
    std::vector<UChar> wide;
    std::size_t at = 0;
    const auto byte = [&]() -> std::optional<std::uint8_t> {
        if (at >= packed.size())
            return std::nullopt;
        return packed[at++];
    };
    const std::optional<std::uint8_t> high = byte();
    if (!high)
        return std::nullopt;
    unsigned flags = 0;
    int flagBits = 0;
    while (at < packed.size() && wide.size() < 4096) {
        if (flagBits == 0) {
            flags = *byte();
            flagBits = 8;
        }
        switch (flags >> 6) {
        case 0: {
            const auto low = byte();
            if (!low)
                return std::nullopt;
            wide.push_back(*low);
            break;
        }
        case 1: {
            const auto low = byte();
            if (!low)
                return std::nullopt;
            wide.push_back(UChar(*low | *high << 8));
            break;
        }
        case 2: {
            const auto low = byte(), hi = byte();
            if (!low || !hi)
                return std::nullopt;
            wide.push_back(UChar(*low | *hi << 8));
            break;
        }
        default: {
            const auto length = byte();
            if (!length)
                return std::nullopt;
            if (*length & 0x80) {
                const auto correction = byte();
                if (!correction)
                    return std::nullopt;
                for (int n = 0; n < (*length & 0x7f) + 2 && wide.size() < narrow.size(); ++n)
                    wide.push_back(UChar(((narrow[wide.size()] + *correction) & 0xff) | *high << 8));
            } else {
                for (int n = 0; n < *length + 2 && wide.size() < narrow.size(); ++n)
                    wide.push_back(narrow[wide.size()]);
            }
            break;
        }
        }
        flags = (flags << 2) & 0xff;
        flagBits -= 2;
    }
    while (!wide.empty() && wide.back() == 0)
        wide.pop_back();
    std::string out(wide.size() * 3 + 1, '\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), int32_t(out.size()), &length, wide.data(), int32_t(wide.size()), &status);
    if (U_FAILURE(status) || length == 0)
        return std::nullopt;
    out.resize(std::size_t(length));
    return out;
}

bool readRar4Volume(Archive &archive, std::size_t volume, Keys &keys)
{
    VolumeReader reader(archive, volume);
    bool volumeArchive = false;
    while (std::optional<Block> b = reader.next()) {
        switch (b->type) {
        case kMain:
            volumeArchive = b->flags & 0x1;
            if ((b->flags & 0x02) && !archive.commentMember)
                archive.commentMember = oldStyleComment(*b, volume);
            if (b->flags & 0x80) {
                archive.headerEncrypted = true;
                if (!keys.hasPassword())
                    throw ArchiveError::needsPassword();
                reader.encryptHeaders(keys);
            }
            break;
        case kFile: {
            Member m = readFileHeader(*b, volume);
            if (b->flags & 0x01)
                appendContinuation(archive, std::move(m));
            else
                archive.members.push_back(std::move(m));
            break;
        }
        case kNewSub: {
            Member m = readFileHeader(*b, volume);
            if (m.name == "CMT" && !(b->flags & 0x01)) {
                m.nameUnicode = false;
                archive.commentMember = std::move(m);
            }
            break;
        }
        case kEnd:
            return (b->flags & 0x1) != 0;
        default:
            break;
        }
    }
    return volumeArchive;
}

} // namespace kestrum::detail::rar
