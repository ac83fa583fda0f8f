#pragma once

// Opening an archive or a volume by name. open(2) of a FIFO waits for a writer, forever in a
// listing, and a device or a folder is no archive: only regular files are read, and no open
// ever waits.

#include <filesystem>
#include <sys/stat.h>
#include <vector>

namespace kestrum::detail {

// A read-only descriptor (close-on-exec, reads blocking as usual) of the regular file at
// `path`, its status in `info`; -1 with errno otherwise (EINVAL for anything not regular).
int openRegularFile(const std::filesystem::path &path, struct stat &info);

// As openRegularFile, but throws cannotOpen naming the file.
int openRegularFileOrThrow(const std::filesystem::path &path, struct stat &info);

// Throws cannotOpen naming the first of `files` that is there but is not a regular file.
void requireRegularFiles(const std::vector<std::filesystem::path> &files);

} // namespace kestrum::detail
