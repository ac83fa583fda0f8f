#include <kestrum/ArchiveReader.h>

#include "worker/Client.h"
#include "ReadHandle.h"
#include "Reading.h"
#include "PasswordPrompting.h"
#include "extract/PathChecks.h"
#include "Filters.h"
#include "Handles.h"
#include "common/PathPieces.h"
#include "sevenzip/Writer.h"
#include "common/Threads.h"
#include "common/Utf8Locale.h"
#include "common/Utf8Text.h"
#include "Volumes.h"
#include "names/NameCharset.h"
#include "xz/XzSource.h"
#include "rar/View.h"
#include "gzip/GzipSource.h"
#include "CheckedStream.h"
#include "names/Decoder.h"
#include "zip/ZipComment.h"
#include "names/Detection.h"
#include "names/Plausibility.h"
#include "names/ZipUnicodePath.h"

#include <algorithm>
#include <chrono>
#include <ctime>

namespace kestrum {

using detail::currentError;
using detail::makeEntry;
using detail::markEncryption;
using detail::openHandle;
using detail::recoverUnicodePaths;
using Progress = ArchiveReader::Progress;
using ProgressHandler = ArchiveReader::ProgressHandler;

namespace {
ArchiveError errorOf(archive *handle)
{
    const char *message = archive_error_string(handle);
    if (!message || !*message)
        return ArchiveError::unsupportedFormat();
    return ArchiveErrorClassifier::classify(message);
}
} // namespace

void detail::ReadHandleFree::operator()(archive *handle) const noexcept
{
    archive_read_free(handle);
}

bool detail::ReadHandle::passwordConfirmed() const
{
    return rar && detail::passwordConfirmed(*rar);
}

bool detail::ReadHandle::stopped() const
{
    return (source && detail::stopRequested(*source)) || (rar && detail::stopRequested(*rar));
}

struct Attempt {
    std::vector<ArchiveEntry> entries;
    std::string formatName;
    ArchiveTextEncoding encoding;
    bool isEncrypted = false;
    std::size_t skippedCount = 0;
    std::size_t unreadableCount = 0; // of those skipped, the names that did not convert
    bool truncated = false;
};

// The headers read once without hdrcharset: each member's record, its path the name as stored
// until detection decodes it in place (a second copy of every name would be the listing's
// largest part after the records).
struct StoredListing {
    std::vector<ArchiveEntry> entries; // from header index `handedOut` on
    std::size_t handedOut = 0;          // headers whose members went out as they were read
    std::vector<std::size_t> unnamed; // ascending: entries libarchive gave no name for
    // Names a zip's Unicode Path fields replaced, as they were stored.
    std::vector<std::pair<std::size_t, std::string>> recovered;
    std::string formatName;
    int format = 0;
    bool truncated = false;
    // Fed every name as its header is read, so that detection runs beside the decompression.
    detail::names::Detector detector;

    bool isUnnamed(std::size_t i) const { return std::binary_search(unnamed.begin(), unnamed.end(), i); }
    ArchiveEntry &at(std::size_t i) { return entries[i - handedOut]; }
    // Every name as stored, by header index, for the passes of libarchive (StoredNames).
    std::vector<std::optional<std::string>> takeNames() &&
    {
        for (auto &[i, name] : recovered)
            entries[i].path = std::move(name);
        std::vector<std::optional<std::string>> names;
        names.reserve(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i)
            names.push_back(isUnnamed(i) ? std::nullopt : std::optional<std::string>(std::move(entries[i].path)));
        return names;
    }
};

// Hands a listing's members to the caller in batches as they become final: while every name so
// far is plain ASCII in a tar or cpio, each member once its data is passed (a later name cannot
// change how an ASCII one reads, in any encoding), the rest when the listing is made. What went
// out early is remembered as a hash, so a listing that libarchive's passes make after all must
// begin with exactly those members.
namespace {
class EntryStream {
public:
    explicit EntryStream(const ArchiveReader::EntriesHandler &sink) : sink_(sink) {}

    void add(ArchiveEntry &&entry)
    {
        hash_ = mix(hash_, entry);
        ++sent_;
        encrypted_ = encrypted_ || entry.isEncrypted;
        batch_.push_back(std::move(entry));
        if (batch_.size() == kBatch)
            flush();
    }
    std::size_t sent() const { return sent_; }

    // A whole listing made after members went out: drops the members it begins with, once they
    // are seen to be the ones sent.
    void dropSent(std::vector<ArchiveEntry> &entries) const
    {
        if (sent_ == 0)
            return;
        std::size_t hash = 0;
        for (std::size_t i = 0; i < sent_ && i < entries.size(); ++i)
            hash = mix(hash, entries[i]);
        if (entries.size() < sent_ || hash != hash_)
            throw ArchiveError::readFailed("the archive's members changed between two readings");
        entries.erase(entries.begin(), entries.begin() + std::ptrdiff_t(sent_));
    }
    // Hands over the rest; the listing keeps no entries.
    void finish(ArchiveListing &listing)
    {
        flush();
        listing.isEncrypted = listing.isEncrypted || encrypted_;
        if (!listing.entries.empty())
            sink_(listing.entries);
        listing.entries = {};
    }

private:
    static constexpr std::size_t kBatch = 2048;
    static std::size_t mix(std::size_t hash, const ArchiveEntry &entry)
    {
        return (hash ^ std::hash<ArchiveEntry>{}(entry)) * 0x100000001b3ull;
    }
    void flush()
    {
        if (!batch_.empty())
            sink_(batch_);
        batch_.clear();
    }

