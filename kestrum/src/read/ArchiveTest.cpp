#include <kestrum/ArchiveReader.h>

#include "Reading.h"
#include "PasswordPrompting.h"
#include "names/ZipUnicodePath.h"
#include "worker/Client.h"
#include "ReadHandle.h"
#include "worker/SharedState.h"
#include "gzip/GzipCheck.h"
#include "gzip/GzipSource.h"
#include "CheckedStream.h"
#include "extract/DataBlocks.h"
#include "extract/MemberReader.h"
#include "extract/WriterPool.h"
#include "common/Threads.h"
#include "Handles.h"
#include "common/Utf8Locale.h"
#include "common/Utf8Text.h"
#include "Volumes.h"
#include "xz/XzSource.h"
#include "names/Decoder.h"
#include "names/Detection.h"
#include "zip/Overlap.h"
#include "sevenzip/Writer.h"

#include <algorithm>
#include <utility>

namespace kestrum {

namespace {

// Progress goes out after each member and, inside a big member, after every this many bytes,
// so a stop takes effect within a member too.
constexpr std::int64_t kProgressStep = 4 << 20;
// Checkers of zip members, at most, and the declared bytes handed to each at a time.
constexpr unsigned kMaxCheckers = 16;
constexpr std::size_t kCheckedBytesLimit = 64u << 20;

// A format that converts legacy names its own way met one that is not clean UTF-8: its names
// are only right after a listing has detected their encoding.
struct NamesNeedListing {};

// The reading detection settles on for `names`; none when one of them had no name at all.
std::optional<detail::names::Reading> readingOf(const std::vector<std::optional<std::string>> &names)
{
    if (std::any_of(names.begin(), names.end(), [](const auto &n) { return !n; }))
        return std::nullopt;
    return detail::names::chooseReading(names.size(), [&names](std::size_t i) { return std::string_view(*names[i]); });
}

// Every member's name as read without hdrcharset, so that a failure can name its member in the
// encoding a listing would detect, from this one pass. Progress shows legacy names decoded in
// the encoding the names so far suggest, guessed again each time their number doubles.
class StoredNames {
public:
    void add(const char *stored, bool clean)
    {
        names_.push_back(stored ? std::optional<std::string>(stored) : std::nullopt);
        allClean_ = allClean_ && clean;
    }
    std::size_t size() const { return names_.size(); }
    std::vector<std::optional<std::string>> &names() { return names_; }

