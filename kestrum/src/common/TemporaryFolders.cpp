#include "TemporaryFolders.h"

#include <kestrum/ArchiveError.h>
#include <kestrum/Kestrum.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace kestrum::detail {

namespace {

// Only lock-free atomics, fixed storage and system calls below: removeTemporaryFoldersNow runs
// in a signal handler, between any two instructions of any thread.
enum State : int { unused, writing, remembered, removing };

struct Note {
    std::atomic<int> state{unused};
    char path[PATH_MAX];
};
static_assert(std::atomic<int>::is_always_lock_free);

// Constant-initialised, so it stays untouched .bss: zeroing it at start-up faulted in 16 pages in
// every process that links the library.
constinit std::array<Note, 16> notes{};

void removeWithFiles(const char *folder) noexcept
{
    // Unlinking while reading the folder can make getdents skip names: read it again until empty.
    for (int pass = 0; pass < 8; ++pass) {
        const int dir = ::open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir < 0)
            return;
        alignas(dirent64) char buffer[8192];
        for (ssize_t got; (got = ::getdents64(dir, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < got;) {
                const auto *entry = reinterpret_cast<const dirent64 *>(buffer + at);
                const char *name = entry->d_name;
                if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0)
                    ::unlinkat(dir, name, 0);
                at += entry->d_reclen;
            }
        }
        ::close(dir);
        if (::rmdir(folder) == 0 || errno != ENOTEMPTY)
            return;
    }
}

} // namespace

int rememberTemporaryFolder(const std::filesystem::path &folder) noexcept
{
    const std::string &text = folder.native();
    if (text.size() >= PATH_MAX)
        return -1;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        int expected = unused;
        if (!notes[i].state.compare_exchange_strong(expected, writing))
            continue;
        std::memcpy(notes[i].path, text.c_str(), text.size() + 1);
        notes[i].state.store(remembered);
        return int(i);
    }
    return -1;
}

void forgetTemporaryFolder(int note) noexcept
{
    if (note < 0)
        return;
    // A handler that took the note is ending the process: it keeps the note.
    int expected = remembered;
    notes[std::size_t(note)].state.compare_exchange_strong(expected, unused);
}

void removeTemporaryFoldersNow() noexcept
{
    for (Note &note : notes) {
        int expected = remembered;
        // Taken for good, so that no thread reuses the note while its path is read.
        if (note.state.compare_exchange_strong(expected, removing))
            removeWithFiles(note.path);
    }
}

TemporaryFolder::TemporaryFolder(const std::filesystem::path &destination)
{
    std::error_code ec;
    const std::filesystem::path beside = std::filesystem::absolute(destination, ec).parent_path();
    std::string pattern = (beside / ("." + destination.filename().string() + ".XXXXXX")).native();
    if (ec || !::mkdtemp(pattern.data()))
        throw ArchiveError::writeFailed(destination.filename().string() + "：" + std::strerror(ec ? ec.value() : errno));
    path_ = pattern;
    note_ = rememberTemporaryFolder(path_);
}

TemporaryFolder::~TemporaryFolder()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    forgetTemporaryFolder(note_);
}

} // namespace kestrum::detail

namespace kestrum {

void Kestrum::removeTemporaryFilesNow() noexcept
{
    detail::removeTemporaryFoldersNow();
}

} // namespace kestrum
