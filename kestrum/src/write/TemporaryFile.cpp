#include "TemporaryFile.h"

#include <kestrum/ArchiveError.h>

#include "common/Umask.h"
#include "edit/Workspace.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrum::detail {

TemporaryFile::TemporaryFile(const std::filesystem::path &destination) : destination_(destination)
{
    // In a worker the parent made the file and renames it once the worker is done.
    if (const int given = edit::workspace().output; given >= 0) {
        fd_ = ::dup(given);
        if (fd_ < 0)
            throw ArchiveError::writeFailed(std::strerror(errno));
        handedOver_ = true;
        return;
    }
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::uniform_int_distribution<int> pick(0, sizeof(kLetters) - 2);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string suffix;
        for (int i = 0; i < 8; ++i)
            suffix += kLetters[pick(random)];
        const std::filesystem::path candidate =
            destination.parent_path() / ("." + destination.filename().string() + "." + suffix + ".part");
        // Owner-only at first, whatever the umask of the moment (another thread's extraction
        // may have it at 0), then the mode a new file gets.
        const int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            path_ = candidate;
            fd_ = fd;
            if (::fchmod(fd_, 0666 & ~userUmask()) == 0)
                return;
            const int error = errno;
            ::close(fd_);
            ::unlink(path_.c_str());
            fd_ = -1;
            throw ArchiveError::writeFailed(std::strerror(error));
        }
        if (errno != EEXIST)
            break;
    }
    throw ArchiveError::writeFailed(destination.filename().string());
}

TemporaryFile::~TemporaryFile()
{
    if (fd_ >= 0)
        ::close(fd_);
    if (!committed_ && !path_.empty())
        ::unlink(path_.c_str());
}

void TemporaryFile::commit()
{
    if (handedOver_) {
        if (::fsync(fd_) != 0)
            throw ArchiveError::writeFailed(std::strerror(errno));
        committed_ = true;
        return;
    }
    // rename() would otherwise give a replaced 0600 archive the default 0644.
    struct stat replaced {};
    if (::stat(destination_.c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode) &&
        ::fchmod(fd_, replaced.st_mode & 07777) != 0)
        throw ArchiveError::writeFailed(std::strerror(errno));
    // Flushed before the rename, so a crash cannot leave an empty file where an old archive was.
    const bool synced = ::fsync(fd_) == 0;
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    if (!synced || !closed || ::rename(path_.c_str(), destination_.c_str()) != 0)
        throw ArchiveError::writeFailed(std::strerror(errno));
    committed_ = true;
}

} // namespace kestrum::detail
