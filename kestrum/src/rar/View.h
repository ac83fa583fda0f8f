#pragma once

// RAR read through a layer of our own: the headers are parsed here, and libarchive is served an
// equivalent tar stream (pax records for Unicode names and times, the stored bytes of legacy
// names in ustar and GNU long-name records) whose member data is decrypted and unpacked here
// when it is read, and never when it is only skipped. Extraction, testing and listing then run
// unchanged on the tar reader.

#include "read/ReadHandle.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

struct archive;

namespace kestrum::detail {

using RarSourcePtr = std::unique_ptr<RarSource, RarSourceDelete>;

// True when the file starts with a RAR signature (either generation).
bool looksLikeRar(const std::filesystem::path &path);

// Parses the set `anyVolume` belongs to. Throws needsPassword when the headers are encrypted
// and the password is missing or wrong; readFailed for damage. `stopRequested` is asked
// between blocks of every read. With `decodeAhead` (for extraction and testing, not listing),
// members of no solid run are decoded ahead on worker threads (rar/Prefetch.h).
RarSourcePtr makeRarSource(const std::filesystem::path &anyVolume, const std::string &password,
                           std::function<bool()> stopRequested = {}, bool decodeAhead = false);

struct RarEncryption {
    bool headers = false; // -hp: names too
    bool anyData = false; // some member's data
};
RarEncryption encryptionOf(const RarSource &source);
// Whether every method the members use has a decoder here.
bool decodesEverything(const RarSource &source);
// Whether the `index`-th member handed out (from 0) has encrypted data.
bool memberEncrypted(const RarSource &source, std::size_t index);
bool stopRequested(const RarSource &source);
// True once a RAR5 check value has vouched for the password.
bool passwordConfirmed(const RarSource &source);
// "RAR" or "RAR5", as libarchive names them.
const char *formatNameOf(const RarSource &source);
// Opens `handle` on the tar stream; the source must outlive the handle.
void openRarSource(archive *handle, RarSource &source);
// Where in the archive's files the stream has got to, for progress; nullopt for other handles.
std::optional<long long> rarSourcePosition(archive *handle);

// The archive comment as stored (UTF-8 for RAR5, the legacy bytes for RAR 4 with `unicode`
// false); nullopt when there is none or it cannot be read.
struct RarComment {
    std::string text;
    bool unicode = true;
};
std::optional<RarComment> rarComment(const std::filesystem::path &anyVolume, const std::string &password);

} // namespace kestrum::detail
