// A tar changed by streaming: libarchive reads every header and its data and writes them again
// (renamed where the plan says), then the new members; the compression is done again, gzip and
// xz by our parallel compressors, zstd and bzip2 by libarchive.

#include "Workspace.h"
#include "EditJob.h"

#include "read/Filters.h"
#include "read/Handles.h"
#include "common/Threads.h"
#include "gzip/DeflateBlock.h"
#include "gzip/ParallelGzip.h"
#include "write/OutputFile.h"
#include "write/Sources.h"
#include "tar/NewMember.h"
#include "tar/TarNames.h"
#include "tar/TarSink.h"
#include "write/TemporaryFile.h"
#include "xz/XzStream.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <ctime>
#include <exception>
#include <unordered_map>
#include <variant>

namespace kestrum::detail::edit {

namespace {

// A nameless file for a hard link's data whose target goes; in a worker, in its work folder
// (the only place it may create anything).
std::FILE *scratchStream()
{
    // With no work folder set, tmpfile supplies a file that is already unlinked and goes away when
    // closed.
    if (workspace().folder.empty())
        return std::tmpfile();
    // O_TMPFILE creates the file inside the folder without ever giving it a name, so no cleanup
    // step is needed, even after a crash.
    const int fd = ::open(workspace().folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    std::FILE *stream = ::fdopen(fd, "w+b");
    // Once fdopen succeeds, fclose also closes the descriptor; when it fails, the descriptor is
    // still ours to close.
    if (!stream)
        ::close(fd);
    return stream;
}

constexpr std::size_t kBlock = 256 * 1024;

struct ReadFree {
    void operator()(archive *handle) const noexcept { archive_read_free(handle); }
};
using ReadHandle = std::unique_ptr<archive, ReadFree>;

// Called once for each pass over the archive, because a streaming reader cannot go back to its
// first header. The file is read in blocks of 1 MiB.
ReadHandle openTar(const EditJob &job)
{
    ReadHandle handle(archive_read_new());
    if (!handle)
        throw ArchiveError::cannotOpen(job.displayName);
    detail::supportBuiltInFilters(handle.get());
    archive_read_support_format_tar(handle.get());
    archive_read_support_format_gnutar(handle.get());
    if (archive_read_open_filename(handle.get(), job.archive.c_str(), 1 << 20) != ARCHIVE_OK)
        throw ArchiveError::cannotOpen(messageOr(handle.get(), job.displayName));
    return handle;
}

// A header, or nullptr at the end; a damaged archive throws readFailed.
archive_entry *nextHeader(archive *handle, const EditJob &job)
{
    archive_entry *entry = nullptr;
    const int status = archive_read_next_header(handle, &entry);
    if (status == ARCHIVE_EOF)
        return nullptr;
    // Libarchive's statuses fall as they get worse, so a mere warning passes here and its entry is
    // still used. The entry belongs to the handle and is overwritten by the next call.
    if (status < ARCHIVE_WARN)
        throw ArchiveError::readFailed(messageOr(handle, job.displayName));
    return entry;
}

std::string nameOf(archive_entry *entry)
{
    // The UTF-8 form is null when the stored name cannot be converted; the raw bytes then serve as
    // the name, and an empty string if there are none.
    const char *utf8 = archive_entry_pathname_utf8(entry);
    if (utf8)
        return utf8;
    const char *raw = archive_entry_pathname(entry);
    return raw ? raw : "";
}


// Turns entries into a tar stream on the given descriptor. Libarchive hands its output to sink_,
// which passes it to the target chosen in the constructor: our gzip or xz compressor, or the file
// directly. For each member call header, then data, then finishEntry; call close once after the
// last. sink_ points at sibling fields, so the object must stay where it was built.
class TarOutput {
public:
    TarOutput(const EditJob &job, int filter, int fd) : out_(fd)
    {
        // Levels outside 0 to 9 are pulled to the nearer end: 12 becomes 9 and -1 becomes 0.
        const int level = static_cast<int>(std::clamp<std::int64_t>(job.options.compressionLevel, 0, 9));
        handle_.reset(archive_write_new());
        if (!handle_)
            throw ArchiveError::writeFailed("无法初始化写入器");
        archive_write_set_format_pax_restricted(handle_.get());
        // Bytes go out as they come: libarchive's default blocking would pad the compressed stream.
        archive_write_set_bytes_in_last_block(handle_.get(), 1);
        switch (filter) {
        case ARCHIVE_FILTER_GZIP:
            // No libarchive filter is added for gzip or xz, so the sink receives plain tar bytes
            // and the compressor behind it writes to out_.
            sink_.target = &gzip_.emplace(out_, level, workerThreads(4 * kDeflateBlockSize));
            break;
        case ARCHIVE_FILTER_XZ:
            // The callback holds job by reference, so job has to outlive this object.
            sink_.target = &xz_.emplace(out_, level, [&job] { job.progress.poll(); });
            break;
        case ARCHIVE_FILTER_ZSTD:
            archive_write_add_filter_zstd(handle_.get());
            // Older libarchive has no threads option; one thread then.
            archive_write_set_filter_option(handle_.get(), "zstd", "threads", std::to_string(workerThreads(8 << 20)).c_str());
            sink_.target = &out_;
            break;
        case ARCHIVE_FILTER_BZIP2:
            archive_write_add_filter_bzip2(handle_.get());
            sink_.target = &out_;
            break;
        // Any other filter value gives an uncompressed tar.
        default: sink_.target = &out_; break;
        }
        // Format, filters and sink target must all be set by now: libarchive takes its settings
        // before the open, and bytes may reach the callback from here on.
        if (archive_write_open2(handle_.get(), &sink_, nullptr, &TarSink::write, nullptr, nullptr) != ARCHIVE_OK)
            throw ArchiveError::writeFailed(messageOr(handle_.get(), "无法初始化写入器"));
    }

    void header(archive_entry *entry, const std::string &name)
    {
        if (archive_write_header(handle_.get(), entry) < ARCHIVE_WARN)
            fail(name);
    }
    void data(const void *bytes, std::size_t size, const std::string &name)
    {
        if (archive_write_data(handle_.get(), bytes, size) < 0)
            fail(name);
    }
    // Completes the member up to tar's 512-byte boundary: 700 bytes of data are followed by 324
    // zeros.
    void finishEntry(const std::string &name)
    {
        if (archive_write_finish_entry(handle_.get()) < ARCHIVE_WARN)
            fail(name);
    }
    void close()
    {
        // Closing writes the end-of-archive marker and the tail of a zstd or bzip2 stream through
        // the sink. Only after that may our own compressors finish, and only then can out_ be
        // flushed. Finishing a compressor earlier would cut off the end of the tar.
        if (archive_write_close(handle_.get()) != ARCHIVE_OK)
            fail({});
        if (gzip_)
            gzip_->finish();
        if (xz_)
            xz_->finish();
        out_.flush();
    }

private:
    [[noreturn]] void fail(const std::string &name)
    {
        // An exception rethrown by the sink takes precedence over libarchive's message, since it
        // is closer to the real cause of a failed write.
        sink_.rethrow();
        throw ArchiveError::writeFailed(messageOr(handle_.get(), name));
    }

    // Fields are destroyed in reverse order, so this order matters: freeing an unclosed write
    // handle can still push bytes through the sink, which needs the compressors and out_ alive.
    OutputFile out_;
    std::optional<ParallelGzip> gzip_;
    std::optional<XzStream> xz_;
    TarSink sink_;
    WriteHandle handle_;
};

void writeNew(TarOutput &out, const Slot &slot, EditProgress &progress, std::vector<char> &buffer)
{
    const ArchiveWriter::PlannedItem &item = slot.item;
    EntryHandle entry(archive_entry_new());
    if (!entry)
        throw ArchiveError::writeFailed(item.archivePath);
    archive_entry *e = entry.get();
    setTarPathname(e, item.archivePath);
    // An empty source means a directory with nothing on disk behind it, so its mode and time are
    // made up here.
    if (item.source.empty()) {
        archive_entry_set_filetype(e, AE_IFDIR);
        archive_entry_set_perm(e, 0755);
        archive_entry_set_mtime(e, std::time(nullptr), 0);
        out.header(e, item.archivePath);
        out.finishEntry(item.archivePath);
        return;
    }
    const SourceAttributes attributes = attributesOf(item);
    fillNewMemberHeader(e, item, attributes);
    out.header(e, item.archivePath);
    // Directories, symlinks and empty files consist of a header alone. The same attributes.size
    // goes to the header and to the reading, so both work from one length.
    if (!item.isDirectory && !item.isSymlink && attributes.size > 0) {
        SourceFile file(item);
        readNewMemberData(file, attributes.size, buffer, [&](const char *data, std::size_t n) {
            out.data(data, n, item.archivePath);
            progress.addBytes(static_cast<std::int64_t>(n), item.archivePath);
        });
    }
    out.finishEntry(item.archivePath);
    if (!item.isDirectory)
        progress.fileDone(item.archivePath);
}

} // namespace

// Works in two passes: the first collects names and link targets for the plan, the second copies
// the kept members in order and appends the added ones. Any failure throws before output.commit()
// is reached.
ArchiveEditor::Summary editTar(const EditJob &job, int filter)
{
    // Only adding is refused with a password; deletions and renames go ahead, and an empty
    // password counts as none.
    if (job.options.password && !job.options.password->empty())
        for (const auto &change : job.changes)
            if (change.kind == ArchiveEditor::Change::Kind::add)
                throw ArchiveError::writeFailed("TAR 不支持加密码");

    // Headers only, to plan: a change that cannot apply fails before anything is written.
    std::vector<OriginalMember> originals;
    // Per member, the key of the member a hard link names; empty for others.
    std::vector<std::string> linkTargets;
    {
        const ReadHandle reader = openTar(job);
        while (archive_entry *entry = nextHeader(reader.get(), job)) {
            const bool isDirectory = archive_entry_filetype(entry) == AE_IFDIR;
            originals.push_back({nameOf(entry), isDirectory});
            const char *target = archive_entry_hardlink_utf8(entry);
            // Pushed for every member, so linkTargets and originals share the same indexes.
            linkTargets.push_back(target ? memberKey(target) : std::string());
            job.progress.poll();
        }
    }
    const EditPlan plan = planChanges(originals, job.changes, job.options.onCollision);
    const auto [newFiles, newBytes] = newFileTotals(plan);
    std::int64_t archiveBytes = 0;
    {
        std::error_code ec;
        archiveBytes = static_cast<std::int64_t>(std::filesystem::file_size(job.archive, ec));
    }
    const auto keptFiles = std::count_if(plan.kept.begin(), plan.kept.end(), [](const Slot &s) { return !s.isDirectory; });
    // The byte total adds the archive's size as stored, compressed, to the size of the new files:
    // a 10 MB tar.gz and 3 MB of additions make 13 MB. The copy loop counts compressed input to
    // match.
    job.progress.setTotals(static_cast<std::int64_t>(keptFiles) + newFiles, archiveBytes + newBytes);

    // Hard links name their target by path: follow its rename.
    std::unordered_map<std::string, std::string> renamedTo;
    for (const Slot &s : plan.kept)
        if (s.newName)
            renamedTo.emplace(memberKey(originals[*s.original].name), *s.newName);

    // A hard link whose target goes (deleted, or replaced by an added file) would be left
    // without data: the target's data is kept aside and the first such link gets it.
    std::vector<bool> kept(originals.size(), false);
    for (const Slot &s : plan.kept)
        kept[*s.original] = true;
    std::vector<bool> orphanTarget(originals.size(), false);
    {
        // A link means the latest earlier member of that name. With a at 0, a again at 1 and a
        // link to a at 2, dropping 1 marks 1 as an orphan target even if 0 stays.
        std::unordered_map<std::string, std::size_t> lastWithKey;
        for (std::size_t i = 0; i < originals.size(); ++i) {
            if (!linkTargets[i].empty() && kept[i]) {
                const auto target = lastWithKey.find(linkTargets[i]);
                if (target != lastWithKey.end() && !kept[target->second])
                    orphanTarget[target->second] = true;
            }
            // Recorded after the lookup, so a link never finds itself as its target.
            lastWithKey[memberKey(originals[i].name)] = i;
        }
    }
    struct Orphan {
        std::unique_ptr<std::FILE, int (*)(std::FILE *)> data{nullptr, &std::fclose};
        std::int64_t size = 0;
        std::string firstLink; // the link that took the data, which later links name
    };
    std::unordered_map<std::string, Orphan> orphans;

    // Declared before out, so the descriptor outlives the writer that uses it.
    TemporaryFile output(job.archive);
    TarOutput out(job, filter, output.fd());
    std::vector<char> buffer(kBlock);
    {
        const ReadHandle reader = openTar(job);
        std::size_t index = 0, nextKept = 0;
        std::int64_t readSoFar = 0;
        while (archive_entry *entry = nextHeader(reader.get(), job)) {
            const std::size_t at = index++;
            // Both lists are walked in step, which needs plan.kept in archive order. With
            // originals 0, 2 and 3 kept, member 1 meets a slot waiting for 2 and is dropped.
            const bool keep = nextKept < plan.kept.size() && *plan.kept[nextKept].original == at;
            // Filter -1 is the one nearest the file, so this counts compressed bytes consumed.
            const std::int64_t read = archive_filter_bytes(reader.get(), -1);
            job.progress.addBytes(read - readSoFar, originals[at].name);
            readSoFar = read;
            // The data must be saved now, as the stream has moved past it by the time the link
            // arrives.
            if (!keep && orphanTarget[at]) {
                Orphan orphan;
                orphan.data.reset(scratchStream());
                if (!orphan.data)
                    throw ArchiveError::writeFailed(originals[at].name);
                for (la_ssize_t n; (n = archive_read_data(reader.get(), buffer.data(), buffer.size())) != 0;) {
                    if (n < 0)
                        throw ArchiveError::damagedMember(originals[at].name, messageOr(reader.get(), job.displayName));
                    if (std::fwrite(buffer.data(), 1, static_cast<std::size_t>(n), orphan.data.get()) != static_cast<std::size_t>(n))
                        throw ArchiveError::writeFailed(originals[at].name);
                    orphan.size += n;
                }
                // A later dropped member of the same name replaces this entry, with firstLink
                // empty again, so links after it get the newer data.
                orphans[memberKey(originals[at].name)] = std::move(orphan);
            }
            // Unread data of a dropped member is skipped by the next header call.
            if (!keep)
                continue;
            const Slot &slot = plan.kept[nextKept++];
            const std::string shown = slot.newName.value_or(originals[at].name);
            if (slot.newName)
                setTarPathname(entry, *slot.newName);
            // If a is deleted while b and c link to it, b becomes a regular file holding a's data
            // and c becomes a link to b. If a was only renamed, both links follow its new name.
            Orphan *orphan = nullptr;
            if (!linkTargets[at].empty()) {
                const auto gone = orphans.find(linkTargets[at]);
                const auto renamed = renamedTo.find(linkTargets[at]);
                if (gone != orphans.end() && gone->second.firstLink.empty()) {
                    orphan = &gone->second;
                    // Uses the name as written out, so later links stay right when this link is
                    // itself renamed.
                    orphan->firstLink = shown;
                    archive_entry_set_hardlink(entry, nullptr);
                    archive_entry_set_filetype(entry, AE_IFREG);
                    archive_entry_set_size(entry, orphan->size);
                } else if (gone != orphans.end()) {
                    setTarHardlink(entry, gone->second.firstLink);
                } else if (renamed != renamedTo.end()) {
                    setTarHardlink(entry, renamed->second);
                }
            }
            // archive_read_data fills a sparse member's holes, so it is written out whole.
            archive_entry_sparse_clear(entry);
            out.header(entry, shown);
            if (orphan) {
                // The stream stands at its end after the saving, and C requires repositioning
                // between writing and reading.
                std::rewind(orphan->data.get());
                for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), orphan->data.get())) > 0;)
                    out.data(buffer.data(), n, shown);
                // Frees the scratch file early; the map entry stays because later links still need
                // firstLink.
                orphan->data.reset();
            }
            // A link without data of its own leaves this loop at the first read.
            for (;;) {
                const la_ssize_t n = archive_read_data(reader.get(), buffer.data(), buffer.size());
                if (n < 0)
                    throw ArchiveError::damagedMember(shown, messageOr(reader.get(), job.displayName));
                if (n == 0)
                    break;
                out.data(buffer.data(), static_cast<std::size_t>(n), shown);
                const std::int64_t now = archive_filter_bytes(reader.get(), -1);
                job.progress.addBytes(now - readSoFar, shown);
                readSoFar = now;
            }
            out.finishEntry(shown);
            if (!slot.isDirectory)
                job.progress.fileDone(shown);
        }
    }
    for (const Slot &slot : plan.added)
        writeNew(out, slot, job.progress, buffer);
    // The stream must be complete and flushed before the commit, or a truncated archive could be
    // put in place.
    out.close();
    output.commit();
    return plan.summary;
}

} // namespace kestrum::detail::edit