    const ArchiveReader::EntriesHandler &sink_;
    std::vector<ArchiveEntry> batch_;
    std::size_t sent_ = 0;
    std::size_t hash_ = 0;
    bool encrypted_ = false;
};
} // namespace

// The steps of reading, file-local; defined below in the order they were written.
bool openSevenZipView(const ArchiveReader &reader, detail::ReadHandle &handle, const std::function<bool()> &stopRequested,
                      bool forData, bool testing);
bool openRarView(const ArchiveReader &reader, detail::ReadHandle &handle, const std::optional<ArchiveTextEncoding> &encoding,
                 const std::function<bool()> &stopRequested, bool forData);
StoredListing readStored(const ArchiveReader &reader, const ProgressHandler &onProgress, EntryStream *stream = nullptr);
// A zip's names marked UTF-8 that are not, which libarchive gives none for: their bytes from the
// central directory.
void nameMisflagged(const ArchiveReader &reader, StoredListing &listing);
// `storedBytes`: the names as stored, when already read (or shared by several attempts).
Attempt attempt(const ArchiveReader &reader, ArchiveTextEncoding encoding, const ProgressHandler &onProgress = {},
                const std::shared_ptr<detail::StoredNames> &storedBytes = {});
ArchiveListing listNames(const ArchiveReader &reader, std::optional<ArchiveTextEncoding> encoding,
                         const ProgressHandler &onProgress, EntryStream *stream);
ArchiveListing listWithComment(const ArchiveReader &reader, std::optional<ArchiveTextEncoding> encoding,
                               const ProgressHandler &onProgress, EntryStream *stream);
bool isClean(const Attempt &pass);
detail::names::Evidence evidenceOf(const Attempt &pass);

ArchiveReader::ArchiveReader(std::filesystem::path url, std::optional<std::string> passphrase)
    : url_(std::move(url)), passphrase_(std::move(passphrase))
{
}

detail::ReadHandle detail::openHandle(const ArchiveReader &reader, std::optional<ArchiveTextEncoding> encoding, const std::function<bool()> &stopRequested,
                                             bool forData, bool checkTrailers)
{
    detail::ReadHandle handle;
    handle.handle.reset(archive_read_new());
    if (!handle.handle)
        throw ArchiveError::cannotOpen(reader.url().filename().string());
    archive *a = handle.get();
    detail::supportBuiltInFilters(a);
    archive_read_support_format_all(a);
    // Without hdrcharset libarchive hands over legacy names as they are stored.
    if (encoding) {
        detail::setNameCharset(a, encoding->charsetName());
        handle.storedNames = *encoding;
        handle.storedBytes = std::make_shared<detail::StoredNames>();
        // That extra pass answers the caller's stop like the one it serves.
        handle.storedBytes->read = [&reader, stopRequested] {
            return readStored(reader, [&stopRequested](const Progress &) { return !(stopRequested && stopRequested()); }).takeNames();
        };
    }
    if (reader.passphrase() && !reader.passphrase()->empty())
        archive_read_add_passphrase(a, reader.passphrase()->c_str());
    if (openSevenZipView(reader, handle, stopRequested, forData, checkTrailers))
        return handle;
    if (openRarView(reader, handle, encoding, stopRequested, forData))
        return handle;
    if (int opened = ARCHIVE_OK; detail::openMultiBlockXz(a, reader.url(), opened)) {
        if (opened != ARCHIVE_OK)
            throw currentError(a);
        return handle;
    }
    if (int opened = ARCHIVE_OK; detail::openGzipSource(a, reader.url(), checkTrailers, opened, !forData)) {
        if (opened != ARCHIVE_OK)
            throw currentError(a);
        return handle;
    }
    // Data is read to the stream's end and its checks made (libarchive stops where the tar does).
    if (int opened = ARCHIVE_OK; forData && detail::openCheckedStream(a, reader.url(), opened)) {
        if (opened != ARCHIVE_OK)
            throw currentError(a);
        return handle;
    }
    // Any volume of a split set opens the whole set.
    if (detail::openVolumes(a, reader.url()) != ARCHIVE_OK)
        throw currentError(a);
    return handle;
}

bool openSevenZipView(const ArchiveReader &reader, detail::ReadHandle &handle, const std::function<bool()> &stopRequested, bool forData,
                      bool testing)
{
    // libarchive 3.6 refuses encrypted 7z, and decodes LZMA2 on one thread: an encrypted one,
    // or one whose data is to be read, goes through the view.
    if (!detail::looksLikeSevenZip(reader.url()))
        return false;
    const std::string password = reader.passphrase().value_or("");
    bool verifying = false;
    try {
        detail::SevenZipSourcePtr source
            = detail::makeSevenZipSource(reader.url(), password, stopRequested, forData && detail::workerThreads() > 1, testing);
        // One thread judges damaged LZMA2 as several do: its verdict is ours, not libarchive's.
        if (forData && detail::workerThreads() <= 1) {
            verifying = true;
            detail::verifyLzma2(*source);
            verifying = false;
        }
        const detail::SevenZipEncryption found = detail::encryptionOf(*source);
        // A listing reads the header the view serves, already decoded: libarchive opening the
        // file itself would decode it a second time (a fifth of a 20,000-member listing).
        if (forData && found == detail::SevenZipEncryption::none && !detail::decodesLzma2(*source))
            return false;
        if (found != detail::SevenZipEncryption::none) {
            handle.allEncrypted = found == detail::SevenZipEncryption::everything;
            handle.dataEncrypted = true;
            handle.dataUnreadable = password.empty();
        }
        detail::openSevenZipSource(handle.get(), *source);
        // No format or filter bidding: bidders read ahead into the packed streams, and every
        // encrypted one read costs its key.
        archive_read_set_format(handle.get(), ARCHIVE_FORMAT_7ZIP);
        archive_read_append_filter(handle.get(), ARCHIVE_FILTER_NONE);
        handle.source = std::move(source);
    } catch (const ArchiveError &e) {
        if (verifying || e.kind() == ArchiveError::Kind::needsPassword || e.kind() == ArchiveError::Kind::cancelled)
            throw;
        return false; // not ours to judge: libarchive reads it, or says what is wrong
    }
    if (archive_read_open1(handle.get()) != ARCHIVE_OK)
        throw currentError(handle.get());
    return true;
}

bool openRarView(const ArchiveReader &reader, detail::ReadHandle &handle, const std::optional<ArchiveTextEncoding> &encoding,
                                const std::function<bool()> &stopRequested, bool forData)
{
    if (!detail::looksLikeRar(reader.url()))
        return false;
    const std::string password = reader.passphrase().value_or("");
    detail::RarSourcePtr source;
    try {
        source = detail::makeRarSource(reader.url(), password, stopRequested, forData);
    } catch (const ArchiveError &e) {
        using K = ArchiveError::Kind;
        if (e.kind() == K::needsPassword || e.kind() == K::cancelled || e.kind() == K::missingVolume)
            throw;
        return false; // not ours to judge: libarchive reads it, or says what is wrong
    }
    const detail::RarEncryption found = detail::encryptionOf(*source);
    if (forData && !found.anyData && !found.headers && !detail::decodesEverything(*source)) {
        // A method without a decoder of ours: libarchive's RAR readers decode it, and only they
        // bid (a RAR that stores a zip would otherwise read as the zip).
        handle.handle.reset(archive_read_new());
        archive *a = handle.get();
        archive_read_support_format_rar(a);
        archive_read_support_format_rar5(a);
        if (encoding)
            detail::setNameCharset(a, encoding->charsetName());
        if (detail::openVolumes(a, reader.url()) != ARCHIVE_OK)
            throw currentError(a);
        handle.formatName.clear();
        return true;
    }
    handle.allEncrypted = found.headers;
    handle.dataEncrypted = found.anyData || found.headers;
    handle.dataUnreadable = password.empty() && handle.dataEncrypted;
    detail::openRarSource(handle.get(), *source);
    // No bidding: the stream is tar, and nothing else may claim it.
    archive_read_set_format(handle.get(), ARCHIVE_FORMAT_TAR);
    archive_read_append_filter(handle.get(), ARCHIVE_FILTER_NONE);
    handle.formatName = detail::formatNameOf(*source);
    handle.rar = std::move(source);
    if (archive_read_open1(handle.get()) != ARCHIVE_OK)
        throw currentError(handle.get());
    return true;
}

ArchiveError detail::currentError(archive *handle)
{
    return errorOf(handle);
}

namespace {
// Everything of a member but its path.
ArchiveEntry describe(archive_entry *entry)
{
    const auto type = archive_entry_filetype(entry) & AE_IFMT;
    ArchiveEntry result;
    result.size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    if (archive_entry_mtime_is_set(entry))
        result.modified = Timestamp(std::chrono::seconds(archive_entry_mtime(entry)));
    result.isDirectory = type == AE_IFDIR;
    result.isSymlink = type == AE_IFLNK;
    result.isEncrypted = archive_entry_is_encrypted(entry) != 0;
    if (result.isSymlink)
        if (const char *target = archive_entry_symlink(entry); target && detail::isWellFormedUtf8(target))
            result.linkTarget = target;
    return result;
}

// Calls the listing's progress function after every header and, inside a long member, at least
// every 100 ms; throws cancelled when it answers false.
class ListWatch {
public:
    ListWatch(const ArchiveReader::ProgressHandler &onProgress, const std::filesystem::path &url)
        : onProgress_(onProgress)
    {
        if (onProgress_) {
            std::error_code ec;
            const auto size = std::filesystem::file_size(url, ec);
            progress_.totalBytes = ec ? 0 : static_cast<std::int64_t>(size);
        }
    }
    bool active() const { return static_cast<bool>(onProgress_); }
    // Asked by work below libarchive's reads (7z key derivation): true stops it.
    bool stopRequested() { return onProgress_ && !onProgress_(progress_); }

