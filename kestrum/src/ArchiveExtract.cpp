#include <kestrum/ArchiveReader.h>

#include "Handles.h"
#include "Utf8Locale.h"
#include "Utf8Text.h"

#include <cctype>

namespace kestrum {

namespace fs = std::filesystem;

namespace {

constexpr int kDiskOptions =
    ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_UNLINK | ARCHIVE_EXTRACT_ACL;
static_assert(kDiskOptions == 54);

// True when a folder between `root` and `destination` (the last component excluded) is a
// symbolic link on disk; such a link may point anywhere, so nothing is written through it.
bool passesThroughLink(const fs::path &root, const fs::path &destination)
{
    const fs::path relative = destination.lexically_relative(root);
    fs::path current = root;
    auto it = relative.begin();
    if (it == relative.end())
        return false;
    for (auto next = std::next(it); next != relative.end(); ++it, ++next) {
        current /= *it;
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(current, ec);
        if (status.type() == fs::file_type::symlink)
            return true;
        if (ec || status.type() == fs::file_type::not_found)
            return false;
    }
    return false;
}

bool mentionsCodec(const std::string &message)
{
    std::string lower = message;
    for (auto &c : lower)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("codec") != std::string::npos || lower.find("unsupported") != std::string::npos;
}

bool isWanted(const ArchiveEntry &entry, const std::optional<PathSet> &wanted)
{
    return !wanted || wanted->contains(entry.path);
}

} // namespace

void ArchiveReader::copyData(archive *from, archive *to)
{
    for (;;) {
        const void *buffer = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int r = archive_read_data_block(from, &buffer, &size, &offset);
        if (r == ARCHIVE_EOF)
            return;
        // libarchive reports a bad CRC as a warning, with the damaged data already handed out:
        // counting that as success would leave corrupt files behind as if all were well.
        if (r < ARCHIVE_OK)
            throw currentError(from);
        if (!buffer)
            continue;
        // Written at the block's own offset, so holes of sparse members stay holes.
        if (archive_write_data_block(to, buffer, size, offset) < 0)
            throw ArchiveError::writeFailed(detail::messageOr(to, ""));
    }
}

std::int64_t ArchiveReader::extract(const fs::path &to, const std::optional<PathSet> &selection,
                                    std::optional<ArchiveTextEncoding> encoding,
                                    const ProgressHandler &onProgress) const
{
    detail::Utf8Locale locale;
    const ArchiveListing listing = list(encoding);

    std::optional<PathSet> wanted;
    if (selection)
        wanted = expandSelection(*selection, listing.entries);

    Progress progress;
    for (const auto &entry : listing.entries) {
        if (!isWanted(entry, wanted))
            continue;
        progress.totalBytes += entry.size;
        progress.totalFiles += entry.isDirectory ? 0 : 1;
    }

    // Declared in this order so the disk writer is freed before the read handle.
    detail::ReadHandle reader = openHandle(*listing.usedEncoding);
    detail::WriteHandle writer(archive_write_disk_new());
    if (!writer)
        throw ArchiveError::writeFailed("无法初始化写入器");
    archive_write_disk_set_options(writer.get(), kDiskOptions);
    archive_write_disk_set_standard_lookup(writer.get());

    fs::create_directories(to);

    std::int64_t written = 0;
    archive *r = reader.get();
    archive *w = writer.get();
    archive_entry *header = nullptr;
    for (int result = archive_read_next_header(r, &header); result != ARCHIVE_EOF;
         result = archive_read_next_header(r, &header)) {
        if (result < ARCHIVE_WARN || !header)
            throw currentError(r);
        std::optional<ArchiveEntry> entry = makeEntry(header);
        if (!entry)
            continue;
        markEncryption(*entry, reader);
        if (!isWanted(*entry, wanted)) {
            if (archive_read_data_skip(r) == ARCHIVE_FATAL)
                throw currentError(r);
            continue;
        }

        // Without the password an encrypted 7z shows its names, and its data only as zeros.
        if (reader.dataUnreadable && entry->isEncrypted)
            throw ArchiveError::needsPassword();

        const fs::path destination = safeDestination(entry->path, to);
        if (passesThroughLink(to, destination))
            throw ArchiveError::unsafeEntry(entry->path);

        const char *hardlink = archive_entry_hardlink_utf8(header);
        if (!hardlink)
            hardlink = archive_entry_hardlink(header);
        if (hardlink) {
            fs::path target;
            try {
                target = safeDestination(detail::repairUtf8(hardlink), to);
            } catch (const ArchiveError &) {
                throw ArchiveError::unsafeEntry(entry->path);
            }
            if (passesThroughLink(to, target))
                throw ArchiveError::unsafeEntry(entry->path);
            archive_entry_set_hardlink(header, target.c_str());
        }

        archive_entry_set_pathname(header, destination.c_str());
        if (archive_write_header(w, header) < 0)
            throw ArchiveError::writeFailed(detail::messageOr(w, entry->path));

        if (!entry->isDirectory && !entry->isSymlink) {
            try {
                copyData(r, w);
            } catch (const ArchiveError &e) {
                // Decrypted 7z data that will not decode or fails its CRC: the password was
                // wrong (libarchive's words for it mention none). A coder libarchive lacks is
                // no password problem, so that message stands.
                if (reader.dataEncrypted && e.kind() == ArchiveError::Kind::readFailed && !mentionsCodec(e.detail()))
                    throw ArchiveError::needsPassword();
                throw;
            }
            progress.completedBytes += entry->size;
            progress.completedFiles += 1;
        }
        archive_write_finish_entry(w);
        ++written;

        if (onProgress) {
            progress.currentPath = entry->path;
            if (!onProgress(progress))
                throw ArchiveError::cancelled();
        }
    }
    return written;
}

} // namespace kestrum
