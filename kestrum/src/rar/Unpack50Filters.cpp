#include "Unpack50Filters.h"

#include "common/LittleEndian.h"

#include <cstring>

namespace kestrum::detail::rar::unpack50 {

namespace {

// The packed form stores each channel's differences one channel after the other.
void undoDelta(std::uint8_t *data, std::uint32_t length, unsigned channels, std::vector<std::uint8_t> &scratch)
{
    scratch.assign(data, data + length);
    const std::uint8_t *source = scratch.data();
    for (unsigned channel = 0; channel < channels; ++channel) {
        std::uint8_t previous = 0;
        for (std::uint32_t at = channel; at < length; at += channels)
            data[at] = previous = static_cast<std::uint8_t>(previous - *source++);
    }
}

void undoX86(std::uint8_t *data, std::uint32_t length, std::uint32_t fileOffset, bool e9Too)
{
    constexpr std::uint32_t addressSpace = 0x1000000;
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    // Opcodes are rare: eight bytes at a time are skipped while none of them is one. E8 and E9
    // differ in the low bit only, so one compare finds both.
    const std::uint64_t lowBit = e9Too ? ones : 0;
    const std::uint64_t wanted = (e9Too ? 0xE9 : 0xE8) * ones;
    for (std::uint32_t at = 0; at + 4 < length;) {
        while (at + 12 < length) {
            std::uint64_t word;
            std::memcpy(&word, data + at, sizeof word);
            const std::uint64_t x = (word | lowBit) ^ wanted;
            if ((x - ones) & ~x & (ones << 7))
                break;
            at += 8;
        }
        const std::uint8_t op = data[at++];
        if (op != 0xE8 && !(e9Too && op == 0xE9))
            continue;
        const std::uint32_t offset = (at + fileOffset) % addressSpace;
        const std::uint32_t address = load32(data + at);
        if (address & 0x80000000U) {
            if (((address + offset) & 0x80000000U) == 0)
                store32(data + at, address + addressSpace);
        } else if ((address - addressSpace) & 0x80000000U) {
            store32(data + at, address - offset);
        }
        at += 4;
    }
}

// BL instructions: a 24-bit word offset in the low three bytes, 0xEB in the fourth.
void undoArm(std::uint8_t *data, std::uint32_t length, std::uint32_t fileOffset)
{
    for (std::uint32_t at = 0; at + 3 < length; at += 4) {
        std::uint8_t *word = data + at;
        if (word[3] != 0xEB)
            continue;
        std::uint32_t offset = word[0] | std::uint32_t(word[1]) << 8 | std::uint32_t(word[2]) << 16;
        offset -= (fileOffset + at) / 4;
        word[0] = std::uint8_t(offset);
        word[1] = std::uint8_t(offset >> 8);
        word[2] = std::uint8_t(offset >> 16);
    }
}

} // namespace

void applyFilter(const Filter &filter, std::uint8_t *data, std::uint64_t fileOffset, std::vector<std::uint8_t> &scratch)
{
    const auto offset = static_cast<std::uint32_t>(fileOffset);
    switch (filter.type) {
    case FilterType::delta: undoDelta(data, filter.length, filter.channels, scratch); break;
    case FilterType::e8: undoX86(data, filter.length, offset, false); break;
    case FilterType::e8e9: undoX86(data, filter.length, offset, true); break;
    case FilterType::arm: undoArm(data, filter.length, offset); break;
    }
}

} // namespace kestrum::detail::rar::unpack50
