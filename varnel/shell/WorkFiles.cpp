/*
 * Does the disk work around an extraction: it reserves a fresh folder beforehand, tidies the
 * result afterwards, removes abandoned output and finds out why a path cannot be read or written.
 * Paths are turned into native bytes before they reach the system, so names that are not UTF-8
 * stay intact. Moves use RENAME_NOREPLACE, which makes the test for an existing target and the
 * move a single step.
 */
#include "shell/Work.h"

#include "texts/Format.h"


#include <kestrum/ArchiveReader.h>
#include <kestrum/Kestrum.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace Work {

namespace fs = std::filesystem;

namespace {

// Gives the owner full access to every folder below `root` (root included), so that entries
// of a folder the archive made 0555 can be unlinked. Symbolic links are never followed.
void openUpFolders(const fs::path &root)
{
    // Folders still to visit are kept in a list instead of recursing, so deep nesting does not use
    // up the call stack.
    std::vector<fs::path> pending{root};
    while (!pending.empty()) {
        const fs::path folder = pending.back();
        pending.pop_back();
        struct stat st {};
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        // Must come before the listing: without read and search permission the subfolders could
        // not be found. A mode of 0555 becomes 0755.
        if ((st.st_mode & S_IRWXU) != S_IRWXU)
            ::chmod(folder.c_str(), (st.st_mode & 07777) | S_IRWXU);
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            if (it->symlink_status(ec).type() == fs::file_type::directory)
                pending.push_back(it->path());
    }
}

} // namespace

// Tries a plain removal first and changes permissions only if that fails; the second attempt's
// error is dropped.
void removeQuietly(const QString &path)
{
    const fs::path p(nativePath(path));
    std::error_code ec;
    fs::remove_all(p, ec);
    if (!ec)
        return;
    openUpFolders(p);
    fs::remove_all(p, ec);
}

std::pair<QString, bool> reserveDirectory(const QString &name, const QString &folder, int *error)
{
    // Another process may create the candidate between the choice of name and mkdir. That shows as
    // EEXIST and leads to a new choice; any other error ends the loop.
    for (;;) {
        const QString candidate = Format::uniqueDirectory(name, folder);
        const std::string path = nativePath(candidate);
        // Owner-only, then the user's mode: an extraction on another thread may hold the
        // process umask at 0 for a moment.
        if (::mkdir(path.c_str(), 0700) == 0) {
            // O_NOFOLLOW and O_DIRECTORY make sure the mode is set on a real folder, not through a
            // link put in its place. With a user umask of 022 the folder ends up 0755; if the open
            // fails it stays 0700.
            const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                ::fchmod(fd, 0777 & ~mode_t(kestrum::Kestrum::userUmask()));
                ::close(fd);
            }
            return {candidate, true};
        }
        if (errno != EEXIST) {
            if (error)
                *error = errno;
            return {candidate, false};
        }
    }
}

namespace {

// The names in a folder, "." and ".." left out; nothing when it cannot be read.
std::vector<std::string> namesIn(const std::string &folder)
{
    std::vector<std::string> names;
    DIR *dir = ::opendir(folder.c_str());
    if (!dir)
        return names;
    while (const dirent *e = ::readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    ::closedir(dir);
    return names;
}

// Moves `from` to `folder`/`name`, or "name (2)", "stem (2).ext"… for a file: never over anything.
std::optional<std::string> moveUnique(const std::string &from, const std::string &folder, const std::string &name, bool isFile)
{
    // Only files split off an extension: "a.tar.gz" becomes "a.tar (2).gz", while a folder "v1.2"
    // becomes "v1.2 (2)". A dot in first place doesn't count, so ".profile" becomes ".profile
    // (2)".
    const std::size_t dot = isFile ? name.rfind('.') : std::string::npos;
    const bool hasExtension = dot != std::string::npos && dot > 0;
    const std::string stem = hasExtension ? name.substr(0, dot) : name;
    const std::string extension = hasExtension ? name.substr(dot) : std::string();
    for (int n = 1; n < 10000; ++n) {
        const std::string candidate = folder + '/' + (n == 1 ? name : stem + " (" + std::to_string(n) + ")" + extension);
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0)
            return candidate;
        // Only a taken name is worth another number; other errors would repeat.
        if (errno != EEXIST)
            return std::nullopt;
    }
    return std::nullopt;
}

} // namespace

