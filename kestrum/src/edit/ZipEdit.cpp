// A zip changed by copying: members that stay keep their stored bytes (compressed data,
// encryption, descriptors, extra fields); only renamed members get new headers. New members
// are written by our zip writer into a scratch zip and copied from there the same way.

#include "Workspace.h"
#include "CopyingOutput.h"
#include "EditJob.h"
#include "ZipDirectory.h"

#include <kestrum/ArchiveReader.h>

#include "write/TemporaryFile.h"
#include "write/WriteJob.h"
#include "zip/ZipRecords.h"

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrum::detail::edit {

namespace {

using zip::put16;
using zip::put32;
using zip::put64;

constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;
constexpr std::uint16_t kUtf8Flag = 1 << 11;
constexpr std::uint16_t kUnicodePathField = 0x7075;

void set16(unsigned char *p, std::uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

class FileDescriptor {
public:
    explicit FileDescriptor(const std::filesystem::path &path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~FileDescriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The scratch zip of new members: a file without a name in the archive's folder (same file
// system, so its members copy in the kernel), so even a kill leaves nothing of it behind.
class ScratchFile {
public:
    explicit ScratchFile(const std::filesystem::path &archive)
    {
        if (const int given = workspace().scratch; given >= 0) {
            fd_ = ::fcntl(given, F_DUPFD_CLOEXEC, 0);
            if (fd_ < 0)
                throw ArchiveError::writeFailed(archive.filename().string());
            return;
        }
        const std::filesystem::path folder = archive.parent_path().empty() ? "." : archive.parent_path();
        fd_ = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            // No O_TMPFILE here: a named file, unlinked at once.
            std::string name = (folder / ("." + archive.filename().string() + ".XXXXXX")).string();
            fd_ = ::mkostemp(name.data(), O_CLOEXEC);
            if (fd_ >= 0)
                ::unlink(name.c_str());
        }
        if (fd_ < 0)
            throw ArchiveError::writeFailed(archive.filename().string());
    }
    ~ScratchFile() { ::close(fd_); }
    ScratchFile(const ScratchFile &) = delete;
    ScratchFile &operator=(const ScratchFile &) = delete;
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// A renamed member's name in a stored entry: the UTF-8 flag set, a stale Unicode Path field
// (which readers prefer to the name) dropped.
struct Naming {
    const std::string *newName = nullptr;
    std::string name(const ZipEntry &e) const { return newName ? *newName : e.name; }
    std::uint16_t flags(std::uint16_t stored) const { return newName ? stored | kUtf8Flag : stored; }
    Bytes extra(const Bytes &stored) const { return newName ? withoutExtraField(stored, kUnicodePathField) : stored; }
};

void appendCentral(Bytes &out, const ZipEntry &e, std::uint64_t offset, const Naming &naming)
{
    Bytes zip64;
    if (e.sizesInZip64) {
        put64(zip64, e.size);
        put64(zip64, e.compressedSize);
    }
    if (offset >= kMax32)
        put64(zip64, offset);
    Bytes extra;
    if (!zip64.empty()) {
        put16(extra, 0x0001);
        put16(extra, static_cast<std::uint32_t>(zip64.size()));
        extra.insert(extra.end(), zip64.begin(), zip64.end());
    }
    const Bytes rest = naming.extra(e.extra);
    extra.insert(extra.end(), rest.begin(), rest.end());
    const std::string name = naming.name(e);

    put32(out, 0x02014b50);
    put16(out, e.madeBy);
    put16(out, zip64.empty() ? e.versionNeeded : std::max<std::uint16_t>(e.versionNeeded, 45));
    put16(out, naming.flags(e.flags));
    put16(out, e.method);
    put16(out, e.time);
    put16(out, e.date);
    put32(out, e.crc);
    put32(out, e.sizesInZip64 ? kMax32 : static_cast<std::uint32_t>(e.compressedSize));
    put32(out, e.sizesInZip64 ? kMax32 : static_cast<std::uint32_t>(e.size));
    put16(out, static_cast<std::uint32_t>(name.size()));
    put16(out, static_cast<std::uint32_t>(extra.size()));
    put16(out, static_cast<std::uint32_t>(e.comment.size()));
    put16(out, 0);
    put16(out, e.internalAttributes);
    put32(out, e.externalAttributes);
    put32(out, offset >= kMax32 ? kMax32 : static_cast<std::uint32_t>(offset));
    out.insert(out.end(), name.begin(), name.end());
    out.insert(out.end(), extra.begin(), extra.end());
    out.insert(out.end(), e.comment.begin(), e.comment.end());
}

class Rewriter {
public:
    Rewriter(const EditJob &job, CopyingOutput &out) : job_(job), out_(out) {}

    // Copies one member of the zip on `fd` and notes its central record. `counted`: its bytes
    // count as progress (a new member's were counted while it was compressed).
    void copyMember(int fd, const ZipEntry &e, const std::string *newName, const std::string &shownName, bool counted)
    {
        const Naming naming{newName};
        const std::uint64_t offset = out_.position();
        std::uint64_t from = e.localOffset;
        if (newName) {
            unsigned char fixed[30];
            readExactly(fd, fixed, sizeof fixed, e.localOffset, job_.displayName);
            const std::size_t nameLength = fixed[26] | (fixed[27] << 8), extraLength = fixed[28] | (fixed[29] << 8);
            Bytes extra(extraLength);
            readExactly(fd, extra.data(), extra.size(), e.localOffset + 30 + nameLength, job_.displayName);
            extra = naming.extra(extra);
            const std::uint16_t flags = static_cast<std::uint16_t>(fixed[6] | (fixed[7] << 8));
            set16(fixed + 6, naming.flags(flags));
            set16(fixed + 26, static_cast<std::uint32_t>(newName->size()));
            set16(fixed + 28, static_cast<std::uint32_t>(extra.size()));
            out_.write(fixed, sizeof fixed);
            out_.write(newName->data(), newName->size());
            out_.write(extra);
            from += 30 + nameLength + extraLength;
        }
        out_.copy(fd, from, e.spanEnd - from, [&](std::uint64_t n) {
            if (counted)
                job_.progress.addBytes(static_cast<std::int64_t>(n), shownName);
            else
                job_.progress.poll();
        });
        appendCentral(central_, e, offset, naming);
        ++count_;
        if (!shownName.ends_with('/'))
            job_.progress.fileDone(shownName);
    }

    void makeFolder(const std::string &name)
    {
        zip::Member m;
        m.name = name + "/";
        m.isDirectory = true;
        m.mode = S_IFDIR | 0755;
        m.mtime = static_cast<std::int64_t>(std::time(nullptr));
        m.localOffset = out_.position();
        out_.write(zip::localHeader(m));
        zip::appendCentralHeader(central_, m);
        ++count_;
    }

    void finish(const std::string &comment)
    {
        const std::uint64_t directoryOffset = out_.position();
        out_.write(central_);
        Bytes end = zip::endRecords(count_, directoryOffset, central_.size());
        // The records end in the comment's length.
        set16(&end[end.size() - 2], static_cast<std::uint32_t>(comment.size()));
        end.insert(end.end(), comment.begin(), comment.end());
        out_.write(end);
        out_.flush();
    }

private:
    const EditJob &job_;
    CopyingOutput &out_;
    Bytes central_;
    std::uint64_t count_ = 0;
};

} // namespace

ArchiveEditor::Summary editZip(const EditJob &job)
{
    const FileDescriptor source(job.archive);
    if (source.get() < 0)
        throw ArchiveError::cannotOpen(job.displayName);
    const ZipDirectory directory = readZipDirectory(source.get(), job.displayName);

    std::vector<OriginalMember> originals;
    originals.reserve(directory.entries.size());
    for (const ZipEntry &e : directory.entries)
        originals.push_back({shownName(e), e.name.ends_with('/')});
    const EditPlan plan = planChanges(originals, job.changes, job.options.onCollision);

    std::vector<ArchiveWriter::PlannedItem> fromDisk;
    for (const Slot &s : plan.added)
        if (!s.item.source.empty())
            fromDisk.push_back(s.item);
    const std::string *password = job.options.password && !job.options.password->empty() ? &*job.options.password : nullptr;
    if (!fromDisk.empty() && directory.hasEncrypted) {
        // New members take the archive's password: one that does not open it would leave two.
        if (!password)
            throw ArchiveError::needsPassword();
        if (!ArchiveReader(job.archive, *password).acceptsPassword())
            throw ArchiveError::wrongPassword();
    }

    std::int64_t keptBytes = 0, keptFiles = 0;
    for (const Slot &s : plan.kept) {
        const ZipEntry &e = directory.entries[*s.original];
        keptBytes += static_cast<std::int64_t>(e.spanEnd - e.localOffset);
        keptFiles += s.isDirectory ? 0 : 1;
    }
    const auto [newFiles, newBytes] = newFileTotals(plan);
    job.progress.setTotals(keptFiles + newFiles, keptBytes + newBytes);

    // New members first: their sources are the likeliest to fail, before anything is copied.
    std::optional<ScratchFile> scratch;
    ZipDirectory added;
    if (!fromDisk.empty()) {
        scratch.emplace(job.archive);
        const ArchiveWriter::Options writeOptions{ArchiveFormat::zip, job.options.compressionLevel,
                                                  password ? std::optional<std::string>(*password) : std::nullopt};
        const ArchiveWriter::ProgressHandler forward = [&](const ArchiveWriter::Progress &p) { return job.progress.forward(p); };
        WriteProgress stage(forward, fromDisk);
        writeZip(WriteJob{scratch->fd(), job.archive, fromDisk, writeOptions, stage});
        added = readZipDirectory(scratch->fd(), job.displayName);
        // Their bytes were counted as they were compressed; copying them is not counted again.
        job.progress.addBytes(newBytes, {});
    }

    TemporaryFile output(job.archive);
    CopyingOutput out(output.fd());
    if (directory.prefixSize > 0)
        out.copy(source.get(), 0, directory.prefixSize, {});
    Rewriter rewriter(job, out);
    for (const Slot &s : plan.kept) {
        const ZipEntry &e = directory.entries[*s.original];
        std::optional<std::string> name;
        if (s.newName)
            name = *s.newName + (s.isDirectory ? "/" : "");
        rewriter.copyMember(source.get(), e, name ? &*name : nullptr, name ? *name : e.name, true);
    }
    std::size_t next = 0;
    for (const Slot &s : plan.added) {
        if (s.item.source.empty()) {
            rewriter.makeFolder(s.item.archivePath);
            continue;
        }
        if (next >= added.entries.size())
            throw ArchiveError::writeFailed(job.displayName);
        const ZipEntry &e = added.entries[next++];
        rewriter.copyMember(scratch->fd(), e, nullptr, e.name, false);
    }
    rewriter.finish(directory.comment);
    output.commit();
    return plan.summary;
}

} // namespace kestrum::detail::edit
