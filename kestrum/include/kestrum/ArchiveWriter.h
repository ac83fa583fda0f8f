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

struct archive;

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
        // 0 stores (zip, 7z) or asks the filter for its lowest level (tar); 1–9 compress more.
        std::int64_t compressionLevel = 6;
        // Absent or empty: no encryption.
        std::optional<std::string> password;
    };

    struct PlannedItem {
        std::filesystem::path source;
        std::string archivePath;
        bool isDirectory = false;
    };

    struct Progress {
        std::string currentPath;
        std::int64_t completedFiles = 0;
        std::int64_t totalFiles = 0;
    };
    // Called after each file; answers false to stop.
    using ProgressHandler = std::function<bool(const Progress &)>;

    // Every item that goes into the archive, in writing order: each source, then for folders
    // everything below them (hidden entries included, a folder before its contents). Linked
    // folders are stored as folders but never descended into. Throws cannotOpen for a missing source.
    static std::vector<PlannedItem> plan(const std::vector<std::filesystem::path> &sources);

    // Writes the archive and returns the number of files in it. The archive is written to a
    // temporary file beside `at` and renamed over it only when complete, so a failure or a stop
    // leaves whatever was at `at` untouched. Throws ArchiveError.
    std::int64_t create(const std::filesystem::path &at, const std::vector<std::filesystem::path> &from,
                        const Options &options, const ProgressHandler &onProgress = {}) const;

    // As create, then cuts the finished archive into `at`.001, `at`.002, … of `volumeSize` bytes
    // each (the last one shorter), the byte splits 7-Zip makes; returns the number of files.
    // Nothing lands beside `at` unless every volume is complete. Throws ArchiveError.
    std::int64_t createVolumes(const std::filesystem::path &at, const std::vector<std::filesystem::path> &from,
                               const Options &options, std::int64_t volumeSize, const ProgressHandler &onProgress = {}) const;

    // A volume size as typed: a whole number with an optional unit b, k, m or g (powers of
    // 1024, an optional trailing "b"/"B", any case), at least 1 KiB; nothing for anything else.
    static std::optional<std::int64_t> parseVolumeSize(std::string_view text);

private:
    static void configure(archive *handle, const Options &options);
    static void write(const PlannedItem &item, archive *handle);
};

} // namespace kestrum

template <>
struct std::hash<kestrum::ArchiveFormat> {
    std::size_t operator()(kestrum::ArchiveFormat format) const noexcept
    {
        return std::hash<std::string_view>{}(format.rawValue());
    }
};
