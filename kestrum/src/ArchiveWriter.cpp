#include <kestrum/ArchiveWriter.h>

#include "Handles.h"
#include "SevenZip.h"
#include "Utf8Locale.h"
#include "WriterOptions.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrum {

namespace fs = std::filesystem;

namespace {

struct FormatInfo {
    std::string_view rawValue;
    std::string_view extension;
    bool supportsPassword;
};
constexpr std::array<FormatInfo, 4> kFormats{{
    {"ZIP", "zip", true},
    {"7Z", "7z", true},
    {"TAR.GZ", "tar.gz", false},
    {"TAR.XZ", "tar.xz", false},
}};

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    int get() const { return fd_; }
    void reset()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// A new file beside the destination, created exclusively and never through a link; removed
// unless committed, which renames it over the destination.
class TemporaryFile {
public:
    explicit TemporaryFile(const fs::path &destination) : destination_(destination)
    {
        static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
        std::random_device random;
        std::uniform_int_distribution<int> pick(0, sizeof(kLetters) - 2);
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string suffix;
            for (int i = 0; i < 8; ++i)
                suffix += kLetters[pick(random)];
            const fs::path candidate =
                destination.parent_path() / ("." + destination.filename().string() + "." + suffix + ".part");
            const int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd >= 0) {
                path_ = candidate;
                fd_ = fd;
                return;
            }
            if (errno != EEXIST)
                break;
        }
        throw ArchiveError::writeFailed(destination.filename().string());
    }

    ~TemporaryFile()
    {
        if (fd_ >= 0)
            ::close(fd_);
        if (!committed_ && !path_.empty())
            ::unlink(path_.c_str());
    }

    TemporaryFile(const TemporaryFile &) = delete;
    TemporaryFile &operator=(const TemporaryFile &) = delete;

    int fd() const { return fd_; }

    void commit()
    {
        // Flushed before the rename, so a crash cannot leave an empty file where an old archive was.
        const bool synced = ::fsync(fd_) == 0;
        const bool closed = ::close(fd_) == 0;
        fd_ = -1;
        if (!synced || !closed || ::rename(path_.c_str(), destination_.c_str()) != 0)
            throw ArchiveError::writeFailed(std::strerror(errno));
        committed_ = true;
    }

private:
    fs::path destination_;
    fs::path path_;
    int fd_ = -1;
    bool committed_ = false;
};

struct Attributes {
    std::int64_t size = 0;
    std::int64_t mtime = 0;
    int perm = 0644;
};

Attributes attributesOf(const fs::path &source)
{
    Attributes a;
    struct stat st {};
    if (::stat(source.c_str(), &st) == 0) {
        a.size = static_cast<std::int64_t>(st.st_size);
        a.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
        a.perm = static_cast<int>(st.st_mode & 07777);
    } else {
        a.mtime = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    }
    return a;
}

// Existence and directory-ness follow symbolic links; a dangling link counts as a file.
bool isDirectoryFollowingLinks(const fs::path &p)
{
    std::error_code ec;
    return fs::is_directory(p, ec);
}

} // namespace

const std::array<ArchiveFormat, 4> &ArchiveFormat::allCases()
{
    static constexpr std::array<ArchiveFormat, 4> all{zip, sevenZip, tarGz, tarXz};
    return all;
}

std::optional<ArchiveFormat> ArchiveFormat::fromRawValue(std::string_view rawValue)
{
    for (ArchiveFormat f : allCases())
        if (f.rawValue() == rawValue)
            return f;
    return std::nullopt;
}

std::string_view ArchiveFormat::rawValue() const { return kFormats[value_].rawValue; }
std::string_view ArchiveFormat::fileExtension() const { return kFormats[value_].extension; }
bool ArchiveFormat::supportsPassword() const { return kFormats[value_].supportsPassword; }

std::string detail::levelOptions(const ArchiveWriter::Options &options)
{
    const std::int64_t level = options.compressionLevel;
    const std::string clamped = std::to_string(std::clamp<std::int64_t>(level, 0, 9));
    switch (options.format.value()) {
    case ArchiveFormat::zip:
        return level <= 0 ? "zip:compression=store" : "zip:compression=deflate,zip:compression-level=" + clamped;
    case ArchiveFormat::sevenZip:
        return level <= 0 ? "7zip:compression=copy" : "7zip:compression=lzma2,7zip:compression-level=" + clamped;
    case ArchiveFormat::tarGz:
    case ArchiveFormat::tarXz:
        return "compression-level=" + clamped;
    }
    return {};
}

