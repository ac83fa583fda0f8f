#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kestrum::detail {

// Writes all of `data` at `offset`, retrying short writes; throws writeFailed with the cause.
void writeAll(int fd, const unsigned char *data, std::size_t size, std::uint64_t offset);

// Buffered writes to the archive's temporary file, with the position known and earlier bytes
// patchable (sizes a local header could not know). Errors (a full disk) throw writeFailed.
class OutputFile {
public:
    explicit OutputFile(int fd);

    void write(const void *data, std::size_t size);
    void write(std::span<const unsigned char> bytes) { write(bytes.data(), bytes.size()); }
    // Overwrites bytes already written at `offset`.
    void patch(std::uint64_t offset, std::span<const unsigned char> bytes);
    std::uint64_t position() const { return flushed_ + buffer_.size(); }
    void flush();
    // Moves the position past `size` bytes written at it by other means (copy_file_range);
    // only right after a flush.
    void advance(std::uint64_t size);

private:
    int fd_;
    std::uint64_t flushed_ = 0;
    std::vector<unsigned char> buffer_;
};

} // namespace kestrum::detail
