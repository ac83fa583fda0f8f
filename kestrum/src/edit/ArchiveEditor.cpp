#include <kestrum/ArchiveEditor.h>
#include <kestrum/ArchiveReader.h>

#include "EditJob.h"
#include "worker/Client.h"
#include "read/Filters.h"
#include "read/Handles.h"
#include "common/Utf8Locale.h"

namespace kestrum {

namespace {

struct ReadFree {
    void operator()(archive *handle) const noexcept { archive_read_free(handle); }
};

struct Sniffed {
    int format = 0;
    int filter = ARCHIVE_FILTER_NONE;
};

// The format and outer compression libarchive sees at the first header.
Sniffed sniff(const std::filesystem::path &path)
{
    std::unique_ptr<archive, ReadFree> handle(archive_read_new());
    if (!handle)
        throw ArchiveError::cannotOpen(path.filename().string());
    detail::supportBuiltInFilters(handle.get());
    archive_read_support_format_all(handle.get());
    if (archive_read_open_filename(handle.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK)
        throw ArchiveErrorClassifier::classify(detail::messageOr(handle.get(), "can't parse"));
    archive_entry *entry = nullptr;
    const int status = archive_read_next_header(handle.get(), &entry);
    if (status < ARCHIVE_WARN && archive_format(handle.get()) == 0)
        throw ArchiveErrorClassifier::classify(detail::messageOr(handle.get(), "can't parse"));
    return {archive_format(handle.get()), archive_filter_code(handle.get(), 0)};
}

} // namespace

ArchiveEditor::Change ArchiveEditor::Change::add(std::vector<std::filesystem::path> sources, std::string intoFolder)
{
    return {Kind::add, std::move(sources), std::move(intoFolder), {}};
}
ArchiveEditor::Change ArchiveEditor::Change::remove(std::string member) { return {Kind::remove, {}, std::move(member), {}}; }
ArchiveEditor::Change ArchiveEditor::Change::rename(std::string from, std::string to)
{
    return {Kind::rename, {}, std::move(from), std::move(to)};
}
ArchiveEditor::Change ArchiveEditor::Change::makeFolder(std::string folder) { return {Kind::makeFolder, {}, std::move(folder), {}}; }

namespace {
bool editable(const Sniffed &sniffed)
{
    const int family = sniffed.format & ARCHIVE_FORMAT_BASE_MASK;
    if (family == ARCHIVE_FORMAT_ZIP || family == ARCHIVE_FORMAT_7ZIP)
        return sniffed.filter == ARCHIVE_FILTER_NONE;
    return family == ARCHIVE_FORMAT_TAR
           && (sniffed.filter == ARCHIVE_FILTER_NONE || sniffed.filter == ARCHIVE_FILTER_GZIP || sniffed.filter == ARCHIVE_FILTER_XZ
               || sniffed.filter == ARCHIVE_FILTER_ZSTD || sniffed.filter == ARCHIVE_FILTER_BZIP2);
}
} // namespace

bool ArchiveEditor::canChange(const std::filesystem::path &archive)
{
    detail::Utf8Locale locale;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(archive, ec) || ArchiveReader::isVolumeName(archive))
        return false;
    try {
        // The sniff parses a header of any format libarchive knows: not in this process.
        if (detail::worker::enabled())
            return detail::worker::canChange(archive);
        return editable(sniff(archive));
    } catch (const ArchiveError &) {
        return false;
    }
}

ArchiveEditor::Summary ArchiveEditor::apply(const std::filesystem::path &archive, const std::vector<Change> &changes,
                                            const Options &options, const ProgressHandler &onProgress) const
{
    if (detail::worker::enabled())
        return detail::worker::apply(archive, changes, options, onProgress);
    detail::Utf8Locale locale;
    const std::string displayName = archive.filename().string();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(archive, ec))
        throw ArchiveError::cannotOpen(displayName);
    // Each volume would need rewriting as one; the whole set is never ours to cut again.
    if (ArchiveReader::isVolumeName(archive))
        throw ArchiveError::readOnlyVolumes(displayName);

    const Sniffed sniffed = sniff(archive);
    detail::edit::EditProgress progress(onProgress);
    const detail::edit::EditJob job{archive, displayName, changes, options, progress};
    const int family = sniffed.format & ARCHIVE_FORMAT_BASE_MASK;
    if (family == ARCHIVE_FORMAT_ZIP && sniffed.filter == ARCHIVE_FILTER_NONE)
        return detail::edit::editZip(job);
    if (family == ARCHIVE_FORMAT_TAR &&
        (sniffed.filter == ARCHIVE_FILTER_NONE || sniffed.filter == ARCHIVE_FILTER_GZIP || sniffed.filter == ARCHIVE_FILTER_XZ ||
         sniffed.filter == ARCHIVE_FILTER_ZSTD || sniffed.filter == ARCHIVE_FILTER_BZIP2))
        return detail::edit::editTar(job, sniffed.filter);
    if (family == ARCHIVE_FORMAT_7ZIP)
        return detail::edit::editSevenZip(job);
    throw ArchiveError::readOnlyFormat();
}

} // namespace kestrum
