#pragma once

#include <kestrum/ArchiveEntry.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::detail::names {

// A member path as listings show it: no leading "./", no trailing "/"; none when nothing is left.
std::optional<std::string> shapePath(std::string path);

// The reading detection settled on.
struct Reading {
    ArchiveTextEncoding encoding;
    // One per stored name, shaped; none where the name is empty after shaping.
    std::vector<std::optional<std::string>> paths;
    // Some names were valid UTF-8 beside legacy bytes: the format may have stored them as
    // Unicode (zip's UTF-8 flag, a pax path) or not, which only libarchive's own pass knows.
    bool needsConfirming = false;
};

// Picks the names' encoding from their stored bytes (as libarchive gives them without
// "hdrcharset"), all in memory: UTF-8 when every name reads clean in it; else, among the
// legacy encodings of detectionOrder whose readings are clean, the first with strong evidence of
// being its language's text, else the first with weak evidence, else the first clean one. None when no reading is clean
// or some name was unreadable even as stored.
std::optional<Reading> chooseReading(const std::vector<std::optional<std::string>> &stored);

} // namespace kestrum::detail::names
