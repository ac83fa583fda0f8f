#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestrum::detail {

// An owned file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd &operator=(Fd &&other) noexcept
    {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() noexcept;

private:
    int fd_ = -1;
};

// What a member gives the file it becomes.
struct Restored {
    unsigned perm = 0644;
    std::optional<timespec> modified, accessed;
};

// The extraction's destination folder, held open. Every file, folder and link an extraction
// makes is made through descriptors from it: each folder on the way is opened without following
// a link and without leaving the destination (openat2 with RESOLVE_BENEATH|RESOLVE_NO_SYMLINKS,
// else a no-follow openat per folder), so no link on disk, case-folding file system or change
// made meanwhile can lead a write elsewhere. Checking names first is not enough: on a
// case-insensitive folder `D` and `d` are one entry.
//
// A `key` is a "/"-separated path below the destination with no empty, "." or ".." piece (as
// safeDestination accepts it). A link or a way out met on the way fails with
// unsafeEntry(memberPath); other failures are writeFailed naming the member and the system's
// reason. What is in the way of a new entry is removed first, as libarchive's ARCHIVE_EXTRACT_UNLINK
// does (a file or link, or an empty folder). Methods answer true when that removed a folder, so
// callers that remember folders by name know to forget them. Shared by threads: it only reads
// its own descriptor.
class Destination {
public:
    explicit Destination(const std::filesystem::path &root);

    // The folder holding `key`'s last piece, and that piece.
    struct Folder {
        Fd owned; // empty for the destination itself
        int fd = -1;
        std::string name;
    };
    // With `make`, missing folders are created (0755 less the umask) and a file in the way of
    // one is replaced by it; without, a missing folder is an error.
    Folder folderOf(std::string_view key, const std::string &memberPath, bool make) const;

    // A folder member: made unless a folder is there (a link or file there is replaced).
    bool makeFolder(std::string_view key, const std::string &memberPath) const;
    bool makeSymlink(std::string_view key, const std::string &target, const Restored &restored,
                     const std::string &memberPath) const;
    // A hard link at `key` to the file at `targetKey`; nothing to do when both are the same.
    bool makeHardLink(std::string_view key, std::string_view targetKey, const std::string &memberPath) const;
    bool makeFifo(std::string_view key, const Restored &restored, const std::string &memberPath) const;
    // A folder member's mode and times, applied once everything inside it is written; a folder
    // gone or replaced since is left alone.
    void restoreFolder(std::string_view key, const Restored &restored, const std::string &memberPath) const;
    // Removes the entry at `key` (not a folder), if any. Never throws.
    void remove(std::string_view key) const noexcept;

private:
    Fd root_;
};

// A regular file being written below a destination, removed unless `finish` ran.
class NewFile {
public:
    // Created in place of what is there.
    static NewFile create(const Destination &to, std::string_view key, const std::string &memberPath, bool makeFolders);
    // An existing file (a hard link that carries data), emptied to be written again.
    static NewFile rewrite(const Destination &to, std::string_view key, const std::string &memberPath);
    NewFile(NewFile &&) = default;
    NewFile &operator=(NewFile &&) = delete;
    ~NewFile();

    // True when making it removed a folder that stood there.
    bool replacedFolder() const { return replacedFolder_; }
    // At the block's own offset, so holes of sparse members stay holes.
    void write(const char *data, std::size_t size, std::int64_t offset);
    // Extends it to `size`, gives it its mode and times, closes it.
    void finish(std::int64_t size, const Restored &restored);

private:
    NewFile(Destination::Folder folder, Fd fd, std::string memberPath, bool replacedFolder, std::string_view key);
    Destination::Folder folder_;
    Fd fd_;
    std::string memberPath_;
    std::int64_t end_ = 0;
    bool replacedFolder_ = false;
    bool done_ = false;
    int openToken_ = -1; // in a worker: its entry in the parent's list of files to clean up
};

} // namespace kestrum::detail
