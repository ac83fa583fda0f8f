#include "Volumes.h"

#include "Handles.h"
#include "RegularFile.h"
#include "common/TemporaryFolders.h"

#include <kestrum/ArchiveError.h>
#include <kestrum/ArchiveReader.h>
#include <kestrum/ArchiveWriter.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace kestrum::detail {

namespace fs = std::filesystem;

namespace {

bool allDigits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool endsWithNoCase(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size()
        && std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); });
}

// Where the digits of a byte split's name start ("x.7z.001", "x.7z.1000"), or npos. 7-Zip pads
// to three digits and counts on past .999 with more, never padded.
std::size_t byteSplitDigits(std::string_view name)
{
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return std::string_view::npos;
    const std::string_view digits = name.substr(dot + 1);
    if (digits.size() < 3 || digits.size() > 6 || !allDigits(digits) || (digits.size() > 3 && digits[0] == '0'))
        return std::string_view::npos;
    return dot + 1;
}

// "x.1000" is a volume only beside its "x.999": a set gets there, "backup.2024" alone does not.
bool isByteSplitVolume(const fs::path &directory, std::string_view name)
{
    const std::size_t digits = byteSplitDigits(name);
    if (digits == std::string_view::npos)
        return false;
    if (name.size() - digits == 3)
        return true;
    std::error_code ec;
    return fs::exists(directory / (std::string(name.substr(0, digits)) + "999"), ec);
}

// Volume k of a set is named prefix + k (zero-padded to width) + suffix; sets count from `first`.
// Old-style RAR is the exception: its first volume is "name.rar", the next ones "name.r00", ….
struct Pattern {
    std::string prefix;
    std::string suffix;
    std::size_t width = 0;
    long first = 1;
    std::string oldRarHead; // "name.rar" for old-style RAR sets, else empty

    std::string name(long index) const
    {
        if (!oldRarHead.empty() && index == 0)
            return oldRarHead;
        std::string digits = std::to_string(oldRarHead.empty() ? index : index - 1);
        if (digits.size() < width)
            digits.insert(0, width - digits.size(), '0');
        return prefix + digits + suffix;
    }

    // The index a file name stands for in this set, or -1. Numbers past the width are written
    // in full ("x.7z.1000"), so a name counts only in the one spelling name() gives it.
    long indexOf(std::string_view name) const
    {
        if (!oldRarHead.empty() && name == oldRarHead)
            return 0;
        if (name.size() < prefix.size() + width + suffix.size() || name.size() > prefix.size() + 6 + suffix.size()
            || !name.starts_with(prefix) || !name.ends_with(suffix))
            return -1;
        const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        if (!allDigits(digits))
            return -1;
        const long value = std::stol(std::string(digits));
        const long index = oldRarHead.empty() ? value : value + 1;
        return this->name(index) == name ? index : -1;
    }
};

std::optional<Pattern> patternOf(const fs::path &directory, const std::string &name)
{
    // "name.7z.001": 7-Zip's byte splits, three digits and more past 999.
    if (isByteSplitVolume(directory, name))
        return Pattern{name.substr(0, byteSplitDigits(name)), "", 3, 1, {}};

    // "name.part01.rar": the digits between ".part" and ".rar", at whatever width the set uses.
    if (endsWithNoCase(name, ".rar")) {
        const std::string stem = name.substr(0, name.size() - 4);
        const std::size_t dot = stem.rfind('.');
        if (dot != std::string::npos && stem.size() > dot + 5 && endsWithNoCase(stem.substr(0, dot + 5), ".part")
            && allDigits(std::string_view(stem).substr(dot + 5)))
            return Pattern{stem.substr(0, dot + 5), name.substr(name.size() - 4), stem.size() - dot - 5, 1, {}};
        // "name.rar" is the head of an old-style set only when "name.r00" is beside it.
        const std::string r00 = stem + (name[name.size() - 3] == 'R' ? ".R00" : ".r00");
        std::error_code ec;
        if (fs::exists(directory / r00, ec))
            return Pattern{stem + r00.substr(stem.size(), 2), "", 2, 0, name};
        return std::nullopt;
    }

    // "name.r00", "name.r01", …: their head is "name.rar".
    if (name.size() > 4 && name[name.size() - 4] == '.' && (name[name.size() - 3] == 'r' || name[name.size() - 3] == 'R')
        && allDigits(std::string_view(name).substr(name.size() - 2))) {
        const std::string stem = name.substr(0, name.size() - 4);
        const bool upper = name[name.size() - 3] == 'R';
        return Pattern{stem + (upper ? ".R" : ".r"), "", 2, 0, stem + (upper ? ".RAR" : ".rar")};
    }
    return std::nullopt;
}

} // namespace

