#pragma once

#include "write/BlockPipeline.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace kestrum::detail {

// Input is cut into blocks of this size and each block deflated on its own thread.
constexpr std::size_t kDeflateBlockSize = 128 * 1024;
// Deflate's window: a block is primed with this much of the data just before it.
constexpr std::size_t kDeflateWindow = 32 * 1024;

using Bytes = std::vector<unsigned char>;
using SharedBytes = std::shared_ptr<const Bytes>;

struct DeflatedBlock {
    std::shared_ptr<Bytes> data;
    std::uint32_t crc = 0;
    std::uint64_t inputSize = 0;
};

// Raw deflate of `input` at `level` (0–9), primed with the end of `previous` (the block before
// it in the same stream, may be null). A block that is not `last` ends with an empty stored
// block, so it finishes on a byte boundary and the next block's bytes simply follow; the last
// one ends the deflate stream. `crc` is the CRC-32 of `input` alone (combine with crc32_combine).
// The output buffer comes from `pool`.
DeflatedBlock deflateBlock(int level, const SharedBytes &previous, const SharedBytes &input, bool last, BufferPool &pool);

} // namespace kestrum::detail
