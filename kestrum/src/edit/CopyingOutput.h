#pragma once

#include "write/OutputFile.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace kestrum::detail::edit {

// Buffered writes to the new archive plus byte ranges copied from another file, in the kernel
// where it can (copy_file_range: no trip through user space, a reflink on file systems that
// share extents). Errors (a full disk) throw writeFailed.
class CopyingOutput {
public:
    explicit CopyingOutput(int fd) : fd_(fd), out_(fd) {}

    void write(const void *data, std::size_t size) { out_.write(data, size); }
    void write(const std::vector<unsigned char> &bytes) { out_.write(bytes.data(), bytes.size()); }
    // Copies `size` bytes at `offset` of `from`; `step` runs after each few MiB with their count.
    void copy(int from, std::uint64_t offset, std::uint64_t size, const std::function<void(std::uint64_t)> &step);
    std::uint64_t position() const { return out_.position(); }
    void flush() { out_.flush(); }

private:
    int fd_;
    OutputFile out_;
    bool kernelCopy_ = true;
};

} // namespace kestrum::detail::edit