bool isVolumeName(const fs::path &path)
{
    const std::string name = path.filename().string();
    if (isByteSplitVolume(path.parent_path(), name))
        return true;
    if (name.size() > 4 && name[name.size() - 4] == '.' && (name[name.size() - 3] == 'r' || name[name.size() - 3] == 'R')
        && allDigits(std::string_view(name).substr(name.size() - 2)))
        return true;
    if (!endsWithNoCase(name, ".rar"))
        return false;
    const std::string stem = name.substr(0, name.size() - 4);
    const std::size_t dot = stem.rfind('.');
    return dot != std::string::npos && stem.size() > dot + 5 && endsWithNoCase(stem.substr(0, dot + 5), ".part")
        && allDigits(std::string_view(stem).substr(dot + 5));
}

std::vector<fs::path> volumeSet(const fs::path &anyVolume)
{
    const fs::path directory = anyVolume.parent_path();
    std::error_code ec;
    // A file that is not there is no set: opening it says so in the usual words.
    if (!fs::exists(anyVolume, ec))
        return {anyVolume};
    const std::optional<Pattern> pattern = patternOf(directory, anyVolume.filename().string());
    if (!pattern)
        return {anyVolume};

    // The set runs from its first volume to the highest-numbered one present; a gap is an error.
    // Numbers past 999 belong to the set only when it has its 999th volume ("notes.001" beside
    // "notes.2024" is no set of 2024).
    const bool past999 = fs::exists(directory / pattern->name(999), ec);
    long last = pattern->indexOf(anyVolume.filename().string());
    for (fs::directory_iterator it(directory.empty() ? fs::path(".") : directory, ec), end; !ec && it != end; it.increment(ec))
        if (const long index = pattern->indexOf(it->path().filename().string()); index <= 999 || past999)
            last = std::max(last, index);

    std::vector<fs::path> volumes;
    for (long index = pattern->first; index <= last; ++index) {
        fs::path volume = directory / pattern->name(index);
        if (!fs::exists(volume, ec))
            throw ArchiveError::missingVolume(volume.filename().string());
        volumes.push_back(std::move(volume));
    }
    return volumes;
}

JoinedFile::JoinedFile(const std::vector<fs::path> &volumes)
{
    volumes_.reserve(volumes.size());
    try {
        // Every volume is opened once here, so one that cannot be read is named before any work.
        for (const auto &path : volumes) {
            struct stat st {};
            int fd = openRegularFile(path, st);
            if (fd < 0 && (errno == EMFILE || errno == ENFILE) && closeIdle(true))
                fd = openRegularFile(path, st);
            if (fd < 0)
                fd = openRegularFileOrThrow(path, st);
            volumes_.push_back({path, std::uint64_t(st.st_size), st.st_dev, st.st_ino, st.st_mtim, fd, 0, 0});
            if (open_.size() < kMaxOpen) {
                open_.push_back(volumes_.size() - 1);
            } else {
                ::close(fd);
                volumes_.back().fd = -1;
            }
            starts_.push_back(total_);
            total_ += std::uint64_t(st.st_size);
        }
    } catch (...) {
        for (std::size_t index : open_)
            ::close(volumes_[index].fd);
        throw;
    }
}

JoinedFile::~JoinedFile()
{
    for (std::size_t index : open_)
        ::close(volumes_[index].fd);
}

std::size_t JoinedFile::openVolumes() const
{
    const std::lock_guard lock(mutex_);
    return open_.size();
}

