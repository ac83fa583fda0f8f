#pragma once

#include "read/Handles.h"

#include <cstdint>
#include <string>

namespace kestrum::detail {

// One libarchive disk writer with the extraction's options, writing one member at a time: only
// for members with ACLs, which libarchive restores and Destination does not.
// Owned by one thread. A member begun and not finished is removed by `abandon`, so a failed or
// cancelled extraction never leaves a truncated file that looks whole.
class DiskWriter {
public:
    DiskWriter();

    // Creates the member `header` describes; its pathname (and hard-link target) are already
    // the destination on disk. `memberPath` names it in errors.
    void begin(archive_entry *header, const std::string &memberPath);
    void write(const char *data, std::size_t size, std::int64_t offset);
    void finish();
    // Ends the member begun last, if any, and removes it. Never throws.
    void abandon() noexcept;
    // Applies the deferred folder modes and times; throws when that fails.
    void close();

private:
    WriteHandle handle_;
    std::string memberPath_;
    std::string current_;    // destination of the member begun and not finished
    std::string linkTarget_; // a hard link with data writes into its target, removed too
};

} // namespace kestrum::detail
