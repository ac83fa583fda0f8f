#pragma once

#include <kestrum/ArchiveWriter.h>

#include <cstddef>
#include <cstdint>
#include <string>

struct stat;

namespace kestrum::detail {

// What a planned item looks like on disk. Links are examined without following them when the
// plan stores them as links.
struct SourceAttributes {
    std::int64_t size = 0;
    std::int64_t mtime = 0; // seconds
    std::int32_t mtimeNanoseconds = 0;
    int perm = 0644;
    // st_mode with its type bits; 0 when the item could not be looked at (then size 0, mtime now).
    unsigned mode = 0;
    std::string linkTarget;
};
// Looks at the item now, by its path.
SourceAttributes attributesOf(const ArchiveWriter::PlannedItem &item);
// The attributes `st` describes; a link's target is the caller's to fill in.
SourceAttributes attributesFrom(const struct stat &st);
// For an item that could not be looked at.
SourceAttributes unknownAttributes();

// open(2) flags for reading a source: O_NOATIME spares the inode a write per file, but only
// the owner (or CAP_FOWNER) may ask for it, so an EPERM is retried without.
int openSource(int folder, const char *name, int flags);

// A planned file opened for reading. Read errors throw cannotOpen with the file's name, so a
// failing disk never ends a member early and passes for success. Something other than a
// regular file in its place (a FIFO would block) throws sourceChanged.
class SourceFile {
public:
    explicit SourceFile(const ArchiveWriter::PlannedItem &item);
    ~SourceFile();
    SourceFile(const SourceFile &) = delete;
    SourceFile &operator=(const SourceFile &) = delete;

    // Fills `buffer` as far as the file goes; 0 at its end.
    std::size_t read(void *buffer, std::size_t size);
    // After the last read: throws sourceChanged unless exactly `declared` bytes were read and
    // the file's size and modification time are still those it had when it was opened.
    void finish(std::int64_t declared) const;

private:
    std::string name_;
    int fd_ = -1;
    std::int64_t read_ = 0;
    std::int64_t openedSize_ = 0;
    std::int64_t openedModified_ = 0; // nanoseconds
};

} // namespace kestrum::detail
