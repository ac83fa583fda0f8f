#pragma once

#include "Sources.h"

#include <kestrum/ArchiveWriter.h>

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kestrum::detail {

// Progress of one creation. Reports after each file and, between, at most every 100 ms of
// work; a handler's false becomes ArchiveError::cancelled at the next block.
class WriteProgress {
public:
    // Totals from `attributes` when given (index for index), else from looking at each item.
    WriteProgress(const ArchiveWriter::ProgressHandler &handler, const std::vector<ArchiveWriter::PlannedItem> &items,
                  const std::vector<SourceAttributes> *attributes = nullptr);

    // `n` more bytes of `path`'s data were taken in.
    void addBytes(std::int64_t n, const std::string &path);
    void fileDone(const std::string &path);
    // Reports if the interval has passed; for stages that work without taking new bytes.
    void poll();
    // Bytes taken in but still queued in a compressor, left out of the reported count.
    void setBacklog(std::function<std::int64_t()> backlog) { backlog_ = std::move(backlog); }
    std::int64_t completedFiles() const { return state_.completedFiles; }

private:
    void report();

    const ArchiveWriter::ProgressHandler &handler_;
    ArchiveWriter::Progress state_;
    std::chrono::steady_clock::time_point lastReport_;
    std::function<std::int64_t()> backlog_;
};

// What a format's writer is given: the empty temporary file (open for reading and writing),
// the plan, the options and the progress. The writer leaves a complete archive in `fd`;
// creating, syncing and renaming the file is the caller's. `destination` is where the
// archive will land, for messages and for any further temporary file beside it.
struct WriteJob {
    int fd;
    const std::filesystem::path &destination;
    const std::vector<ArchiveWriter::PlannedItem> &items;
    const ArchiveWriter::Options &options;
    WriteProgress &progress;
    // What each item looked like when it was planned, index for index; without them each item
    // is looked at when its turn comes.
    const std::vector<SourceAttributes> *attributes = nullptr;
};

// Level 0–9 from any requested level.
int clampedLevel(const ArchiveWriter::Options &options);

void writeZip(const WriteJob &job);
void writeTar(const WriteJob &job);
void writeSevenZip(const WriteJob &job);

} // namespace kestrum::detail
