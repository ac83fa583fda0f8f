/*
 * Moves raw bytes between the 7z code and storage, and builds and checks the fixed block at the
 * front of an archive. readNextHeader pulls that block in through readExactly, verifies its
 * signature and checksum, then follows the offset and size inside it to the stored header;
 * signatureHeader produces the same layout for writing. Problems leave as exceptions, and no state
 * is kept between calls.
 */
#include "FileAccess.h"

#include <kestrum/ArchiveError.h>

#include <lzma.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace kestrum::detail::sevenzip {

void readExactly(const JoinedFile &file, std::uint64_t offset, void *into, std::size_t n)
{
    auto *p = static_cast<std::uint8_t *>(into);
    // A read may return less than asked, so pointer, count and offset advance together; n of 0
    // returns without reading.
    while (n > 0) {
        const ssize_t got = file.read(p, n, offset);
        if (got < 0 && errno == EINTR)
            continue;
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
    // Each byte is widened before shifting, because shifting a plain int by 32 or more is
    // undefined.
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

Bytes signatureHeader(std::uint64_t nextHeaderOffset, const Bytes &nextHeader)
{
    // These 20 bytes are built first because their CRC is stored ahead of them: 6 + 2 + 4 + 20
    // makes 32.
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

Bytes readNextHeader(const JoinedFile &fd)
{
    std::array<std::uint8_t, 32> start{};
    readExactly(fd, 0, start.data(), start.size());
    if (!std::equal(kSignature.begin(), kSignature.end(), start.begin()))
        throw ArchiveError::unsupportedFormat();
    if (lzma_crc32(start.data() + 12, 20, 0) != le32(start.data() + 8))
        damaged();
    const std::uint64_t offset = le64(start.data() + 12), size = le64(start.data() + 20);
    const std::uint64_t total = fileSize(fd);
    // The offset counts from the end of the 32 bytes. With total 100 and offset 60, size may be at
    // most 8; capping the offset keeps the subtraction from wrapping, and the check precedes the
    // allocation.
    if (size > kMaxHeaderSize || offset > total || size > total - 32 - std::min(offset, total - 32) || 32 + offset + size > total)
        throw ArchiveError::readFailed("7z 压缩包不完整");
    Bytes header(size);
    readExactly(fd, 32 + offset, header.data(), header.size());
    if (lzma_crc32(header.data(), header.size(), 0) != le32(start.data() + 28))
        damaged();
    return header;
}

} // namespace kestrum::detail::sevenzip
