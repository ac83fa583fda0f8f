#include "ZipDirectory.h"

#include "common/LittleEndian.h"

#include <kestrum/ArchiveError.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace kestrum::detail::edit {

namespace {

constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kMaxComment = 0xFFFF;

ArchiveError damaged(const std::string &displayName) { return ArchiveError::readFailed(displayName + "：压缩包目录已损坏"); }

// Fills the fields the fixed header left at 0xFFFFFFFF (0xFFFF for the disk) from the Zip64
// field, in the order the format lists them, and drops that field from `extra`.
void resolveZip64(ZipEntry &e, std::uint32_t fixedCompressed, std::uint32_t fixedSize, std::uint32_t fixedOffset,
                  std::uint16_t fixedDisk, const std::string &displayName)
{
    std::size_t at = 0;
    while (at + 4 <= e.extra.size()) {
        const std::uint16_t id = load16(&e.extra[at]);
        const std::uint16_t length = load16(&e.extra[at + 2]);
        if (at + 4 + length > e.extra.size())
            break;
        if (id == 0x0001) {
            const unsigned char *p = &e.extra[at + 4];
            std::size_t left = length;
            const auto take = [&](std::uint64_t &value) {
                if (left < 8)
                    throw damaged(displayName);
                value = load64(p);
                p += 8;
                left -= 8;
            };
            if (fixedSize == kMax32)
                take(e.size);
            if (fixedCompressed == kMax32)
                take(e.compressedSize);
            if (fixedOffset == kMax32)
                take(e.localOffset);
            if (fixedDisk == 0xFFFF && left >= 4 && load32(p) != 0)
                throw ArchiveError::readOnlyVolumes(displayName);
            break;
        }
        at += 4 + length;
    }
    e.extra = withoutExtraField(e.extra, 0x0001);
}

} // namespace

