#pragma once

// Folders of temporary files that must not outlive the process, also when it ends at once: the
// tool's second Ctrl-C ends it from a signal handler, where no destructor runs.

#include <filesystem>

namespace kestrum::detail {

// Notes `folder` (ours, holding only files of ours) for removeTemporaryFoldersNow; returns the
// note to forget, or -1 when none is free (the folder is then removed by its owner only).
int rememberTemporaryFolder(const std::filesystem::path &folder) noexcept;
void forgetTemporaryFolder(int note) noexcept;

// Removes every remembered folder with the files in it. Async-signal-safe.
void removeTemporaryFoldersNow() noexcept;

// A new private folder (mode 0700) beside `destination`, named after it and hidden; removed
// with everything in it when this goes, and by removeTemporaryFoldersNow meanwhile.
class TemporaryFolder {
public:
    explicit TemporaryFolder(const std::filesystem::path &destination);
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder &) = delete;
    TemporaryFolder &operator=(const TemporaryFolder &) = delete;

    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
    int note_ = -1;
};

} // namespace kestrum::detail