bool JoinedFile::closeIdle(bool all) const
{
    bool closed = false;
    do {
        auto oldest = open_.end();
        for (auto it = open_.begin(); it != open_.end(); ++it)
            if (volumes_[*it].readers == 0 && (oldest == open_.end() || volumes_[*it].lastRead < volumes_[*oldest].lastRead))
                oldest = it;
        if (oldest == open_.end())
            break;
        ::close(volumes_[*oldest].fd);
        volumes_[*oldest].fd = -1;
        open_.erase(oldest);
        closed = true;
    } while (all);
    return closed;
}

int JoinedFile::acquire(std::size_t index) const
{
    const std::lock_guard lock(mutex_);
    Volume &volume = volumes_[index];
    volume.lastRead = ++clock_;
    if (volume.fd < 0) {
        if (open_.size() >= kMaxOpen)
            closeIdle(false);
        struct stat st {};
        int fd = openRegularFile(volume.path, st);
        // Out of descriptors (many handles on one large set): keep only what is being read.
        if (fd < 0 && (errno == EMFILE || errno == ENFILE) && closeIdle(true))
            fd = openRegularFile(volume.path, st);
        if (fd < 0)
            return -1;
        if (st.st_dev != volume.device || st.st_ino != volume.inode || std::uint64_t(st.st_size) != volume.size
            || st.st_mtim.tv_sec != volume.modified.tv_sec || st.st_mtim.tv_nsec != volume.modified.tv_nsec) {
            ::close(fd);
            errno = ESTALE;
            return -1;
        }
        volume.fd = fd;
        open_.push_back(index);
    }
    ++volume.readers;
    return volume.fd;
}

void JoinedFile::release(std::size_t index) const
{
    const std::lock_guard lock(mutex_);
    --volumes_[index].readers;
}

ssize_t JoinedFile::read(void *into, std::size_t n, std::uint64_t offset) const
{
    if (offset >= total_ || n == 0)
        return 0;
    const auto next = std::upper_bound(starts_.begin(), starts_.end(), offset);
    const std::size_t index = std::size_t(next - starts_.begin()) - 1;
    const std::uint64_t end = next == starts_.end() ? total_ : *next;
    const std::size_t want = std::size_t(std::min<std::uint64_t>(end - offset, n));
    const int fd = acquire(index);
    if (fd < 0)
        return -1;
    const ssize_t got = ::pread(fd, into, want, off_t(offset - starts_[index]));
    const int error = errno;
    release(index);
    errno = error;
    return got;
}

namespace {

// A byte-split set served to libarchive as the one stream it was cut from. libarchive's own
// multi-file reading (archive_read_open_filenames) crashes on some filtered sets of more than
// two parts (a tar.gz in 60 kB pieces), and a byte split has no need of its volume switches.
class JoinedVolumes {
public:
    explicit JoinedVolumes(const std::vector<fs::path> &volumes) : file_(volumes) {}

    static la_ssize_t read(archive *a, void *self, const void **buffer)
    {
        auto *v = static_cast<JoinedVolumes *>(self);
        *buffer = v->buffer_.data();
        for (;;) {
            const ssize_t got = v->file_.read(v->buffer_.data(), v->buffer_.size(), v->position_);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                archive_set_error(a, errno, "%s", std::strerror(errno));
                return ARCHIVE_FATAL;
            }
            v->position_ += std::uint64_t(got);
            return got;
        }
    }
    static la_int64_t seek(archive *, void *self, la_int64_t offset, int whence)
    {
        auto *v = static_cast<JoinedVolumes *>(self);
        const std::int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? std::int64_t(v->position_) : std::int64_t(v->file_.size());
        if (base + offset < 0)
            return ARCHIVE_FATAL;
        v->position_ = std::uint64_t(base + offset);
        return la_int64_t(v->position_);
    }
    static la_int64_t skip(archive *, void *self, la_int64_t request)
    {
        auto *v = static_cast<JoinedVolumes *>(self);
        const std::uint64_t left = v->file_.size() > v->position_ ? v->file_.size() - v->position_ : 0;
        const std::uint64_t step = std::min<std::uint64_t>(std::uint64_t(std::max<la_int64_t>(request, 0)), left);
        v->position_ += step;
        return la_int64_t(step);
    }
    static int close(archive *, void *self)
    {
        delete static_cast<JoinedVolumes *>(self);
        return ARCHIVE_OK;
    }

private:
    JoinedFile file_;
    std::uint64_t position_ = 0;
    std::vector<char> buffer_ = std::vector<char>(1 << 16);
};

