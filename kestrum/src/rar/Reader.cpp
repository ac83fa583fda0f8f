// The volumes of a set, read in order into one model.
#include "Headers.h"

#include "read/Volumes.h"

#include <kestrum/ArchiveError.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace kestrum::detail::rar {

Archive::Archive() = default;
Archive::~Archive() = default;
Archive::Archive(Archive &&) noexcept = default;
Archive &Archive::operator=(Archive &&) noexcept = default;

int signatureGeneration(const std::filesystem::path &path)
{
    // Non-blocking and regular files only: a FIFO named like an archive must not stall the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return 0;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return 0;
    }
    std::uint8_t head[8] = {};
    const ssize_t n = ::pread(fd, head, sizeof head, 0);
    ::close(fd);
    if (n >= 8 && std::memcmp(head, kRar5Signature, 8) == 0)
        return 5;
    if (n >= 7 && std::memcmp(head, kRar4Signature, 7) == 0)
        return 4;
    return 0;
}

void readAt(const Archive &archive, std::size_t volume, std::uint64_t offset, std::uint8_t *into, std::size_t size)
{
    const JoinedFile &file = *archive.files.at(volume);
    while (size > 0) {
        const ssize_t n = file.read(into, size, offset);
        if (n < 0)
            throw ArchiveError::readFailed(archive.volumes[volume].filename().string() + "：" + std::strerror(errno));
        if (n == 0)
            throw ArchiveError::readFailed("RAR 压缩包不完整");
        into += n;
        size -= std::size_t(n);
        offset += std::uint64_t(n);
    }
}

std::uint64_t volumeSize(const Archive &archive, std::size_t volume)
{
    return archive.files.at(volume)->size();
}

void appendContinuation(Archive &archive, Member &&part)
{
    // A piece with nothing to continue (the set was opened at a later volume, or damage) is
    // dropped rather than shown as a member of its own.
    if (archive.members.empty() || archive.members.back().complete || archive.members.back().name != part.name)
        return;
    Member &whole = archive.members.back();
    for (Piece &p : part.pieces)
        whole.pieces.push_back(std::move(p));
    // The last piece's header carries the checksum of the whole member.
    whole.crc = part.crc;
    whole.blake2sp = part.blake2sp;
    whole.complete = part.complete;
    if (part.sizeKnown)
        whole.size = part.size;
}

Archive readArchive(const std::filesystem::path &anyVolume, Keys &keys, const std::function<bool()> &stop)
{
    Archive archive;
    archive.volumes = volumeSet(anyVolume);
    const int generation = signatureGeneration(archive.volumes.front());
    if (generation == 0)
        throw ArchiveError::unsupportedFormat();
    archive.generation = generation;
    for (std::size_t v = 0; v < archive.volumes.size(); ++v) {
        archive.files.push_back(std::make_unique<JoinedFile>(std::vector<std::filesystem::path>{archive.volumes[v]}));
        if (signatureGeneration(archive.volumes[v]) != generation)
            throw ArchiveError::readFailed(archive.volumes[v].filename().string() + "：不是这个压缩包的分卷");
        const bool more = generation == 5 ? readRar5Volume(archive, v, keys, stop) : readRar4Volume(archive, v, keys);
        if (!more)
            break;
    }
    return archive;
}

} // namespace kestrum::detail::rar
