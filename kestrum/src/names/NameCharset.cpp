#include "NameCharset.h"

#include <archive.h>

#include <string>

namespace kestrum::detail {

void setNameCharset(archive *handle, std::string_view charset)
{
    // Every read format of libarchive 3.6 but cpio; a reader without the option ignores it.
    static constexpr const char *formats[] = {"7zip", "ar",  "cab",  "iso9660", "lha", "mtree",
                                              "rar",  "rar5", "raw", "tar",     "warc", "xar", "zip"};
    const std::string value(charset);
    for (const char *format : formats)
        archive_read_set_format_option(handle, format, "hdrcharset", value.c_str());
}

} // namespace kestrum::detail
