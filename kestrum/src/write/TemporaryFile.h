#pragma once

#include <filesystem>

namespace kestrum::detail {

// A new file beside the destination, created exclusively and never through a link; removed
// unless committed, which renames it over the destination.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::filesystem::path &destination);
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile &) = delete;
    TemporaryFile &operator=(const TemporaryFile &) = delete;

    int fd() const { return fd_; }

    // Gives the file the permission bits of the file it replaces (if any), syncs it and
    // renames it over the destination.
    void commit();

private:
    std::filesystem::path destination_;
    std::filesystem::path path_;
    int fd_ = -1;
    bool committed_ = false;
    bool handedOver_ = false; // made by a worker's parent, which renames it
};

} // namespace kestrum::detail
