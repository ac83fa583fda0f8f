// tar.gz and tar.xz: libarchive writes the tar stream, our own compressors take it from there
// on every core.

#include "write/WriteJob.h"

#include "read/Handles.h"
#include "write/OutputFile.h"
#include "write/ReadAhead.h"
#include "NewMember.h"
#include "TarSink.h"
#include "write/Sources.h"
#include "common/Threads.h"
#include "xz/XzStream.h"
#include "gzip/ParallelGzip.h"

#include <exception>
#include <functional>
#include <variant>

namespace kestrum::detail {

namespace {

constexpr std::size_t kReadBlock = 256 * 1024;

// Walks job.items in order and takes one prepared item from `ahead` for each, so the two must stay
// in step. After a failed libarchive call rethrowPending goes first: an exception kept by the sink
// is the real cause, and the general writeFailed is thrown only when there is none.
void writeEntries(archive *handle, const WriteJob &job, const std::function<void()> &rethrowPending)
{
    std::vector<char> buffer(kReadBlock);
    ReadAhead ahead(job.items, job.attributes, ReadAhead::readersFor(workerThreads()));
    for (const auto &item : job.items) {
        const PreparedItem prepared = ahead.next();
        EntryHandle entry(archive_entry_new());
        if (!entry)
            throw ArchiveError::writeFailed(item.archivePath);
        const SourceAttributes &attributes = prepared.attributes;
        // For raw bytes pax warns that it cannot translate them, and writes them all the same.
        const bool raw = fillNewMemberHeader(entry.get(), item, attributes);
        // A warning counts as a failure unless the name or link target went as raw bytes; anything
        // below ARCHIVE_WARN fails either way.
        if (const int r = archive_write_header(handle, entry.get()); r < ARCHIVE_WARN || (r == ARCHIVE_WARN && !raw)) {
            rethrowPending();
            throw ArchiveError::writeFailed(messageOr(handle, item.archivePath));
        }
        // A directory is complete with its header; libarchive ends the entry itself at the next
        // header or at close. It is not counted by fileDone.
        if (item.isDirectory)
            continue;
        // Contents already in memory go out in one call; otherwise a regular file is streamed in
        // blocks of at most 256 KiB, so 600 KiB read in full blocks gives 256, 256 and 88.
        // Symlinks and files of size 0 take neither branch.
        if (prepared.contents && !prepared.contents->empty()) {
            if (archive_write_data(handle, prepared.contents->data(), prepared.contents->size()) < 0) {
                rethrowPending();
                throw ArchiveError::writeFailed(messageOr(handle, item.archivePath));
            }
            job.progress.addBytes(static_cast<std::int64_t>(prepared.contents->size()), item.archivePath);
        } else if (!item.isSymlink && attributes.size > 0) {
            SourceFile file(item);
            readNewMemberData(file, attributes.size, buffer, [&](const char *data, std::size_t n) {
                if (archive_write_data(handle, data, n) < 0) {
                    rethrowPending();
                    throw ArchiveError::writeFailed(messageOr(handle, item.archivePath));
                }
                job.progress.addBytes(static_cast<std::int64_t>(n), item.archivePath);
            });
            // libarchive would pad a short member with zeros, and a longer file is cut.
            file.finish(attributes.size);
        }
        if (archive_write_finish_entry(handle) < 0) {
            rethrowPending();
            throw ArchiveError::writeFailed(messageOr(handle, item.archivePath));
        }
        job.progress.fileDone(item.archivePath);
    }
}


} // namespace

// Builds the chain from its far end: output file, compressor, sink, libarchive handle. Locals are
// destroyed in reverse order, so when an error unwinds, freeing the handle can still flush into a
// sink that exists.
void writeTar(const WriteJob &job)
{
    if (job.options.password && !job.options.password->empty())
        throw ArchiveError::writeFailed(std::string(job.options.format.rawValue()) + " 不支持加密码");
    OutputFile out(job.fd);
    const int level = clampedLevel(job.options);
    std::optional<ParallelGzip> gzip;
    std::optional<XzStream> xz;
    TarSink sink{&out, nullptr};
    // Any format other than tarGz gets xz, so exactly one compressor is set, which the finish
    // below relies on.
    if (job.options.format == ArchiveFormat::tarGz)
        sink.target = &gzip.emplace(out, level, workerThreads(4 * kDeflateBlockSize));
    else
        sink.target = &xz.emplace(out, level, [&job] { job.progress.poll(); });
    // Clears the backlog callback on every way out, exceptions included. Declared after `xz`, it
    // is destroyed before it, so the callback's reference never outlives the compressor.
    struct BacklogScope {
        WriteProgress &progress;
        ~BacklogScope() { progress.setBacklog({}); }
    } backlogScope{job.progress};
    if (xz)
        job.progress.setBacklog([&xz] { return xz->backlog(); });

    WriteHandle handle(archive_write_new());
    if (!handle)
        throw ArchiveError::writeFailed("无法初始化写入器");
    archive_write_set_format_pax_restricted(handle.get());
    const auto rethrowPending = [&] {
        sink.rethrow();
    };
    if (archive_write_open2(handle.get(), &sink, nullptr, &TarSink::write, nullptr, nullptr) != ARCHIVE_OK)
        throw ArchiveError::writeFailed(messageOr(handle.get(), "无法初始化写入器"));
    writeEntries(handle.get(), job, rethrowPending);
    // Closing hands over the last buffered tar bytes and the end-of-archive blocks, so it must
    // come before the compressor's finish, and that before the output's flush.
    if (archive_write_close(handle.get()) != ARCHIVE_OK) {
        rethrowPending();
        throw ArchiveError::writeFailed(messageOr(handle.get(), ""));
    }
    if (gzip)
        gzip->finish();
    else
        xz->finish();
    out.flush();
}

} // namespace kestrum::detail
