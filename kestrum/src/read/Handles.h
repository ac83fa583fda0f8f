/*
 * Ties libarchive write handles and entries to unique_ptr owners, and copies a handle's error text
 * into a string.
 */
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <string>

namespace kestrum::detail {

struct WriteHandleFree {
    // Freeing also closes an archive still open, and the result is dropped here: only an earlier
    // archive_write_close shows a failed final write.
    void operator()(archive *handle) const noexcept { archive_write_free(handle); }
};
using WriteHandle = std::unique_ptr<archive, WriteHandleFree>;

struct EntryFree {
    void operator()(archive_entry *entry) const noexcept { archive_entry_free(entry); }
};
using EntryHandle = std::unique_ptr<archive_entry, EntryFree>;

// archive_error_string when present and not empty, else `fallback`.
inline std::string messageOr(archive *handle, const std::string &fallback)
{
    const char *message = handle ? archive_error_string(handle) : nullptr;
    // Copied because the text belongs to the handle and dies with it.
    return message && *message ? std::string(message) : fallback;
}

} // namespace kestrum::detail
