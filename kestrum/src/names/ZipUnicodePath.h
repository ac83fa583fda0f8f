#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kestrum::detail::names {

// A zip member whose stored name holds a NUL byte, so that libarchive sees only the text before
// it (often nothing), while an Info-ZIP Unicode Path field (0x7075) whose CRC matches the whole
// stored name carries the real name in UTF-8.
struct UnicodePathName {
    std::string truncated; // what libarchive reports: the stored name up to its first NUL
    std::string utf8;      // the name from the 0x7075 field
};

// Those members of the zip at `path`, in the order of their data in the file (the order
// libarchive lists them in). Empty when the file is no zip or has none.
std::vector<UnicodePathName> hiddenUnicodePaths(const std::filesystem::path &path);

// A member whose general-purpose flag says its name is UTF-8 when the bytes are not (bsdtar
// marks a legacy name so on a UTF-8 system): libarchive gives no name for it at all.
struct MisflaggedName {
    std::string stored;
    std::int64_t size = 0; // uncompressed, to match the header libarchive hands out; -1 in Zip64
};

// Those members of the zip at `path`, in the order of their data in the file. Empty when the
// file is no zip or has none.
std::vector<MisflaggedName> misflaggedNames(const std::filesystem::path &path);

// Gives each of `count` names (listing order; `nameAt` null where libarchive gave none) that is
// such a member's cut name the UTF-8 name its field vouches for. Returns the names replaced, by
// index, as they were.
std::vector<std::pair<std::size_t, std::string>> recoverHiddenNames(const std::filesystem::path &zip, std::size_t count,
                                                                    const std::function<std::string *(std::size_t)> &nameAt);

} // namespace kestrum::detail::names
