#pragma once

#include <kestrum/ArchiveEditor.h>
#include <kestrum/ArchiveReader.h>
#include <kestrum/Isolation.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

// The parent's side of a worker: each call starts one, hands it the request, relays its
// progress and results, and turns a crash into readFailed naming the member it was on.
namespace kestrum::detail::worker {

// True when reads go to a worker: isolation is `worker` and the program is found.
bool enabled();

// The reader's prompt, if any, answers the worker's password requests.
// With `onEntries`, members go to it as they arrive and the listing returned has none.
ArchiveListing list(const ArchiveReader &reader, std::optional<ArchiveTextEncoding> encoding,
                    const ArchiveReader::ProgressHandler &onProgress, const ArchiveReader::EntriesHandler *onEntries);
ArchiveReader::ExtractSummary extract(const ArchiveReader &reader, const std::filesystem::path &to,
                                      const ArchiveReader::ExtractOptions &options);
std::int64_t test(const ArchiveReader &reader, std::optional<ArchiveTextEncoding> encoding,
                  const ArchiveReader::ProgressHandler &onProgress);
bool acceptsPassword(const std::filesystem::path &archive, const std::optional<std::string> &password,
                     const std::function<bool()> &stopRequested);

// ArchiveEditor::canChange's look at the first header; a failure of any kind throws.
bool canChange(const std::filesystem::path &archive);

ArchiveEditor::Summary apply(const std::filesystem::path &archive, const std::vector<ArchiveEditor::Change> &changes,
                             const ArchiveEditor::Options &options, const ArchiveEditor::ProgressHandler &onProgress);

// Tests: how the last worker this thread ran ended (a waitpid status).
int lastWaitStatus();

} // namespace kestrum::detail::worker
