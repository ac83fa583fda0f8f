#include "Channel.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrum::detail::worker {

bool sendFrame(int fd, Message type, std::string_view payload)
{
    const std::string bytes = frame(type, payload);
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += std::size_t(n);
    }
    return true;
}

bool FrameReader::fill(int fd)
{
    if (start_ > 0 && start_ * 2 > buffer_.size()) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        buffer_.append(chunk, std::size_t(n));
        return true;
    }
}

std::optional<std::pair<Message, std::string>> FrameReader::next()
{
    const std::string_view rest = std::string_view(buffer_).substr(start_);
    if (rest.size() < 4)
        return std::nullopt;
    Decoder head(rest.substr(0, 4));
    const std::uint32_t length = head.u32();
    if (length == 0 || length > kMaxFrame)
        throw ArchiveError::readFailed("worker sent a malformed message");
    if (rest.size() < 4 + std::size_t(length))
        return std::nullopt;
    const auto type = Message(std::uint8_t(rest[4]));
    std::string payload(rest.substr(5, length - 1));
    start_ += 4 + length;
    return std::pair{type, std::move(payload)};
}

} // namespace kestrum::detail::worker
