#include "Destination.h"

#include "worker/SharedState.h"

#include <kestrum/ArchiveError.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kestrum::detail {

namespace {

// Cleared when the call is missing: kernels before 5.6, or a sandbox's filter, lack openat2.
std::atomic<bool> haveOpenat2{true};

ArchiveError failure(const char *what, const std::string &memberPath, int error)
{
    return ArchiveError::writeFailed(std::string(what) + " " + memberPath + ": " + std::strerror(error));
}

bool isLink(int folder, const char *name)
{
    struct stat st {};
    return ::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Opens the folder `relative` below `root` in one call, or -1 with errno (ENOSYS: no openat2).
int openBeneath(int root, const std::string &relative)
{
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0;; ++attempt) {
        const long fd = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
        // EAGAIN: a rename elsewhere on the file system raced the lookup.
        if (fd >= 0 || errno != EAGAIN || attempt == 8)
            return int(fd);
    }
}

// Removes what is in the way at `name`: a file, a link or an empty folder. True for a folder.
bool clearWay(int folder, const char *name, const std::string &memberPath)
{
    if (::unlinkat(folder, name, 0) == 0 || errno == ENOENT)
        return false;
    if (errno != EISDIR && errno != EPERM)
        throw failure("Can't remove already-existing file", memberPath, errno);
    if (::unlinkat(folder, name, AT_REMOVEDIR) != 0)
        throw failure("Can't remove already-existing dir", memberPath, errno);
    return true;
}

timespec accessTime(const Restored &restored)
{
    return restored.accessed ? *restored.accessed : timespec{0, UTIME_NOW};
}

} // namespace

void Fd::reset() noexcept
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

Destination::Destination(const std::filesystem::path &root)
    : root_(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC))
{
    if (root_.get() < 0)
        throw ArchiveError::writeFailed("Can't open " + root.string() + ": " + std::strerror(errno));
}

Destination::Folder Destination::folderOf(std::string_view key, const std::string &memberPath, bool make) const
{
    Folder folder;
    const std::size_t slash = key.rfind('/');
    folder.name = std::string(slash == std::string_view::npos ? key : key.substr(slash + 1));
    if (slash == std::string_view::npos) {
        folder.fd = root_.get();
        return folder;
    }
    const std::string relative(key.substr(0, slash));
    if (haveOpenat2.load(std::memory_order_relaxed)) {
        const int fd = openBeneath(root_.get(), relative);
        if (fd >= 0) {
            folder.owned = Fd(fd);
            folder.fd = fd;
            return folder;
        }
        if (errno == ELOOP || errno == EXDEV)
            throw ArchiveError::unsafeEntry(memberPath);
        // EPERM: container seccomp profiles older than the call answer that for it.
        if (errno == ENOSYS || errno == EPERM)
            haveOpenat2.store(false, std::memory_order_relaxed);
        else if (!make || (errno != ENOENT && errno != ENOTDIR))
            throw failure("Can't open the folder of", memberPath, errno);
    }
    // One folder at a time, each opened without following a link, made where it is missing.
    Fd current;
    int at = root_.get();
    for (std::size_t begin = 0; begin < relative.size();) {
        const std::size_t end = std::min(relative.find('/', begin), relative.size());
        const std::string piece = relative.substr(begin, end - begin);
        begin = end + 1;
        int fd = -1;
        for (int attempt = 0; fd < 0; ++attempt) {
            fd = ::openat(at, piece.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0)
                break;
            const int error = errno;
            // O_PATH with O_NOFOLLOW opens a link itself, which O_DIRECTORY then refuses.
            if (error == ELOOP || isLink(at, piece.c_str()))
                throw ArchiveError::unsafeEntry(memberPath);
            if (!make || attempt == 2 || (error != ENOENT && error != ENOTDIR))
                throw failure("Can't create directory for", memberPath, error);
            if (error == ENOTDIR && ::unlinkat(at, piece.c_str(), 0) != 0 && errno != ENOENT)
                throw failure("Can't remove already-existing file", memberPath, errno);
            // The mode is the umask's to narrow: never wider than 0755 whatever it is.
            if (::mkdirat(at, piece.c_str(), 0755) != 0 && errno != EEXIST)
                throw failure("Can't create directory for", memberPath, errno);
        }
        current = Fd(fd);
        at = fd;
    }
    folder.owned = std::move(current);
    folder.fd = at;
    return folder;
}

