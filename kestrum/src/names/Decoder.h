#pragma once

#include <kestrum/ArchiveEntry.h>

#include <optional>
#include <string>
#include <string_view>

namespace kestrum::detail::names {

// Turns a member name's stored bytes into UTF-8 the way libarchive does under
// "hdrcharset=<charsetName>" in a UTF-8 locale, so a reading made here in memory equals a pass
// of libarchive with that option: iconv with the same charset name for the legacy encodings
// (any byte it refuses makes the whole name unreadable), and a validity check plus NFC for
// UTF-8. One decoder per thread; it owns its iconv descriptor.
class Decoder {
public:
    explicit Decoder(ArchiveTextEncoding encoding);
    ~Decoder();
    Decoder(const Decoder &) = delete;
    Decoder &operator=(const Decoder &) = delete;

    ArchiveTextEncoding encoding() const { return encoding_; }
    // The name in UTF-8, or none when a byte does not convert.
    std::optional<std::string> decode(std::string_view bytes);
    // Every character that converts, and "%XX" for each byte that does not, for a "%" and for
    // control characters: the same bytes always give the same text, different bytes never do,
    // and no escape makes a "/" or a "." (ArchiveEntry::nameRepaired).
    std::string repair(std::string_view bytes);

private:
    ArchiveTextEncoding encoding_;
    void *descriptor_ = nullptr; // iconv_t, or null for UTF-8
    std::string scratch_;
};

// True when `bytes` is plain ASCII: every candidate reads it the same.
bool isAscii(std::string_view bytes);
// True when `bytes` is well-formed UTF-8 (no surrogates, no overlongs).
bool isUtf8(std::string_view bytes);

} // namespace kestrum::detail::names
