/*
 * Carries messages over a stream socket as frames: a 4-byte length, a type byte, then the payload,
 * the length counting type and payload. One side writes a frame whole; the other gathers bytes
 * with fill and cuts frames off with next, until next has none and more must be read.
 */
#include "Channel.h"

#include <cerrno>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace kestrum::detail::worker {

bool sendFrame(int fd, Message type, std::string_view payload)
{
    // The header and the payload go out together, without copying the payload behind it.
    const std::string head = frame(type, {});
    Encoder length;
    length.u32(std::uint32_t(payload.size() + 1));
    std::string header = length.bytes();
    header.push_back(head.back());
    iovec parts[2] = {{header.data(), header.size()}, {const_cast<char *>(payload.data()), payload.size()}};
    std::size_t left = header.size() + payload.size();
    int first = 0;
    while (left > 0) {
        msghdr message{};
        message.msg_iov = parts + first;
        message.msg_iovlen = std::size_t(2 - first);
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that could
        // end the process.
        const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        left -= std::size_t(n);
        // A send may stop anywhere. With a 5-byte header and 10 bytes of payload, n = 8 uses up
        // the header, moves `first` to 1 and leaves 7 payload bytes for the next round.
        for (std::size_t sent = std::size_t(n); sent > 0 && first < 2;) {
            const std::size_t here = std::min(sent, parts[first].iov_len);
            parts[first].iov_base = static_cast<char *>(parts[first].iov_base) + here;
            parts[first].iov_len -= here;
            sent -= here;
            if (parts[first].iov_len == 0)
                ++first;
        }
    }
    return true;
}

bool FrameReader::fill(int fd)
{
    // Consumed bytes are dropped only once they are over half the buffer, so each erase moves
    // fewer bytes than it frees.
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

std::optional<std::pair<Message, std::string_view>> FrameReader::next()
{
    const std::string_view rest = std::string_view(buffer_).substr(start_);
    if (rest.size() < 4)
        return std::nullopt;
    Decoder head(rest.substr(0, 4));
    const std::uint32_t length = head.u32();
    // The type byte is counted, so 0 cannot occur in a valid frame. Checking before waiting for
    // the rest keeps a bogus length from growing the buffer.
    if (length == 0 || length > kMaxFrame)
        throw ArchiveError::readFailed("worker sent a malformed message");
    if (rest.size() < 4 + std::size_t(length))
        return std::nullopt;
    const auto type = Message(std::uint8_t(rest[4]));
    const std::string_view payload = rest.substr(5, length - 1);
    start_ += 4 + length;
    return std::pair{type, payload};
}

} // namespace kestrum::detail::worker
