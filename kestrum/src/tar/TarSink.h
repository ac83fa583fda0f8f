#pragma once

// Where libarchive's tar writer sends its bytes: the file itself, or one of our parallel
// compressors in front of it.

#include "write/OutputFile.h"
#include "xz/XzStream.h"
#include "gzip/ParallelGzip.h"

#include <archive.h>

#include <exception>
#include <variant>

namespace kestrum::detail {

// C frames sit between libarchive and us, so nothing is thrown through them: a failure is kept
// and rethrown once libarchive has returned.
struct TarSink {
    std::variant<OutputFile *, ParallelGzip *, XzStream *> target;
    std::exception_ptr failure;

    // archive_write_open2's write callback, `self` being the sink.
    static la_ssize_t write(archive *, void *self, const void *data, size_t size)
    {
        auto *sink = static_cast<TarSink *>(self);
        // After a failure a compressor may be half-way through a block; libarchive still
        // flushes into us when the handle is freed during unwinding.
        if (sink->failure)
            return -1;
        try {
            std::visit([&](auto *t) { t->write(data, size); }, sink->target);
            return static_cast<la_ssize_t>(size);
        } catch (...) {
            sink->failure = std::current_exception();
            return -1;
        }
    }
    void rethrow() const
    {
        if (failure)
            std::rethrow_exception(failure);
    }
};

} // namespace kestrum::detail
