#pragma once

#include <filesystem>
#include <string>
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

} // namespace kestrum::detail::names
