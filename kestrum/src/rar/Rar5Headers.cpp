// RAR5 headers: blocks of a CRC-32, a vint size, a type and flags, optionally encrypted whole
// (-hp) with AES-256-CBC under the archive's key.
#include "Bytes.h"
#include "Headers.h"

#include <kestrum/ArchiveError.h>

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace kestrum::detail::rar {

namespace {

constexpr std::uint64_t kMaxHeader = 2u << 20; // RAR5 headers are at most 2 MiB

enum : std::uint64_t {
    kMain = 1,
    kFile = 2,
    kService = 3,
    kEncryption = 4,
    kEnd = 5,
};
enum : std::uint64_t {
    kHasExtra = 0x1,
    kHasData = 0x2,
    kSplitBefore = 0x8,
    kSplitAfter = 0x10,
};

struct Block {
    std::vector<std::uint8_t> bytes; // from the type field to the header's end
    std::uint64_t type = 0;
    std::uint64_t flags = 0;
    std::uint64_t extraSize = 0;
    std::uint64_t dataSize = 0;
    std::uint64_t dataOffset = 0;
    std::size_t bodyAt = 0; // where the type-specific fields start in `bytes`
};

std::uint32_t crc32Of(const std::uint8_t *data, std::size_t size)
{
    return std::uint32_t(::crc32(::crc32(0, nullptr, 0), data, uInt(size)));
}

class VolumeReader {
public:
    VolumeReader(Archive &archive, std::size_t volume) : archive_(archive), volume_(volume)
    {
        size_ = volumeSize(archive, volume);
        pos_ = sizeof kRar5Signature;
    }

    // The next block, or nullopt at the volume's end.
    std::optional<Block> next()
    {
        if (pos_ >= size_)
            return std::nullopt;
        std::vector<std::uint8_t> raw;
        std::uint64_t consumed = 0;
        if (headerKeys_) {
            if (size_ - pos_ < 32)
                throw ArchiveError::readFailed("RAR 压缩包不完整");
            std::array<std::uint8_t, 16> iv{};
            readAt(archive_, volume_, pos_, iv.data(), 16);
            std::uint8_t first[16];
            readAt(archive_, volume_, pos_ + 16, first, 16);
            {
                CbcDecryptor d(headerKeys_->aes, iv);
                d.decrypt(first, 16);
            }
            const std::uint64_t total = headerTotal(first, 16);
            const std::uint64_t padded = (total + 15) / 16 * 16;
            if (padded > size_ - pos_ - 16)
                throw ArchiveError::readFailed("RAR 压缩包不完整");
            raw.resize(std::size_t(padded));
            readAt(archive_, volume_, pos_ + 16, raw.data(), raw.size());
            CbcDecryptor d(headerKeys_->aes, iv);
            d.decrypt(raw.data(), raw.size());
            raw.resize(std::size_t(total));
            consumed = 16 + padded;
        } else {
            std::uint8_t first[14] = {};
            const std::size_t got = std::size_t(std::min<std::uint64_t>(sizeof first, size_ - pos_));
            readAt(archive_, volume_, pos_, first, got);
            const std::uint64_t total = headerTotal(first, got);
            if (total > size_ - pos_)
                throw ArchiveError::readFailed("RAR 压缩包不完整");
            raw.resize(std::size_t(total));
            readAt(archive_, volume_, pos_, raw.data(), raw.size());
            consumed = total;
        }
        const std::uint32_t stored = std::uint32_t(raw[0]) | std::uint32_t(raw[1]) << 8 | std::uint32_t(raw[2]) << 16 | std::uint32_t(raw[3]) << 24;
        if (crc32Of(raw.data() + 4, raw.size() - 4) != stored)
            throw ArchiveError::readFailed("RAR 头部校验失败");

        ByteReader r{std::span<const std::uint8_t>(raw).subspan(4)};
        r.vint(); // the size, known
        Block b;
        const std::size_t typeAt = 4 + r.position();
        b.type = r.vint();
        b.flags = r.vint();
        if (b.flags & kHasExtra)
            b.extraSize = r.vint();
        if (b.flags & kHasData)
            b.dataSize = r.vint();
        b.bodyAt = 4 + r.position() - typeAt;
        b.bytes.assign(raw.begin() + std::ptrdiff_t(typeAt), raw.end());
        if (b.extraSize > b.bytes.size() - b.bodyAt)
            damagedHeader();
        b.dataOffset = pos_ + consumed;
        if (b.dataSize > size_ - b.dataOffset)
            throw ArchiveError::readFailed("RAR 压缩包不完整");
        pos_ = b.dataOffset + b.dataSize;
        return b;
    }

    void useHeaderKeys(const Rar5Keys &keys) { headerKeys_ = &keys; }

private:
    // 4 bytes of CRC, the vint size and the header it counts.
    static std::uint64_t headerTotal(const std::uint8_t *first, std::size_t got)
    {
        if (got < 5)
            throw ArchiveError::readFailed("RAR 压缩包不完整");
        ByteReader r(std::span<const std::uint8_t>(first + 4, got - 4));
        const std::uint64_t size = r.vint();
        if (size == 0 || size > kMaxHeader)
            damagedHeader();
        return 4 + r.position() + size;
    }

    Archive &archive_;
    std::size_t volume_;
    std::uint64_t size_ = 0;
    std::uint64_t pos_ = 0;
    const Rar5Keys *headerKeys_ = nullptr;
};

Member::Time fromFiletime(std::uint64_t ticks)
{
    // 100 ns ticks since 1601.
    constexpr std::int64_t epochDelta = 11644473600LL;
    return {std::int64_t(ticks / 10000000) - epochDelta, std::uint32_t(ticks % 10000000) * 100};
}

void readExtra(ByteReader extra, Member &m, std::uint64_t hostOs)
{
    (void)hostOs;
    while (!extra.atEnd()) {
        const std::uint64_t size = extra.vint();
        ByteReader record = extra.sub(size);
        const std::uint64_t type = record.vint();
        switch (type) {
        case 1: { // encryption
            if (record.vint() != 0)
                throw ArchiveError::readFailed("不支持的 RAR 加密版本");
            const std::uint64_t flags = record.vint();
            Encryption e;
            e.kind = Encryption::Kind::rar5;
            e.rar5.kdfLog2 = record.u8();
            std::memcpy(e.rar5.salt.data(), record.bytes(16).data(), 16);
            std::memcpy(e.iv.data(), record.bytes(16).data(), 16);
            if (flags & 1) {
                std::array<std::uint8_t, 8> check{};
                std::memcpy(check.data(), record.bytes(8).data(), 8);
                const auto sum = record.bytes(4);
                // A damaged check value would turn the right password away.
                if (checkValueIntact(check, std::span<const std::uint8_t, 4>(sum.data(), 4)))
                    e.rar5.check = check;
            }
            e.macChecksums = flags & 2;
            m.encrypted = true;
            if (!m.pieces.empty())
                m.pieces.back().encryption = e;
            break;
        }
        case 2: // hash
            if (record.vint() == 0) {
                Digest d{};
                std::memcpy(d.data(), record.bytes(32).data(), 32);
                m.blake2sp = d;
            }
            break;
        case 3: { // times
            const std::uint64_t flags = record.vint();
            const bool unix = flags & 1;
            std::optional<Member::Time> *slots[3] = {&m.mtime, &m.ctime, &m.atime};
            for (int i = 0; i < 3; ++i) {
                if (!(flags & (2u << i)))
                    continue;
                *slots[i] = unix ? Member::Time{std::int64_t(record.u32()), 0} : fromFiletime(record.u64());
            }
            if (unix && (flags & 0x10))
                for (int i = 0; i < 3; ++i)
                    if (flags & (2u << i)) {
                        const std::uint32_t ns = record.u32();
                        if (ns < 1000000000u)
                            (*slots[i])->nanoseconds = ns;
                    }
            break;
        }
        case 5: { // redirection
            const std::uint64_t kind = record.vint();
            record.vint(); // flags: whether the target is a folder
            std::string target = record.text(record.vint());
            if (kind == 2 || kind == 3) {
                // Windows links name their target the Windows way.
                std::replace(target.begin(), target.end(), '\\', '/');
                if (target.starts_with("/?\?/"))
                    target.erase(0, 4);
            }
            if (kind >= 1 && kind <= 3)
                m.link = Member::Link::symlink;
            else if (kind == 4)
                m.link = Member::Link::hardlink;
            else if (kind == 5)
                m.link = Member::Link::fileCopy;
            m.target = std::move(target);
            break;
        }
        default:
            break;
        }
    }
}

Member readFileHeader(const Block &b, std::size_t volume)
{
    ByteReader r{std::span<const std::uint8_t>(b.bytes).subspan(b.bodyAt, b.bytes.size() - b.bodyAt - std::size_t(b.extraSize))};
    Member m;
    const std::uint64_t fileFlags = r.vint();
    m.size = r.vint();
    const std::uint64_t attributes = r.vint();
    if (fileFlags & 0x2)
        m.mtime = Member::Time{std::int64_t(r.u32()), 0};
    if (fileFlags & 0x4)
        m.crc = r.u32();
    m.sizeKnown = !(fileFlags & 0x8);
    const std::uint64_t compression = r.vint();
    const std::uint64_t hostOs = r.vint();
    m.name = r.text(r.vint());
    m.isDirectory = fileFlags & 0x1;

    const std::uint64_t version = compression & 0x3f;
    const std::uint64_t method = (compression >> 7) & 7;
    m.solid = compression & 0x40;
    const unsigned dictLog = unsigned((compression >> 10) & 0x1f);
    if (version > 1 || (version == 0 && dictLog > 15) || dictLog > 23)
        throw ArchiveError::readFailed(m.name + "：不支持的 RAR 压缩版本");
    m.dictionary = (std::uint64_t(128) << 10) << dictLog;
    if (version == 1)
        m.dictionary += m.dictionary / 32 * ((compression >> 15) & 0x1f);
    if (method != 0 && !m.isDirectory)
        m.method = version == 1 ? Method::rar70 : Method::rar50;

    if (hostOs == 1) { // Unix: the mode as stat gives it
        m.mode = std::uint32_t(attributes & 07777);
        if ((attributes & S_IFMT) == S_IFLNK)
            m.link = Member::Link::symlink;
        if ((attributes & S_IFMT) == S_IFDIR)
            m.isDirectory = true;
    } else { // Windows attributes: read-only and folder
        m.mode = m.isDirectory ? 0755 : ((attributes & 1) ? 0444 : 0644);
    }

    Piece piece;
    piece.volume = volume;
    piece.offset = b.dataOffset;
    piece.length = b.dataSize;
    m.pieces.push_back(piece);
    m.complete = !(b.flags & kSplitAfter);
    readExtra(ByteReader(std::span(b.bytes).subspan(b.bytes.size() - std::size_t(b.extraSize))), m, hostOs);
    if (m.link == Member::Link::symlink && m.target.empty() && hostOs == 1)
        m.target = {}; // stored as the member's data by older writers; read then
    if (m.link != Member::Link::none && m.link != Member::Link::symlink)
        m.method.reset();
    return m;
}

Rar5KeyParams readKeyParams(ByteReader &r, bool withCheck)
{
    Rar5KeyParams p;
    p.kdfLog2 = r.u8();
    std::memcpy(p.salt.data(), r.bytes(16).data(), 16);
    if (withCheck) {
        std::array<std::uint8_t, 8> check{};
        std::memcpy(check.data(), r.bytes(8).data(), 8);
        const auto sum = r.bytes(4);
        if (checkValueIntact(check, std::span<const std::uint8_t, 4>(sum.data(), 4)))
            p.check = check;
    }
    return p;
}

} // namespace

bool readRar5Volume(Archive &archive, std::size_t volume, Keys &keys, const std::function<bool()> &stop)
{
    VolumeReader reader(archive, volume);
    bool volumeArchive = false;
    while (std::optional<Block> b = reader.next()) {
        ByteReader body(std::span(b->bytes).subspan(b->bodyAt));
        switch (b->type) {
        case kMain: {
            const std::uint64_t flags = body.vint();
            volumeArchive = flags & 0x1;
            break;
        }
        case kEncryption: {
            if (body.vint() != 0)
                throw ArchiveError::readFailed("不支持的 RAR 加密版本");
            const std::uint64_t flags = body.vint();
            const Rar5KeyParams params = readKeyParams(body, flags & 1);
            archive.headerEncrypted = true;
            archive.headerKey = params;
            if (!keys.hasPassword() || !keys.fits(params, stop))
                throw ArchiveError::needsPassword();
            reader.useHeaderKeys(keys.rar5(params, stop));
            break;
        }
        case kFile:
        case kService: {
            Member m = readFileHeader(*b, volume);
            if (b->type == kService) {
                // The archive comment is a service block named CMT; its data is the text.
                if (m.name == "CMT" && !(b->flags & kSplitBefore))
                    archive.commentMember = std::move(m);
                break;
            }
            if (b->flags & kSplitBefore)
                appendContinuation(archive, std::move(m));
            else
                archive.members.push_back(std::move(m));
            break;
        }
        case kEnd: {
            const std::uint64_t flags = body.vint();
            return (flags & 0x1) != 0;
        }
        default:
            break; // unknown blocks are skipped by their size
        }
    }
    // A volume without an end block: the set goes on only if it said it was a volume.
    return volumeArchive;
}

} // namespace kestrum::detail::rar
