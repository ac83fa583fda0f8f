#pragma once

// Reading an archive's headers into the model (Archive.h), volume by volume.

#include "Archive.h"
#include "Crypto.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace kestrum::detail::rar {

inline constexpr std::uint8_t kRar5Signature[8] = {0x52, 0x61, 0x72, 0x21, 0x1a, 0x07, 0x01, 0x00};
inline constexpr std::uint8_t kRar4Signature[7] = {0x52, 0x61, 0x72, 0x21, 0x1a, 0x07, 0x00};

// 5 or 4 when the file starts with that generation's signature, else 0.
int signatureGeneration(const std::filesystem::path &path);

// Parses every volume of the set `anyVolume` belongs to. Throws needsPassword for encrypted
// headers without the right password, missingVolume for a gap, readFailed for damage, cancelled
// when `stop` answers true during a RAR5 key derivation.
Archive readArchive(const std::filesystem::path &anyVolume, Keys &keys, const std::function<bool()> &stop = {});

// One volume's headers, appended to `archive` (members continued from the volume before are
// joined to theirs). Returns false when the volume says it is the last.
bool readRar5Volume(Archive &archive, std::size_t volume, Keys &keys, const std::function<bool()> &stop);
bool readRar4Volume(Archive &archive, std::size_t volume, Keys &keys);

// Both: reads exactly `size` bytes at `offset` of a volume or throws readFailed (truncated).
void readAt(const Archive &archive, std::size_t volume, std::uint64_t offset, std::uint8_t *into, std::size_t size);
std::uint64_t volumeSize(const Archive &archive, std::size_t volume);

// Joins a piece continued from the volume before onto the member it continues.
void appendContinuation(Archive &archive, Member &&part);

// RAR 2.x–4.x Unicode names: the stored name's bytes after its NUL, decoded against the bytes
// before it, as UTF-8; nullopt when they do not decode.
std::optional<std::string> decodeRar4UnicodeName(std::span<const std::uint8_t> stored);

} // namespace kestrum::detail::rar
