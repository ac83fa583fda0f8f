#pragma once

#include <string_view>

struct archive;

namespace kestrum::detail {

// Tells `handle`'s format readers which character set member names are stored in (libarchive's
// "hdrcharset"), except the cpio reader: libarchive 3.6 dereferences a null name there when a
// hard-linked member's name does not convert, which a 106-byte file can make happen. cpio names
// are then handed over as stored, and detail::makeEntry (read/Reading.h) decodes them in memory.
void setNameCharset(archive *handle, std::string_view charset);

} // namespace kestrum::detail
