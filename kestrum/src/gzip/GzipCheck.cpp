/*
 * Decompresses a gzip file from start to end and throws the output away, so that only zlib's
 * verdict on each member counts. One loop refills the input when it is used up, starts the next
 * member after one has ended, and inflates into a buffer that is overwritten each time.
 */
#include "GzipCheck.h"

#include "read/Volumes.h"

#include <kestrum/ArchiveError.h>

#include <cerrno>
#include <cstring>
#include <vector>
#include <zlib.h>

namespace kestrum::detail {

namespace {

struct Inflater {
    z_stream stream{};
    Inflater()
    {
        // 16 + 15: a gzip wrapper, whose trailer zlib checks.
        if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
            throw ArchiveError::readFailed("zlib");
    }
    ~Inflater() { inflateEnd(&stream); }
    // A copy would share zlib's internal state, and both destructors would free it.
    Inflater(const Inflater &) = delete;
    Inflater &operator=(const Inflater &) = delete;
};

} // namespace

void checkGzipTrailers(const std::filesystem::path &path, const std::function<bool()> &keepGoing)
{
    const JoinedFile file(volumeSet(path));
    Inflater z;
    std::vector<unsigned char> in(1 << 20), out(1 << 20);
    std::uint64_t offset = 0;
    bool streamEnded = false;
    unsigned reads = 0;
    for (;;) {
        if (z.stream.avail_in == 0) {
            const ssize_t got = file.read(in.data(), in.size(), offset);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                throw ArchiveError::readFailed(std::strerror(errno));
            if (got == 0) {
                // The file may end only after a complete member; an empty file or one cut short is
                // an error.
                if (!streamEnded)
                    throw ArchiveError::readFailed("gzip 数据不完整");
                return;
            }
            offset += std::uint64_t(got);
            z.stream.next_in = in.data();
            z.stream.avail_in = uInt(got);
            if (++reads % 4 == 0 && keepGoing && !keepGoing())
                throw ArchiveError::cancelled();
        }
        if (streamEnded) {
            // Another member follows (pigz and cat make these); anything else is trailing padding.
            if (z.stream.next_in[0] != 0x1f)
                return;
            // The reset leaves the unread input in place, so the next member starts at the byte
            // just tested.
            inflateReset(&z.stream);
            streamEnded = false;
        }
        z.stream.next_out = out.data();
        z.stream.avail_out = uInt(out.size());
        const int r = inflate(&z.stream, Z_NO_FLUSH);
        if (r == Z_STREAM_END)
            streamEnded = true;
        else if (r != Z_OK && r != Z_BUF_ERROR)
            throw ArchiveError::readFailed(std::string("gzip 校验失败，数据已损坏（") + (z.stream.msg ? z.stream.msg : "zlib") + "）");
    }
}

} // namespace kestrum::detail
