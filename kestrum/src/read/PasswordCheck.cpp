#include <kestrum/ArchiveReader.h>

#include "Reading.h"
#include "worker/Client.h"
#include "ReadHandle.h"
#include "common/Utf8Locale.h"

#include <archive.h>
#include <archive_entry.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace kestrum {

namespace {
// A wrong key shows in the first blocks of the first encrypted member (an AES verifier or a
// check byte, a check value, data that will not decode); a small member is read to its CRC.
constexpr std::int64_t kReadAtMost = 4 << 20;
} // namespace

bool ArchiveReader::acceptsPassword(const std::function<bool()> &stopRequested) const
{
    if (detail::worker::enabled())
        return detail::worker::acceptsPassword(url_, passphrase_, stopRequested);
    detail::Utf8Locale locale;
    // A file that cannot be read says so, rather than pass for a wrong password.
    if (const int fd = ::open(url_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); fd < 0)
        throw ArchiveError::cannotOpen(url_.string() + "：" + std::strerror(errno));
    else
        ::close(fd);
    try {
        detail::ReadHandle handle = detail::openHandle(*this, std::nullopt, stopRequested, true);
        archive *a = handle.get();
        archive_entry *header = nullptr;
        for (int r = archive_read_next_header(a, &header); r != ARCHIVE_EOF; r = archive_read_next_header(a, &header)) {
            if (r < ARCHIVE_WARN || !header)
                throw detail::currentError(a);
            if (stopRequested && stopRequested())
                throw ArchiveError::cancelled();
            if ((archive_entry_filetype(header) & AE_IFMT) != AE_IFREG || archive_entry_size(header) == 0)
                continue;
            ArchiveEntry entry;
            entry.isEncrypted = archive_entry_is_encrypted(header) != 0;
            detail::markEncryption(entry, handle);
            if (!entry.isEncrypted)
                continue;
            std::array<char, 64 << 10> block;
            std::int64_t read = 0;
            for (;;) {
                const la_ssize_t n = archive_read_data(a, block.data(), block.size());
                if (n < 0) {
                    if (handle.stopped())
                        throw ArchiveError::cancelled();
                    return false;
                }
                read += n;
                if (n == 0 || read >= kReadAtMost)
                    return true;
            }
        }
        // Nothing holds encrypted data: the password opened what it had to (names, if any).
        return true;
    } catch (const ArchiveError &e) {
        if (e.kind() == ArchiveError::Kind::cancelled || e.kind() == ArchiveError::Kind::cannotOpen
            || e.kind() == ArchiveError::Kind::missingVolume || e.kind() == ArchiveError::Kind::unsupportedFormat)
            throw;
        return false;
    }
}

} // namespace kestrum
