#include "Unpack29Filters.h"

#include "common/LittleEndian.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>

namespace kestrum::detail::rar {

namespace {

bool x86(std::uint8_t *data, std::uint32_t size, std::uint32_t fileOffset, bool e9)
{
    if (size > filter29MemorySize || size < 4)
        return false;
    constexpr std::uint32_t fileSize = 0x1000000;
    for (std::uint32_t pos = 0; pos < size - 4;) {
        const std::uint8_t b = data[pos++];
        if (b != 0xe8 && !(e9 && b == 0xe9))
            continue;
        const std::uint32_t offset = pos + fileOffset;
        const std::uint32_t addr = load32(data + pos);
        if (addr & 0x80000000U) {
            if (((addr + offset) & 0x80000000U) == 0)
                store32(data + pos, addr + fileSize);
        } else if ((addr - fileSize) & 0x80000000U) {
            store32(data + pos, addr - offset);
        }
        pos += 4;
    }
    return true;
}

std::uint32_t itaniumGet(const std::uint8_t *data, unsigned bitPos, unsigned count)
{
    const std::uint8_t *p = data + bitPos / 8;
    return (load32(p) >> (bitPos & 7)) & (0xffffffffU >> (32 - count));
}

void itaniumSet(std::uint8_t *data, std::uint32_t value, unsigned bitPos, unsigned count)
{
    std::uint8_t *p = data + bitPos / 8;
    const unsigned shift = bitPos & 7;
    const std::uint32_t mask = (0xffffffffU >> (32 - count)) << shift;
    store32(p, (load32(p) & ~mask) | ((value << shift) & mask));
}

bool itanium(std::uint8_t *data, std::uint32_t size, std::uint32_t fileOffset)
{
    if (size > filter29MemorySize || size < 21)
        return false;
    static constexpr std::uint8_t masks[16] = {4, 4, 6, 6, 0, 0, 7, 7, 4, 4, 0, 0, 4, 4, 0, 0};
    fileOffset >>= 4;
    for (std::uint32_t pos = 0; pos < size - 21; pos += 16, ++fileOffset) {
        const int type = (data[pos] & 0x1f) - 0x10;
        if (type < 0)
            continue;
        const std::uint8_t cmdMask = masks[type];
        for (unsigned slot = 0; slot <= 2; ++slot) {
            if (!(cmdMask & (1U << slot)))
                continue;
            const unsigned start = slot * 41 + 5;
            if (itaniumGet(data + pos, start + 37, 4) != 5)
                continue;
            const std::uint32_t target = itaniumGet(data + pos, start + 13, 20);
            itaniumSet(data + pos, (target - fileOffset) & 0xfffff, start + 13, 20);
        }
    }
    return true;
}

bool delta(std::uint8_t *mem, std::uint32_t size, std::uint32_t channels)
{
    if (size > filter29MemorySize / 2 || channels == 0 || channels > 1024)
        return false;
    std::uint32_t src = 0;
    for (std::uint32_t ch = 0; ch < channels; ++ch) {
        std::uint8_t prev = 0;
        for (std::uint32_t dst = size + ch; dst < 2 * size; dst += channels)
            mem[dst] = prev = std::uint8_t(prev - mem[src++]);
    }
    return true;
}

bool rgb(std::uint8_t *mem, std::uint32_t size, std::uint32_t widthReg, std::uint32_t posR)
{
    const std::uint32_t width = widthReg - 3;
    if (size > filter29MemorySize / 2 || size < 3 || width > size || posR > 2)
        return false;
    const std::uint8_t *src = mem;
    std::uint8_t *dst = mem + size;
    for (std::uint32_t ch = 0; ch < 3; ++ch) {
        std::uint8_t prev = 0;
        for (std::uint32_t i = ch; i < size; i += 3) {
            int predicted = prev;
            if (i >= width + 3) {
                const int upper = dst[i - width];
                const int upperLeft = dst[i - width - 3];
                predicted = prev + upper - upperLeft;
                const int pa = std::abs(predicted - prev);
                const int pb = std::abs(predicted - upper);
                const int pc = std::abs(predicted - upperLeft);
                if (pa <= pb && pa <= pc)
                    predicted = prev;
                else if (pb <= pc)
                    predicted = upper;
                else
                    predicted = upperLeft;
            }
            dst[i] = prev = std::uint8_t(predicted - *src++);
        }
    }
    for (std::uint32_t i = posR; i + 2 < size; i += 3) {
        const std::uint8_t g = dst[i + 1];
        dst[i] = std::uint8_t(dst[i] + g);
        dst[i + 2] = std::uint8_t(dst[i + 2] + g);
    }
    return true;
}

bool audio(std::uint8_t *mem, std::uint32_t size, std::uint32_t channels)
{
    if (size > filter29MemorySize / 2 || channels == 0 || channels > 128)
        return false;
    const std::uint8_t *src = mem;
    std::uint8_t *dst = mem + size;
    for (std::uint32_t ch = 0; ch < channels; ++ch) {
        std::uint32_t prevByte = 0;
        int prevDelta = 0, d1 = 0, d2 = 0, d3 = 0, k1 = 0, k2 = 0, k3 = 0;
        std::uint32_t dif[7] = {};
        std::uint32_t count = 0;
        for (std::uint32_t i = ch; i < size; i += channels, ++count) {
            d3 = d2;
            d2 = prevDelta - d1;
            d1 = prevDelta;
            std::uint32_t predicted = 8 * prevByte + std::uint32_t(k1 * d1 + k2 * d2 + k3 * d3);
            predicted = (predicted >> 3) & 0xff;
            const std::uint32_t cur = *src++;
            predicted -= cur;
            dst[i] = std::uint8_t(predicted);
            prevDelta = static_cast<std::int8_t>(std::uint8_t(predicted - prevByte));
            prevByte = predicted & 0xff;
            const int d = static_cast<std::int8_t>(std::uint8_t(cur)) * 8;
            dif[0] += std::abs(d);
            dif[1] += std::abs(d - d1);
            dif[2] += std::abs(d + d1);
            dif[3] += std::abs(d - d2);
            dif[4] += std::abs(d + d2);
            dif[5] += std::abs(d - d3);
            dif[6] += std::abs(d + d3);
            if ((count & 0x1f) == 0) {
                std::uint32_t minDif = dif[0];
                unsigned minIndex = 0;
                dif[0] = 0;
                for (unsigned j = 1; j < 7; ++j) {
                    if (dif[j] < minDif) {
                        minDif = dif[j];
                        minIndex = j;
                    }
                    dif[j] = 0;
                }
                switch (minIndex) {
                case 1: if (k1 >= -16) --k1; break;
                case 2: if (k1 < 16) ++k1; break;
                case 3: if (k2 >= -16) --k2; break;
                case 4: if (k2 < 16) ++k2; break;
                case 5: if (k3 >= -16) --k3; break;
                case 6: if (k3 < 16) ++k3; break;
                default: break;
                }
            }
        }
    }
    return true;
}

} // namespace

Filter29 identifyFilter29(const std::uint8_t *code, std::size_t size)
{
    struct Known {
        std::size_t size;
        std::uint32_t crc;
        Filter29 type;
    };
    static constexpr Known known[] = {
        {53, 0xad576887, Filter29::e8},      {57, 0x3cd7e57e, Filter29::e8e9},
        {120, 0x3769893f, Filter29::itanium}, {29, 0x0e06077d, Filter29::delta},
        {149, 0x1c2c5dc8, Filter29::rgb},    {216, 0xbc85e701, Filter29::audio},
    };
    // The first byte is a check: the XOR of all the others.
    std::uint8_t x = 0;
    for (std::size_t i = 1; i < size; ++i)
        x ^= code[i];
    if (size == 0 || x != code[0])
        return Filter29::unknown;
    const auto crc = static_cast<std::uint32_t>(crc32(0, code, static_cast<uInt>(size)));
    for (const Known &k : known)
        if (k.size == size && k.crc == crc)
            return k.type;
    return Filter29::unknown;
}

FilterResult29 runFilter29(Filter29 type, std::uint8_t *memory, const std::uint32_t (&r)[7])
{
    const std::uint32_t size = r[4];
    FilterResult29 result;
    result.size = size & (filter29MemorySize - 1);
    switch (type) {
    case Filter29::e8: result.ok = x86(memory, size, r[6], false); break;
    case Filter29::e8e9: result.ok = x86(memory, size, r[6], true); break;
    case Filter29::itanium: result.ok = itanium(memory, size, r[6]); break;
    case Filter29::delta: result.ok = delta(memory, size, r[0]); result.offset = result.size; break;
    case Filter29::rgb: result.ok = rgb(memory, size, r[0], r[1]); result.offset = result.size; break;
    case Filter29::audio: result.ok = audio(memory, size, r[0]); result.offset = result.size; break;
    case Filter29::unknown: break;
    }
    return result;
}

} // namespace kestrum::detail::rar
