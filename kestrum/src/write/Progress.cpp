/*
 * Counts finished files and bytes against totals taken from the plan and passes them to the
 * handler. addBytes and poll hold back until 100 ms after the last report, while fileDone reports
 * at once, and all three throw cancelled when the handler returns false. Without a handler the
 * counts still grow but nothing is reported.
 */
#include "WriteJob.h"

#include "Sources.h"

#include <algorithm>

namespace kestrum::detail {

namespace {
constexpr auto kReportInterval = std::chrono::milliseconds(100);
}

int clampedLevel(const ArchiveWriter::Options &options)
{
    // Levels out of range are pulled in: -1 becomes 0 and 12 becomes 9.
    return static_cast<int>(std::clamp<std::int64_t>(options.compressionLevel, 0, 9));
}

WriteProgress::WriteProgress(const ArchiveWriter::ProgressHandler &handler,
                             const std::vector<ArchiveWriter::PlannedItem> &items,
                             const std::vector<SourceAttributes> *attributes)
    : handler_(handler), lastReport_(std::chrono::steady_clock::now())
{
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto &item = items[i];
        if (item.isDirectory)
            continue;
        ++state_.totalFiles;
        // A symlink counts as a file but adds no bytes.
        if (!item.isSymlink)
            state_.totalBytes += attributes ? (*attributes)[i].size : attributesOf(item).size;
    }
}

void WriteProgress::addBytes(std::int64_t n, const std::string &path)
{
    state_.completedBytes += n;
    if (!handler_ || std::chrono::steady_clock::now() - lastReport_ < kReportInterval)
        return;
    state_.currentPath = path;
    report();
}

void WriteProgress::fileDone(const std::string &path)
{
    ++state_.completedFiles;
    state_.currentPath = path;
    if (handler_)
        report();
}

void WriteProgress::poll()
{
    if (handler_ && std::chrono::steady_clock::now() - lastReport_ >= kReportInterval)
        report();
}

void WriteProgress::report()
{
    // A file that grew since it was planned must not push the fraction past the end.
    state_.totalBytes = std::max(state_.totalBytes, state_.completedBytes);
    // The backlog comes off a copy, so state_ keeps the full count: 500 completed with a backlog
    // of 120 shows 380, and a backlog over 500 shows 0.
    ArchiveWriter::Progress shown = state_;
    if (backlog_)
        shown.completedBytes = std::max<std::int64_t>(0, shown.completedBytes - backlog_());
    lastReport_ = std::chrono::steady_clock::now();
    if (!handler_(shown))
        throw ArchiveError::cancelled();
}

} // namespace kestrum::detail
