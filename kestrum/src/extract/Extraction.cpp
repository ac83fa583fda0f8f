// ArchiveReader::extract: one pass over the archive, small files written by a pool of writers.
#include <kestrum/ArchiveReader.h>

#include "read/Reading.h"
#include "read/PasswordPrompting.h"
#include "../worker/Client.h"
#include "read/ReadHandle.h"
#include "DataBlocks.h"
#include "Destination.h"
#include "DiskWriter.h"
#include "MemberReader.h"
#include "PathChecks.h"
#include "WriterPool.h"
#include "read/Handles.h"
#include "common/PathPieces.h"
#include "common/Threads.h"
#include "common/Utf8Locale.h"
#include "common/Utf8Text.h"
#include "../names/RawBytes.h"
#include "xz/XzSource.h"
#include "read/CheckedStream.h"
#include "../worker/SharedState.h"
#include "../zip/Overlap.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <sys/stat.h>
#include <unordered_set>

namespace kestrum {

namespace fs = std::filesystem;

namespace {

// Inside a member, progress and cancel are looked at after every this many bytes, and reported
// when this long has passed since the last report: often enough for a stop to take effect at
// once, seldom enough not to flood a window with updates.
constexpr std::int64_t kProgressStep = 64 * 1024;
constexpr auto kProgressInterval = std::chrono::milliseconds(20);
// Members up to this size are decoded whole and handed to a writer; larger ones are written by
// the decoding thread as they decode, so memory stays flat whatever the archive holds.
constexpr std::int64_t kPooledMemberLimit = 1 << 20;
// Decoded data waiting for writers, at most.
constexpr std::size_t kPoolByteLimit = 64u << 20;
// Paths remembered as queued before the decoding thread waits for the pool instead.
constexpr std::size_t kQueuedPathLimit = 4096;
// Below this many files a pool costs more than it saves.
constexpr std::int64_t kPoolFileThreshold = 64;
// Writers past this many gained nothing on a 20,000-file tree: the decoding thread is the limit.
constexpr unsigned kMaxWriters = 4;
// Writers that decode zip members themselves, at most: each walks every header once more.
constexpr unsigned kMaxDecodingWriters = 8;

// The first pass guessed UTF-8 and met a name that does not read clean in it.
struct NamesUnclean {};

// Removes what one pass created, newest first; folders are made writable first, whatever mode
// the archive gave them, and a folder still holding something not ours stays.
void removeCreated(const std::vector<fs::path> &created) noexcept
{
    for (const auto &path : created) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            ::chmod(path.c_str(), (st.st_mode & 07777) | S_IRWXU);
    }
    for (auto it = created.rbegin(); it != created.rend(); ++it) {
        struct stat st {};
        if (::lstat(it->c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            ::rmdir(it->c_str());
        else
            ::unlink(it->c_str());
    }
}

// Empties a folder this run found empty or made, whatever modes the archive gave what is in it.
void removeContents(const fs::path &folder) noexcept
{
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    for (const auto &child : fs::directory_iterator(folder, ec))
        fs::remove_all(child.path(), ec);
}

// The mode and times a member gives what it becomes.
detail::Restored restoredOf(archive_entry *header)
{
    detail::Restored restored;
    restored.perm = archive_entry_perm(header);
    if (archive_entry_mtime_is_set(header))
        restored.modified = timespec{archive_entry_mtime(header), archive_entry_mtime_nsec(header)};
    if (archive_entry_atime_is_set(header))
        restored.accessed = timespec{archive_entry_atime(header), archive_entry_atime_nsec(header)};
    return restored;
}

} // namespace

ArchiveError detail::readError(archive *handle)
{
    const char *message = archive_error_string(handle);
    if (!message || !*message)
        return ArchiveError::unsupportedFormat();
    return ArchiveErrorClassifier::classify(message);
}

// One read of the archive, writing as it goes.
//
// Ordering, kept by the decoding thread, which alone checks paths and decides who writes:
// - Writers in the pool only create regular files, in folders that already exist: a member
//   whose folder is not known to exist is written by the decoding thread, which creates the
//   folders (and records them); folders, links, FIFOs and large files are its own too.
// - A member whose path equals, lies below or above a path still queued since the last drain
//   waits for the queue to empty first, so two writes to one name happen in archive order.
// - Symbolic and hard links wait for the queue to empty and are made by the decoding thread;
//   a link is therefore created only after every earlier member is on disk, and every later
//   member is checked against the disk with it in place (see docs/ARCHITECTURE.md).
// - Folder modes and times are applied at the end, deepest first, after the pool has finished.
// - Everything is created through `Destination`, which never follows a link: the checks here
//   name the member first, the descriptors make sure.
struct ExtractPass {
    using ExtractOptions = ArchiveReader::ExtractOptions;
    using ExtractSummary = ArchiveReader::ExtractSummary;
    using Progress = ArchiveReader::Progress;
    const ArchiveReader &reader;
    const fs::path &to;
    const ExtractOptions &options;
    const std::optional<PathSet> &wanted; // expanded from a listing; else the selection as given
    bool expanded;                        // `wanted` holds every path, nothing below to look up
    ArchiveTextEncoding encoding;
    bool stopOnUncleanName;

