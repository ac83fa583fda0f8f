#pragma once

#include "write/BlockPipeline.h"
#include "DeflateBlock.h"

#include <cstdint>

namespace kestrum::detail {

class OutputFile;

// One standard gzip member written the way pigz does: the input is cut into fixed blocks that
// are deflated in parallel, each primed with the 32 KiB before it and ended on a byte boundary,
// their CRCs combined. Block boundaries do not depend on the thread count, so neither do the bytes.
class ParallelGzip {
public:
    ParallelGzip(OutputFile &out, int level, unsigned threads);
    ParallelGzip(const ParallelGzip &) = delete;
    ParallelGzip &operator=(const ParallelGzip &) = delete;

    void write(const void *data, std::size_t size);
    // Ends the stream: the last block, then the CRC and length trailer.
    void finish();

private:
    void pushBlock(bool last);

    OutputFile &out_;
    int level_;
    BufferPool buffers_;
    std::shared_ptr<Bytes> current_;
    SharedBytes previous_;
    std::uint32_t crc_ = 0;
    std::uint64_t length_ = 0;
    OrderedPipeline<DeflatedBlock> pipeline_;
};

} // namespace kestrum::detail
