#pragma once

// A member taken from disk, for the tar writer and the tar editor alike: its header and its data.

#include "write/Sources.h"

#include <kestrum/ArchiveWriter.h>

#include <archive_entry.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace kestrum::detail {

// Fills `entry` for `item`: name, type, mode, size and time. Answers whether the name or the
// link target went as raw bytes, for which pax warns that it cannot translate them.
bool fillNewMemberHeader(archive_entry *entry, const ArchiveWriter::PlannedItem &item, const SourceAttributes &attributes);

// Hands the file's data to `write` block by block, at most `declared` bytes in all.
void readNewMemberData(SourceFile &file, std::int64_t declared, std::vector<char> &buffer,
                       const std::function<void(const char *, std::size_t)> &write);

} // namespace kestrum::detail
