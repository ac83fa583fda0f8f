#pragma once

#include "Sources.h"

#include <kestrum/ArchiveWriter.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kestrum::detail {

// The plan with what each item looked like when it was planned, index for index.
struct Plan {
    std::vector<ArchiveWriter::PlannedItem> items;
    std::vector<SourceAttributes> attributes;
};

// ArchiveWriter::plan's walk. Every entry below a source is looked at once, by fstatat relative
// to its open folder (so the kernel resolves one name, not the whole path); FIFOs, sockets and
// devices are told by their directory entry's type and never looked at. An entry that cannot be
// looked at goes in as a file of unknown attributes, as before; a folder we may not open goes
// in without its contents, and one that fails to open or list for any other reason throws
// cannotOpen naming it.
Plan walk(const std::vector<std::filesystem::path> &sources, std::vector<std::string> *skipped);

} // namespace kestrum::detail
