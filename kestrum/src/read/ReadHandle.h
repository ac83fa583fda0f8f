#pragma once

// An open libarchive read handle with what the reader learnt while opening it; shared by
// listing, extraction and testing, never part of the library's contract.

#include <kestrum/ArchiveEntry.h>
#include <kestrum/ArchiveError.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct archive;

namespace kestrum::detail {

struct ReadHandleFree {
    void operator()(archive *handle) const noexcept;
};
class SevenZipSource;
struct SevenZipSourceDelete {
    void operator()(SevenZipSource *source) const noexcept;
};
// Every member's name as stored, by header index, read (once, on first need) by a pass without
// "hdrcharset": a pass with it gives no name at all for one that does not convert.
struct StoredNames {
    std::function<std::vector<std::optional<std::string>>()> read;
    std::optional<std::vector<std::optional<std::string>>> names;

    const std::optional<std::string> *at(std::size_t index)
    {
        if (!names)
            names = read();
        return index < names->size() ? &(*names)[index] : nullptr;
    }
};

class RarSource;
struct RarSourceDelete {
    void operator()(RarSource *source) const noexcept;
};
// An open read handle and, for a 7z read through our view (encrypted, or decoded on several
// threads), the view it reads from.
struct ReadHandle {
    // Declared first so it outlives the handle that reads from it.
    std::unique_ptr<SevenZipSource, SevenZipSourceDelete> source;
    // A RAR read through our layer: libarchive reads the tar stream it serves.
    std::unique_ptr<RarSource, RarSourceDelete> rar;
    std::unique_ptr<archive, ReadHandleFree> handle;
    // Every member's names and data are encrypted (7z with an encrypted header).
    bool allEncrypted = false;
    // Member data is encrypted (and decrypted here when the password is known).
    bool dataEncrypted = false;
    // …and the password is missing, so that data reads as zeros.
    bool dataUnreadable = false;
    // The encoding asked for at opening: libarchive leaves cpio names as stored (see
    // setNameCharset), and makeEntry decodes them in it.
    std::optional<ArchiveTextEncoding> storedNames;
    // Where makeEntry finds the stored bytes of a name that did not convert, to repair it.
    std::shared_ptr<StoredNames> storedBytes;
    // The format to report when libarchive reads a stream standing in for it (RAR as tar).
    std::string formatName;
    archive *get() const { return handle.get(); }
    // True when the format proved the password right (RAR5's check value): a failing read of
    // encrypted data is then damage, not a wrong password.
    bool passwordConfirmed() const;
    // True when a read failed because the stop hook given at opening asked to stop.
    bool stopped() const;
};

// Formats whose legacy names libarchive passes through unchanged when no hdrcharset is set, and
// converts with exactly the hdrcharset when one is (no default of their own), so that decoding
// the stored bytes in memory gives what a pass with the option gives.
bool decodesLikeHdrcharset(int format);

// Whether the read failure `e` is the file ending before the archive does, after
// `membersSoFar` whole members (listing and extraction then stop there).
bool cutShort(const ArchiveError &e, std::size_t membersSoFar, archive *a, const std::filesystem::path &file);

} // namespace kestrum::detail
