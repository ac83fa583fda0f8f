/*
 * Compresses one block of a longer raw deflate stream on the calling thread and returns it with
 * its checksum and input size. The deflate state is kept per thread and made ready by `at`; the
 * dictionary, if there is a previous block, goes in before the first deflate call, and the output
 * buffer grows until zlib has nothing left to give.
 */
#include "DeflateBlock.h"

#include <kestrum/ArchiveError.h>

#include <zlib.h>

namespace kestrum::detail {

namespace {

// One deflate state per worker thread, reset between blocks: initialising one costs about as
// much as compressing a small block.
class ThreadDeflater {
public:
    ~ThreadDeflater()
    {
        if (ready_)
            deflateEnd(&stream_);
    }

    z_stream &at(int level)
    {
        // The level is fixed when a state is initialised, so another level needs a new one; the
        // same level only resets it.
        if (ready_ && level_ != level) {
            deflateEnd(&stream_);
            ready_ = false;
        }
        if (!ready_) {
            stream_ = {};
            // Negative window bits mean raw deflate with a 32 KiB window, without header or
            // trailer.
            if (deflateInit2(&stream_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
                throw ArchiveError::writeFailed("无法初始化压缩器");
            ready_ = true;
            level_ = level;
        } else {
            deflateReset(&stream_);
        }
        return stream_;
    }

private:
    z_stream stream_{};
    bool ready_ = false;
    int level_ = -1;
};

} // namespace

DeflatedBlock deflateBlock(int level, const SharedBytes &previous, const SharedBytes &input, bool last, BufferPool &pool)
{
    thread_local ThreadDeflater deflater;
    z_stream &z = deflater.at(level);
    DeflatedBlock out;
    out.inputSize = input->size();
    out.crc = static_cast<std::uint32_t>(crc32_z(0, input->data(), input->size()));
    if (previous && !previous->empty()) {
        // Of a previous block of 128 KiB this takes the last 32 KiB, from offset 96 KiB on.
        const std::size_t n = std::min(previous->size(), kDeflateWindow);
        deflateSetDictionary(&z, previous->data() + previous->size() - n, static_cast<uInt>(n));
    }
    const std::size_t bound = deflateBound(&z, static_cast<uLong>(input->size())) + 16;
    out.data = pool.take(bound);
    Bytes &data = *out.data;
    data.resize(bound);
    z.next_in = const_cast<Bytef *>(input->data());
    z.avail_in = static_cast<uInt>(input->size());
    z.next_out = data.data();
    z.avail_out = static_cast<uInt>(data.size());
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    int status = deflate(&z, flush);
    // A full output buffer may mean that more is pending, so deflate is called again with the same
    // flush value and more room.
    while (status == Z_OK && (z.avail_out == 0 || (last && status != Z_STREAM_END))) {
        const std::size_t used = data.size() - z.avail_out;
        data.resize(data.size() * 2);
        z.next_out = data.data() + used;
        z.avail_out = static_cast<uInt>(data.size() - used);
        status = deflate(&z, flush);
    }
    // If the flush ended exactly as the buffer filled, the extra call finds nothing to do and
    // returns Z_BUF_ERROR, which is no failure for a block that is not last.
    if (status != (last ? Z_STREAM_END : Z_OK) && !(status == Z_BUF_ERROR && !last))
        throw ArchiveError::writeFailed("压缩失败");
    data.resize(data.size() - z.avail_out);
    return out;
}

} // namespace kestrum::detail
