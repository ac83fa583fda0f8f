/*
 * Turns stat results into SourceAttributes, and reads a source file while checking that it stays
 * the same. SourceFile remembers size and modification time at opening, read adds up the bytes
 * delivered, and finish compares these with the declared size and a fresh fstat. finish therefore
 * belongs after the last read; a mismatch throws sourceChanged.
 */
#include "Sources.h"

#include <kestrum/ArchiveError.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kestrum::detail {

SourceAttributes unknownAttributes()
{
    SourceAttributes a;
    a.mtime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return a;
}

SourceAttributes attributesFrom(const struct stat &st)
{
    SourceAttributes a;
    a.size = static_cast<std::int64_t>(st.st_size);
    a.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    a.mtimeNanoseconds = static_cast<std::int32_t>(st.st_mtim.tv_nsec);
    a.perm = static_cast<int>(st.st_mode & 07777);
    a.mode = static_cast<unsigned>(st.st_mode);
    if (S_ISLNK(st.st_mode))
        a.perm = 0777;
    return a;
}

SourceAttributes attributesOf(const ArchiveWriter::PlannedItem &item)
{
    struct stat st {};
    // stat follows links, so an item not planned as a symlink gets the attributes of whatever its
    // path leads to.
    const int status = item.isSymlink ? ::lstat(item.source.c_str(), &st) : ::stat(item.source.c_str(), &st);
    if (status != 0)
        return unknownAttributes();
    SourceAttributes a = attributesFrom(st);
    if (item.isSymlink) {
        // One byte over the reported size, or 256 bytes when lstat reports 0. readlink adds no
        // terminator, so n alone gives the length, and a failure leaves the target empty.
        std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        const ssize_t n = ::readlink(item.source.c_str(), target.data(), target.size());
        a.linkTarget.assign(target.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
        a.size = static_cast<std::int64_t>(a.linkTarget.size());
    }
    return a;
}

int openSource(int folder, const char *name, int flags)
{
    // Linux refuses O_NOATIME with EPERM to a caller who neither owns the file nor has the
    // privilege, hence the second try without it.
    const int fd = ::openat(folder, name, flags | O_NOATIME);
    if (fd >= 0 || errno != EPERM)
        return fd;
    return ::openat(folder, name, flags);
}

namespace {
constexpr std::int64_t kSequentialHint = std::int64_t(1) << 20;

std::int64_t modifiedNanoseconds(const struct stat &st)
{
    return std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}
} // namespace

SourceFile::SourceFile(const ArchiveWriter::PlannedItem &item) : name_(item.archivePath)
{
    // Non-blocking: a FIFO put where the plan saw a file must not hang the creation.
    fd_ = openSource(AT_FDCWD, item.source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0)
        throw ArchiveError::cannotOpen(item.source.filename().string());
    struct stat st {};
    // The destructor does not run when the constructor throws, so the descriptor has to be closed
    // here.
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        throw ArchiveError::sourceChanged(name_);
    }
    openedSize_ = std::int64_t(st.st_size);
    openedModified_ = modifiedNanoseconds(st);
    // Only worth its system call where readahead can still grow.
    if (openedSize_ >= kSequentialHint)
        ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

void SourceFile::finish(std::int64_t declared) const
{
    struct stat st {};
    // Size alone would miss a rewrite of equal length, which the modification time can show.
    if (read_ != declared || ::fstat(fd_, &st) != 0 || std::int64_t(st.st_size) != openedSize_
        || modifiedNanoseconds(st) != openedModified_)
        throw ArchiveError::sourceChanged(name_);
}

SourceFile::~SourceFile()
{
    if (fd_ >= 0)
        ::close(fd_);
}

std::size_t SourceFile::read(void *buffer, std::size_t size)
{
    std::size_t filled = 0;
    // Loops over short reads, so a returned count below size means the file ended.
    while (filled < size) {
        const ssize_t n = ::read(fd_, static_cast<char *>(buffer) + filled, size - filled);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw ArchiveError::cannotOpen(std::filesystem::path(name_).filename().string());
        if (n == 0)
            break;
        filled += static_cast<std::size_t>(n);
    }
    read_ += std::int64_t(filled);
    return filled;
}

} // namespace kestrum::detail
