#include "ParallelGzip.h"

#include "write/OutputFile.h"

#include <utility>
#include <zlib.h>

namespace kestrum::detail {

namespace {
void putLE32(Bytes &b, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
} // namespace

ParallelGzip::ParallelGzip(OutputFile &out, int level, unsigned threads)
    : out_(out), level_(level), current_(buffers_.take(kDeflateBlockSize)),
      pipeline_(threads, [this](DeflatedBlock &&block) {
          out_.write(*block.data);
          crc_ = static_cast<std::uint32_t>(crc32_combine(crc_, block.crc, static_cast<z_off_t>(block.inputSize)));
          length_ += block.inputSize;
      })
{
    // No name, no time (the bytes depend only on the input), "fastest"/"best" hint, Unix.
    const unsigned char xfl = level_ >= 9 ? 2 : (level_ <= 1 ? 4 : 0);
    const unsigned char header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, xfl, 3};
    out_.write(header, sizeof header);
}

void ParallelGzip::write(const void *data, std::size_t size)
{
    const auto *bytes = static_cast<const unsigned char *>(data);
    while (size > 0) {
        // A full block waits for more input, so the stream's last block is the one finish() pushes.
        if (current_->size() == kDeflateBlockSize)
            pushBlock(false);
        const std::size_t n = std::min(size, kDeflateBlockSize - current_->size());
        current_->insert(current_->end(), bytes, bytes + n);
        bytes += n;
        size -= n;
    }
}

void ParallelGzip::pushBlock(bool last)
{
    // The state is whole again before the push, which runs the sink and so may throw.
    SharedBytes block = std::move(current_);
    SharedBytes previous = std::exchange(previous_, block);
    current_ = buffers_.take(kDeflateBlockSize);
    const int level = level_;
    pipeline_.push([this, level, previous, block, last] { return deflateBlock(level, previous, block, last, buffers_); });
}

void ParallelGzip::finish()
{
    pushBlock(true);
    pipeline_.finish();
    Bytes trailer;
    putLE32(trailer, crc_);
    putLE32(trailer, static_cast<std::uint32_t>(length_));
    out_.write(trailer);
}

} // namespace kestrum::detail
