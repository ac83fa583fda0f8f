#pragma once

#include <kestrum/ArchiveError.h>

#include <archive.h>

#include <cstddef>
#include <cstdint>

namespace kestrum::detail {

// The error libarchive reports on `handle`, classified.
ArchiveError readError(archive *handle);

// Hands every data block of the current member to `sink(buffer, size, offset)`, in order.
// Throws the read error; a bad CRC counts as one (libarchive calls it a warning, with the
// damaged data already handed out, so success would leave corrupt files looking whole).
template <typename Sink>
void readDataBlocks(archive *from, Sink &&sink)
{
    for (;;) {
        const void *buffer = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int r = archive_read_data_block(from, &buffer, &size, &offset);
        if (r == ARCHIVE_EOF)
            return;
        if (r < ARCHIVE_OK)
            throw readError(from);
        if (buffer && size > 0)
            sink(static_cast<const char *>(buffer), size, std::int64_t(offset));
    }
}

// a + b, held at the int64 bounds instead of overflowing (sizes come from hostile headers).
inline std::int64_t saturatingAdd(std::int64_t a, std::int64_t b)
{
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? INT64_MAX : INT64_MIN;
    return sum;
}

} // namespace kestrum::detail
