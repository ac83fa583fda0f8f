#pragma once

#include <kestrum/ArchiveEntry.h>
#include <kestrum/ArchiveError.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kestrum {

using PathSet = std::unordered_set<std::string>;

// One archive file and an optional password. Holds no libarchive object between calls:
// every operation opens and frees its own handles, so readers may be used from any thread.
class ArchiveReader {
public:
    // The record handed to the progress function after each member written (extraction) or
    // read (listing, where the bytes are the archive file's, consumed so far).
    struct Progress {
        std::string currentPath;
        std::int64_t completedBytes = 0;
        std::int64_t totalBytes = 0;
        std::int64_t completedFiles = 0;
        std::int64_t totalFiles = 0;
    };
    // Answers false to stop the extraction or listing. Extraction calls it after each member and,
    // inside a member, after a 64 KiB block once 20 ms have passed since the last call; listing
    // after each header and inside a compressed stream's member every 100 ms.
    using ProgressHandler = std::function<bool(const Progress &)>;
    // Asked when list, extract or test meets names or data it cannot read without a password it
    // lacks, or with one that proved wrong (afterWrongPassword). Answers the password to go on
    // with, or none to fail with needsPassword. Called on the operation's thread and may block
    // (a prompt); once the call succeeds, the last password answered is the one that worked.
    using PasswordPrompt = std::function<std::optional<std::string>(bool afterWrongPassword)>;

    // What the caller knows of the extraction it asks for.
    struct ExtractOptions {
        // Paths to write, each with everything below it; none: every member.
        std::optional<PathSet> selection;
        // Names are read in this encoding; none: the listing's, else detected.
        std::optional<ArchiveTextEncoding> encoding;
        // This archive's listing, when the caller has one: nothing is listed again, and the
        // progress counts its bytes and files. Without it the progress counts archive bytes read.
        std::shared_ptr<const ArchiveListing> listing;
        ProgressHandler onProgress;
    };
    // What one extraction did.
    struct ExtractSummary {
        std::int64_t written = 0;
        // Device members: never created, not counted as written.
        std::int64_t skippedDevices = 0;
        // Of those written, members whose names did not read (ArchiveEntry::nameRepaired).
        std::int64_t repairedNames = 0;
    };

    explicit ArchiveReader(std::filesystem::path url, std::optional<std::string> passphrase = std::nullopt);

    const std::filesystem::path &url() const { return url_; }
    const std::optional<std::string> &passphrase() const { return passphrase_; }

    // Without a prompt, a missing or wrong password fails the call with needsPassword.
    void setPasswordPrompt(PasswordPrompt prompt) { prompt_ = std::move(prompt); }
    const PasswordPrompt &passwordPrompt() const { return prompt_; }

    // Lists the members; with no encoding, detects the names' encoding (UTF-8, else the first of
    // detectionOrder whose names read clean and plausible, else the first clean). The progress
    // function is called after every header and at least every 100 ms inside a long member.
    // Throws ArchiveError (cancelled when the progress function answers false).
    ArchiveListing list(std::optional<ArchiveTextEncoding> encoding = std::nullopt,
                        const ProgressHandler &onProgress = {}) const;

    // Receives members in listing order, a batch at a time.
    using EntriesHandler = std::function<void(std::span<const ArchiveEntry>)>;
    // The same listing, its members handed to `onEntries` instead of kept: as they are read
    // while every name so far is plain ASCII in a tar or cpio (no later name can change how
    // they read), else once the encoding is settled. The listing returned has no entries; its
    // other fields are whole. A failure can come after some members were handed over.
    ArchiveListing list(std::optional<ArchiveTextEncoding> encoding, const ProgressHandler &onProgress,
                        const EntriesHandler &onEntries) const;

    // Writes all members, or the selection with everything below it, into `to`, reading the
    // archive once unless the names it guessed prove wrong (then what it wrote is removed and it
    // reads again in the detected encoding). Never writes outside `to`, never creates device
    // nodes, clears set-id bits; a hard link must point at a file this extraction wrote. On
    // failure or cancel the member being written is removed; members written before it stay.
    // Throws ArchiveError, or std::filesystem::filesystem_error when `to` cannot be created.
    ExtractSummary extract(const std::filesystem::path &to, const ExtractOptions &options) const;

    // The same, returning the number of members written.
    std::int64_t extract(const std::filesystem::path &to, const std::optional<PathSet> &selection = std::nullopt,
                         std::optional<ArchiveTextEncoding> encoding = std::nullopt,
                         const ProgressHandler &onProgress = {}) const;

    // Reads every member's data through (CRCs and decryption checked) and writes nothing; returns
    // the number of files checked. The first damaged member fails with readFailed, its path
    // leading the detail; an encrypted member without its password fails with needsPassword.
    std::int64_t test(std::optional<ArchiveTextEncoding> encoding = std::nullopt, const ProgressHandler &onProgress = {}) const;

    // Whether this reader's password opens the archive: its names when they are encrypted, and
    // the first encrypted member's data (only its first blocks, or a small member to its CRC).
    // Cheap next to extracting; true for an archive with nothing encrypted. Throws cancelled
    // when `stopRequested` answers true, and the errors of opening the file (cannotOpen,
    // unsupportedFormat, missingVolume); any other failure counts as a wrong password.
    bool acceptsPassword(const std::function<bool()> &stopRequested = {}) const;

    // Every volume of the split set `anyVolume` belongs to ("x.7z.001", "x.part1.rar", "x.rar" +
    // "x.r00"…), first volume first; just `anyVolume` when it is no volume name. Throws
    // missingVolume naming the first volume missing.
    static std::vector<std::filesystem::path> volumesOf(const std::filesystem::path &anyVolume);
    // True for the names of split-set volumes: "x.001", "x.part2.rar", "x.r00".
    static bool isVolumeName(const std::filesystem::path &path);

    // Where `path` goes below `under`; throws unsafeEntry for absolute paths, any ".." piece,
    // or a path with nothing left after dropping "." pieces.
    static std::filesystem::path safeDestination(const std::string &path, const std::filesystem::path &under);

    // The selected paths plus every entry path below one of them.
    static PathSet expandSelection(const PathSet &selected, const std::vector<ArchiveEntry> &entries);

private:
    std::filesystem::path url_;
    std::optional<std::string> passphrase_;
    PasswordPrompt prompt_;
};

} // namespace kestrum