    void header(archive *a, std::string_view path)
    {
        if (!onProgress_)
            return;
        ++progress_.completedFiles;
        progress_.currentPath.assign(path);
        // No clock for a header: a listing of tiny members has one for each.
        decodedSinceReport_ = 0;
        report(a);
    }
    // After each block of a member's data: every 100 ms, or every 16 MiB where blocks come fast.
    void tick(archive *a, std::size_t decoded)
    {
        if (!onProgress_)
            return;
        decodedSinceReport_ += decoded;
        const auto now = coarseNow();
        if (decodedSinceReport_ >= (16u << 20) || now - last_ >= std::chrono::milliseconds(100)) {
            last_ = now;
            decodedSinceReport_ = 0;
            report(a);
        }
    }
    // Whether passing a member's data decodes it (a compressed stream), asked once per reading.
    bool decodes(archive *a)
    {
        if (!decodes_)
            decodes_ = archive_filter_count(a) > 1 || archive_filter_code(a, 0) != ARCHIVE_FILTER_NONE || detail::readsDecodedStream(a);
        return *decodes_;
    }

private:
    using Clock = std::chrono::steady_clock;
    // A few milliseconds fine is fine for reports 100 ms apart, and costs no clock read.
    static Clock::time_point coarseNow()
    {
        timespec t{};
        ::clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
        return Clock::time_point(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec));
    }
    void report(archive *a)
    {
        progress_.completedBytes = detail::archiveBytesRead(a);
        if (!onProgress_(progress_))
            throw ArchiveError::cancelled();
    }