void ArchiveWriter::configure(archive *handle, const Options &options)
{
    switch (options.format.value()) {
    case ArchiveFormat::zip: archive_write_set_format_zip(handle); break;
    case ArchiveFormat::sevenZip: archive_write_set_format_7zip(handle); break;
    case ArchiveFormat::tarGz:
        archive_write_set_format_pax_restricted(handle);
        archive_write_add_filter_gzip(handle);
        break;
    case ArchiveFormat::tarXz:
        archive_write_set_format_pax_restricted(handle);
        archive_write_add_filter_xz(handle);
        break;
    }
    archive_write_set_options(handle, detail::levelOptions(options).c_str());

    if (!options.password || options.password->empty())
        return;
    switch (options.format.value()) {
    case ArchiveFormat::zip:
        archive_write_set_options(handle, "zip:encryption=aes256");
        archive_write_set_passphrase(handle, options.password->c_str());
        break;
    case ArchiveFormat::sevenZip:
        // libarchive's 7-Zip writer accepts a passphrase and ignores it, writing plaintext;
        // create() encrypts what it wrote instead (encryptSevenZip).
        break;
    case ArchiveFormat::tarGz:
    case ArchiveFormat::tarXz:
        throw ArchiveError::writeFailed(std::string(options.format.rawValue()) + " 不支持加密码");
    }
}

std::vector<ArchiveWriter::PlannedItem> ArchiveWriter::plan(const std::vector<fs::path> &sources)
{
    std::vector<PlannedItem> items;
    for (const fs::path &source : sources) {
        const std::string base = source.filename().string();
        std::error_code ec;
        if (!fs::exists(source, ec))
            throw ArchiveError::cannotOpen(base);
        if (!isDirectoryFollowingLinks(source)) {
            items.push_back({source, base, false});
            continue;
        }
        items.push_back({source, base, true});
        // Linked folders below the source are not descended into: a link to an ancestor
        // would otherwise make the walk endless.
        fs::recursive_directory_iterator walk(source, fs::directory_options::skip_permission_denied, ec);
        for (; !ec && walk != fs::recursive_directory_iterator(); walk.increment(ec)) {
            const fs::path &child = walk->path();
            const std::string relative = child.lexically_relative(source).generic_string();
            if (relative.empty())
                continue;
            items.push_back({child, base + "/" + relative, isDirectoryFollowingLinks(child)});
        }
    }
    return items;
}

void ArchiveWriter::write(const PlannedItem &item, archive *handle)
{
    detail::EntryHandle entry(archive_entry_new());
    if (!entry)
        throw ArchiveError::writeFailed(item.archivePath);
    const Attributes attributes = attributesOf(item.source);
    archive_entry *e = entry.get();
    archive_entry_set_pathname_utf8(e, item.archivePath.c_str());
    archive_entry_set_filetype(e, item.isDirectory ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e, item.isDirectory ? 0755 : attributes.perm);
    archive_entry_set_size(e, item.isDirectory ? 0 : attributes.size);
    archive_entry_set_mtime(e, attributes.mtime, 0);
    if (archive_write_header(handle, e) < 0)
        throw ArchiveError::writeFailed(detail::messageOr(handle, item.archivePath));

    if (item.isDirectory || attributes.size < 1)
        return;
    FileDescriptor file(::open(item.source.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0)
        throw ArchiveError::cannotOpen(item.source.filename().string());
    thread_local std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        // A read error would otherwise end the member early and pass for success.
        if (n < 0)
            throw ArchiveError::cannotOpen(item.source.filename().string());
        if (n == 0)
            break;
        if (archive_write_data(handle, buffer.data(), static_cast<size_t>(n)) < 0)
            throw ArchiveError::writeFailed(detail::messageOr(handle, item.archivePath));
    }
    archive_write_finish_entry(handle);
}

std::int64_t ArchiveWriter::create(const fs::path &at, const std::vector<fs::path> &from, const Options &options,
                                   const ProgressHandler &onProgress) const
{
    detail::Utf8Locale locale;
    const std::vector<PlannedItem> items = plan(from);
    if (items.empty())
        throw ArchiveError::writeFailed("没有要打包的内容");

    detail::WriteHandle handle(archive_write_new());
    if (!handle)
        throw ArchiveError::writeFailed("无法初始化写入器");
    configure(handle.get(), options);

    TemporaryFile output(at);
    if (archive_write_open_fd(handle.get(), output.fd()) != ARCHIVE_OK)
        throw ArchiveError::writeFailed(detail::messageOr(handle.get(), at.filename().string()));

    std::int64_t totalFiles = 0;
    for (const auto &item : items)
        totalFiles += item.isDirectory ? 0 : 1;
    std::int64_t completed = 0;
    for (const auto &item : items) {
        write(item, handle.get());
        if (item.isDirectory)
            continue;
        ++completed;
        // Checked between files only: a single huge file is written to its end before a stop takes effect.
        if (onProgress && !onProgress(Progress{item.archivePath, completed, totalFiles}))
            throw ArchiveError::cancelled();
    }
    if (archive_write_close(handle.get()) != ARCHIVE_OK)
        throw ArchiveError::writeFailed(detail::messageOr(handle.get(), ""));
    handle.reset();
    if (options.format == ArchiveFormat::sevenZip && options.password && !options.password->empty()) {
        // The plain 7z stays a temporary file; its encrypted form is what lands at `at`.
        TemporaryFile encrypted(at);
        detail::encryptSevenZip(output.fd(), encrypted.fd(), *options.password);
        encrypted.commit();
        return completed;
    }
    output.commit();
    return completed;
}

} // namespace kestrum
