#pragma once

#include <lzma.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace kestrum::detail {

class OutputFile;

// A standard .xz stream from liblzma's multi-threaded encoder. Blocks are as large as the
// level's dictionary (at least 1 MiB), so a few tens of megabytes already keep several threads
// busy; the thread count only changes how many blocks are worked on at once, never the bytes.
class XzStream {
public:
    // `tick` runs at least every 100 ms while the encoder works (progress, cancellation).
    XzStream(OutputFile &out, int level, std::function<void()> tick);
    ~XzStream();
    XzStream(const XzStream &) = delete;
    XzStream &operator=(const XzStream &) = delete;

    void write(const void *data, std::size_t size);
    void finish();
    // Bytes handed over that the encoder has not compressed yet: its blocks hold whole
    // megabytes, so a file is "read" long before it is compressed.
    std::int64_t backlog();

private:
    void run(lzma_action action);

    OutputFile &out_;
    lzma_stream stream_ = LZMA_STREAM_INIT;
    std::vector<unsigned char> buffer_;
    std::function<void()> tick_;
    std::uint64_t handed_ = 0;
};

} // namespace kestrum::detail