    // How the newest name is shown while testing.
    std::string shown(const std::string &asRead)
    {
        if (allClean_ || !names_.back())
            return asRead;
        if (names_.size() >= 2 * guessedAt_ || !guess_) {
            guessedAt_ = names_.size();
            const std::optional<detail::names::Reading> reading = readingOf(names_);
            guess_ = reading ? reading->encoding : ArchiveTextEncoding::utf8;
            decoder_.emplace(*guess_);
        }
        if (std::optional<std::string> decoded = decoder_->decode(*names_.back()))
            if (std::optional<std::string> path = detail::names::shapePath(std::move(*decoded)))
                return *path;
        return asRead;
    }

private:
    std::vector<std::optional<std::string>> names_;
    bool allClean_ = true;
    std::optional<ArchiveTextEncoding> guess_;
    std::optional<detail::names::Decoder> decoder_;
    std::size_t guessedAt_ = 0;
};

std::int64_t archiveSize(const std::filesystem::path &file)
{
    std::int64_t total = 0;
    std::error_code ec;
    try {
        for (const auto &volume : detail::volumeSet(file))
            total = detail::saturatingAdd(total, std::int64_t(std::filesystem::file_size(volume, ec)));
    } catch (const ArchiveError &) {
        total = std::int64_t(std::filesystem::file_size(file, ec));
    }
    return ec ? 0 : total;
}

} // namespace

std::int64_t ArchiveReader::test(std::optional<ArchiveTextEncoding> encoding, const ProgressHandler &onProgress) const
{
    if (detail::worker::enabled())
        return detail::worker::test(*this, encoding, onProgress);
    if (prompt_)
        return detail::askingForPassword(*this, false, [&](const ArchiveReader &plain) { return plain.test(encoding, onProgress); });
    detail::Utf8Locale locale;
    // The name of member `index` as a listing shows it, from the names read as stored: the
    // reading detection settles on, or, when it needs libarchive's own pass to confirm it, that
    // pass's.
    const auto detectedName = [this](std::vector<std::optional<std::string>> &stored, std::size_t index, int format,
                                     const std::string &fallback) -> std::string {
        detail::recoverUnicodePaths(*this, stored, format);
        std::optional<detail::names::Reading> reading = readingOf(stored);
        if (!reading || index >= stored.size())
            return fallback;
        if (!reading->needsConfirming) {
            // The reading hands out paths name after name.
            std::optional<std::string> path;
            for (std::size_t i = 0; i <= index; ++i)
                path = reading->takePath(std::string(*stored[i]));
            return path.value_or(fallback);
        }
        try {
            detail::ReadHandle handle = detail::openHandle(*this, reading->encoding);
            archive_entry *header = nullptr;
            for (std::size_t at = 0; at <= index; ++at) {
                if (archive_read_next_header(handle.get(), &header) < ARCHIVE_WARN || !header)
                    return fallback;
            }
            if (std::optional<ArchiveEntry> entry = detail::makeEntry(header, &handle))
                return entry->path;
        } catch (const ArchiveError &) {
        }
        return fallback;
    };

    // One read of the archive. Without an encoding names are read as stored: a failure names
    // its member as the listing's detection would, from the names read up to it.
    const auto once = [&](std::optional<ArchiveTextEncoding> encoding) -> std::int64_t {
        // Nothing is listed first, so the progress counts the archive's bytes read.
        Progress progress;
        if (onProgress)
            progress.totalBytes = archiveSize(url_);
        std::int64_t tested = 0;
        // A zip read through its central directory: its members are checked on every core, by
        // checkers that read each from its local header (see extract/MemberReader.h). The
        // headers are still walked here, in order, and each file handed out in turn.
        std::optional<detail::WriterPool> pool;
        const auto report = [&](archive *a, const std::string &path) {
            progress.currentPath = path;
            std::int64_t read = detail::archiveBytesRead(a);
            if (pool) {
                read = std::min(read, pool->oldestPendingOffset().value_or(read));
                progress.completedFiles = tested + pool->finishedJobs();
            }
            progress.completedBytes = std::min(progress.totalBytes, read);
            if (onProgress && !onProgress(progress))
                throw ArchiveError::cancelled();
        };

        // The progress handler is how a stop reaches the 7z key derivation and decryption too.
        detail::ReadHandle reader = detail::openHandle(*this, encoding, [&] { return onProgress && !onProgress(progress); }, true, true);
        archive *a = reader.get();
        StoredNames stored;
        std::optional<std::vector<detail::names::MisflaggedName>> misflagged;
        std::size_t nextMisflagged = 0;
        std::int64_t handedOut = 0; // files the checkers were given
        std::string current; // the member being read, named in any failure
        std::size_t currentIndex = 0;
        bool currentEncrypted = false;
        archive_entry *header = nullptr;
        std::int64_t index = -1;
        std::shared_ptr<const detail::IndexedZip> indexed;
        try {
            for (int r = archive_read_next_header(a, &header); r != ARCHIVE_EOF; r = archive_read_next_header(a, &header)) {
                ++index;
                if (r < ARCHIVE_WARN || !header)
                    throw detail::currentError(a);
                // The format is known from the first header on.
                if (index == 0) {
                    detail::zip::refuseOverlappingMembers(a, url_);
                    const unsigned threads = std::min(kMaxCheckers, detail::workerThreads());
                    if (threads > 1 && detail::readsAsIndexedZip(a, url_))
                        indexed = detail::indexZip(url_, passphrase_);
                    if (indexed && detail::worthDecodingApart(*indexed)) {
                        pool.emplace(threads, std::size_t(threads) * kCheckedBytesLimit,
                                     [indexed] { return detail::memberReaderOver(indexed); });
                        // A stop is seen while waiting for the checkers too.
                        pool->whileWaiting([&] { report(a, progress.currentPath); });
                    }
                }
                std::optional<ArchiveEntry> entry = detail::makeEntry(header, &reader);
                const char *storedName = r == ARCHIVE_OK ? archive_entry_pathname(header) : nullptr;
                if (!entry && !encoding && (archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_ZIP
                    && !archive_entry_pathname(header)) {
                    // A name marked UTF-8 that is not: its bytes from the central directory, so
                    // its data is checked too.
                    if (!misflagged)
                        misflagged = detail::names::misflaggedNames(url_);
                    if (nextMisflagged < misflagged->size()
                        && ((*misflagged)[nextMisflagged].size < 0 || (*misflagged)[nextMisflagged].size == archive_entry_size(header))) {
                        storedName = (*misflagged)[nextMisflagged++].stored.c_str();
                        entry = detail::makeEntryNamed(header, storedName, ArchiveTextEncoding::utf8);
                    }
                }
                if (!encoding) {
                    const bool clean = entry && !entry->nameRepaired && detail::isCleanPath(entry->path);
                    if (!clean && !detail::decodesLikeHdrcharset(archive_format(a)))
                        throw NamesNeedListing{};
                    stored.add(storedName, clean);
                }
                if (!entry) {
                    if (archive_read_data_skip(a) == ARCHIVE_FATAL)
                        throw detail::currentError(a);
                    continue;
                }
                detail::markEncryption(*entry, reader);
                current = encoding ? entry->path : stored.shown(entry->path);
                detail::worker::noteMember(current);
                currentIndex = encoding ? 0 : stored.size() - 1;
                currentEncrypted = entry->isEncrypted;
                if (entry->isDirectory)
                    continue;
                // Without the password an encrypted 7z's data reads as zeros: nothing to check.
                if (reader.dataUnreadable && entry->isEncrypted)
                    throw ArchiveError::needsPassword();

                const bool isFile = (archive_entry_filetype(header) & AE_IFMT) == AE_IFREG && archive_entry_size_is_set(header);
                if (pool && isFile && detail::decodesApart(*indexed, index, archive_entry_size(header))) {
                    // Left for a checker; the next header seeks past it. Without an encoding a
                    // failure is named again below, in the encoding detected by then.
                    detail::WriteJob job;
                    job.index = index;
                    job.decodeHere = true;
                    job.encrypted = entry->isEncrypted;
                    job.archiveOffset = std::int64_t(detail::archiveBytesRead(a));
                    job.memberPath = current;
                    job.size = archive_entry_size(header);
                    job.bytes = std::size_t(std::min<std::int64_t>(job.size, std::int64_t(kCheckedBytesLimit)));
                    pool->submit(std::move(job));
                    ++handedOut;
                    report(a, current);
                    current.clear();
                    continue;
                }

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
                        throw detail::currentError(a);
                    sinceReport += std::int64_t(size);
                    if (sinceReport >= kProgressStep) {
                        sinceReport = 0;
                        report(a, current);
                    }
                }
                // A 7z folder decoded by the view has its members' CRCs taken by its workers. Not a
                // link's: libarchive reads its target with the header and checks no CRC of it.
                if (reader.source && isFile)
                    detail::checkMemberData(*reader.source, std::size_t(index));
                ++tested;
                if (!pool)
                    progress.completedFiles = tested;
                report(a, current);
                current.clear();
            }
            if (pool) {
                pool->drain();
                pool->stop(INT64_MAX);
                tested += handedOut;
                pool.reset();
            }
        } catch (const ArchiveError &e) {
            if (reader.stopped())
                throw ArchiveError::cancelled();
            if (pool) {
                // A checker's failure at an earlier member is the one a single thread would meet.
                pool->stop(e.kind() == ArchiveError::Kind::cancelled ? -1 : index);
                const std::optional<std::int64_t> failed = pool->failedIndex();
                if (failed && *failed <= index) {
                    try {
                        pool->rethrowFailureUpTo(*failed);
                    } catch (const ArchiveError &checker) {
                        const std::string named = checker.member() + "：";
                        if (encoding || checker.member().empty() || !checker.detail().starts_with(named))
                            throw;
                        throw ArchiveError::damagedMember(detectedName(stored.names(), std::size_t(*failed), archive_format(a),
                                                                       checker.member()),
                                                          checker.detail().substr(named.size()));
                    }
                }
            }
            if (e.kind() != ArchiveError::Kind::readFailed || current.empty())
                throw;
            // Decrypted data that will not decode or fails its CRC: the password was wrong.
            const ArchiveError failure
                = detail::dataReadError(e, currentEncrypted && !reader.passwordConfirmed(), encoding ? current : std::string());
            if (encoding || failure.kind() != ArchiveError::Kind::readFailed)
                throw failure;
            throw ArchiveError::damagedMember(detectedName(stored.names(), currentIndex, archive_format(a), current), e.detail());
        }
        // libarchive 3.6 reads a gzip trailer without checking it; the threaded decoder, asked to,
        // checks every one once the stream is read to its end. xz, zstd and bzip2 streams are ours
        // to read to their ends too.
        const auto keepGoing = [&] { return !onProgress || onProgress(progress); };
        detail::readStreamToEnd(a, keepGoing);
        if (!detail::finishGzipSource(a, keepGoing) && archive_filter_code(a, 0) == ARCHIVE_FILTER_GZIP)
            detail::checkGzipTrailers(url_, keepGoing);
        return tested;
    };

    try {
        return once(encoding);
    } catch (const NamesNeedListing &) {
    }
    return once(list().usedEncoding);
}

} // namespace kestrum
