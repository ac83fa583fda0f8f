#pragma once

#include <archive.h>

namespace kestrum::detail {

// Registers on a read handle every filter libarchive decodes itself. Never
// archive_read_support_filter_all: for a filter built without its library (lzop here; grzip and
// lrzip always) libarchive starts the outside program on the archive's bytes, so such a file
// is an unknown format to us.
void supportBuiltInFilters(archive *a);

} // namespace kestrum::detail
