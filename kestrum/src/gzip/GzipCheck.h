#pragma once

#include <filesystem>
#include <functional>

namespace kestrum::detail {

// Inflates every gzip member of `path`'s whole (split) file with zlib, which checks each
// member's CRC-32 and length: libarchive 3.6 reads a gzip trailer without checking it, so a
// damaged byte in stored data would pass. `keepGoing` is asked every few MiB; false stops.
// Throws readFailed for a damaged stream, cancelled for a stop.
void checkGzipTrailers(const std::filesystem::path &path, const std::function<bool()> &keepGoing);

} // namespace kestrum::detail
