#pragma once

#include <kestrum/ArchiveError.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum {

// The formats Kestrum writes.
class ArchiveFormat {
public:
    enum Case : std::uint8_t { zip, sevenZip, tarGz, tarXz };

    constexpr ArchiveFormat(Case c) : value_(c) {}

    static const std::array<ArchiveFormat, 4> &allCases();
    // The case whose display text equals `rawValue` exactly ("ZIP" gives zip, "zip" nothing).
    static std::optional<ArchiveFormat> fromRawValue(std::string_view rawValue);

    Case value() const { return value_; }
    // "ZIP", "7Z", "TAR.GZ", "TAR.XZ".
    std::string_view rawValue() const;
    // Without the leading dot: "zip", "7z", "tar.gz", "tar.xz".
    std::string_view fileExtension() const;
    bool supportsPassword() const;

    friend bool operator==(ArchiveFormat, ArchiveFormat) = default;

private:
    Case value_;
};

// Packs files and folders into a new archive. Keeps no state between calls.
class ArchiveWriter {
public:
    struct Options {
        ArchiveFormat format = ArchiveFormat::zip;
        // 0 stores (zip, 7z) or asks the compressor for its lowest level (tar); 1–9 compress more;
        // other values are clamped.
        std::int64_t compressionLevel = 6;
        // Absent or empty: no encryption.
        std::optional<std::string> password;
    };

    struct PlannedItem {
        std::filesystem::path source;
        std::string archivePath;
        bool isDirectory = false;
        // A symbolic link met while walking a folder, stored as a link (never followed).
        bool isSymlink = false;
    };

    struct Progress {
        std::string currentPath;
        std::int64_t completedFiles = 0;
        std::int64_t totalFiles = 0;
        // Bytes of file data taken in so far, and the sum of the files' sizes.
        std::int64_t completedBytes = 0;
        std::int64_t totalBytes = 0;
    };
    // Called after each file and, inside a long file, about every 100 ms; answers false to stop.
    using ProgressHandler = std::function<bool(const Progress &)>;

    // What one creation did.
    struct CreateSummary {
        std::int64_t files = 0;
        // Archive paths of FIFOs, sockets and device nodes: no format here can hold them, and an
        // empty file in their place would be a lie (tar warns "socket ignored" the same way).
        std::vector<std::string> skippedSpecialFiles;
    };

    // Every item that goes into the archive, in writing order: each source, then for folders
    // everything below them (hidden entries included, a folder before its contents). A source's
    // base name is its last non-empty component ("src/" packs as "src/…"). A source that is a
    // link is followed; links below a source folder are stored as links. FIFOs, sockets and
    // devices are left out, their archive paths added to `skipped` when given; a folder that
    // may not be read is planned without its contents. Throws cannotOpen for a missing source
    // or a folder that fails to list for another reason.
    static std::vector<PlannedItem> plan(const std::vector<std::filesystem::path> &sources,
                                         std::vector<std::string> *skipped = nullptr);

    // Writes the archive and says how many files went in and what was left out. The archive is
    // written to a temporary file beside `at` and renamed over it only when complete, so a
    // failure or a stop leaves whatever was at `at` untouched; a replaced file's permission bits
    // are kept. A file that changes while it is read fails with sourceChanged. Work is spread
    // over the usable cores; the bytes written do not depend on how many. Throws ArchiveError.
    CreateSummary create(const std::filesystem::path &at, const std::vector<std::filesystem::path> &from,
                         const Options &options, const ProgressHandler &onProgress = {}) const;

    // As create, then cuts the finished archive into `at`.001, `at`.002, … of `volumeSize` bytes
    // each (the last one shorter), the byte splits 7-Zip makes. Nothing lands beside `at` unless
    // every volume is complete. Throws ArchiveError.
    CreateSummary createVolumes(const std::filesystem::path &at, const std::vector<std::filesystem::path> &from,
                                const Options &options, std::int64_t volumeSize, const ProgressHandler &onProgress = {}) const;

    // A volume size as typed: a whole number with an optional unit b, k, m or g (powers of
    // 1024, an optional trailing "b"/"B", any case), at least 1 KiB; nothing for anything else.
    static std::optional<std::int64_t> parseVolumeSize(std::string_view text);
};

} // namespace kestrum

template <>
struct std::hash<kestrum::ArchiveFormat> {
    std::size_t operator()(kestrum::ArchiveFormat format) const noexcept
    {
        return std::hash<std::string_view>{}(format.rawValue());
    }
};
