#pragma once

#include "WriterPool.h"
#include "read/ReadHandle.h"

#include <kestrum/ArchiveError.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace kestrum::detail {

// What a failed read of a member's data means: for an encrypted member a plain read failure is
// a wrong or missing password (libarchive's words for it say neither), unless a coder is missing.
// Names `member` in a plain read failure, so the caller can say which file is damaged.
ArchiveError dataReadError(const ArchiveError &error, bool encrypted, const std::string &member);

// A zip read through its central directory: where each member lies, read once and shared,
// read-only, by every thread that decodes members.
class IndexedZip;

// True when libarchive reads the zip `file` through its central directory (its seekable
// reader), where moving past a member seeks instead of decoding it.
bool readsAsIndexedZip(archive *opened, const std::filesystem::path &file);

// The directory of the zip `file` (or its whole split set), for writers that decode; none
// when it cannot be read.
std::shared_ptr<const IndexedZip> indexZip(const std::filesystem::path &file, const std::optional<std::string> &passphrase);

// True when member `index` of the seekable reader's order, declared `size` bytes long, can be
// decoded from its local header alone: it is where the directory says, with that size, and
// its end is known without the directory (a stored member with a data descriptor is not).
bool decodesApart(const IndexedZip &zip, std::int64_t index, std::int64_t size);

// True when the zip has enough to decode for threads to pay: many members, or several large.
bool worthDecodingApart(const IndexedZip &zip);

// A writer's reader: each job's member read by libarchive's streaming zip reader from its
// local header to the next one, so no thread holds a copy of the central directory but the
// decoding thread's handle (eight writers with a seekable handle each held 250 MiB for
// 200,000 members).
std::unique_ptr<MemberReader> memberReaderOver(std::shared_ptr<const IndexedZip> zip);

} // namespace kestrum::detail
