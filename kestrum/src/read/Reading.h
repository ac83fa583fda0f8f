#pragma once

#include "ReadHandle.h"

#include <kestrum/ArchiveReader.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

struct archive;
struct archive_entry;

// The reading machinery behind ArchiveReader's operations.
namespace kestrum::detail {

// A read handle on the reader's archive (its volumes, a 7z or RAR through our own views).
// `stopRequested` reaches the work done below libarchive's reads (key derivation, decryption);
// true stops it, and the failed read then shows in handle.stopped(). Without an encoding,
// libarchive is given no hdrcharset and keeps legacy names as stored. `forData`: members' data
// will be read (extract, test), so a 7z may decode on several threads. `checkTrailers`
// (testing) has a gzip's CRC-32 and length checked where the reading can, and a 7z's members'
// CRCs taken by the view's decoding workers (checkMemberData gives each verdict).
ReadHandle openHandle(const ArchiveReader &reader, std::optional<ArchiveTextEncoding> encoding,
                      const std::function<bool()> &stopRequested = {}, bool forData = false, bool checkTrailers = false);

// The ArchiveEntry for one libarchive header, or none when its name is empty. With the handle
// it came from, names libarchive left as stored are decoded as the handle's encoding says, and
// a name that does not read in it is repaired (ArchiveEntry::nameRepaired); without one such a
// name gives none.
std::optional<ArchiveEntry> makeEntry(archive_entry *entry, const ReadHandle *handle = nullptr);
// The entry for `entry`'s header under the name `stored` (bytes libarchive gave no name for),
// read in `encoding`, repaired where it does not read; none when the name leaves nothing.
std::optional<ArchiveEntry> makeEntryNamed(archive_entry *entry, const std::string &stored, ArchiveTextEncoding encoding);

// Whether the member is encrypted, as the handle's format tells it.
void markEncryption(ArchiveEntry &entry, const ReadHandle &handle);

// A zip's names that a Unicode Path field (0x7075) spells whole where the stored bytes hold a
// NUL: those names replace the stored ones, by header index.
void recoverUnicodePaths(const ArchiveReader &reader, std::vector<std::optional<std::string>> &names, int format);

// The handle's last error as an ArchiveError.
ArchiveError currentError(archive *handle);

} // namespace kestrum::detail
