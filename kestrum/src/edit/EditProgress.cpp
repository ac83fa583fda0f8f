#include "EditJob.h"

#include "write/Sources.h"

#include <algorithm>

namespace kestrum::detail::edit {

namespace {
constexpr auto kReportInterval = std::chrono::milliseconds(100);
}

void EditProgress::setTotals(std::int64_t files, std::int64_t bytes)
{
    state_.totalFiles = files;
    state_.totalBytes = bytes;
}

void EditProgress::addBytes(std::int64_t n, const std::string &path)
{
    state_.completedBytes += n;
    state_.currentPath = path;
    poll();
}

void EditProgress::fileDone(const std::string &path)
{
    ++state_.completedFiles;
    state_.currentPath = path;
    if (handler_)
        report();
}

void EditProgress::poll()
{
    if (handler_ && std::chrono::steady_clock::now() - lastReport_ >= kReportInterval)
        report();
}

bool EditProgress::forward(const ArchiveWriter::Progress &stage)
{
    if (!handler_)
        return true;
    ArchiveEditor::Progress shown = state_;
    shown.completedFiles += stage.completedFiles;
    shown.completedBytes += stage.completedBytes;
    shown.currentPath = stage.currentPath;
    shown.totalBytes = std::max(shown.totalBytes, shown.completedBytes);
    lastReport_ = std::chrono::steady_clock::now();
    return handler_(shown);
}

void EditProgress::report()
{
    state_.totalBytes = std::max(state_.totalBytes, state_.completedBytes);
    lastReport_ = std::chrono::steady_clock::now();
    if (!handler_(state_))
        throw ArchiveError::cancelled();
}

std::pair<std::int64_t, std::int64_t> newFileTotals(const EditPlan &plan)
{
    std::int64_t files = 0, bytes = 0;
    for (const Slot &s : plan.added) {
        if (s.item.isDirectory)
            continue;
        ++files;
        if (!s.item.isSymlink)
            bytes += attributesOf(s.item).size;
    }
    return {files, bytes};
}

} // namespace kestrum::detail::edit
