/*
 * Turns an item from disk into a libarchive tar header and streams its bytes to a callback. The
 * header comes first, since the size it declares is the limit the data loop must then keep to.
 */
#include "NewMember.h"

#include "TarNames.h"

#include <algorithm>

namespace kestrum::detail {

bool fillNewMemberHeader(archive_entry *e, const ArchiveWriter::PlannedItem &item, const SourceAttributes &attributes)
{
    const bool rawName = setTarPathname(e, item.archivePath);
    bool rawTarget = false;
    if (item.isSymlink) {
        archive_entry_set_filetype(e, AE_IFLNK);
        rawTarget = setTarSymlink(e, attributes.linkTarget);
        // A link's mode is fixed, so attributes.perm is not used, and no size is set because the
        // target travels in the header.
        archive_entry_set_perm(e, 0777);
    } else {
        archive_entry_set_filetype(e, item.isDirectory ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(e, item.isDirectory ? 0755 : attributes.perm);
        archive_entry_set_size(e, item.isDirectory ? 0 : attributes.size);
    }
    archive_entry_set_mtime(e, attributes.mtime, 0);
    return rawName || rawTarget;
}

void readNewMemberData(SourceFile &file, std::int64_t declared, std::vector<char> &buffer,
                       const std::function<void(const char *, std::size_t)> &write)
{
    // Never more than the header declared: a file that grew meanwhile would corrupt the tar.
    std::int64_t left = declared;
    while (left > 0) {
        const std::size_t n = file.read(buffer.data(), std::min<std::size_t>(buffer.size(), static_cast<std::size_t>(left)));
        // An early end of file leaves the member short without an error here; noticing that is
        // left to the caller.
        if (n == 0)
            break;
        write(buffer.data(), n);
        left -= static_cast<std::int64_t>(n);
    }
}

} // namespace kestrum::detail
