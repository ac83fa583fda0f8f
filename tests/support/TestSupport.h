#pragma once

#include <kestrum/ArchiveError.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace testsupport {

namespace fs = std::filesystem;

// Removes `root` and everything below it, giving folders write access back first: tests and
// extractions make read-only folders, which only root could empty otherwise.
void removeTree(const fs::path &root);
// Sets KESTRUM_THREADS for one scope.
struct ThreadCount {
    explicit ThreadCount(int n);
    ~ThreadCount();
    ThreadCount(const ThreadCount &) = delete;
    ThreadCount &operator=(const ThreadCount &) = delete;
};

// Reads in this process while it lives, for tests that follow each progress call or look
// inside a read; the rest go through the worker, as the programs do.
struct InProcess {
    InProcess();
    ~InProcess();
    InProcess(const InProcess &) = delete;
    InProcess &operator=(const InProcess &) = delete;
};

// A fresh folder per test, removed afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const fs::path &path() const { return path_; }
    fs::path operator/(const fs::path &child) const { return path_ / child; }

private:
    fs::path path_;
};

enum class MemberType { file, directory, symlink, hardlink, characterDevice, blockDevice, fifo };

// One member of an archive built for a test. `path` is passed to libarchive as UTF-8 unless
// `rawPath` is set, in which case its bytes go into the header unconverted.
struct Member {
    std::string path;
    std::string data;
    MemberType type = MemberType::file;
    std::string linkTarget;
    int perm = 0644;
    long long mtime = 1700000000;
    bool rawPath = false;
};

inline Member file(std::string path, std::string data = "x") { return {std::move(path), std::move(data), MemberType::file, {}}; }
inline Member dir(std::string path) { return {std::move(path), {}, MemberType::directory, {}, 0755}; }
inline Member symlinkTo(std::string path, std::string target) { return {std::move(path), {}, MemberType::symlink, std::move(target), 0777}; }
// A hard link; with `data`, a pax hard link that carries data of its own.
inline Member hardlinkTo(std::string path, std::string target, std::string data = {})
{
    return {std::move(path), std::move(data), MemberType::hardlink, std::move(target)};
}

// 100 small files in `where` in front of `members`: enough for extraction's pool of writers to start.
std::vector<Member> withFiller(std::vector<Member> members, const std::string &where = "fill");

// Writes an archive with libarchive's own writer. `format` is a libarchive format name
// ("zip", "pax", "ustar", "gnutar", "7zip"); `filter` e.g. "gzip"; `options` as for
// archive_write_set_options.
void writeArchive(const fs::path &file, const std::string &format, const std::vector<Member> &members,
                  const std::string &options = {}, const std::string &passphrase = {},
                  const std::string &filter = {});

void writeFile(const fs::path &file, const std::string &bytes);
std::string readFile(const fs::path &file);
// Gives a zip written without a comment the comment `bytes` in its end record; with
// `markZip64Offsets`, the record leaves the directory's size and offset to the Zip64 records.
void setZipComment(const fs::path &zip, const std::string &bytes, bool markZip64Offsets = false);

// Every regular file, directory and link below `root`, as "/"-separated relative paths, sorted.
std::vector<std::string> treeOf(const fs::path &root);

// Every path below `root` with its type, mode, size, modification time, a digest of its bytes
// and its link target: what must come out the same whichever way an archive was extracted.
std::vector<std::string> snapshotOf(const fs::path &root);

// Runs a shell command; returns its exit status and captures stdout.
int run(const std::string &command, std::string *output = nullptr);

// Runs `body` in a forked child (as the unprivileged user "nobody" when `asNobody` and this
// process is root, since root reads everything) and reports how it ended: 0 when it returned,
// 100 + the ArchiveError's kind, or -1 for anything else.
int inChild(const std::function<void()> &body, bool asNobody = false);
constexpr int exitFor(int errorKind) { return 100 + errorKind; }

// The shared corpus of real-world archives, when it is present beside the project.
std::optional<fs::path> corpusDir();

// `n` bytes that no compressor shrinks, the same for the same seed.
std::string randomBytes(std::size_t n, std::uint32_t seed);

// `n` bytes of numbered lines that compress, but not to nothing (a few MB make several LZMA2
// blocks at level 1), the same for the same seed.
std::string compressibleText(std::size_t n, std::uint32_t seed);

// The kind of ArchiveError `body` throws, none when it returns.
std::optional<kestrum::ArchiveError::Kind> failureKind(const std::function<void()> &body);

} // namespace testsupport

namespace kestrum {
// How gtest shows an ArchiveError: its text, not its bytes.
inline void PrintTo(const ArchiveError &e, std::ostream *os) { *os << e.errorDescription(); }
} // namespace kestrum
