#include "NewMember.h"

#include "common/Utf8Text.h"

#include <algorithm>

namespace kestrum::detail {

bool fillNewMemberHeader(archive_entry *e, const ArchiveWriter::PlannedItem &item, const SourceAttributes &attributes)
{
    // A name that is not UTF-8 goes as its bytes (pax marks it hdrcharset=BINARY, as GNU
    // tar does); handed over as UTF-8 it would fail the whole archive.
    const bool rawName = !isWellFormedUtf8(item.archivePath);
    if (rawName)
        archive_entry_copy_pathname(e, item.archivePath.c_str());
    else
        archive_entry_set_pathname_utf8(e, item.archivePath.c_str());
    const bool rawTarget = !isWellFormedUtf8(attributes.linkTarget);
    if (item.isSymlink) {
        archive_entry_set_filetype(e, AE_IFLNK);
        if (rawTarget)
            archive_entry_copy_symlink(e, attributes.linkTarget.c_str());
        else
            archive_entry_set_symlink_utf8(e, attributes.linkTarget.c_str());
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
        if (n == 0)
            break;
        write(buffer.data(), n);
        left -= static_cast<std::int64_t>(n);
    }
}

} // namespace kestrum::detail
