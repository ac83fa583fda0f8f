#pragma once

// Split archives: plain byte splits ("name.7z.001", "name.zip.001", …, ".999", ".1000", …, as
// 7-Zip writes them) and multi-volume RAR ("name.part1.rar", … or "name.rar" + "name.r00", …).
// libarchive reads a set as one stream when handed every file in order.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sys/types.h>
#include <ctime>
#include <vector>

struct archive;

namespace kestrum::detail {

// Every volume of the set `anyVolume` belongs to, first volume first; just `anyVolume` when it
// is no volume name. Throws missingVolume naming the first gap (a missing last volume shows
// only as a truncated archive).
std::vector<std::filesystem::path> volumeSet(const std::filesystem::path &anyVolume);

// The volumes of a set read as the one file they were cut from, by position. Volumes are opened
// when read, at most kMaxOpen at a time (least recently read closed first), and only those
// being read when the process runs out of descriptors: a set may have more volumes than the
// process may open files, and every writer of an extraction has its own. Safe to read from
// several threads.
class JoinedFile {
public:
    static constexpr std::size_t kMaxOpen = 4;

    // Throws cannotOpen naming a volume that is not there or not a regular file.
    explicit JoinedFile(const std::vector<std::filesystem::path> &volumes);
    ~JoinedFile();
    JoinedFile(const JoinedFile &) = delete;
    JoinedFile &operator=(const JoinedFile &) = delete;

    std::uint64_t size() const { return total_; }
    // As pread(2), never across a volume's end: the count read, 0 at the end, -1 with errno
    // (ESTALE when a volume was replaced since the set was opened).
    ssize_t read(void *into, std::size_t n, std::uint64_t offset) const;
    // How many volumes are open now.
    std::size_t openVolumes() const;

private:
    struct Volume {
        std::filesystem::path path;
        std::uint64_t size = 0;
        dev_t device = 0;
        ino_t inode = 0;
        timespec modified{};
        int fd = -1;
        unsigned readers = 0;
        std::uint64_t lastRead = 0;
    };
    int acquire(std::size_t index) const;
    // Closes the least recently read volume no thread is reading (all of them when `all`);
    // false when there was none. Called with mutex_ held.
    bool closeIdle(bool all) const;
    void release(std::size_t index) const;

    mutable std::mutex mutex_;
    mutable std::vector<Volume> volumes_;
    mutable std::vector<std::size_t> open_; // indices of the volumes with a descriptor
    mutable std::uint64_t clock_ = 0;
    std::vector<std::uint64_t> starts_;
    std::uint64_t total_ = 0;
};

// True when the name is a volume of a split set ("x.001", "x.part2.rar", "x.r00"; "x.1000" only
// beside its "x.999").
bool isVolumeName(const std::filesystem::path &path);

// Opens `handle` on the whole set `path` belongs to; returns libarchive's result. Throws
// cannotOpen for a volume that is not a regular file.
int openVolumes(archive *handle, const std::filesystem::path &path);

// Cuts `archiveFile` into `destination`.001, .002, … of `volumeSize` bytes (the last one
// shorter), each first written into `workFolder` (on the destination's file system), and
// renames them beside the destination only when all are complete; returns their paths.
// `keepGoing` is asked with each volume's path as it is begun and at least every 100 ms; false
// throws cancelled. Throws writeFailed.
std::vector<std::filesystem::path> splitIntoVolumes(const std::filesystem::path &archiveFile,
                                                    const std::filesystem::path &destination,
                                                    std::int64_t volumeSize, const std::filesystem::path &workFolder,
                                                    const std::function<bool(const std::filesystem::path &)> &keepGoing = {});

} // namespace kestrum::detail
