#include <kestrum/ArchiveReader.h>

#include "worker/Client.h"
#include "ReadHandle.h"
#include "worker/SharedState.h"
#include "GzipCheck.h"
#include "gzip/GzipSource.h"
#include "stream/CheckedStream.h"
#include "extract/DataBlocks.h"
#include "Handles.h"
#include "Utf8Locale.h"
#include "zip/Overlap.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace kestrum {

namespace {

// Progress goes out after each member and, inside a big member, after every this many bytes,
// so a stop takes effect within a member too.
constexpr std::int64_t kProgressStep = 4 << 20;

bool mentionsCodec(const std::string &message)
{
    std::string lower = message;
    for (auto &c : lower)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("codec") != std::string::npos || lower.find("unsupported") != std::string::npos;
}

} // namespace

std::int64_t ArchiveReader::test(std::optional<ArchiveTextEncoding> encoding, const ProgressHandler &onProgress) const
{
    if (detail::worker::enabled())
        return detail::worker::test(url_, passphrase_, encoding, onProgress);
    detail::Utf8Locale locale;
    const ArchiveListing listing = list(encoding);

    Progress progress;
    for (const auto &entry : listing.entries) {
        progress.totalBytes = detail::saturatingAdd(progress.totalBytes, std::max<std::int64_t>(0, entry.size));
        progress.totalFiles += entry.isDirectory ? 0 : 1;
    }
    const auto report = [&](const std::string &path) {
        progress.currentPath = path;
        if (onProgress && !onProgress(progress))
            throw ArchiveError::cancelled();
    };

    // The progress handler is how a stop reaches the 7z key derivation and decryption too.
    detail::ReadHandle reader = openHandle(
        *listing.usedEncoding, [&] { return onProgress && !onProgress(progress); }, true, true);
    archive *a = reader.get();
    std::int64_t tested = 0;
    std::string current; // the member being read, named in any failure
    bool currentEncrypted = false;
    archive_entry *header = nullptr;
    bool firstHeader = true;
    try {
        for (int r = archive_read_next_header(a, &header); r != ARCHIVE_EOF; r = archive_read_next_header(a, &header)) {
            if (r < ARCHIVE_WARN || !header)
                throw currentError(a);
            // The format is known from the first header on.
            if (std::exchange(firstHeader, false))
                detail::zip::refuseOverlappingMembers(a, url_);
            std::optional<ArchiveEntry> entry = makeEntry(header, &reader);
            if (!entry) {
                if (archive_read_data_skip(a) == ARCHIVE_FATAL)
                    throw currentError(a);
                continue;
            }
            markEncryption(*entry, reader);
            current = entry->path;
            detail::worker::noteMember(current);
            currentEncrypted = entry->isEncrypted;
            if (entry->isDirectory)
                continue;
            // Without the password an encrypted 7z's data reads as zeros: nothing to check.
            if (reader.dataUnreadable && entry->isEncrypted)
                throw ArchiveError::needsPassword();

            std::int64_t sinceReport = 0;
            for (;;) {
                const void *buffer = nullptr;
                size_t size = 0;
                la_int64_t offset = 0;
                const int result = archive_read_data_block(a, &buffer, &size, &offset);
                if (result == ARCHIVE_EOF)
                    break;
                // A bad CRC comes as a warning, after the damaged data was handed out.
                if (result < ARCHIVE_OK)
                    throw currentError(a);
                progress.completedBytes += std::int64_t(size);
                sinceReport += std::int64_t(size);
                if (sinceReport >= kProgressStep) {
                    sinceReport = 0;
                    report(entry->path);
                }
            }
            progress.completedFiles += 1;
            ++tested;
            report(entry->path);
            current.clear();
        }
    } catch (const ArchiveError &e) {
        if (reader.stopped())
            throw ArchiveError::cancelled();
        if (e.kind() != ArchiveError::Kind::readFailed || current.empty())
            throw;
        // Decrypted 7z data that will not decode or fails its CRC: the password was wrong.
        if (currentEncrypted && !reader.passwordConfirmed() && !mentionsCodec(e.detail()))
            throw ArchiveError::needsPassword();
        throw ArchiveError::damagedMember(current, e.detail());
    }
    // libarchive 3.6 reads a gzip trailer without checking it; the threaded decoder, asked to,
    // checks every one once the stream is read to its end. xz, zstd and bzip2 streams are ours
    // to read to their ends too.
    const auto keepGoing = [&] { return !onProgress || onProgress(progress); };
    detail::readStreamToEnd(a, keepGoing);
    if (!detail::finishGzipSource(a, keepGoing) && archive_filter_code(a, 0) == ARCHIVE_FILTER_GZIP)
        detail::checkGzipTrailers(url_, keepGoing);
    return tested;
}

} // namespace kestrum
