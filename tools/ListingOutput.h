#pragma once

#include <kestrum/ArchiveEntry.h>

#include <cstdio>
#include <span>
#include <string>
#include <string_view>

namespace kestrum::tool {

// `utf8` safe to print on a terminal, escaped the way bsdtar does: backslash doubled, \a \b \f
// \n \r \t \v by letter, every other control or invisible format character (C0, DEL, C1, bidi
// overrides, line and paragraph separators) as the octal of each of its bytes.
std::string terminalSafe(std::string_view utf8);

// The plain form: one terminal-safe path per line, written as members are handed over (the
// listing is never held whole), through one buffer flushed every 64 KiB and at the end.
class PlainListingWriter {
public:
    explicit PlainListingWriter(std::FILE *out);
    ~PlainListingWriter();
    PlainListingWriter(const PlainListingWriter &) = delete;
    PlainListingWriter &operator=(const PlainListingWriter &) = delete;

    void write(std::span<const ArchiveEntry> entries);
    std::size_t written() const { return written_; }

private:
    void flush();
    std::FILE *out_;
    std::string buffer_;
    std::size_t written_ = 0;
};

// The JSON form, one member at a time: the document that nlohmann's dump(2) makes of the
// listing, with the same characters as above also \u-escaped.
void writeJsonListing(std::FILE *out, const ArchiveListing &listing, std::string_view encodingName);

} // namespace kestrum::tool
