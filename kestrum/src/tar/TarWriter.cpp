// tar.gz and tar.xz: libarchive writes the tar stream, our own compressors take it from there
// on every core.

#include "write/WriteJob.h"

#include "read/Handles.h"
#include "write/OutputFile.h"
#include "write/ReadAhead.h"
#include "TarSink.h"
#include "write/Sources.h"
#include "common/Threads.h"
#include "common/Utf8Text.h"
#include "xz/XzStream.h"
#include "gzip/ParallelGzip.h"

#include <exception>
#include <functional>
#include <variant>

namespace kestrum::detail {

namespace {

constexpr std::size_t kReadBlock = 256 * 1024;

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
        archive_entry *e = entry.get();
        // A name that is not UTF-8 goes as its bytes (pax marks it hdrcharset=BINARY, as GNU
        // tar does); handed over as UTF-8 it would fail the whole archive.
        if (isWellFormedUtf8(item.archivePath))
            archive_entry_set_pathname_utf8(e, item.archivePath.c_str());
        else
            archive_entry_copy_pathname(e, item.archivePath.c_str());
        if (item.isSymlink) {
            archive_entry_set_filetype(e, AE_IFLNK);
            if (isWellFormedUtf8(attributes.linkTarget))
                archive_entry_set_symlink_utf8(e, attributes.linkTarget.c_str());
            else
                archive_entry_copy_symlink(e, attributes.linkTarget.c_str());
            archive_entry_set_perm(e, 0777);
        } else {
            archive_entry_set_filetype(e, item.isDirectory ? AE_IFDIR : AE_IFREG);
            archive_entry_set_perm(e, item.isDirectory ? 0755 : attributes.perm);
            archive_entry_set_size(e, item.isDirectory ? 0 : attributes.size);
        }
        archive_entry_set_mtime(e, attributes.mtime, 0);
        // For raw bytes pax warns that it cannot translate them, and writes them all the same.
        const bool raw = !isWellFormedUtf8(item.archivePath) || !isWellFormedUtf8(attributes.linkTarget);
        if (const int r = archive_write_header(handle, e); r < ARCHIVE_WARN || (r == ARCHIVE_WARN && !raw)) {
            rethrowPending();
            throw ArchiveError::writeFailed(messageOr(handle, item.archivePath));
        }
        if (item.isDirectory)
            continue;
        if (prepared.contents && !prepared.contents->empty()) {
            if (archive_write_data(handle, prepared.contents->data(), prepared.contents->size()) < 0) {
                rethrowPending();
                throw ArchiveError::writeFailed(messageOr(handle, item.archivePath));
            }
            job.progress.addBytes(static_cast<std::int64_t>(prepared.contents->size()), item.archivePath);
        } else if (!item.isSymlink && attributes.size > 0) {
            SourceFile file(item);
            // Never more than the header declared: a file that grew meanwhile would corrupt the tar.
            std::int64_t left = attributes.size;
            while (left > 0) {
                const std::size_t n = file.read(buffer.data(), std::min<std::size_t>(buffer.size(), static_cast<std::size_t>(left)));
                if (n == 0)
                    break;
                if (archive_write_data(handle, buffer.data(), n) < 0) {
                    rethrowPending();
                    throw ArchiveError::writeFailed(messageOr(handle, item.archivePath));
                }
                left -= static_cast<std::int64_t>(n);
                job.progress.addBytes(static_cast<std::int64_t>(n), item.archivePath);
            }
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

void writeTar(const WriteJob &job)
{
    if (job.options.password && !job.options.password->empty())
        throw ArchiveError::writeFailed(std::string(job.options.format.rawValue()) + " 不支持加密码");
    OutputFile out(job.fd);
    const int level = clampedLevel(job.options);
    std::optional<ParallelGzip> gzip;
    std::optional<XzStream> xz;
    TarSink sink{&out, nullptr};
    if (job.options.format == ArchiveFormat::tarGz)
        sink.target = &gzip.emplace(out, level, workerThreads(4 * kDeflateBlockSize));
    else
        sink.target = &xz.emplace(out, level, [&job] { job.progress.poll(); });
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
