#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum {

// Whole seconds since 1970-01-01 00:00 UTC.
using Timestamp = std::chrono::sys_seconds;

// One member of an archive, as its header describes it.
struct ArchiveEntry {
    std::string path;
    std::int64_t size = 0;
    std::optional<Timestamp> modified;
    bool isDirectory = false;
    bool isSymlink = false;
    bool isEncrypted = false;
    // The stored name does not read in the listing's encoding. `path` then keeps every character
    // that did and spells each other byte as "%XX" (and a "%" as "%25"), so no two such members
    // meet; it is the name extraction writes. (Beside the other flags: a listing holds one entry
    // per member, and a flag after linkTarget would cost each a padded word.)
    bool nameRepaired = false;
    // A symbolic link's target as stored, when it is valid UTF-8; empty otherwise.
    std::string linkTarget{};

    // The path as shown to people: for a repaired name each byte that did not read is U+FFFD.
    std::string shownPath() const;
    // Last non-empty "/"-separated piece of the path, or the path itself when it has none.
    std::string name() const;
    // All pieces but the last joined with "/"; empty with fewer than two pieces.
    std::string parent() const;

    friend bool operator==(const ArchiveEntry &, const ArchiveEntry &) = default;
};

// The filename encodings that member names can be read in.
class ArchiveTextEncoding {
public:
    enum Case : std::uint8_t { utf8, gbk, big5, shiftJIS, cp949 };

    constexpr ArchiveTextEncoding(Case c) : value_(c) {}

    static const std::array<ArchiveTextEncoding, 5> &allCases();
    // The order in which automatic detection tries the encodings.
    static const std::array<ArchiveTextEncoding, 5> &detectionOrder();
    // The case whose display text equals `rawValue` exactly, full-width parentheses included.
    static std::optional<ArchiveTextEncoding> fromRawValue(std::string_view rawValue);

    Case value() const { return value_; }
    // The display text, e.g. "GBK（简体中文）".
    std::string_view rawValue() const;
    // The character set handed to libarchive's "hdrcharset=" option, e.g. "CP936".
    std::string_view charsetName() const;

    friend bool operator==(ArchiveTextEncoding, ArchiveTextEncoding) = default;

private:
    Case value_;
};

// What listing an archive returns.
struct ArchiveListing {
    std::vector<ArchiveEntry> entries;
    std::string formatName;
    std::optional<ArchiveTextEncoding> usedEncoding;
    bool isEncrypted = false;
    // Members whose names do not convert from usedEncoding, listed with repaired names
    // (ArchiveEntry::nameRepaired).
    std::size_t unreadableNames = 0;
    // The archive's comment in UTF-8 (zip and RAR); empty when it has none.
    std::string comment{};
    // The file ends before the archive does: these are the members before the cut.
    bool truncated = false;

    // Sum of every entry's size, directories and links included.
    std::int64_t totalSize() const;
    // Entries that are not directories; symbolic links count as files.
    std::size_t fileCount() const;
};

} // namespace kestrum

template <>
struct std::hash<kestrum::ArchiveEntry> {
    std::size_t operator()(const kestrum::ArchiveEntry &entry) const noexcept;
};