// Failures along the way answer `folder`, so the caller still has a place to reveal.
QString settleExtraction(const QString &folder, const QString &archiveName, bool unwrap)
{
    const std::string fresh = nativePath(folder);
    const std::vector<std::string> names = namesIn(fresh);
    // An empty or unreadable folder also ends here, since namesIn then returns no names.
    if (names.size() != 1)
        return folder;
    const std::string inner = fresh + '/' + names.front();
    struct stat st {};
    // lstat keeps a lone symbolic link from being taken for the folder it points to; it is treated
    // as a file below.
    if (::lstat(inner.c_str(), &st) != 0)
        return folder;
    const std::size_t slash = fresh.rfind('/');
    const std::string parent = fresh.substr(0, slash);
    const std::string ownName = fresh.substr(slash + 1);
    // Both names are compared because the fresh folder may carry a number: for archive "a"
    // extracted into "a (2)", the member "a (2)/a/x" becomes "a (2)/x".
    if (S_ISDIR(st.st_mode) && (names.front() == ownName || names.front() == nativePath(archiveName))) {
        // Out of the way first: the inner folder may hold a member named like itself.
        std::optional<std::string> aside;
        for (int n = 0; n < 100 && !aside; ++n) {
            const std::string candidate = fresh + "/.varnel-" + std::to_string(::getpid()) + '-' + std::to_string(n);
            if (::renameat2(AT_FDCWD, inner.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0)
                aside = candidate;
            else if (errno != EEXIST)
                return folder;
        }
        if (!aside)
            return folder;
        // The archive may have made it read-only; it is emptied and removed.
        ::chmod(aside->c_str(), (st.st_mode & 07777) | S_IRWXU);
        // The names are collected before the first move, so the renames do not disturb a directory
        // listing in progress.
        for (const std::string &name : namesIn(*aside))
            if (::renameat2(AT_FDCWD, (*aside + '/' + name).c_str(), AT_FDCWD, (fresh + '/' + name).c_str(), RENAME_NOREPLACE) != 0)
                return folder;
        // Succeeds only when the folder is empty. The fresh folder then takes over its mode and
        // times, which must wait until now: a read-only mode would block the moves, and the moves
        // and rmdir themselves change the modification time.
        if (::rmdir(aside->c_str()) == 0) {
            ::chmod(fresh.c_str(), st.st_mode & 07777);
            const timespec times[2] = {st.st_atim, st.st_mtim};
            ::utimensat(AT_FDCWD, fresh.c_str(), times, 0);
        }
        return folder;
    }
    if (!unwrap)
        return folder;
    // A lone "photo.jpg" lands beside the fresh folder, or as "photo (2).jpg" if that name is
    // taken. The emptied folder is then removed.
    const std::optional<std::string> moved = moveUnique(inner, parent, names.front(), !S_ISDIR(st.st_mode));
    if (!moved)
        return folder;
    ::rmdir(fresh.c_str());
    return NativePath::decode(QByteArray::fromStdString(*moved));
}

int readProblem(const QString &path)
{
    // Non-blocking: the file may be a FIFO, whose open would wait for a writer.
    const int fd = ::open(nativePath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return errno;
    ::close(fd);
    return 0;
}

std::int64_t freeSpace(const QString &folder)
{
    struct statvfs vfs {};
    if (::statvfs(nativePath(folder).c_str(), &vfs) != 0)
        return -1;
    // Root may also use the blocks reserved for it, which f_bavail leaves out. The counts are in
    // units of f_frsize: 1000 blocks of 4096 bytes are 4096000 bytes.
    return std::int64_t(::geteuid() == 0 ? vfs.f_bfree : vfs.f_bavail) * std::int64_t(vfs.f_frsize);
}

int writeProblem(const QString &folder)
{
    const std::string f = nativePath(folder);
    struct stat st {};
    if (::stat(f.c_str(), &st) != 0)
        return errno;
    if (!S_ISDIR(st.st_mode))
        return ENOTDIR;
    struct statvfs vfs {};
    // Asked before access() because a full disk would pass the permission check. If statvfs itself
    // fails, only that check remains.
    if (::statvfs(f.c_str(), &vfs) == 0) {
        if (vfs.f_flag & ST_RDONLY)
            return EROFS;
        if ((::geteuid() == 0 ? vfs.f_bfree : vfs.f_bavail) == 0)
            return ENOSPC;
    }
    // Creating an entry needs both write and search permission on the folder.
    if (::access(f.c_str(), W_OK | X_OK) != 0)
        return errno;
    return 0;
}

QString firstVolume(const QString &path)
{
    // Only ArchiveError falls back to `path`; other exceptions reach the caller.
    try {
        return NativePath::decode(QByteArray::fromStdString(kestrum::ArchiveReader::volumesOf(nativePath(path)).front().string()));
    } catch (const kestrum::ArchiveError &) {
        return path;
    }
}

} // namespace Work
