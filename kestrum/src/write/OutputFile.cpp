/*
 * Collects small writes in a 1 MiB buffer and sends them out with pwrite at explicit offsets, so
 * the descriptor's own position is not used. flushed_ is the file offset where buffer_ begins, and
 * write, patch and advance all rely on it. If writeAll throws during a flush, flushed_ and buffer_
 * stay as they were.
 */
#include "OutputFile.h"

#include <kestrum/ArchiveError.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace kestrum::detail {

namespace {
constexpr std::size_t kBufferSize = 1 << 20;
} // namespace

void writeAll(int fd, const unsigned char *data, std::size_t size, std::uint64_t offset)
{
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        // A pwrite that returns 0 sets no errno, so it is reported as a full disk instead of being
        // retried forever.
        if (n <= 0)
            throw ArchiveError::writeFailed(std::strerror(n < 0 ? errno : ENOSPC));
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
}

OutputFile::OutputFile(int fd) : fd_(fd) { buffer_.reserve(kBufferSize); }

void OutputFile::write(const void *data, std::size_t size)
{
    const auto *bytes = static_cast<const unsigned char *>(data);
    if (buffer_.size() + size > kBufferSize) {
        flush();
        if (size >= kBufferSize) {
            writeAll(fd_, bytes, size, flushed_);
            flushed_ += size;
            return;
        }
    }
    buffer_.insert(buffer_.end(), bytes, bytes + size);
}

void OutputFile::patch(std::uint64_t offset, std::span<const unsigned char> bytes)
{
    // The range may straddle flushed_: with flushed_ 1000, offset 998 and 4 bytes, two go to the
    // file and two to buffer_[0] and buffer_[1].
    std::size_t done = 0;
    if (offset < flushed_) {
        done = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), flushed_ - offset));
        writeAll(fd_, bytes.data(), done, offset);
    }
    for (std::size_t i = done; i < bytes.size(); ++i)
        buffer_.at(static_cast<std::size_t>(offset + i - flushed_)) = bytes[i];
}

void OutputFile::flush()
{
    writeAll(fd_, buffer_.data(), buffer_.size(), flushed_);
    flushed_ += buffer_.size();
    buffer_.clear();
}

void OutputFile::advance(std::uint64_t size)
{
    flush();
    flushed_ += size;
}

} // namespace kestrum::detail
