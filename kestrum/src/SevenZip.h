#pragma once

// Encrypted 7z, which libarchive 3.6 neither reads nor writes: a small container layer of our
// own. Reading decrypts the packed streams on the fly and presents libarchive an equivalent
// unencrypted archive; writing re-wraps a plain 7z that libarchive wrote with the AES coder and
// an encrypted, compressed header. Codecs come from liblzma, AES and SHA-256 from nettle.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <kestrum/ArchiveReader.h>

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

// Parses the 7z at `path` and, where it is encrypted, prepares the decrypted view (deriving
// the key from `password`). Without a password, encrypted data reads as zeros so the names
// still list. Throws needsPassword when the header is encrypted and the password is missing
// or does not fit.
SevenZipSourcePtr makeSevenZipSource(const std::filesystem::path &path, const std::string &password);
SevenZipEncryption encryptionOf(const SevenZipSource &source);
// Opens `handle` on the decrypted view; the source must outlive the handle.
void openSevenZipSource(archive *handle, SevenZipSource &source);

// True when the file starts with the 7z signature.
bool looksLikeSevenZip(const std::filesystem::path &path);

// Writes to `out` the 7z in `plainFd` (as libarchive wrote it) with every packed stream
// encrypted and the header compressed and encrypted. Throws ArchiveError::writeFailed.
void encryptSevenZip(int plainFd, int outFd, const std::string &password);

} // namespace kestrum::detail
