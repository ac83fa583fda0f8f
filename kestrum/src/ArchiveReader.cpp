/*
 * Lists an archive through libarchive and turns its headers into entries with repaired UTF-8
 * paths. openHandle sets up one handle and picks how the bytes reach it: a decrypted view for an
 * encrypted 7z, a separate opener for multi-block xz, or the volume set. attempt makes one full
 * pass over the headers with one charset, and list repeats that pass with several charsets until
 * the names come out clean. The remaining functions work on paths alone: they widen a selection to
 * what lies below it and map a member's path to a place on disk.
 */
#include <kestrum/ArchiveReader.h>

#include "Handles.h"
#include "PathPieces.h"
#include "SevenZip.h"
#include "Utf8Locale.h"
#include "Utf8Text.h"
#include "Volumes.h"
#include "XzSource.h"

#include <algorithm>

namespace kestrum {

void detail::ReadHandleFree::operator()(archive *handle) const noexcept
{
    archive_read_free(handle);
}

// Without a decrypted 7z source there is no stop flag to ask, so the answer is false.
bool detail::ReadHandle::stopped() const
{
    return source && detail::stopRequested(*source);
}

struct ArchiveReader::Attempt {
    std::vector<ArchiveEntry> entries;
    std::string formatName;
    ArchiveTextEncoding encoding;
    bool isEncrypted = false;
    // Headers that gave no usable path; list compares this between charsets, fewer being better.
    std::size_t skippedCount = 0;
};

ArchiveReader::ArchiveReader(std::filesystem::path url, std::optional<std::string> passphrase)
    : url_(std::move(url)), passphrase_(std::move(passphrase))
{
}

detail::ReadHandle ArchiveReader::openHandle(ArchiveTextEncoding encoding, const std::function<bool()> &stopRequested) const
{
    detail::ReadHandle handle;
    handle.handle.reset(archive_read_new());
    if (!handle.handle)
        throw ArchiveError::cannotOpen(url_.filename().string());
    archive *a = handle.get();
    // Filters and formats are registered before the options are set, since libarchive hands an
    // option to the formats registered so far.
    archive_read_support_filter_all(a);
    archive_read_support_format_all(a);
    const std::string option = "hdrcharset=" + std::string(encoding.charsetName());
    archive_read_set_options(a, option.c_str());
    if (passphrase_ && !passphrase_->empty())
        archive_read_add_passphrase(a, passphrase_->c_str());
    if (openEncryptedSevenZip(handle, stopRequested))
        return handle;
    // A true result means the opener took the file over; only then does opened say whether that
    // worked.
    if (int opened = ARCHIVE_OK; detail::openMultiBlockXz(a, url_, opened)) {
        if (opened != ARCHIVE_OK)
            throw currentError(a);
        return handle;
    }
    // Any volume of a split set opens the whole set.
    if (detail::openVolumes(a, url_) != ARCHIVE_OK)
        throw currentError(a);
    return handle;
}

bool ArchiveReader::openEncryptedSevenZip(detail::ReadHandle &handle, const std::function<bool()> &stopRequested) const
{
    // libarchive 3.6 refuses encrypted 7z; an encrypted one is read through a decrypted view.
    if (!detail::looksLikeSevenZip(url_))
        return false;
    const std::string password = passphrase_.value_or("");
    try {
        // Both early ways out, no encryption found and a header that cannot be parsed, come before
        // the handle is changed, so openHandle can go on with the same handle.
        detail::SevenZipSourcePtr source = detail::makeSevenZipSource(url_, password, stopRequested);
        const detail::SevenZipEncryption found = detail::encryptionOf(*source);
        if (found == detail::SevenZipEncryption::none)
            return false;
        handle.allEncrypted = found == detail::SevenZipEncryption::everything;
        handle.dataEncrypted = true;
        handle.dataUnreadable = password.empty();
        detail::openSevenZipSource(handle.get(), *source);
        // No format or filter bidding: bidders read ahead into the packed streams, and every
        // encrypted one read costs its key.
        archive_read_set_format(handle.get(), ARCHIVE_FORMAT_7ZIP);
        archive_read_append_filter(handle.get(), ARCHIVE_FILTER_NONE);
        handle.source = std::move(source);
    } catch (const ArchiveError &e) {
        // These two must reach the caller: falling back to libarchive would hide that a password
        // is missing or that a stop was asked for.
        if (e.kind() == ArchiveError::Kind::needsPassword || e.kind() == ArchiveError::Kind::cancelled)
            throw;
        return false; // not ours to judge: libarchive reads it, or says what is wrong
    }
    if (archive_read_open1(handle.get()) != ARCHIVE_OK)
        throw currentError(handle.get());
    return true;
}

ArchiveError ArchiveReader::currentError(archive *handle)
{
    const char *message = archive_error_string(handle);
    // libarchive may have set no text, and there is then nothing to classify.
    if (!message || !*message)
        return ArchiveError::unsupportedFormat();
    return ArchiveErrorClassifier::classify(message);
}

// Takes libarchive's UTF-8 name, or the raw bytes when that conversion fails, and lets repairUtf8
// deal with either. The path is trimmed to one form: "././a/b//" becomes "a/b", while "./" is left
// empty and gives nullopt.
std::optional<ArchiveEntry> ArchiveReader::makeEntry(archive_entry *entry)
{
    const char *raw = archive_entry_pathname_utf8(entry);
    if (!raw)
        raw = archive_entry_pathname(entry);
    if (!raw)
        return std::nullopt;

    std::string path = detail::repairUtf8(raw);
    std::size_t lead = 0;
    while (path.compare(lead, 2, "./") == 0)
        lead += 2;
    path.erase(0, lead);
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    if (path.empty() || path == ".")
        return std::nullopt;

    const auto type = archive_entry_filetype(entry) & AE_IFMT;
    ArchiveEntry result;
    result.path = std::move(path);
    result.size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    if (archive_entry_mtime_is_set(entry))
        result.modified = Timestamp(std::chrono::seconds(archive_entry_mtime(entry)));
    result.isDirectory = type == AE_IFDIR;
    result.isSymlink = type == AE_IFLNK;
    result.isEncrypted = archive_entry_is_encrypted(entry) != 0;
    return result;
}

void ArchiveReader::markEncryption(ArchiveEntry &entry, const detail::ReadHandle &handle)
{
    // The decrypted view hides the AES coders from libarchive, so the flags come from the
    // folder holding the member; libarchive counts the headers it handed out.
    if (handle.source)
        entry.isEncrypted = detail::memberEncrypted(*handle.source, std::size_t(archive_file_count(handle.get()) - 1));
}

ArchiveReader::Attempt ArchiveReader::attempt(ArchiveTextEncoding encoding) const
{
    detail::ReadHandle handle = openHandle(encoding);
    archive *a = handle.get();
    Attempt result{{}, {}, encoding, false, 0};

    archive_entry *header = nullptr;
    for (int r = archive_read_next_header(a, &header); r != ARCHIVE_EOF; r = archive_read_next_header(a, &header)) {
        // A warning still comes with a header, for example when a name would not convert, so only
        // results below ARCHIVE_WARN end the pass.
        if (r < ARCHIVE_WARN)
            throw currentError(a);
        std::optional<ArchiveEntry> entry = header ? makeEntry(header) : std::nullopt;
        // Has to follow the header read directly: the index is the number of headers handed out
        // minus one, so the third header is member 2, with skipped headers counted.
        if (entry)
            markEncryption(*entry, handle);
        if (!entry) {
            ++result.skippedCount;
        } else {
            result.isEncrypted = result.isEncrypted || entry->isEncrypted;
            result.entries.push_back(std::move(*entry));
        }
        // A truncated member makes the skip fail and the next header read look like the end;
        // without this check a cut archive would list as complete.
        if (archive_read_data_skip(a) == ARCHIVE_FATAL)
            throw currentError(a);
    }
    // Read after the loop, as libarchive knows the format only once it has read a header.
    const char *format = archive_format_name(a);
    result.formatName = format && *format ? format : "未知格式";
    return result;
}

ArchiveListing ArchiveReader::list(std::optional<ArchiveTextEncoding> encoding) const
{
    detail::Utf8Locale locale;
    const auto toListing = [](Attempt &&a) {
        return ArchiveListing{std::move(a.entries), std::move(a.formatName), a.encoding, a.isEncrypted};
    };
    if (encoding)
        return toListing(attempt(*encoding));

    std::optional<Attempt> best;
    std::optional<ArchiveError> firstError;
    // The first clean pass wins. Otherwise the pass with the fewest skipped headers is kept, the
    // earlier one on a tie: counts of 2, 1 and 1 keep the second.
    for (ArchiveTextEncoding candidate : ArchiveTextEncoding::detectionOrder()) {
        try {
            Attempt pass = attempt(candidate);
            const bool clean = pass.skippedCount == 0
                && std::all_of(pass.entries.begin(), pass.entries.end(),
                               [](const ArchiveEntry &e) { return detail::isCleanPath(e.path); });
            if (clean)
                return toListing(std::move(pass));
            if (!best || pass.skippedCount < best->skippedCount)
                best = std::move(pass);
        } catch (const ArchiveError &error) {
            // Another charset cannot supply a password, so further passes would fail the same way.
            if (error.kind() == ArchiveError::Kind::needsPassword)
                throw;
            if (!firstError)
                firstError = error;
        }
    }
    if (best)
        return toListing(std::move(*best));
    throw *firstError;
}

// With "a/b" selected, the entry "a/b/c.txt" is tested as "a", then "a/b", and is added; "a/bc" is
// tested only as "a" and is not. The lookups use the original selection, and selected paths stay
// in the result even when no entry has them.
PathSet ArchiveReader::expandSelection(const PathSet &selected, const std::vector<ArchiveEntry> &entries)
{
    // An entry lies below a selected path p when it starts with p + "/": look up the text
    // before each "/" of the entry instead of testing every prefix (selections can be huge).
    PathSet result = selected;
    for (const auto &entry : entries) {
        const std::string_view path = entry.path;
        for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
            if (selected.contains(std::string(path.substr(0, slash)))) {
                result.insert(entry.path);
                break;
            }
        }
    }
    return result;
}

// A leading "/" is refused because appending an absolute path with /= would drop the folder it is
// appended to. "a/./b" gives a/b below that folder, "a/../b" throws, and "." throws because no
// piece is left.
std::filesystem::path ArchiveReader::safeDestination(const std::string &path, const std::filesystem::path &under)
{
    // Purely textual: ".." refuses the path wherever it stands, even where it would stay inside.
    if (path.starts_with('/'))
        throw ArchiveError::unsafeEntry(path);
    std::filesystem::path destination = under;
    bool anyPiece = false;
    for (std::string_view piece : detail::pathPieces(path)) {
        if (piece == "..")
            throw ArchiveError::unsafeEntry(path);
        if (piece == ".")
            continue;
        destination /= std::filesystem::path(piece);
        anyPiece = true;
    }
    if (!anyPiece)
        throw ArchiveError::unsafeEntry(path);
    return destination;
}

} // namespace kestrum