bool isByteSplit(const fs::path &volume)
{
    return byteSplitDigits(volume.filename().string()) != std::string_view::npos;
}

} // namespace

int openVolumes(archive *handle, const fs::path &path)
{
    const std::vector<fs::path> volumes = volumeSet(path);
    if (volumes.size() > 1 && isByteSplit(volumes.front())) {
        auto joined = std::make_unique<JoinedVolumes>(volumes);
        archive_read_set_read_callback(handle, JoinedVolumes::read);
        archive_read_set_seek_callback(handle, JoinedVolumes::seek);
        archive_read_set_skip_callback(handle, JoinedVolumes::skip);
        archive_read_set_close_callback(handle, JoinedVolumes::close);
        // From here libarchive owns it: its close callback, run by open's failure or by free, deletes it.
        archive_read_set_callback_data(handle, joined.release());
        return archive_read_open1(handle);
    }
    // libarchive opens these by name, and its open(2) would wait forever on a FIFO.
    requireRegularFiles(volumes);
    if (volumes.size() == 1)
        return archive_read_open_filename(handle, volumes.front().c_str(), 65536);
    // Multi-volume RAR: the RAR readers follow the volumes through libarchive's own switching.
    std::vector<const char *> names;
    for (const auto &volume : volumes)
        names.push_back(volume.c_str());
    names.push_back(nullptr);
    return archive_read_open_filenames(handle, names.data(), 65536);
}

