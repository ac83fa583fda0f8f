#pragma once

#include <kestrum/ArchiveEntry.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace kestrum::tool {

// `utf8` safe to print on a terminal, escaped the way bsdtar does: backslash doubled, \a \b \f
// \n \r \t \v by letter, every other control or invisible format character (C0, DEL, C1, bidi
// overrides, line and paragraph separators) as the octal of each of its bytes.
std::string terminalSafe(std::string_view utf8);

// Writes the listing one member at a time, so output costs the same memory for any number of
// members: the plain form one terminal-safe path per line, the JSON form the document that
// nlohmann's dump(2) makes of it, with the same characters also \u-escaped.
void writePlainListing(std::FILE *out, const ArchiveListing &listing);
void writeJsonListing(std::FILE *out, const ArchiveListing &listing, std::string_view encodingName);

} // namespace kestrum::tool
