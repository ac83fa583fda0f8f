#pragma once

// Names in the tar headers we write: UTF-8 when they are, else their bytes (pax marks them
// hdrcharset=BINARY, as GNU tar does). Handed to libarchive as UTF-8, a name that is not
// leaves the header without one, and the pax writer fails on it or crashes.

#include "common/Utf8Text.h"

#include <archive_entry.h>

#include <string>

namespace kestrum::detail {

// Sets a name through libarchive's setter for UTF-8 or its setter for bytes; answers whether it
// went as raw bytes, for which pax warns that it cannot translate it and writes it all the same.
inline bool setTarName(archive_entry *entry, const std::string &name, void (*asUtf8)(archive_entry *, const char *),
                       void (*asBytes)(archive_entry *, const char *))
{
    const bool raw = !isWellFormedUtf8(name);
    (raw ? asBytes : asUtf8)(entry, name.c_str());
    return raw;
}

inline bool setTarPathname(archive_entry *entry, const std::string &name)
{
    return setTarName(entry, name, archive_entry_set_pathname_utf8, archive_entry_copy_pathname);
}

inline bool setTarSymlink(archive_entry *entry, const std::string &target)
{
    return setTarName(entry, target, archive_entry_set_symlink_utf8, archive_entry_copy_symlink);
}

inline bool setTarHardlink(archive_entry *entry, const std::string &target)
{
    return setTarName(entry, target, archive_entry_set_hardlink_utf8, archive_entry_copy_hardlink);
}

} // namespace kestrum::detail