void readExactly(int fd, void *buffer, std::size_t size, std::uint64_t offset, const std::string &displayName)
{
    auto *bytes = static_cast<unsigned char *>(buffer);
    while (size > 0) {
        const ssize_t n = ::pread(fd, bytes, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw n < 0 ? ArchiveError::readFailed(displayName + "：" + std::strerror(errno)) : damaged(displayName);
        bytes += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
}

std::string shownName(const ZipEntry &entry)
{
    const Bytes &extra = entry.extra;
    std::size_t at = 0;
    while (at + 4 <= extra.size()) {
        const std::size_t length = load16(&extra[at + 2]);
        if (at + 4 + length > extra.size())
            break;
        if (load16(&extra[at]) == 0x7075 && length > 5 && extra[at + 4] == 1) {
            const auto crc = static_cast<std::uint32_t>(
                crc32_z(0, reinterpret_cast<const unsigned char *>(entry.name.data()), entry.name.size()));
            if (crc == load32(&extra[at + 5]))
                return std::string(reinterpret_cast<const char *>(&extra[at + 9]), length - 5);
        }
        at += 4 + length;
    }
    return entry.name;
}

Bytes withoutExtraField(const Bytes &extra, std::uint16_t id)
{
    Bytes kept;
    std::size_t at = 0;
    while (at + 4 <= extra.size()) {
        const std::size_t length = load16(&extra[at + 2]);
        if (at + 4 + length > extra.size())
            break;
        if (load16(&extra[at]) != id)
            kept.insert(kept.end(), extra.begin() + static_cast<std::ptrdiff_t>(at),
                        extra.begin() + static_cast<std::ptrdiff_t>(at + 4 + length));
        at += 4 + length;
    }
    // Bytes after the last whole record (some writers pad) are kept as they were.
    kept.insert(kept.end(), extra.begin() + static_cast<std::ptrdiff_t>(std::min(at, extra.size())), extra.end());
    return kept;
}

ZipDirectory readZipDirectory(int fd, const std::string &displayName)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw ArchiveError::readFailed(displayName + "：" + std::strerror(errno));
    const std::uint64_t fileSize = static_cast<std::uint64_t>(st.st_size);
    if (fileSize < kEndSize)
        throw damaged(displayName);

    // The end record: the last signature whose comment runs exactly to the end of the file,
    // else the last one whose comment fits.
    const std::uint64_t tailSize = std::min<std::uint64_t>(fileSize, kEndSize + kMaxComment + 20);
    Bytes tail(tailSize);
    readExactly(fd, tail.data(), tail.size(), fileSize - tailSize, displayName);
    std::optional<std::size_t> endAt, looseEndAt;
    for (std::size_t i = tail.size() - kEndSize + 1; i-- > 0;) {
        if (load32(&tail[i]) != 0x06054b50)
            continue;
        const std::size_t commentLength = load16(&tail[i + 20]);
        if (i + kEndSize + commentLength == tail.size()) {
            endAt = i;
            break;
        }
        if (!looseEndAt && i + kEndSize + commentLength <= tail.size())
            looseEndAt = i;
    }
    if (!endAt)
        endAt = looseEndAt;
    if (!endAt)
        throw damaged(displayName);
    const unsigned char *end = &tail[*endAt];
    const std::uint64_t endOffset = fileSize - tailSize + *endAt;
    if (load16(end + 4) != 0 || load16(end + 6) != 0)
        throw ArchiveError::readOnlyVolumes(displayName);
    ZipDirectory directory;
    directory.comment.assign(reinterpret_cast<const char *>(end + kEndSize),
                             std::min<std::size_t>(load16(end + 20), tail.size() - *endAt - kEndSize));
    std::uint64_t entries = load16(end + 10);
    std::uint64_t directorySize = load32(end + 12);
    std::uint64_t directoryOffset = load32(end + 16);
    std::uint64_t recordsStart = endOffset; // where the directory must end

    if (*endAt >= 20 && load32(&tail[*endAt - 20]) == 0x07064b50) {
        const unsigned char *locator = &tail[*endAt - 20];
        if (load32(locator + 4) != 0 || load32(locator + 16) > 1)
            throw ArchiveError::readOnlyVolumes(displayName);
        const std::uint64_t locatorOffset = endOffset - 20;
        // The record's stated offset may be off by a prefix; it sits right before the locator.
        unsigned char record[56];
        if (locatorOffset < sizeof record)
            throw damaged(displayName);
        const std::uint64_t recordOffset = locatorOffset - sizeof record;
        readExactly(fd, record, sizeof record, recordOffset, displayName);
        if (load32(record) != 0x06064b50)
            throw damaged(displayName);
        if (load32(record + 16) != 0 || load32(record + 20) != 0)
            throw ArchiveError::readOnlyVolumes(displayName);
        entries = load64(record + 32);
        directorySize = load64(record + 40);
        directoryOffset = load64(record + 48);
        recordsStart = recordOffset;
    }
    if (directorySize > recordsStart)
        throw damaged(displayName);
    // Bytes before the zip (a self-extractor) shift every stored offset by the same amount.
    const std::uint64_t directoryAt = recordsStart - directorySize;
    if (directoryAt < directoryOffset)
        throw damaged(displayName);
    const std::uint64_t shift = directoryAt - directoryOffset;

    Bytes central(directorySize);
    readExactly(fd, central.data(), central.size(), directoryAt, displayName);
    directory.entries.reserve(std::min<std::uint64_t>(entries, directorySize / 46));
    std::size_t at = 0;
    while (at + 46 <= central.size() && load32(&central[at]) == 0x02014b50) {
        const unsigned char *h = &central[at];
        ZipEntry e;
        e.madeBy = load16(h + 4);
        e.versionNeeded = load16(h + 6);
        e.flags = load16(h + 8);
        e.method = load16(h + 10);
        e.time = load16(h + 12);
        e.date = load16(h + 14);
        e.crc = load32(h + 16);
        const std::uint32_t fixedCompressed = load32(h + 20), fixedSize = load32(h + 24);
        e.compressedSize = fixedCompressed;
        e.size = fixedSize;
        const std::size_t nameLength = load16(h + 28), extraLength = load16(h + 30), commentLength = load16(h + 32);
        const std::uint16_t disk = load16(h + 34);
        e.internalAttributes = load16(h + 36);
        e.externalAttributes = load32(h + 38);
        const std::uint32_t fixedOffset = load32(h + 42);
        e.localOffset = fixedOffset;
        if (at + 46 + nameLength + extraLength + commentLength > central.size())
            throw damaged(displayName);
        const char *text = reinterpret_cast<const char *>(h + 46);
        e.name.assign(text, nameLength);
        e.extra.assign(h + 46 + nameLength, h + 46 + nameLength + extraLength);
        e.comment.assign(text + nameLength + extraLength, commentLength);
        e.sizesInZip64 = fixedCompressed == kMax32 || fixedSize == kMax32;
        resolveZip64(e, fixedCompressed, fixedSize, fixedOffset, disk, displayName);
        if (disk != 0 && disk != 0xFFFF)
            throw ArchiveError::readOnlyVolumes(displayName);
        e.localOffset += shift;
        directory.hasEncrypted = directory.hasEncrypted || (e.flags & 1) != 0;
        directory.entries.push_back(std::move(e));
        at += 46 + nameLength + extraLength + commentLength;
    }
    if (directory.entries.size() != entries && entries != 0xFFFF)
        throw damaged(displayName);

    // Each member's span: local header, data, and the data descriptor when flag bit 3 says
    // one follows. Spans may not overlap each other or the directory.
    std::vector<std::size_t> order(directory.entries.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return directory.entries[a].localOffset < directory.entries[b].localOffset; });
    directory.prefixSize = order.empty() ? directoryAt : directory.entries[order.front()].localOffset;
    for (std::size_t k = 0; k < order.size(); ++k) {
        ZipEntry &e = directory.entries[order[k]];
        const std::uint64_t limit = k + 1 < order.size() ? directory.entries[order[k + 1]].localOffset : directoryAt;
        unsigned char local[30];
        if (e.localOffset + 30 > limit)
            throw ArchiveError::overlappingMembers();
        readExactly(fd, local, sizeof local, e.localOffset, displayName);
        if (load32(local) != 0x04034b50)
            throw damaged(displayName);
        const std::uint64_t headerSize = 30ULL + load16(local + 26) + load16(local + 28);
        std::uint64_t spanEnd = e.localOffset + headerSize + e.compressedSize;
        if ((e.flags & 8) != 0) {
            // Signature optional; 8-byte sizes when the member is Zip64.
            unsigned char signature[4] = {};
            if (spanEnd + 4 <= limit)
                readExactly(fd, signature, 4, spanEnd, displayName);
            const bool zip64 = e.sizesInZip64 || load32(local + 18) == kMax32 || load32(local + 22) == kMax32;
            spanEnd += (load32(signature) == 0x08074b50 ? 4 : 0) + 4 + (zip64 ? 16 : 8);
        }
        if (spanEnd > limit)
            throw ArchiveError::overlappingMembers();
        e.spanEnd = spanEnd;
    }
    return directory;
}

} // namespace kestrum::detail::edit
