#pragma once

// Reading and writing the archive file, and the 32 bytes that open every 7z.

#include "HeaderModel.h"

#include "read/Volumes.h"

#include <cstddef>
#include <cstdint>

namespace kestrum::detail::sevenzip {

// Reads exactly n bytes at offset; throws readFailed when the file ends first. The archive is
// read through a JoinedFile, so a split set reads like the one file it was cut from.
void readExactly(const JoinedFile &file, std::uint64_t offset, void *into, std::size_t n);

// Writes all n bytes at the current position; throws writeFailed.
void writeAll(int fd, const void *from, std::size_t n);

std::uint64_t fileSize(const JoinedFile &file);

// Little-endian numbers as the signature header stores them.
std::uint64_t le64(const std::uint8_t *p);
std::uint32_t le32(const std::uint8_t *p);

// The CRC-32 every 7z checksum uses (liblzma's).
std::uint32_t crc32(const Bytes &b);

// The 32 bytes that open every 7z: signature, version, and where the header is.
Bytes signatureHeader(std::uint64_t nextHeaderOffset, const Bytes &nextHeader);

// The header as stored: the bytes at the end that the signature header points to.
Bytes readNextHeader(const JoinedFile &fd);

} // namespace kestrum::detail::sevenzip
