#pragma once

#include <kestrum/ArchiveEntry.h>

#include <string_view>
#include <vector>

namespace kestrum::detail::names {

// How well the UTF-8 readings of legacy name bytes read as real text of the encoding's language
// rather than as another encoding's bytes read wrongly. Always none for UTF-8.
enum class Evidence { none, weak, strong };

// A few hundred names say as much as a hundred thousand, and cost far less to segment: only the
// first kJudgedNames of `names` are looked at.
inline constexpr std::size_t kJudgedNames = 256;
Evidence evidenceFor(ArchiveTextEncoding encoding, const std::vector<std::string_view> &names);

} // namespace kestrum::detail::names
