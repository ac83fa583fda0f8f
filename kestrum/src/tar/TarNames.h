#pragma once

// Names in the tar headers we write: UTF-8 when they are, else their bytes (pax marks them
// hdrcharset=BINARY, as GNU tar does). Handed to libarchive as UTF-8, a name that is not
// leaves the header without one, and the pax writer fails on it or crashes.

#include "common/Utf8Text.h"

#include <archive_entry.h>

#include <string>

namespace kestrum::detail {

// Each answers whether the name went as raw bytes, for which pax warns that it cannot
// translate it and writes it all the same.
inline bool setTarPathname(archive_entry *entry, const std::string &name)
{
    if (isWellFormedUtf8(name)) {
        archive_entry_set_pathname_utf8(entry, name.c_str());
        return false;
    }
    archive_entry_copy_pathname(entry, name.c_str());
    return true;
}

inline bool setTarSymlink(archive_entry *entry, const std::string &target)
{
    if (isWellFormedUtf8(target)) {
        archive_entry_set_symlink_utf8(entry, target.c_str());
        return false;
    }
    archive_entry_copy_symlink(entry, target.c_str());
    return true;
}

inline bool setTarHardlink(archive_entry *entry, const std::string &target)
{
    if (isWellFormedUtf8(target)) {
        archive_entry_set_hardlink_utf8(entry, target.c_str());
        return false;
    }
    archive_entry_copy_hardlink(entry, target.c_str());
    return true;
}

} // namespace kestrum::detail
