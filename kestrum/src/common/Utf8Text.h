#pragma once

#include <string>
#include <string_view>

namespace kestrum::detail {

// True when `bytes` is well-formed UTF-8.
bool isWellFormedUtf8(std::string_view bytes);

// `bytes` as well-formed UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string repairUtf8(std::string_view bytes);

// No control character other than line feed, and no U+FFFD.
bool isCleanPath(std::string_view utf8);

} // namespace kestrum::detail
