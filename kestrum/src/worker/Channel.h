#pragma once

#include "Protocol.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestrum::detail::worker {

// Writes one whole frame; false once the other side is gone.
bool sendFrame(int fd, Message type, std::string_view payload);

// Collects bytes from a socket into frames.
class FrameReader {
public:
    // Reads what is there (blocking until something is); false at the end of the stream or on
    // an error.
    bool fill(int fd);
    // The next whole frame, if one has arrived; its payload stays valid until the next fill.
    // Throws readFailed for a frame over kMaxFrame.
    std::optional<std::pair<Message, std::string_view>> next();

private:
    std::string buffer_;
    std::size_t start_ = 0;
};

} // namespace kestrum::detail::worker
