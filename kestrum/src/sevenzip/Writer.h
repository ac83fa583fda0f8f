#pragma once

// Encrypted 7z, which libarchive 3.6 neither reads nor writes: a small container layer of our
// own. Reading decrypts the packed streams on the fly (and decodes LZMA2 folders on several
// threads, which libarchive does on one) and presents libarchive an equivalent unencrypted
// archive. Writing is ours for every 7z: one solid LZMA2 stream compressed in
// parallel blocks, AES-256 applied as the stream is written, a compressed (and with a password,
// encrypted) header. Codecs come from liblzma, AES and SHA-256 from nettle.

#include <cstdint>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <kestrum/ArchiveReader.h>

#include "read/ReadHandle.h"

struct archive;

namespace kestrum::detail {

enum class SevenZipEncryption {
    none,       // no AES anywhere: libarchive reads the file as it is
    dataOnly,   // names readable, member data encrypted
    everything, // the header itself is encrypted: nothing is readable without the password
};

// An unencrypted 7z equivalent to an encrypted one, served through libarchive's callbacks.
class SevenZipSource;

using SevenZipSourcePtr = std::unique_ptr<SevenZipSource, SevenZipSourceDelete>;

// Parses the 7z at `path` and, where it is encrypted, prepares the decrypted view. Keys are
// derived from `password` when encrypted data is first read (an encrypted header's at once),
// once per salt and cycle count. Without a password, encrypted data reads as zeros so the
// names still list. `stopRequested` is asked every few milliseconds during key derivation and
// decryption; when it answers true the work stops: here by throwing cancelled, in a read
// by failing it (see stopRequested below). Throws needsPassword when the header is encrypted
// and the password is missing or does not fit.
// With `decodeInParallel`, folders that are one LZMA2 coder are decoded by the view on several
// threads (sevenzip/ParallelLzma2.h) and served as stored data; for reading members' data, not
// for listing, which decodes nothing.
// With `checkMembersApart` too (testing), the members of those folders not under BCJ have their
// CRCs taken by the decoding workers instead of libarchive: checkMemberData gives the verdict.
SevenZipSourcePtr makeSevenZipSource(const std::filesystem::path &path, const std::string &password,
                                     std::function<bool()> stopRequested = {}, bool decodeInParallel = false,
                                     bool checkMembersApart = false);
SevenZipEncryption encryptionOf(const SevenZipSource &source);
// True when the view decodes some folder itself: it must be read through even if nothing is encrypted.
bool decodesLzma2(const SevenZipSource &source);
// For a source made without `decodeInParallel`, for reading members' data: checks the chunk
// structure of every LZMA2 stream the parallel view would have decoded, as its workers do, so
// that the verdict on a damaged stream is the same on one thread. Throws readFailed.
void verifyLzma2(SevenZipSource &source);
// Whether the member libarchive hands out `index`-th (from 0, header order) has encrypted
// data or name: a folder's coders decide for the members it holds.
bool memberEncrypted(const SevenZipSource &source, std::size_t index);
// For a source made with `checkMembersApart`, once the member's data has been read through:
// throws readFailed (libarchive's "7-Zip bad CRC" text) when its CRC is not the declared one.
// Members libarchive checks itself pass.
void checkMemberData(SevenZipSource &source, std::size_t index);
// True once a read failed because `stopRequested` answered true.
bool stopRequested(const SevenZipSource &source);
// Opens `handle` on the decrypted view; the source must outlive the handle.
void openSevenZipSource(archive *handle, SevenZipSource &source);

// True when the file starts with the 7z signature.
bool looksLikeSevenZip(const std::filesystem::path &path);

// Writing is writeSevenZip (writer/WriteJob.h).

} // namespace kestrum::detail
