#include "CopyingOutput.h"

#include <kestrum/ArchiveError.h>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace kestrum::detail::edit {

namespace {

constexpr std::uint64_t kCopyStep = 8 << 20;

} // namespace

void CopyingOutput::copy(int from, std::uint64_t offset, std::uint64_t size, const std::function<void(std::uint64_t)> &step)
{
    out_.flush();
    std::vector<unsigned char> bounce;
    while (size > 0) {
        const std::size_t chunk = static_cast<std::size_t>(std::min(size, kCopyStep));
        std::size_t done = 0;
        while (kernelCopy_ && done < chunk) {
            off_t in = static_cast<off_t>(offset + done), out = static_cast<off_t>(out_.position() + done);
            const ssize_t n = ::copy_file_range(from, &in, fd_, &out, chunk - done, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == ENOSPC || errno == EDQUOT || errno == EIO || errno == EFBIG))
                throw ArchiveError::writeFailed(std::strerror(errno));
            if (n <= 0) {
                // Not supported here (or the source ended early): plain reads and writes say which.
                kernelCopy_ = false;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        if (done < chunk) {
            bounce.resize(chunk - done);
            std::size_t got = 0;
            while (got < bounce.size()) {
                const ssize_t n = ::pread(from, bounce.data() + got, bounce.size() - got, static_cast<off_t>(offset + done + got));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    throw ArchiveError::readFailed(n < 0 ? std::strerror(errno) : "压缩包比目录所说的短");
                got += static_cast<std::size_t>(n);
            }
            writeAll(fd_, bounce.data(), bounce.size(), out_.position() + done);
        }
        out_.advance(chunk);
        offset += chunk;
        size -= chunk;
        if (step)
            step(chunk);
    }
}

} // namespace kestrum::detail::edit
