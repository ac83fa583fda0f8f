#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace kestrum::detail::sevenzip {

using Block = std::vector<std::uint8_t>;

// LZMA2 for one solid stream cut into blocks that compress independently: every block starts
// with a dictionary reset, so the blocks' chunks chained one after the other, closed by a
// single end marker, decode as one LZMA2 stream. The cut points depend on the level only,
// never on the thread count, so the bytes are the same however many encoders run.
class Lzma2Blocks {
public:
    // `level` 1–9, liblzma's presets; the dictionary never exceeds a block.
    explicit Lzma2Blocks(int level);
    // Blocks of `blockSize` bytes (at least 1 MiB), the dictionary no larger.
    Lzma2Blocks(int level, std::size_t blockSize);

    std::size_t blockSize() const { return blockSize_; }
    // What one encoder needs while it works on a block, its input and output included.
    std::uint64_t memoryPerEncoder() const;
    // The dictionary for a block of `size` bytes: no larger than the block needs, so small
    // archives neither cost nor ask decoders for the level's full dictionary.
    std::uint32_t dictionaryFor(std::size_t size) const;
    // The coder properties for the 7z header: the dictionary of the largest block.
    Block properties(std::size_t largestBlock) const;

    // The block's chunks without the end marker. Returns early with an empty result once
    // `keepGoing` answers false; it is asked every 64 KiB of input.
    Block encode(const Block &input, const std::function<bool()> &keepGoing) const;

    static constexpr std::uint8_t kEndMarker = 0x00;

private:
    int preset_;
    std::size_t blockSize_;
    std::uint32_t dictionary_;
};

} // namespace kestrum::detail::sevenzip