    const ArchiveReader::ProgressHandler &onProgress_;
    ArchiveReader::Progress progress_;
    Clock::time_point last_ = coarseNow();
    std::size_t decodedSinceReport_ = 0;
    std::optional<bool> decodes_;
};

// Moves past the member's data. A compressed stream has to be decoded to get past it, so there
// the data is read block by block to answer a cancel inside a huge member; elsewhere the skip
// seeks and costs nothing.
}

// A zip cut short after at least one whole member (its central directory lost, read from the
// local headers): what comes before the cut can be listed. libarchive says "Truncated" for a
// cut header; a cut member's data fails to decode instead, which tells a cut from damage only
// by the reading having reached the file's end. Other formats keep failing: a damaged
// compressed stream also ends early, and a short listing must never pass for a whole one.
bool detail::cutShort(const ArchiveError &e, std::size_t membersSoFar, archive *a, const std::filesystem::path &file)
{
    if (membersSoFar == 0 || e.kind() != ArchiveError::Kind::readFailed
        || (archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) != ARCHIVE_FORMAT_ZIP || archive_filter_code(a, 0) != ARCHIVE_FILTER_NONE)
        return false;
    if (e.detail().find("Truncated") != std::string::npos || e.detail().find("truncated") != std::string::npos)
        return true;
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    return !ec && archive_filter_bytes(a, -1) >= std::int64_t(size);
}

namespace {

void skipData(archive *a, ListWatch &watch)
{
    if (!watch.active() || !watch.decodes(a)) {
        // A truncated member makes the skip fail and the next header read look like the end;
        // without this check a cut archive would list as complete.
        if (archive_read_data_skip(a) == ARCHIVE_FATAL)
            throw errorOf(a);
        return;
    }
    const void *block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
        const int r = archive_read_data_block(a, &block, &size, &offset);
        if (r == ARCHIVE_EOF)
            return;
        if (r == ARCHIVE_FATAL)
            throw errorOf(a);
        if (r < ARCHIVE_WARN)
            return; // what data_skip would leave alone: the next header read reports it
        watch.tick(a, size);
    }
}

std::string formatNameOf(const detail::ReadHandle &handle)
{
    if (!handle.formatName.empty())
        return handle.formatName;
    archive *a = handle.get();
    const char *format = archive_format_name(a);
    return format && *format ? format : "未知格式";
}

} // namespace

bool detail::decodesLikeHdrcharset(int format)
{
    switch (format & ARCHIVE_FORMAT_BASE_MASK) {
    case ARCHIVE_FORMAT_TAR:
    case ARCHIVE_FORMAT_CPIO:
    case ARCHIVE_FORMAT_ZIP:
    case ARCHIVE_FORMAT_7ZIP:
    case ARCHIVE_FORMAT_RAR_V5:
    case ARCHIVE_FORMAT_EMPTY:
        return true;
    default:
        return false;
    }
}