bool Destination::makeFolder(std::string_view key, const std::string &memberPath) const
{
    const Folder folder = folderOf(key, memberPath, true);
    struct stat st {};
    if (::fstatat(folder.fd, folder.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode))
            return false;
        // A link where a folder goes is replaced: keeping it would leave the folder's members
        // refused, or written wherever it points.
        if (::unlinkat(folder.fd, folder.name.c_str(), 0) != 0)
            throw failure("Can't remove already-existing file", memberPath, errno);
    }
    // Owner-only until its own mode comes at the end, so nothing else writes into it meanwhile.
    if (::mkdirat(folder.fd, folder.name.c_str(), 0700) != 0 && errno != EEXIST)
        throw failure("Can't create directory", memberPath, errno);
    return false;
}

bool Destination::makeSymlink(std::string_view key, const std::string &target, const Restored &restored,
                              const std::string &memberPath) const
{
    const Folder folder = folderOf(key, memberPath, true);
    bool replaced = false;
    if (::symlinkat(target.c_str(), folder.fd, folder.name.c_str()) != 0) {
        if (errno != EEXIST)
            throw failure("Can't create symlink", memberPath, errno);
        replaced = clearWay(folder.fd, folder.name.c_str(), memberPath);
        if (::symlinkat(target.c_str(), folder.fd, folder.name.c_str()) != 0)
            throw failure("Can't create symlink", memberPath, errno);
    }
    if (restored.modified) {
        const timespec times[2] = {accessTime(restored), *restored.modified};
        ::utimensat(folder.fd, folder.name.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    return replaced;
}

bool Destination::makeHardLink(std::string_view key, std::string_view targetKey, const std::string &memberPath) const
{
    if (key == targetKey)
        return false;
    const Folder target = folderOf(targetKey, memberPath, false);
    const Folder folder = folderOf(key, memberPath, true);
    bool replaced = false;
    // No AT_SYMLINK_FOLLOW: a link at the target's name is linked itself, never followed.
    if (::linkat(target.fd, target.name.c_str(), folder.fd, folder.name.c_str(), 0) != 0) {
        if (errno != EEXIST)
            throw failure("Can't create hard link", memberPath, errno);
        replaced = clearWay(folder.fd, folder.name.c_str(), memberPath);
        if (::linkat(target.fd, target.name.c_str(), folder.fd, folder.name.c_str(), 0) != 0)
            throw failure("Can't create hard link", memberPath, errno);
    }
    return replaced;
}

bool Destination::makeFifo(std::string_view key, const Restored &restored, const std::string &memberPath) const
{
    const Folder folder = folderOf(key, memberPath, true);
    bool replaced = false;
    if (::mkfifoat(folder.fd, folder.name.c_str(), 0600) != 0) {
        if (errno != EEXIST)
            throw failure("Can't create fifo", memberPath, errno);
        replaced = clearWay(folder.fd, folder.name.c_str(), memberPath);
        if (::mkfifoat(folder.fd, folder.name.c_str(), 0600) != 0)
            throw failure("Can't create fifo", memberPath, errno);
    }
    // Opening a FIFO would block, so its mode is set by name, never through a link.
    if (::fchmodat(folder.fd, folder.name.c_str(), mode_t(restored.perm), AT_SYMLINK_NOFOLLOW) != 0)
        throw failure("Can't set permissions", memberPath, errno);
    if (restored.modified) {
        const timespec times[2] = {accessTime(restored), *restored.modified};
        ::utimensat(folder.fd, folder.name.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    return replaced;
}

void Destination::restoreFolder(std::string_view key, const Restored &restored, const std::string &memberPath) const
{
    Folder folder;
    try {
        folder = folderOf(key, memberPath, false);
    } catch (const ArchiveError &) {
        return; // its parent is gone or a link now
    }
    const char *name = folder.name.c_str();
    const Fd fd(::openat(folder.fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() >= 0) {
        if (::fchmod(fd.get(), mode_t(restored.perm)) != 0)
            throw failure("Can't set permissions", memberPath, errno);
        if (restored.modified) {
            const timespec times[2] = {accessTime(restored), *restored.modified};
            if (::futimens(fd.get(), times) != 0)
                throw failure("Can't restore time", memberPath, errno);
        }
        return;
    }
    if (errno != EACCES)
        return; // gone, or no longer a folder
    // A folder we may not read: its mode is set by name, never through a link.
    if (::fchmodat(folder.fd, name, mode_t(restored.perm), AT_SYMLINK_NOFOLLOW) != 0)
        throw failure("Can't set permissions", memberPath, errno);
    if (restored.modified) {
        const timespec times[2] = {accessTime(restored), *restored.modified};
        if (::utimensat(folder.fd, name, times, AT_SYMLINK_NOFOLLOW) != 0)
            throw failure("Can't restore time", memberPath, errno);
    }
}

void Destination::remove(std::string_view key) const noexcept
{
    try {
        const Folder folder = folderOf(key, {}, false);
        ::unlinkat(folder.fd, folder.name.c_str(), 0);
    } catch (...) {
    }
}

NewFile::NewFile(Destination::Folder folder, Fd fd, std::string memberPath, bool replacedFolder, std::string_view key)
    : folder_(std::move(folder)), fd_(std::move(fd)), memberPath_(std::move(memberPath)), replacedFolder_(replacedFolder),
      openToken_(worker::noteOpenFile(key))
{
}

NewFile NewFile::create(const Destination &to, std::string_view key, const std::string &memberPath, bool makeFolders)
{
    Destination::Folder folder = to.folderOf(key, memberPath, makeFolders);
    const char *name = folder.name.c_str();
    // Created owner-only and exclusively; the member's mode comes with fchmod, whatever the umask.
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(folder.fd, name, flags, 0600);
    bool replaced = false;
    if (fd < 0 && errno == EEXIST) {
        replaced = clearWay(folder.fd, name, memberPath);
        fd = ::openat(folder.fd, name, flags, 0600);
    }
    if (fd < 0)
        throw failure("Can't create", memberPath, errno);
    return NewFile(std::move(folder), Fd(fd), memberPath, replaced, key);
}

NewFile NewFile::rewrite(const Destination &to, std::string_view key, const std::string &memberPath)
{
    Destination::Folder folder = to.folderOf(key, memberPath, false);
    const int fd = ::openat(folder.fd, folder.name.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        throw failure("Can't open", memberPath, errno);
    return NewFile(std::move(folder), Fd(fd), memberPath, false, key);
}

NewFile::~NewFile()
{
    if (done_ || fd_.get() < 0)
        return;
    fd_.reset();
    ::unlinkat(folder_.fd, folder_.name.c_str(), 0);
    worker::noteClosedFile(openToken_);
}

void NewFile::write(const char *data, std::size_t size, std::int64_t offset)
{
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::pwrite(fd_.get(), data + done, size - done, off_t(offset + std::int64_t(done)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw failure("Write failed", memberPath_, n < 0 ? errno : ENOSPC);
        done += std::size_t(n);
    }
    end_ = std::max(end_, offset + std::int64_t(size));
    worker::afterWrite(memberPath_);
}

void NewFile::finish(std::int64_t size, const Restored &restored)
{
    if (end_ < size && ::ftruncate(fd_.get(), off_t(size)) != 0)
        throw failure("Can't extend", memberPath_, errno);
    if (::fchmod(fd_.get(), mode_t(restored.perm)) != 0)
        throw failure("Can't set permissions", memberPath_, errno);
    if (restored.modified) {
        const timespec times[2] = {accessTime(restored), *restored.modified};
        if (::futimens(fd_.get(), times) != 0)
            throw failure("Can't restore time", memberPath_, errno);
    }
    done_ = true;
    worker::noteClosedFile(openToken_);
    if (::close(fd_.release()) != 0) {
        // Closed all the same; the data may not have reached the disk.
        const int error = errno;
        ::unlinkat(folder_.fd, folder_.name.c_str(), 0);
        throw failure("Write failed", memberPath_, error);
    }
}

} // namespace kestrum::detail
