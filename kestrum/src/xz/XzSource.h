#pragma once

#include <filesystem>
#include <functional>

struct archive;

namespace kestrum::detail {

// Opens `handle` on `file` through liblzma's multi-threaded decoder when `file` is an xz stream
// of more than one block and more than one worker thread is allowed; libarchive then reads the
// decoded bytes (a tar, most often) as if they were the file. Returns false, touching nothing,
// for anything else: single-block xz gains nothing from threads, and blocks of incompressible
// data (stored, not LZMA-coded) decode faster on one; both stay on libarchive's own decoder.
// Returns true once archive_read_open was called; its result is in `opened`.
bool openMultiBlockXz(archive *handle, const std::filesystem::path &file, int &opened);

// Decodes what libarchive left of the stream of a handle opened by openMultiBlockXz (a tar
// ends before the last block's check and the index). Returns false for any other handle;
// throws readFailed for damage, cancelled when `keepGoing` answers false.
bool finishMultiBlockXz(archive *handle, const std::function<bool()> &keepGoing);

// The archive file's bytes read so far through `handle`: what archive_filter_bytes(handle, -1)
// says, except for a handle opened by openMultiBlockXz or openGzipSource, whose lowest filter
// counts decoded bytes.
long long archiveBytesRead(archive *handle);

// True for a handle opened by openMultiBlockXz or openGzipSource: libarchive sees no filter,
// yet skipping a member's data decodes it.
bool readsDecodedStream(archive *handle);

// How many blocks the index of the xz file `file` declares, or 0 when it is not an xz file
// whose index can be read.
unsigned long long xzBlockCount(const std::filesystem::path &file);

} // namespace kestrum::detail
