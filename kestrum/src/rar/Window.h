#pragma once

// The ring window the RAR 1.5–4.x decoders write into, read out in order.

#include <kestrum/ArchiveError.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>

namespace kestrum::detail::rar {

// Copies `n` bytes of a ring window of `size` (a power of two) from position `at` into `into`,
// wrapping at the window's end; `at` moves on by `n`.
inline void copyFromWindow(const std::uint8_t *window, std::uint32_t size, std::uint64_t &at, std::uint8_t *into, std::size_t n)
{
    while (n > 0) {
        const std::uint32_t from = std::uint32_t(at) & (size - 1);
        const std::size_t chunk = std::min<std::size_t>(n, size - from);
        std::memcpy(into, window + from, chunk);
        into += chunk;
        at += chunk;
        n -= chunk;
    }
}

// Where a member of a window decoder stands: written out up to `written`, decoded up to
// `decoded`, ending at `end` (all positions in the decoder's output). `finished` once the
// packed data is used up or damaged; `failure` holds the damage.
struct WindowMember {
    std::uint64_t &written;
    std::uint64_t &end;
    const std::uint64_t &decoded;
    bool sizeKnown;
    bool &finished;
    std::exception_ptr &failure;
};

// Hands out up to `size` bytes of the member: what is decoded first, then `decodeMore()` for
// more. What was decoded before damage goes out first and the error comes with the next call;
// a member of known size whose packed data ends early is damaged (`format` names the method).
template <typename DecodeMore>
std::size_t readFromWindow(const WindowMember &m, const std::uint8_t *window, std::uint32_t windowSize,
                           std::uint8_t *into, std::size_t size, DecodeMore decodeMore, const char *format)
{
    std::size_t done = 0;
    while (done < size && m.written < m.end) {
        const std::uint64_t limit = std::min(m.decoded, m.end);
        if (m.written < limit) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, limit - m.written));
            copyFromWindow(window, windowSize, m.written, into + done, n);
            done += n;
            continue;
        }
        if (m.finished) {
            if (m.failure || m.sizeKnown) {
                if (done != 0)
                    break;
                if (m.failure)
                    std::rethrow_exception(m.failure);
                throw ArchiveError::readFailed(std::string(format) + ": the packed data ends before the member does");
            }
            m.end = m.written;
            break;
        }
        try {
            decodeMore();
        } catch (const ArchiveError &) {
            m.failure = std::current_exception();
            m.finished = true;
        }
    }
    return done;
}

} // namespace kestrum::detail::rar