    ExtractPass(const ArchiveReader &reader, const fs::path &to, const ExtractOptions &options,
                const std::optional<PathSet> &wanted, bool expanded, ArchiveTextEncoding encoding, bool stopOnUncleanName)
        : reader(reader), to(to), options(options), wanted(wanted), expanded(expanded), encoding(encoding),
          stopOnUncleanName(stopOnUncleanName)
    {
    }

    Progress progress;
    bool countArchiveBytes = false; // no listing: progress is the archive's bytes read
    ExtractSummary summary;
    // `to` did not exist or was empty: everything in it is this run's, so nothing below needs
    // tracking and memory stays flat whatever the number of members.
    bool fresh = false;
    std::vector<fs::path> created;                // for a first pass that may be undone, unless fresh
    std::unordered_set<std::string> writtenFiles; // regular files this run made, by key, unless fresh
    std::unordered_set<std::string> knownFolders; // keys of folders that exist on disk
    // Since the last drain, case-folded: on a case-insensitive folder `D` and `d/x` collide.
    std::unordered_set<std::string> queuedPaths, queuedAncestors;
    std::int64_t filesSeen = 0;
    std::int64_t lastHanded = -1;

    bool isWanted(const std::string &path) const
    {
        if (!wanted || wanted->contains(path))
            return true;
        if (expanded)
            return false;
        bool below = false;
        detail::forEachAncestor(path, [&](std::string_view a) { below = below || wanted->contains(std::string(a)); });
        return below;
    }

    // The destination relative to `to`, for a path safeDestination accepted.
    static std::string keyOf(const std::string &path)
    {
        std::string key;
        for (std::string_view piece : detail::pathPieces(path)) {
            if (piece == ".")
                continue;
            if (!key.empty())
                key += '/';
            key += piece;
        }
        return key;
    }

    // passesThroughLink for `key`, asking the disk only about folders not known to be folders:
    // a known one turns into a link only through a member at its own path, which forgets it.
    bool throughLink(const std::string &key)
    {
        if (detail::pathChecksOff())
            return false;
        bool link = false, done = false;
        detail::forEachAncestor(key, [&](std::string_view a) {
            if (done)
                return;
            std::string folder(a);
            if (knownFolders.contains(folder))
                return;
            struct stat st {};
            if (::lstat((to / folder).c_str(), &st) != 0) {
                done = true;
            } else if (S_ISLNK(st.st_mode)) {
                link = done = true;
            } else if (S_ISDIR(st.st_mode)) {
                knownFolders.insert(std::move(folder));
            }
        });
        return link;
    }

    std::chrono::steady_clock::time_point lastReport{};

    // Writers decoding members: their bytes count as they are written; without a listing the
    // archive counts as read up to the earliest member they have not finished.
    detail::WriterPool *decodingPool = nullptr;

    bool report(archive *r, const std::string &path)
    {
        if (!options.onProgress)
            return true;
        lastReport = std::chrono::steady_clock::now();
        if (countArchiveBytes) {
            std::int64_t read = detail::archiveBytesRead(r);
            if (decodingPool)
                read = std::min(read, decodingPool->oldestPendingOffset().value_or(read));
            progress.completedBytes = std::min(progress.totalBytes, read);
        }
        progress.currentPath = path;
        if (!decodingPool || countArchiveBytes)
            return options.onProgress(progress);
        const std::int64_t own = progress.completedBytes;
        progress.completedBytes = detail::saturatingAdd(own, decodingPool->decodedBytes());
        const bool go = options.onProgress(progress);
        progress.completedBytes = own;
        return go;
    }

