#pragma once

// xz, zstd and bzip2 decoded here instead of by libarchive's filters when members' data is read.
// libarchive stops reading where the tar inside ends, so it never reaches the checks at the end
// of the compressed stream: an xz block's CRC and sizes and the index, a zstd frame's checksum,
// a bzip2 block's and stream's CRCs. Decoding it ourselves lets the stream be read to its end.

#include <filesystem>
#include <functional>
#include <optional>

struct archive;

namespace kestrum::detail {

// Opens `handle` on `file` (or the whole split set it belongs to) through our own decoder when
// the file starts as xz, zstd or bzip2; libarchive then reads the decoded bytes as if they were
// the file. Concatenated streams are read on; bytes after the last one that start no stream are
// damage, but for bzip2, whose tool and libarchive's filter ignore them. Damage fails the read
// that meets it. Returns false,
// touching nothing, for anything else; true once archive_read_open was called, its result in
// `opened`. The handle owns the decoder.
bool openCheckedStream(archive *handle, const std::filesystem::path &file, int &opened);

// Where in the (joined) file the decoder has read to, for a handle opened by openCheckedStream.
std::optional<long long> checkedStreamPosition(const archive *handle);

// Decodes what libarchive left of the stream of a handle opened by openCheckedStream or
// openMultiBlockXz, to its end, so that every check in it is made. `keepGoing` is asked every
// few MiB. Does nothing for other handles; throws readFailed for damage, cancelled for a stop.
void readStreamToEnd(archive *handle, const std::function<bool()> &keepGoing);

} // namespace kestrum::detail
