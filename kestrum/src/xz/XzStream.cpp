/*
 * Compresses data pushed in pieces into one .xz stream; writing and finishing share one loop that
 * passes encoded bytes to the output file as they appear.
 */
#include "XzStream.h"

#include "write/OutputFile.h"
#include "common/Threads.h"

#include <kestrum/ArchiveError.h>

#include <algorithm>

namespace kestrum::detail {

XzStream::XzStream(OutputFile &out, int level, std::function<void()> tick)
    : out_(out), buffer_(1 << 20), tick_(std::move(tick))
{
    lzma_options_lzma preset{};
    if (lzma_lzma_preset(&preset, static_cast<std::uint32_t>(level)))
        throw ArchiveError::writeFailed("无法初始化压缩器");
    lzma_mt mt{};
    mt.preset = static_cast<std::uint32_t>(level);
    mt.check = LZMA_CHECK_CRC64;
    mt.timeout = 100;
    // Level 6 has an 8 MiB dictionary and so 8 MiB blocks; level 0 has 256 KiB, raised to 1 MiB.
    mt.block_size = std::max<std::uint64_t>(preset.dict_size, 1 << 20);
    // One thread at first, to measure what each costs in memory before the count is chosen.
    mt.threads = 1;
    const std::uint64_t perThread = lzma_stream_encoder_mt_memusage(&mt);
    mt.threads = workerThreads(perThread);
    if (lzma_stream_encoder_mt(&stream_, &mt) != LZMA_OK)
        throw ArchiveError::writeFailed("无法初始化压缩器");
}

// Frees the encoder only; without finish the stream has no index or footer.
XzStream::~XzStream() { lzma_end(&stream_); }

void XzStream::write(const void *data, std::size_t size)
{
    stream_.next_in = static_cast<const std::uint8_t *>(data);
    stream_.avail_in = size;
    // Counted before run, so backlog called from a tick includes this piece.
    handed_ += size;
    run(LZMA_RUN);
}

void XzStream::finish() { run(LZMA_FINISH); }

std::int64_t XzStream::backlog()
{
    std::uint64_t in = 0, out = 0;
    lzma_get_progress(&stream_, &in, &out);
    return static_cast<std::int64_t>(handed_ > in ? handed_ - in : 0);
}

void XzStream::run(lzma_action action)
{
    for (;;) {
        stream_.next_out = buffer_.data();
        stream_.avail_out = buffer_.size();
        const lzma_ret status = lzma_code(&stream_, action);
        out_.write(buffer_.data(), buffer_.size() - stream_.avail_out);
        if (status == LZMA_STREAM_END)
            return;
        if (status != LZMA_OK)
            throw ArchiveError::writeFailed(status == LZMA_MEM_ERROR ? "内存不足" : "压缩失败");
        if (tick_)
            tick_();
        // A full buffer may mean more output is waiting, so loop again; LZMA_FINISH ends only at
        // LZMA_STREAM_END or by a throw.
        if (action == LZMA_RUN && stream_.avail_in == 0 && stream_.avail_out > 0)
            return;
    }
}

} // namespace kestrum::detail