std::optional<ArchiveEntry> detail::makeEntry(archive_entry *entry, const detail::ReadHandle *handle)
{
    thread_local std::optional<detail::names::Decoder> decoder;
    const auto decoderFor = [&](ArchiveTextEncoding encoding) -> detail::names::Decoder & {
        if (!decoder || decoder->encoding() != encoding)
            decoder.emplace(encoding);
        return *decoder;
    };
    // A name that does not read in the handle's encoding is listed all the same, repaired.
    const ArchiveTextEncoding encoding = handle && handle->storedNames ? *handle->storedNames : ArchiveTextEncoding::utf8;
    const auto repaired = [&](const std::string &stored) -> std::optional<ArchiveEntry> {
        std::optional<std::string> path = detail::names::shapePath(decoderFor(encoding).repair(stored));
        if (!path)
            return std::nullopt;
        ArchiveEntry result = describe(entry);
        result.path = std::move(*path);
        result.nameRepaired = true;
        return result;
    };
    std::optional<std::string> decoded;
    if (handle && handle->storedNames && (archive_format(handle->get()) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_CPIO) {
        // cpio names come as stored (see setNameCharset): decode them as the option would have.
        const char *stored = archive_entry_pathname(entry);
        if (!stored)
            return std::nullopt;
        decoded = decoderFor(*handle->storedNames).decode(stored);
        if (!decoded)
            return repaired(stored);
    }
    const char *raw = decoded ? decoded->c_str() : archive_entry_pathname_utf8(entry);
    if (!raw) {
        // Bytes that are no UTF-8 (a pax name marked BINARY, a name with no hdrcharset).
        if (const char *stored = archive_entry_pathname(entry))
            return repaired(stored);
    }
    if (!raw && handle && handle->storedNames && handle->storedBytes) {
        // libarchive gives nothing for a name that did not convert: its bytes come from a
        // pass that keeps names as stored.
        const auto index = archive_file_count(handle->get()) - 1;
        const std::optional<std::string> *stored = index >= 0 ? handle->storedBytes->at(std::size_t(index)) : nullptr;
        // A zip name marked UTF-8 that is not reaches here too, and may read in this one.
        if (stored && *stored)
            return makeEntryNamed(entry, **stored, encoding);
    }
    if (!raw)
        return std::nullopt;
    std::optional<std::string> path = detail::names::shapePath(detail::repairUtf8(raw));
    if (!path)
        return std::nullopt;
    ArchiveEntry result = describe(entry);
    result.path = std::move(*path);
    return result;
}

std::optional<ArchiveEntry> detail::makeEntryNamed(archive_entry *entry, const std::string &stored, ArchiveTextEncoding encoding)
{
    detail::names::Decoder decoder(encoding);
    const std::optional<std::string> decoded = decoder.decode(stored);
    std::optional<std::string> path = detail::names::shapePath(decoded ? *decoded : decoder.repair(stored));
    if (!path)
        return std::nullopt;
    ArchiveEntry result = describe(entry);
    result.path = std::move(*path);
    result.nameRepaired = !decoded;
    return result;
}

void detail::markEncryption(ArchiveEntry &entry, const detail::ReadHandle &handle)
{
    // The decrypted view hides the AES coders from libarchive, so the flags come from the
    // folder holding the member; libarchive counts the headers it handed out.
    if (handle.source)
        entry.isEncrypted = detail::memberEncrypted(*handle.source, std::size_t(archive_file_count(handle.get()) - 1));
    if (handle.rar)
        entry.isEncrypted = detail::memberEncrypted(*handle.rar, std::size_t(archive_file_count(handle.get()) - 1));
}

StoredListing readStored(const ArchiveReader &reader, const ArchiveReader::ProgressHandler &onProgress, EntryStream *stream)
{
    ListWatch watch(onProgress, reader.url());
    detail::ReadHandle handle = openHandle(reader, std::nullopt, [&watch] { return watch.stopRequested(); });
    archive *a = handle.get();
    StoredListing result;
    archive_entry *header = nullptr;
    bool inData = false;
    // Members go out as they are read only from libarchive's own tar and cpio readers: a zip's
    // names can still be replaced from its fields, and the RAR and 7z views are others' streams.
    bool streaming = stream && !handle.rar && !handle.source;
    const auto passOn = [&] {
        const int base = archive_format(a) & ARCHIVE_FORMAT_BASE_MASK;
        ArchiveEntry &last = result.entries.back();
        if (!(base == ARCHIVE_FORMAT_TAR || base == ARCHIVE_FORMAT_CPIO) || result.isUnnamed(result.handedOut)
            || !detail::names::isAscii(last.path)) {
            streaming = false;
            return;
        }
        // Shaped as the listing will be: one that leaves nothing is left out of every reading.
        std::optional<std::string> path = detail::names::shapePath(std::move(last.path));
        if (path && !detail::isCleanPath(*path)) {
            last.path = std::move(*path);
            streaming = false;
            return;
        }
        if (path) {
            last.path = std::move(*path);
            stream->add(std::move(last));
        }
        result.entries.pop_back();
        ++result.handedOut;
    };
    try {
        for (int r = archive_read_next_header(a, &header); r != ARCHIVE_EOF; r = archive_read_next_header(a, &header)) {
            if (r < ARCHIVE_WARN)
                throw currentError(a);
            if (!header)
                continue;
            // Without hdrcharset only names stored as Unicode are converted; one that fails to
            // convert (a warning) reads the same under every option, so leave it to the passes of
            // libarchive.
            const char *stored = r == ARCHIVE_OK ? archive_entry_pathname(header) : nullptr;
            ArchiveEntry entry = describe(header);
            markEncryption(entry, handle);
            if (stored)
                entry.path = stored;
            else
                result.unnamed.push_back(result.handedOut + result.entries.size());
            result.entries.push_back(std::move(entry));
            if (stored)
                result.detector.add([&result](std::size_t i) { return std::string_view(result.at(i).path); });
            else
                result.detector.addUnnamed();
            watch.header(a, stored ? std::string_view(stored) : std::string_view());
            inData = true;
            skipData(a, watch);
            inData = false;
            // Its data passed, the member is whole.
            if (streaming)
                passOn();
        }
    } catch (const ArchiveError &e) {
        // A stop inside a read comes out of libarchive as a read error.
        if (handle.stopped())
            throw ArchiveError::cancelled();
        if (!detail::cutShort(e, result.handedOut + result.entries.size(), a, reader.url()))
            throw;
        // What comes before the cut is listed; a member the cut runs through is not.
        result.truncated = true;
        if (inData) {
            result.entries.pop_back();
            if (!result.unnamed.empty() && result.unnamed.back() == result.handedOut + result.entries.size())
                result.unnamed.pop_back();
        }
    }
    result.formatName = formatNameOf(handle);
    result.format = archive_format(a);
    if ((result.format & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_ZIP && !result.unnamed.empty())
        nameMisflagged(reader, result);
    return result;
}

void nameMisflagged(const ArchiveReader &reader, StoredListing &listing)
{
    // Matched in the order of their data, each against the next nameless member of its size.
    const std::vector<detail::names::MisflaggedName> misflagged = detail::names::misflaggedNames(reader.url());
    std::size_t next = 0;
    std::vector<std::size_t> stillUnnamed;
    for (const std::size_t i : listing.unnamed) {
        ArchiveEntry &entry = listing.at(i);
        if (next < misflagged.size() && (misflagged[next].size < 0 || misflagged[next].size == entry.size)) {
            entry.path = misflagged[next++].stored;
            // Judged with the others by a reading of them all, as a name a field replaced is.
            listing.recovered.emplace_back(i, entry.path);
        } else {
            stillUnnamed.push_back(i);
        }
    }
    listing.unnamed = std::move(stillUnnamed);
}

void detail::recoverUnicodePaths(const ArchiveReader &reader, std::vector<std::optional<std::string>> &names, int format)
{
    // A zip name with a NUL byte reaches libarchive cut short, and libarchive then cannot match
    // its Unicode Path field: take the name from that field when its CRC vouches for it.
    if ((format & ARCHIVE_FORMAT_BASE_MASK) != ARCHIVE_FORMAT_ZIP)
        return;
    detail::names::recoverHiddenNames(reader.url(), names.size(), [&names](std::size_t i) { return names[i] ? &*names[i] : nullptr; });
}

Attempt attempt(const ArchiveReader &reader, ArchiveTextEncoding encoding, const ArchiveReader::ProgressHandler &onProgress,
                                              const std::shared_ptr<detail::StoredNames> &storedBytes)
{
    ListWatch watch(onProgress, reader.url());
    detail::ReadHandle handle = openHandle(reader, encoding, [&watch] { return watch.stopRequested(); });
    if (storedBytes)
        handle.storedBytes = storedBytes;
    archive *a = handle.get();
    Attempt result{{}, {}, encoding, false, 0, 0};

    std::vector<std::optional<std::string>> emptyNames; // stored names of members listed without one
    std::vector<std::size_t> emptyAt;
    archive_entry *header = nullptr;
    bool inData = false;
    try {
        for (int r = archive_read_next_header(a, &header); r != ARCHIVE_EOF; r = archive_read_next_header(a, &header)) {
            if (r < ARCHIVE_WARN)
                throw currentError(a);
            std::optional<ArchiveEntry> entry = header ? makeEntry(header, &handle) : std::nullopt;
            if (entry)
                markEncryption(*entry, handle);
            if (!entry) {
                const char *stored = header ? archive_entry_pathname(header) : nullptr;
                // Left out with a name that is not empty: it did not convert (cpio decodes here).
                if (header && (!stored || detail::names::shapePath(stored)))
                    ++result.unreadableCount;
                if (stored && header && (archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_ZIP) {
                    emptyNames.emplace_back(stored);
                    emptyAt.push_back(result.entries.size());
                    ArchiveEntry nameless = describe(header);
                    markEncryption(nameless, handle);
                    result.entries.push_back(std::move(nameless));
                }
                ++result.skippedCount;
            } else {
                watch.header(a, entry->path);
                result.isEncrypted = result.isEncrypted || entry->isEncrypted;
                // Listed, but the reading is not clean. One libarchive gave no name for counts as
                // lost when passes are compared, as it did before it was repaired.
                if (entry->nameRepaired) {
                    ++result.unreadableCount;
                    if (!archive_entry_pathname(header))
                        ++result.skippedCount;
                }
                result.entries.push_back(std::move(*entry));
            }
            if (!entry)
                watch.header(a, {});
            inData = entry.has_value();
            skipData(a, watch);
            inData = false;
        }
    } catch (const ArchiveError &e) {
        if (handle.stopped())
            throw ArchiveError::cancelled();
        if (!detail::cutShort(e, result.entries.size(), a, reader.url()))
            throw;
        result.truncated = true;
        if (inData)
            result.entries.pop_back();
    }
    result.formatName = formatNameOf(handle);
    if (!emptyNames.empty()) {
        const std::vector<std::optional<std::string>> asStored = emptyNames;
        recoverUnicodePaths(reader, emptyNames, archive_format(a));
        std::vector<bool> keep(result.entries.size(), true);
        for (std::size_t i = 0; i < emptyNames.size(); ++i) {
            ArchiveEntry &entry = result.entries[emptyAt[i]];
            std::optional<std::string> path;
            if (emptyNames[i] != asStored[i])
                path = detail::names::shapePath(*emptyNames[i]);
            if (path) {
                entry.path = std::move(*path);
                result.isEncrypted = result.isEncrypted || entry.isEncrypted;
                --result.skippedCount;
                if (!asStored[i] || detail::names::shapePath(*asStored[i]))
                    --result.unreadableCount;
            } else {
                keep[emptyAt[i]] = false;
            }
        }
        std::size_t at = 0;
        std::erase_if(result.entries, [&](const ArchiveEntry &) { return !keep[at++]; });
    }
    return result;
}

ArchiveListing ArchiveReader::list(std::optional<ArchiveTextEncoding> encoding, const ProgressHandler &onProgress) const
{
    if (detail::worker::enabled())
        return detail::worker::list(*this, encoding, onProgress, nullptr);
    if (passwordPrompt())
        return detail::askingForPassword(*this, false, [&](const ArchiveReader &plain) { return plain.list(encoding, onProgress); });
    return listWithComment(*this, encoding, onProgress, nullptr);
}

ArchiveListing ArchiveReader::list(std::optional<ArchiveTextEncoding> encoding, const ProgressHandler &onProgress,
                                   const EntriesHandler &onEntries) const
{
    if (detail::worker::enabled())
        return detail::worker::list(*this, encoding, onProgress, &onEntries);
    // A password is asked for only before any member went out: members go out early only from
    // a tar or cpio, which has none.
    if (passwordPrompt())
        return detail::askingForPassword(*this, false, [&](const ArchiveReader &plain) { return plain.list(encoding, onProgress, onEntries); });
    EntryStream stream(onEntries);
    ArchiveListing listing = listWithComment(*this, encoding, onProgress, &stream);
    stream.finish(listing);
    return listing;
}

ArchiveListing listWithComment(const ArchiveReader &reader, std::optional<ArchiveTextEncoding> encoding,
                               const ArchiveReader::ProgressHandler &onProgress, EntryStream *stream)
{
    ArchiveListing listing = listNames(reader, encoding, onProgress, stream);
    // libarchive hands out no archive comment: the zip's own end record is read for it.
    if (listing.formatName.starts_with("ZIP"))
        listing.comment = detail::zip::archiveComment(reader.url(), listing.usedEncoding);
    if (listing.formatName.starts_with("RAR"))
        if (std::optional<detail::RarComment> comment = detail::rarComment(reader.url(), reader.passphrase().value_or(""))) {
            // RAR 4 comments are in the code page of the names, RAR5 ones in UTF-8.
            std::optional<std::string> text;
            if (comment->unicode || detail::names::isUtf8(comment->text))
                text = comment->text;
            else if (listing.usedEncoding && *listing.usedEncoding != ArchiveTextEncoding::utf8)
                text = detail::names::Decoder(*listing.usedEncoding).decode(comment->text);
            listing.comment = detail::repairUtf8(text ? *text : comment->text);
        }
    return listing;
}

ArchiveListing listNames(const ArchiveReader &reader, std::optional<ArchiveTextEncoding> encoding, const ArchiveReader::ProgressHandler &onProgress,
                         EntryStream *stream)
{
    detail::Utf8Locale locale;
    const auto toListing = [stream](Attempt &&a) {
        ArchiveListing listing{std::move(a.entries), std::move(a.formatName), a.encoding, a.isEncrypted, a.unreadableCount};
        listing.truncated = a.truncated;
        if (stream)
            stream->dropSent(listing.entries);
        return listing;
    };
    if (encoding)
        return toListing(attempt(reader, *encoding, onProgress));

    // One read of the headers; every candidate encoding is then tried on the stored names.
    std::optional<StoredListing> stored;
    try {
        stored = readStored(reader, onProgress, stream);
    } catch (const ArchiveError &error) {
        if (error.kind() == ArchiveError::Kind::needsPassword || error.kind() == ArchiveError::Kind::cancelled)
            throw;
    }
    // Every pass below meets the same unconvertible names: their bytes are read once, and moved
    // out of the stored listing only when a pass is made.
    const auto storedBytes = std::make_shared<detail::StoredNames>();
    // Members handed out are gone from the stored listing: then the names are read again.
    storedBytes->read = [&reader, &onProgress, &stored] {
        return stored && stored->handedOut == 0 ? std::move(*stored).takeNames() : readStored(reader, onProgress).takeNames();
    };
    if (stored && detail::decodesLikeHdrcharset(stored->format)) {
        std::vector<ArchiveEntry> &entries = stored->entries;
        if ((stored->format & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_ZIP)
            for (auto &replaced : detail::names::recoverHiddenNames(reader.url(), entries.size(), [&](std::size_t i) {
                     return stored->isUnnamed(i) ? nullptr : &entries[i].path;
                 }))
                stored->recovered.push_back(std::move(replaced));
        std::optional<detail::names::Reading> reading;
        // By header index; members handed out were ASCII, which detection never reads again.
        const detail::names::NameAt nameAt = [&stored](std::size_t i) { return std::string_view(stored->at(i).path); };
        // The detector saw the names as they came; ones a zip's fields replaced, or a listing cut
        // short (its last name dropped), are judged anew (zip only, whose members never go out
        // early: all are here).
        if (stored->unnamed.empty())
            reading = stored->recovered.empty() && !stored->truncated ? stored->detector.finish(nameAt)
                                                                      : detail::names::chooseReading(entries.size(), nameAt);
        if (reading && reading->needsConfirming) {
            Attempt pass = attempt(reader, reading->encoding, onProgress, storedBytes);
            if (isClean(pass))
                return toListing(std::move(pass));
        } else if (reading) {
            // Decoded in place, the entries left out for an empty path closed up behind.
            ArchiveListing listing{{}, std::move(stored->formatName), reading->encoding, false};
            listing.truncated = stored->truncated;
            std::size_t kept = 0;
            for (std::size_t i = 0; i < entries.size(); ++i) {
                std::optional<std::string> path = reading->takePath(std::move(entries[i].path));
                if (!path)
                    continue;
                entries[i].path = std::move(*path);
                listing.isEncrypted = listing.isEncrypted || entries[i].isEncrypted;
                if (kept != i)
                    entries[kept] = std::move(entries[i]);
                ++kept;
            }
            entries.erase(entries.begin() + std::ptrdiff_t(kept), entries.end());
            listing.entries = std::move(entries);
            return listing;
        }
    }

    // A format that converts names its own way, or names no reading makes clean: one pass of
    // libarchive per candidate, judged by the same rule, else the one that lost fewest names.
    std::optional<Attempt> best, firstClean, firstWeak;
    std::optional<ArchiveError> firstError;
    for (ArchiveTextEncoding candidate : ArchiveTextEncoding::detectionOrder()) {
        try {
            Attempt pass = attempt(reader, candidate, onProgress, storedBytes);
            if (isClean(pass)) {
                const detail::names::Evidence evidence = evidenceOf(pass);
                if (candidate == ArchiveTextEncoding::utf8 || evidence == detail::names::Evidence::strong)
                    return toListing(std::move(pass));
                if (evidence == detail::names::Evidence::weak && !firstWeak)
                    firstWeak = pass;
                if (!firstClean)
                    firstClean = std::move(pass);
                continue;
            }
            if (!best || pass.skippedCount < best->skippedCount)
                best = std::move(pass);
        } catch (const ArchiveError &error) {
            if (error.kind() == ArchiveError::Kind::needsPassword || error.kind() == ArchiveError::Kind::cancelled)
                throw;
            if (!firstError)
                firstError = error;
        }
    }
    if (firstWeak)
        return toListing(std::move(*firstWeak));
    if (firstClean)
        return toListing(std::move(*firstClean));
    if (best)
        return toListing(std::move(*best));
    throw *firstError;
}

detail::names::Evidence evidenceOf(const Attempt &pass)
{
    std::vector<std::string_view> judged;
    for (const ArchiveEntry &e : pass.entries)
        if (judged.size() < detail::names::kJudgedNames && !detail::names::isAscii(e.path))
            judged.push_back(e.path);
    return detail::names::evidenceFor(pass.encoding, judged);
}

bool isClean(const Attempt &pass)
{
    return pass.skippedCount == 0
        && std::all_of(pass.entries.begin(), pass.entries.end(),
                       [](const ArchiveEntry &e) { return !e.nameRepaired && detail::isCleanPath(e.path); });
}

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

std::filesystem::path ArchiveReader::safeDestination(const std::string &path, const std::filesystem::path &under)
{
    if (detail::pathChecksOff())
        return under / std::filesystem::path(path).relative_path();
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
