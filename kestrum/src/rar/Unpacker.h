#pragma once

// The face every RAR decompressor shows the container layer: a member's packed bytes in
// (decrypted, volumes joined), its unpacked bytes out. Codecs know nothing of headers,
// volumes, passwords or checksums; the container knows nothing of how a method decodes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kestrum::detail::rar {

// Supplies the current member's packed bytes: returns how many it wrote into `into`, 0 only
// at the end of that member's packed data. An unpacker may call it from a thread of its own,
// one call at a time, and never after startMember for the next member or its own destruction.
using PackedReader = std::function<std::size_t(std::uint8_t *into, std::size_t size)>;

enum class Method {
    rar15, // RAR 1.5 (unpack version 15)
    rar20, // RAR 2.0 and 2.6 (20, 26), audio included
    rar29, // RAR 2.9 to 4.x (29, 36): LZSS, PPMd variant H, the standard filters
    rar50, // RAR 5.0 algorithm
    rar70, // RAR 7.0 algorithm (version field 1: larger dictionaries, more distance codes)
};

inline constexpr std::uint64_t unknownSize = UINT64_MAX;

class Unpacker {
public:
    virtual ~Unpacker() = default;
    // Starts the next member. `solid` keeps the window, tables and model of the member before;
    // the first member given to an unpacker is never solid. `unpackedSize` is the member's size,
    // or unknownSize (then the member ends where its packed data says it does).
    virtual void startMember(PackedReader packed, std::uint64_t unpackedSize, bool solid) = 0;
    // Writes up to `size` bytes of the member into `into`; 0 once the member is complete.
    // Damaged data throws ArchiveError::readFailed; never reads past the member's packed data.
    virtual std::size_t read(std::uint8_t *into, std::size_t size) = 0;
};

// `dictionarySize` as the header declares it. Throws ArchiveError (readFailed, saying how much
// memory the dictionary needs) when it cannot be had within the memory budget.
std::unique_ptr<Unpacker> makeUnpacker(Method method, std::uint64_t dictionarySize);
// Whether makeUnpacker has a codec for `method`, without making one (a window each).
bool hasUnpacker(Method method);

// "256 MiB", "1.5 GiB": memory as the messages below give it.
std::string memoryText(std::uint64_t bytes);
// Throws readFailed ("<what>需要 … 内存，超出可用的 …") when `bytes` exceed the memory budget.
void requireMemory(const std::string &what, std::uint64_t bytes);

} // namespace kestrum::detail::rar
