#pragma once

// The formats' little-endian fields, read and written a byte at a time: any alignment, any host.

#include <cstdint>

namespace kestrum::detail {

inline std::uint16_t load16(const std::uint8_t *p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline std::uint32_t load32(const std::uint8_t *p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

inline std::uint64_t load64(const std::uint8_t *p)
{
    return load32(p) | std::uint64_t(load32(p + 4)) << 32;
}

// A field of `bytes` bytes (at most 8), such as zip64's extra fields, whose width varies.
inline std::uint64_t loadLittleEndian(const std::uint8_t *p, int bytes)
{
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

inline void store32(std::uint8_t *p, std::uint32_t v)
{
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
    p[2] = std::uint8_t(v >> 16);
    p[3] = std::uint8_t(v >> 24);
}

} // namespace kestrum::detail