    ExtractSummary run(std::optional<std::int64_t> poolFiles);
};

ArchiveReader::ExtractSummary ExtractPass::run(std::optional<std::int64_t> poolFiles)
{
    // Declared in this order: the pool ends before the destination's descriptor closes, and
    // both before the read handle goes.
    // The progress handler is how a stop reaches the 7z key derivation and decryption too.
    detail::ReadHandle handle = detail::openHandle(reader, 
        encoding, [this] { return options.onProgress && !options.onProgress(progress); }, true);
    archive *r = handle.get();
    {
        std::error_code ec;
        fresh = !fs::exists(fs::symlink_status(to, ec)) || (fs::is_directory(fs::symlink_status(to, ec)) && fs::is_empty(to, ec));
    }
    const bool track = stopOnUncleanName && !fresh;
    fs::create_directories(to);
    const detail::Destination out(to);
    // Folder members' modes and times, applied once everything is written, deepest first.
    struct FolderRestore {
        std::string key, memberPath;
        detail::Restored restored;
    };
    std::vector<FolderRestore> folderRestores;
    const auto restoreFolders = [&] {
        std::sort(folderRestores.begin(), folderRestores.end(), [](const auto &a, const auto &b) { return a.key > b.key; });
        for (const auto &folder : folderRestores)
            out.restoreFolder(folder.key, folder.restored, folder.memberPath);
        folderRestores.clear();
    };
    const auto restoreFoldersAfterFailure = [&]() noexcept {
        try {
            restoreFolders();
        } catch (...) {
        }
    };
    // Members with ACLs only: libarchive restores those.
    std::optional<detail::DiskWriter> aclDisk;
    std::optional<detail::WriterPool> pool;
    // A zip read through its central directory: writers decode its files on handles of their
    // own, so nothing decoded waits in memory and members of any size go to them. Known once
    // the first header is read.
    bool decodeInWriters = false;
    std::shared_ptr<const detail::IndexedZip> indexed;
    const auto startPool = [&] {
        if (pool)
            return;
        if (decodeInWriters) {
            const unsigned writers = std::min(kMaxDecodingWriters, detail::workerThreads());
            if (writers > 1)
                pool.emplace(out, writers, std::size_t(writers) * kPoolByteLimit,
                             [indexed] { return detail::memberReaderOver(indexed); });
            return;
        }
        const unsigned writers = std::min(kMaxWriters, detail::workerThreads());
        if (writers > 1)
            pool.emplace(out, writers, kPoolByteLimit);
    };
    const auto startWaitingPool = [&] {
        const bool had = pool.has_value();
        startPool();
        if (had || !pool)
            return;
        if (decodeInWriters)
            decodingPool = &*pool;
        // A stop is seen while the decoding thread waits for writers, not only once they let it go.
        pool->whileWaiting([this, r] {
            const std::string path = progress.currentPath;
            if (!report(r, path))
                throw ArchiveError::cancelled();
        });
    };
    const auto drain = [&] {
        if (pool) {
            pool->drain();
            // A writer that replaced a folder leaves the cache wrong under another spelling.
            if (pool->takeReplacedFolder())
                knownFolders.clear();
        }
        queuedPaths.clear();
        queuedAncestors.clear();
    };

    const auto throwReadError = [&](const ArchiveError &e, const ArchiveEntry &entry) {
        if (handle.stopped())
            throw ArchiveError::cancelled();
        // Decrypted data that will not decode or fails its CRC: the password was wrong.
        throw detail::dataReadError(e, entry.isEncrypted && !handle.passwordConfirmed(), entry.path);
    };

    bool sevenZip = false;
    std::int64_t index = -1;
    // The listing stopped at the file's cut: reaching it is the end, not a failure.
    const auto endsAtTheCut = [&] {
        if (!options.listing || !options.listing->truncated)
            return false;
        return detail::cutShort(detail::currentError(r), std::size_t(index + 1), r, reader.url());
    };
    try {
        archive_entry *header = nullptr;
        for (int result = archive_read_next_header(r, &header); result != ARCHIVE_EOF;
             result = archive_read_next_header(r, &header)) {
            ++index;
            if ((result < ARCHIVE_WARN || !header) && endsAtTheCut())
                break;
            if (result < ARCHIVE_WARN || !header)
                throw detail::currentError(r);
            if (index == 0) {
                // The format is known from the first header on; nothing is written before it.
                detail::zip::refuseOverlappingMembers(r, reader.url());
                sevenZip = (archive_format(r) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_7ZIP;
                if (detail::readsAsIndexedZip(r, reader.url()))
                    indexed = detail::indexZip(reader.url(), reader.passphrase());
                decodeInWriters = indexed != nullptr;
                if (poolFiles && *poolFiles >= kPoolFileThreshold)
                    startWaitingPool();
            }
            std::optional<ArchiveEntry> entry = detail::makeEntry(header, &handle);
            if (stopOnUncleanName && (!entry || entry->nameRepaired || !detail::isCleanPath(entry->path)))
                throw NamesUnclean{};
            if (!entry) {
                lastHanded = index;
                continue;
            }
            detail::markEncryption(*entry, handle);
            if (!isWanted(entry->path)) {
                if (archive_read_data_skip(r) == ARCHIVE_FATAL) {
                    if (endsAtTheCut())
                        break;
                    throw detail::currentError(r);
                }
                lastHanded = index;
                continue;
            }

            detail::worker::noteMember(entry->path);
            // Without the password an encrypted 7z shows its names, and its data only as zeros.
            if (handle.dataUnreadable && entry->isEncrypted)
                throw ArchiveError::needsPassword();

            // A 7z keeps bytes of names that were not UTF-8 as U+EF80…U+EFFF: they get their bytes back.
            const std::string onDisk = sevenZip ? detail::names::rawBytesOf(entry->path) : entry->path;
            const fs::path destination = ArchiveReader::safeDestination(onDisk, to);
            const std::string key = keyOf(onDisk);
            const auto type = archive_entry_filetype(header) & AE_IFMT;

            // Equal to, below or above a queued path: those writes come first.
            const std::string folded = detail::foldedKey(key);
            bool collides = queuedPaths.contains(folded) || queuedAncestors.contains(folded);
            detail::forEachAncestor(folded, [&](std::string_view a) { collides = collides || queuedPaths.contains(std::string(a)); });
            if (collides)
                drain();
            if (throughLink(key)) {
                // A queued member may be about to replace that link; look again once it has.
                drain();
                if (throughLink(key))
                    throw ArchiveError::unsafeEntry(entry->path);
            }

            // A desktop tool makes no device nodes, not even as root.
            if (type == AE_IFCHR || type == AE_IFBLK) {
                ++summary.skippedDevices;
                if (archive_read_data_skip(r) == ARCHIVE_FATAL)
                    throw detail::currentError(r);
                lastHanded = index;
                continue;
            }
            archive_entry_set_perm(header, archive_entry_perm(header) & ~mode_t(S_ISUID | S_ISGID));

            const char *hardlink = archive_entry_hardlink_utf8(header);
            if (!hardlink)
                hardlink = archive_entry_hardlink(header);
            std::string hardlinkKey;
            if (hardlink) {
                const std::string targetPath = detail::repairUtf8(hardlink);
                fs::path target;
                try {
                    target = ArchiveReader::safeDestination(targetPath, to);
                } catch (const ArchiveError &) {
                    throw ArchiveError::unsafeEntry(entry->path);
                }
                // Left out of the selection, the target is simply not there: no escape to report.
                if (!isWanted(targetPath))
                    throw ArchiveError::linkTargetNotSelected(targetPath);
                // The target may still wait for its writer: the disk shows it once they are done.
                drain();
                hardlinkKey = keyOf(targetPath);
                // Only to a file this extraction wrote: a link to anything else would let the
                // member's data, or later members, rewrite a file that was already there.
                struct stat st {};
                const bool ours = fresh ? ::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)
                                        : writtenFiles.contains(hardlinkKey);
                if (!ours || detail::passesThroughLink(to, target))
                    throw ArchiveError::unsafeEntry(entry->path);
                archive_entry_set_hardlink(header, target.c_str());
            }
            archive_entry_set_pathname(header, destination.c_str());

            // Folders this member needs that are not known to exist: the decoding thread makes them.
            bool foldersKnown = true;
            {
                std::vector<std::string> missing;
                detail::forEachAncestor(key, [&](std::string_view a) {
                    std::string folder(a);
                    if (!foldersKnown || !knownFolders.contains(folder)) {
                        foldersKnown = false;
                        missing.push_back(std::move(folder));
                    }
                });
                for (auto &folder : missing) {
                    struct stat st {};
                    if (track && (::lstat((to / folder).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
                        created.push_back(to / folder);
                    knownFolders.insert(std::move(folder));
                }
            }

            const bool isFile = type == AE_IFREG && !hardlink;
            const bool sizeKnown = archive_entry_size_is_set(header) && archive_entry_size(header) >= 0;
            const bool large = sizeKnown && archive_entry_size(header) > kPooledMemberLimit;
            if (isFile)
                ++filesSeen;
            if (isFile && ((!poolFiles && filesSeen == kPoolFileThreshold) || (decodeInWriters && large)))
                startWaitingPool();

            // ACLs are libarchive's to restore.
            const bool plain = archive_entry_acl_count(header, ARCHIVE_ENTRY_ACL_TYPE_POSIX1E | ARCHIVE_ENTRY_ACL_TYPE_NFS4) == 0;
            // A zip member its writer cannot find from the shared directory is decoded here.
            const bool apart = decodeInWriters && sizeKnown && detail::decodesApart(*indexed, index, archive_entry_size(header));
            if (isFile && pool && foldersKnown && sizeKnown && (apart || (!decodeInWriters && !large)) && plain) {
                detail::WriteJob job;
                job.index = index;
                job.key = key;
                job.memberPath = entry->path;
                job.size = archive_entry_size(header);
                const detail::Restored restored = restoredOf(header);
                job.perm = restored.perm;
                job.modified = restored.modified;
                job.accessed = restored.accessed;
                if (decodeInWriters) {
                    // Left for the writer's handle; this one's next header seeks past it.
                    job.decodeHere = true;
                    job.encrypted = entry->isEncrypted;
                    job.archiveOffset = std::int64_t(detail::archiveBytesRead(r));
                    job.bytes = std::size_t(std::min<std::int64_t>(job.size, std::int64_t(kPoolByteLimit)));
                } else {
                    try {
                        detail::readDataBlocks(r, [&](const char *data, std::size_t size, std::int64_t offset) {
                            job.blocks.push_back({offset, std::string(data, size)});
                            job.bytes += size;
                        });
                    } catch (const ArchiveError &e) {
                        throwReadError(e, *entry);
                    }
                }
                pool->submit(std::move(job));
                if (track)
                    created.push_back(destination);
                queuedPaths.insert(folded);
                detail::forEachAncestor(folded, [&](std::string_view a) { queuedAncestors.insert(std::string(a)); });
                // The sets of queued paths stay small: past this, waiting costs less than remembering.
                if (queuedPaths.size() >= kQueuedPathLimit)
                    drain();
                if (!decodeInWriters)
                    progress.completedBytes = detail::saturatingAdd(progress.completedBytes, entry->size);
            } else {
                // Links and the rest see every earlier member on disk. A folder need not wait:
                // it is no link, and a queued path at or below it has drained already above.
                if (!isFile && type != AE_IFDIR)
                    drain();
                struct stat before {};
                const bool existed = track && ::lstat(destination.c_str(), &before) == 0;
                const std::int64_t base = progress.completedBytes;
                // Hands the member's data to `sink`, reporting progress inside a big member.
                const auto copyData = [&](auto &&sink) {
                    std::int64_t sinceReport = 0;
                    std::int64_t done = 0;
                    try {
                        detail::readDataBlocks(r, [&](const char *data, std::size_t size, std::int64_t offset) {
                            sink(data, size, offset);
                            done = std::max(done, offset + std::int64_t(size));
                            sinceReport += std::int64_t(size);
                            if (sinceReport >= kProgressStep && std::chrono::steady_clock::now() - lastReport >= kProgressInterval) {
                                sinceReport = 0;
                                if (!countArchiveBytes)
                                    progress.completedBytes = detail::saturatingAdd(base, std::min(done, entry->size));
                                if (!report(r, entry->path))
                                    throw ArchiveError::cancelled();
                            }
                        });
                    } catch (const ArchiveError &e) {
                        if (e.kind() == ArchiveError::Kind::cancelled)
                            throw;
                        throwReadError(e, *entry);
                    }
                };
                const detail::Restored restored = restoredOf(header);
                const std::int64_t size = sizeKnown ? archive_entry_size(header) : 0;
                bool replacedFolder = false;
                if (!plain) {
                    // libarchive writes by path: the folders on the way are made through
                    // descriptors first, which proves none of them is a link.
                    out.folderOf(key, entry->path, true);
                    if (!aclDisk)
                        aclDisk.emplace();
                    try {
                        aclDisk->begin(header, entry->path);
                        if (!entry->isDirectory && !entry->isSymlink)
                            copyData([&](const char *data, std::size_t n, std::int64_t offset) { aclDisk->write(data, n, offset); });
                        aclDisk->finish();
                    } catch (...) {
                        aclDisk->abandon();
                        throw;
                    }
                    // It may have removed a folder in the way.
                    replacedFolder = true;
                } else if (type == AE_IFDIR) {
                    out.makeFolder(key, entry->path);
                    folderRestores.push_back({key, entry->path, restored});
                } else if (type == AE_IFLNK) {
                    const char *linkTarget = archive_entry_symlink(header);
                    replacedFolder = out.makeSymlink(key, linkTarget ? linkTarget : "", restored, entry->path);
                } else if (type == AE_IFIFO) {
                    replacedFolder = out.makeFifo(key, restored, entry->path);
                } else if (hardlink) {
                    replacedFolder = out.makeHardLink(key, hardlinkKey, entry->path);
                    // A hard link with data of its own rewrites the file it shares with its target.
                    if (size > 0) {
                        try {
                            detail::NewFile data = detail::NewFile::rewrite(out, key, entry->path);
                            copyData([&](const char *bytes, std::size_t n, std::int64_t offset) { data.write(bytes, n, offset); });
                            data.finish(size, restored);
                        } catch (...) {
                            out.remove(key);
                            out.remove(hardlinkKey);
                            throw;
                        }
                    }
                } else {
                    // Regular files, and what libarchive also makes one of (sockets).
                    detail::NewFile data = detail::NewFile::create(out, key, entry->path, true);
                    replacedFolder = data.replacedFolder();
                    copyData([&](const char *bytes, std::size_t n, std::int64_t offset) { data.write(bytes, n, offset); });
                    data.finish(size, restored);
                }
                if (!entry->isDirectory && !entry->isSymlink)
                    progress.completedBytes = detail::saturatingAdd(base, entry->size);
                // Names cannot tell which remembered folder that was (`D` is `d` on a
                // case-insensitive folder): forget them all, the disk is asked again.
                if (replacedFolder)
                    knownFolders.clear();
                if (track && (!entry->isDirectory || !existed))
                    created.push_back(destination);
            }
            // Known only once the disk shows a real folder there: libarchive takes a link to a
            // folder, standing where a folder member goes, for the folder and leaves it.
            struct stat now {};
            if (type == AE_IFDIR && ::lstat(destination.c_str(), &now) == 0 && S_ISDIR(now.st_mode))
                knownFolders.insert(key);
            else
                knownFolders.erase(key);
            if (type == AE_IFREG && !fresh)
                writtenFiles.insert(key);
            else
                writtenFiles.erase(key);

            ++summary.written;
            if (entry->nameRepaired)
                ++summary.repairedNames;
            if (!entry->isDirectory && !entry->isSymlink)
                progress.completedFiles += 1;
            lastHanded = index;
            if (!report(r, entry->path))
                throw ArchiveError::cancelled();
        }
        // The tar ends before the stream's own checks: damage there fails the extraction too.
        detail::readStreamToEnd(r, [this, r] { return report(r, progress.currentPath); });
        drain();
        if (pool)
            pool->stop(INT64_MAX);
        decodingPool = nullptr;
        pool.reset();
        restoreFolders();
        if (aclDisk)
            aclDisk->close();
    } catch (const ArchiveError &e) {
        decodingPool = nullptr;
        // Writers that decode stop within a block at a cancel, rather than decode what is queued.
        if (pool)
            pool->stop(e.kind() == ArchiveError::Kind::cancelled && decodeInWriters ? -1 : lastHanded);
        restoreFoldersAfterFailure();
        // A writer's failure at an earlier member is the one a single thread would have met.
        if (pool)
            pool->rethrowFailureUpTo(index);
        throw;
    } catch (const NamesUnclean &) {
        // The whole pass is undone and read again: nothing queued is worth writing.
        decodingPool = nullptr;
        if (pool)
            pool->stop(-1);
        restoreFoldersAfterFailure();
        if (pool)
            pool->rethrowFailureUpTo(index);
        throw;
    } catch (...) {
        decodingPool = nullptr;
        if (pool)
            pool->stop(lastHanded);
        restoreFoldersAfterFailure();
        if (pool)
            pool->rethrowFailureUpTo(index);
        throw;
    }
    return summary;
}

namespace {

// The extraction in this process, once any worker and prompt are out of the way.
ArchiveReader::ExtractSummary extractHere(const ArchiveReader &reader, const fs::path &to, const ArchiveReader::ExtractOptions &options)
{
    detail::Utf8Locale locale;
    const ArchiveListing *listing = options.listing.get();
    std::optional<ArchiveListing> detected;

    // No listing and no encoding: read as UTF-8 straight away and list only if a name disagrees.
    const bool guessing = !listing && !options.encoding;
    const auto pass = [&](ArchiveTextEncoding encoding, bool stopOnUnclean) {
        std::optional<PathSet> wanted;
        bool expanded = false;
        if (options.selection && listing) {
            wanted = ArchiveReader::expandSelection(*options.selection, listing->entries);
            expanded = true;
        } else {
            wanted = options.selection;
        }
        ExtractPass p(reader, to, options, wanted, expanded, encoding, stopOnUnclean);
        std::optional<std::int64_t> poolFiles;
        if (listing) {
            std::int64_t files = 0;
            for (const auto &entry : listing->entries) {
                if (!p.isWanted(entry.path))
                    continue;
                p.progress.totalBytes = detail::saturatingAdd(p.progress.totalBytes, std::max<std::int64_t>(0, entry.size));
                files += entry.isDirectory ? 0 : 1;
            }
            p.progress.totalFiles = files;
            poolFiles = files;
        } else {
            std::error_code ec;
            const auto size = fs::file_size(reader.url(), ec);
            p.progress.totalBytes = ec ? 0 : std::int64_t(size);
            p.countArchiveBytes = true;
        }
        try {
            return p.run(poolFiles);
        } catch (const NamesUnclean &) {
            if (p.fresh)
                removeContents(to);
            else
                removeCreated(p.created);
            throw;
        }
    };

    if (!guessing)
        return pass(options.encoding ? *options.encoding : *listing->usedEncoding, false);
    try {
        return pass(ArchiveTextEncoding::utf8, true);
    } catch (const NamesUnclean &) {
    }
    detected = reader.list();
    listing = &*detected;
    return pass(*listing->usedEncoding, false);
}

} // namespace

ArchiveReader::ExtractSummary ArchiveReader::extract(const fs::path &to, const ExtractOptions &options) const
{
    // However it reads, a failure leaves no empty folder behind that was not there before.
    std::error_code ec;
    const bool existed = fs::exists(to, ec);
    try {
        if (detail::worker::enabled())
            return detail::worker::extract(*this, to, options);
        if (prompt_) {
            // With the listing at hand, the password is asked for before anything is written.
            const bool askFirst = !passphrase_ && options.listing && detail::selectsEncrypted(*options.listing, options.selection);
            return detail::askingForPassword(*this, askFirst, [&](const ArchiveReader &plain) { return plain.extract(to, options); });
        }
        return extractHere(*this, to, options);
    } catch (...) {
        if (!existed && fs::is_empty(to, ec))
            fs::remove(to, ec);
        throw;
    }
}

std::int64_t ArchiveReader::extract(const fs::path &to, const std::optional<PathSet> &selection,
                                    std::optional<ArchiveTextEncoding> encoding,
                                    const ProgressHandler &onProgress) const
{
    return extract(to, ExtractOptions{selection, encoding, nullptr, onProgress}).written;
}

} // namespace kestrum
