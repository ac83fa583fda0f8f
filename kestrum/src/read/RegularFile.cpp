#include "RegularFile.h"

#include <kestrum/ArchiveError.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace kestrum::detail {

namespace {

ArchiveError cannotOpen(const std::filesystem::path &path, int error, const struct stat *info)
{
    const std::string name = path.filename().string();
    if (info && !S_ISREG(info->st_mode))
        return ArchiveError::cannotOpen(name + "：" + (S_ISDIR(info->st_mode) ? "这是文件夹" : "不是普通文件"));
    return ArchiveError::cannotOpen(name + "：" + std::strerror(error));
}

} // namespace

int openRegularFile(const std::filesystem::path &path, struct stat &info)
{
    // O_NONBLOCK so that a FIFO opens at once (and is then refused); O_NOCTTY for a terminal.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return -1;
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    // Harmless on a regular file, but cleared so that nothing reading it can meet EAGAIN (no
    // other flag that F_SETFL changes was asked for).
    if (::fcntl(fd, F_SETFL, 0) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int openRegularFileOrThrow(const std::filesystem::path &path, struct stat &info)
{
    info = {};
    const int fd = openRegularFile(path, info);
    if (fd < 0)
        throw cannotOpen(path, errno, errno == EINVAL && info.st_mode != 0 ? &info : nullptr);
    return fd;
}

void requireRegularFiles(const std::vector<std::filesystem::path> &files)
{
    for (const auto &file : files) {
        struct stat info {};
        // One that is not there is for the open to report, in its usual words.
        if (::stat(file.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
            throw cannotOpen(file, 0, &info);
    }
}

} // namespace kestrum::detail