namespace {

struct FdClose {
    int fd;
    ~FdClose()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Copies `count` bytes at `offset` of `from` to the end of `to`, in the kernel where it can
// (a reflink on file systems that share extents), asking `check` between steps.
void copyRange(int from, int to, std::int64_t offset, std::int64_t count, const fs::path &name, const std::function<void()> &check)
{
    constexpr std::int64_t kStep = 8 << 20;
    const auto failed = [&](const char *why) { return ArchiveError::writeFailed(name.filename().string() + "：" + why); };
    bool inKernel = true;
    std::vector<char> buffer;
    while (count > 0) {
        check();
        const std::size_t want = std::size_t(std::min(count, kStep));
        if (inKernel) {
            loff_t in = offset;
            const ssize_t copied = ::copy_file_range(from, &in, to, nullptr, want, 0);
            if (copied > 0) {
                offset += copied;
                count -= copied;
                continue;
            }
            if (copied == 0)
                throw failed("文件意外结束");
            if (errno == EINTR)
                continue;
            if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL)
                throw failed(std::strerror(errno));
            inKernel = false;
            buffer.resize(1 << 20);
        }
        const ssize_t got = ::pread(from, buffer.data(), std::min(want, buffer.size()), off_t(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            throw failed(got < 0 ? std::strerror(errno) : "文件意外结束");
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(to, buffer.data() + done, std::size_t(got - done));
            if (put < 0 && errno == EINTR)
                continue;
            if (put < 0)
                throw failed(std::strerror(errno));
            done += put;
        }
        offset += got;
        count -= got;
    }
}

} // namespace

std::vector<fs::path> splitIntoVolumes(const fs::path &archiveFile, const fs::path &destination, std::int64_t volumeSize,
                                       const fs::path &workFolder, const std::function<bool(const fs::path &)> &keepGoing)
{
    if (volumeSize <= 0)
        throw ArchiveError::writeFailed("分卷大小无效");
    struct stat st {};
    FdClose source{openRegularFile(archiveFile, st)};
    if (source.fd < 0)
        throw ArchiveError::writeFailed(archiveFile.filename().string() + "：" + std::strerror(errno));

    const std::int64_t total = st.st_size;
    const std::int64_t count = std::max<std::int64_t>(1, (total + volumeSize - 1) / volumeSize);
    const auto volumeName = [&](std::int64_t index) {
        std::string digits = std::to_string(index);
        if (digits.size() < 3)
            digits.insert(0, 3 - digits.size(), '0');
        return destination.parent_path() / (destination.filename().string() + "." + digits);
    };
    // A longer old set under the same name would stay joined to the new one when read (and a
    // zip's directory is found from the end): refused before anything is replaced.
    std::error_code ec;
    if (const fs::path stale = volumeName(count + 1); fs::exists(fs::symlink_status(stale, ec)))
        throw ArchiveError::writeFailed("旁边还有旧的分卷 " + stale.filename().string() + "，请先移走");

    std::vector<fs::path> volumes;
    auto last = std::chrono::steady_clock::now();
    const auto ask = [&] {
        last = std::chrono::steady_clock::now();
        if (keepGoing && !keepGoing(volumes.back()))
            throw ArchiveError::cancelled();
    };
    const auto check = [&] {
        if (std::chrono::steady_clock::now() - last >= std::chrono::milliseconds(100))
            ask();
    };
    for (std::int64_t index = 1; index <= count; ++index) {
        volumes.push_back(volumeName(index));
        ask();
        const fs::path piece = workFolder / volumes.back().filename();
        const auto failed = [&] { return ArchiveError::writeFailed(volumes.back().filename().string() + "：" + std::strerror(errno)); };
        // Created private and given the whole archive's mode: no umask, which libarchive's disk
        // writer changes under other threads, decides who may write it.
        FdClose out{::open(piece.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
        if (out.fd < 0 || ::fchmod(out.fd, st.st_mode & 0777) != 0)
            throw failed();
        copyRange(source.fd, out.fd, (index - 1) * volumeSize, std::min(volumeSize, total - (index - 1) * volumeSize), volumes.back(), check);
        if (::fsync(out.fd) != 0)
            throw failed();
        const int fd = std::exchange(out.fd, -1);
        if (::close(fd) != 0)
            throw failed();
    }
    // Renamed only once every volume is complete, so a failure leaves no partial set behind.
    for (const fs::path &volume : volumes)
        if (::rename((workFolder / volume.filename()).c_str(), volume.c_str()) != 0)
            throw ArchiveError::writeFailed(volume.filename().string() + "：" + std::strerror(errno));
    return volumes;
}

} // namespace kestrum::detail

namespace kestrum {

ArchiveWriter::CreateSummary ArchiveWriter::createVolumes(const std::filesystem::path &at, const std::vector<std::filesystem::path> &from,
                                          const Options &options, std::int64_t volumeSize, const ProgressHandler &onProgress) const
{
    // The whole archive and every piece are made in one private folder beside the destination,
    // which goes with everything in it: on failure, on a stop, and on the tool's sudden end.
    const detail::TemporaryFolder work(at);
    ArchiveWriter::Progress last;
    CreateSummary summary = create(work.path() / at.filename(), from, options, [&](const Progress &progress) {
        last = progress;
        return !onProgress || onProgress(progress);
    });
    // Cutting a large archive takes a while too, and is stopped the same way.
    detail::splitIntoVolumes(work.path() / at.filename(), at, volumeSize, work.path(), [&](const std::filesystem::path &volume) {
        last.currentPath = volume.filename().string();
        return !onProgress || onProgress(last);
    });
    return summary;
}

std::vector<std::filesystem::path> ArchiveReader::volumesOf(const std::filesystem::path &anyVolume)
{
    return detail::volumeSet(anyVolume);
}

bool ArchiveReader::isVolumeName(const std::filesystem::path &path)
{
    return detail::isVolumeName(path);
}

std::optional<std::int64_t> ArchiveWriter::parseVolumeSize(std::string_view text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    std::size_t digits = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits])))
        ++digits;
    if (digits == 0 || digits > 15)
        return std::nullopt;
    std::int64_t value = std::stoll(std::string(text.substr(0, digits)));
    std::string unit(text.substr(digits));
    while (!unit.empty() && unit.front() == ' ')
        unit.erase(0, 1);
    for (auto &c : unit)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    if (unit.size() == 2 && unit[1] == 'b' && unit[0] != 'b')
        unit.pop_back();
    int shift = 0;
    if (unit == "k")
        shift = 10;
    else if (unit == "m")
        shift = 20;
    else if (unit == "g")
        shift = 30;
    else if (!unit.empty() && unit != "b")
        return std::nullopt;
    if (value > (std::int64_t(1) << (62 - shift)))
        return std::nullopt;
    value <<= shift;
    if (value < 1024)
        return std::nullopt;
    return value;
}

} // namespace kestrum
