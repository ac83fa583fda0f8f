#include "DiskWriter.h"

#include <kestrum/ArchiveError.h>

#include "common/Umask.h"

#include <mutex>
#include <unistd.h>

namespace kestrum::detail {

namespace {

// The caller checks every path itself (safeDestination, links), so libarchive's own
// SECURE_* refusals stay off; UNLINK replaces what is in the way instead of writing through it.
constexpr int kDiskOptions =
    ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_UNLINK | ARCHIVE_EXTRACT_ACL;
static_assert(kDiskOptions == 54);

archive *newDiskWriter()
{
    std::lock_guard lock(umaskLock());
    return archive_write_disk_new();
}

} // namespace

DiskWriter::DiskWriter() : handle_(newDiskWriter())
{
    if (!handle_)
        throw ArchiveError::writeFailed("无法初始化写入器");
    archive_write_disk_set_options(handle_.get(), kDiskOptions);
    archive_write_disk_set_standard_lookup(handle_.get());
}

void DiskWriter::begin(archive_entry *header, const std::string &memberPath)
{
    memberPath_ = memberPath;
    const auto type = archive_entry_filetype(header) & AE_IFMT;
    const char *link = archive_entry_hardlink(header);
    const bool hasData = type == AE_IFREG || (link && archive_entry_size(header) > 0);
    int r = 0;
    {
        std::lock_guard lock(umaskLock());
        r = archive_write_header(handle_.get(), header);
    }
    // A warning still created the file: it is the caller's to abandon.
    if (r >= ARCHIVE_WARN && hasData) {
        current_ = archive_entry_pathname(header);
        linkTarget_ = link ? link : "";
    }
    if (r < 0)
        throw ArchiveError::writeFailed(messageOr(handle_.get(), memberPath));
}

void DiskWriter::write(const char *data, std::size_t size, std::int64_t offset)
{
    // Written at the block's own offset, so holes of sparse members stay holes.
    if (archive_write_data_block(handle_.get(), data, size, offset) < 0)
        throw ArchiveError::writeFailed(messageOr(handle_.get(), memberPath_));
}

void DiskWriter::finish()
{
    const int r = archive_write_finish_entry(handle_.get());
    if (r < ARCHIVE_WARN)
        throw ArchiveError::writeFailed(messageOr(handle_.get(), memberPath_));
    current_.clear();
    linkTarget_.clear();
}

void DiskWriter::abandon() noexcept
{
    if (current_.empty())
        return;
    // Closes the file (libarchive extends it to its declared size first, hence the removal).
    archive_write_finish_entry(handle_.get());
    ::unlink(current_.c_str());
    if (!linkTarget_.empty())
        ::unlink(linkTarget_.c_str());
    current_.clear();
    linkTarget_.clear();
}

void DiskWriter::close()
{
    if (archive_write_close(handle_.get()) < ARCHIVE_WARN)
        throw ArchiveError::writeFailed(messageOr(handle_.get(), ""));
}

} // namespace kestrum::detail
