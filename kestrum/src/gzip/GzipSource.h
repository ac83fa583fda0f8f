#pragma once

// gzip inflated on a thread of its own beside libarchive's parsing of what it decodes.

#include <filesystem>
#include <functional>
#include <optional>

struct archive;

namespace kestrum::detail {

// Opens `handle` on `file` (or the whole split set it belongs to) through a zlib decoder on a
// thread of its own when the file is gzip and more than one worker thread is allowed;
// libarchive then reads the decoded bytes (a tar, most often) as if they were the file.
// Concatenated members are read on. With `checkTrailers` every member's CRC-32 and length are
// checked; without, they are not, as libarchive's own filter does not (the CRC is most of the
// cost of inflating stored blocks). Returns false, touching nothing, for anything else.
// Returns true once archive_read_open was called; its result is in `opened`. The handle owns
// the decoder: closing it joins the thread. `mayInline`: where libarchive only passes over the
// data (a listing), a reading thread that keeps waiting takes the decoding over itself.
bool openGzipSource(archive *handle, const std::filesystem::path &file, bool checkTrailers, int &opened,
                    bool mayInline = false);

// Where in the (joined) file the bytes handed to libarchive so far came from, for a handle
// opened by openGzipSource.
std::optional<long long> gzipSourcePosition(const archive *handle);

// Reads what libarchive left of the stream of a handle opened by openGzipSource (a tar ends
// before the last member's trailer) so that every trailer is checked. `keepGoing` is asked
// every few MiB. Returns false for any other handle; throws readFailed for damage, cancelled
// for a stop.
bool finishGzipSource(archive *handle, const std::function<bool()> &keepGoing);

} // namespace kestrum::detail
