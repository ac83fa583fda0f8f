#include "XzSource.h"
#include "rar/View.h"

#include "read/RegularFile.h"
#include "common/Threads.h"
#include "gzip/GzipSource.h"
#include "read/CheckedStream.h"

#include <kestrum/ArchiveError.h>

#include <archive.h>
#include <lzma.h>

#include <algorithm>
#include <array>
#include <functional>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kestrum::detail {

namespace {

constexpr std::array<unsigned char, 6> kMagic{0xFD, '7', 'z', 'X', 'Z', 0x00};
constexpr std::size_t kBufferSize = 1 << 20;
// The index of a hostile file may claim any size; a real one is 16 bytes or so per block.
constexpr std::uint64_t kIndexMemoryLimit = 64ULL << 20;
// What the threaded decoder may hold, so that a read stays under 1 GiB whatever the file.
constexpr std::uint64_t kThreadingMemory = 768ULL << 20;

class Fd {
public:
    explicit Fd(const std::filesystem::path &file)
    {
        struct stat info {};
        fd_ = openRegularFile(file, info);
    }
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

bool readAt(int fd, void *into, std::size_t size, off_t at)
{
    auto *p = static_cast<unsigned char *>(into);
    while (size > 0) {
        const ssize_t n = ::pread(fd, p, size, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n, size -= static_cast<std::size_t>(n), at += n;
    }
    return true;
}

struct IndexFree {
    void operator()(lzma_index *index) const noexcept { lzma_index_end(index, nullptr); }
};
using Index = std::unique_ptr<lzma_index, IndexFree>;

// The index of the last stream in the file: its footer says where it starts. Several
// concatenated streams still decode on the threaded path; only the last one is read.
Index readIndex(int fd)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return nullptr;
    std::array<unsigned char, kMagic.size()> head{};
    if (!readAt(fd, head.data(), head.size(), 0) || head != kMagic)
        return nullptr;

    // Stream padding (zero bytes, a multiple of four) may follow the last footer.
    off_t end = info.st_size;
    std::array<unsigned char, 4> word{};
    while (end >= 4 && readAt(fd, word.data(), word.size(), end - 4) && word == std::array<unsigned char, 4>{})
        end -= 4;
    if (end < static_cast<off_t>(2 * LZMA_STREAM_HEADER_SIZE))
        return nullptr;

    std::array<std::uint8_t, LZMA_STREAM_HEADER_SIZE> footerBytes{};
    if (!readAt(fd, footerBytes.data(), footerBytes.size(), end - LZMA_STREAM_HEADER_SIZE))
        return nullptr;
    lzma_stream_flags footer{};
    if (lzma_stream_footer_decode(&footer, footerBytes.data()) != LZMA_OK)
        return nullptr;
    const off_t indexAt = end - LZMA_STREAM_HEADER_SIZE - static_cast<off_t>(footer.backward_size);
    if (footer.backward_size > kIndexMemoryLimit || indexAt < static_cast<off_t>(LZMA_STREAM_HEADER_SIZE))
        return nullptr;

    std::vector<std::uint8_t> indexBytes(footer.backward_size);
    if (!readAt(fd, indexBytes.data(), indexBytes.size(), indexAt))
        return nullptr;
    lzma_index *index = nullptr;
    std::uint64_t memlimit = kIndexMemoryLimit;
    std::size_t position = 0;
    if (lzma_index_buffer_decode(&index, &memlimit, nullptr, indexBytes.data(), &position, indexBytes.size()) != LZMA_OK)
        return nullptr;
    return Index(index);
}

// True when the blocks hold stored LZMA2 chunks only, as xz writes incompressible data: liblzma's
// threaded decoder copies every block in and out once more and touches fresh buffers for each,
// which costs more than the one copy libarchive's decoder makes, so threads only lose there.
// Looks only at a file whose index covers all of it, and at the first chunks of up to 64 blocks
// spread over it (nine in ten of their bytes stored); anything unexpected answers false.
bool blocksStored(int fd, const lzma_index *index, std::uint64_t fileSize)
{
    const std::uint64_t packed = lzma_index_total_size(index), unpacked = lzma_index_uncompressed_size(index);
    // Stored chunks come out a little larger than their data (a tar's headers and end padding
    // shrink a little). Data that shrinks by a few per cent is LZMA-coded, slow to decode, and
    // wants the threads.
    if (lzma_index_file_size(index) != fileSize || unpacked == 0 || packed < unpacked - unpacked / 100)
        return false;
    const lzma_vli blocks = lzma_index_block_count(index);
    const lzma_vli step = std::max<lzma_vli>(1, blocks / 64);
    std::uint64_t stored = 0, coded = 0; // decoded bytes of the chunks looked at
    lzma_index_iter iter;
    lzma_index_iter_init(&iter, index);
    for (lzma_vli n = 0; !lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK); ++n) {
        if (n % step != 0)
            continue;
        const std::uint64_t blockEnd = iter.block.compressed_file_offset + iter.block.total_size;
        std::uint8_t headerSize = 0;
        if (!readAt(fd, &headerSize, 1, off_t(iter.block.compressed_file_offset)) || headerSize == 0)
            return false;
        std::uint64_t chunk = iter.block.compressed_file_offset + lzma_block_header_size_decode(headerSize);
        for (int chunks = 0; chunks < 8 && chunk + 5 <= blockEnd; ++chunks) {
            std::array<std::uint8_t, 5> head{};
            if (!readAt(fd, head.data(), head.size(), off_t(chunk)))
                return false;
            if (head[0] == 0x00)
                break; // the block's last chunk
            if (head[0] == 0x01 || head[0] == 0x02) {
                const std::uint64_t size = (std::uint64_t(head[1]) << 8 | head[2]) + 1;
                stored += size;
                chunk += 3 + size;
            } else if (head[0] >= 0x80) {
                // LZMA-coded (a tar header among the data, most often): its sizes, and the
                // properties byte when the control byte says one follows.
                coded += (std::uint64_t(head[0] & 0x1f) << 16 | std::uint64_t(head[1]) << 8 | head[2]) + 1;
                chunk += 5 + (std::uint64_t(head[3]) << 8 | head[4]) + 1 + (head[0] >= 0xc0 ? 1 : 0);
            } else {
                return false;
            }
        }
    }
    return stored > 0 && stored >= 9 * coded;
}

class XzSource;

// Which handles read through a source, for archiveBytesRead: libarchive has no way to ask a
// handle for its callback data.
struct Registry {
    std::mutex mutex;
    std::unordered_map<const archive *, XzSource *> sources;
};
Registry &registry()
{
    static Registry instance;
    return instance;
}

// Owned by the libarchive handle: its close callback frees it, which joins liblzma's threads.
class XzSource {
public:
    XzSource(int fd, unsigned threads, Index index, std::uint64_t fileSize)
        : fd_(fd), index_(std::move(index)), fileSize_(fileSize), in_(kBufferSize), out_(kBufferSize)
    {
        // The index maps decoded offsets to file offsets only when it covers the whole file.
        if (lzma_index_file_size(index_.get()) > fileSize_)
            index_.reset();
        lzma_mt options{};
        options.flags = LZMA_CONCATENATED;
        options.threads = threads;
        options.timeout = 0;
        // Past this much memory the decoder falls back to one thread (each thread holds a
        // block's whole output, and a block of zeros may be gigabytes), and it never refuses a
        // file for its memory needs (libarchive's own decoder does not either).
        options.memlimit_threading = std::clamp<std::uint64_t>(lzma_physmem() / 4, 64ULL << 20, kThreadingMemory);
        options.memlimit_stop = UINT64_MAX;
        ready_ = lzma_stream_decoder_mt(&stream_, &options) == LZMA_OK;
    }
    ~XzSource()
    {
        lzma_end(&stream_);
        ::close(fd_);
    }
    XzSource(const XzSource &) = delete;
    XzSource &operator=(const XzSource &) = delete;

    bool ready() const { return ready_; }
    // Where in the file the bytes handed to libarchive so far came from. The threaded decoder
    // reads far ahead of what it hands out, so the bytes it consumed would run early.
    long long position() const
    {
        const std::uint64_t handed = handed_.load(std::memory_order_relaxed);
        if (!index_)
            return consumed_.load(std::memory_order_relaxed);
        lzma_index_iter iter;
        lzma_index_iter_init(&iter, index_.get());
        if (lzma_index_iter_locate(&iter, handed))
            return static_cast<long long>(fileSize_); // past the last block
        const auto &block = iter.block;
        const std::uint64_t within = block.uncompressed_size == 0
            ? 0
            : static_cast<std::uint64_t>(static_cast<long double>(handed - block.uncompressed_file_offset)
                                         * block.total_size / block.uncompressed_size);
        return static_cast<long long>(block.compressed_file_offset + within);
    }

    la_ssize_t read(archive *a, const void **buffer)
    {
        *buffer = out_.data();
        if (finished_)
            return 0;
        stream_.next_out = out_.data();
        stream_.avail_out = out_.size();
        for (;;) {
            if (stream_.avail_in == 0 && !inputEnded_) {
                const ssize_t n = ::read(fd_, in_.data(), in_.size());
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0) {
                    archive_set_error(a, errno, "Cannot read the xz data");
                    return ARCHIVE_FATAL;
                }
                inputEnded_ = n == 0;
                consumed_.fetch_add(n, std::memory_order_relaxed);
                stream_.next_in = in_.data();
                stream_.avail_in = static_cast<std::size_t>(n);
            }
            const lzma_ret r = lzma_code(&stream_, inputEnded_ ? LZMA_FINISH : LZMA_RUN);
            const auto produced = static_cast<la_ssize_t>(out_.size() - stream_.avail_out);
            handed_.store(stream_.total_out, std::memory_order_relaxed);
            if (r == LZMA_STREAM_END) {
                finished_ = true;
                return produced;
            }
            if (r != LZMA_OK) {
                archive_set_error(a, -1, "%s", describe(r)); // libarchive's "miscellaneous" errno
                return ARCHIVE_FATAL;
            }
            if (stream_.avail_out == 0)
                return produced;
            // The threaded decoder may hand out what it has before the buffer is full.
            if (produced > 0 && stream_.avail_in == 0 && !inputEnded_)
                return produced;
        }
    }

    // Decodes what libarchive left unread, so the last blocks' checks and the index are made.
    void finish(archive *a, const std::function<bool()> &keepGoing)
    {
        const void *buffer = nullptr;
        std::uint64_t sinceLook = 0;
        for (;;) {
            const la_ssize_t n = read(a, &buffer);
            if (n == 0)
                return;
            if (n < 0)
                throw ArchiveError::readFailed(archive_error_string(a) ? archive_error_string(a) : "xz");
            sinceLook += std::uint64_t(n);
            if (sinceLook >= (4 << 20)) {
                sinceLook = 0;
                if (keepGoing && !keepGoing())
                    throw ArchiveError::cancelled();
            }
        }
    }

    static la_ssize_t readCallback(archive *a, void *self, const void **buffer)
    {
        return static_cast<XzSource *>(self)->read(a, buffer);
    }
    static int closeCallback(archive *a, void *self)
    {
        {
            const std::lock_guard lock(registry().mutex);
            registry().sources.erase(a);
        }
        delete static_cast<XzSource *>(self);
        return ARCHIVE_OK;
    }

private:
    static const char *describe(lzma_ret r)
    {
        switch (r) {
        case LZMA_MEM_ERROR: return "xz decompression: out of memory";
        case LZMA_FORMAT_ERROR:
        case LZMA_DATA_ERROR: return "xz decompression failed: corrupted input data";
        case LZMA_OPTIONS_ERROR: return "xz decompression failed: unsupported options";
        case LZMA_BUF_ERROR: return "xz decompression failed: truncated input";
        default: return "xz decompression failed";
        }
    }

    int fd_;
    Index index_;
    std::uint64_t fileSize_;
    lzma_stream stream_ = LZMA_STREAM_INIT;
    std::vector<std::uint8_t> in_;
    std::vector<std::uint8_t> out_;
    bool ready_ = false;
    bool inputEnded_ = false;
    bool finished_ = false;
    std::atomic<long long> consumed_{0};
    std::atomic<std::uint64_t> handed_{0};
};

} // namespace

unsigned long long xzBlockCount(const std::filesystem::path &file)
{
    const Fd fd(file);
    const Index index = fd.get() < 0 ? nullptr : readIndex(fd.get());
    return index ? lzma_index_block_count(index.get()) : 0;
}

long long archiveBytesRead(archive *handle)
{
    if (const std::optional<long long> position = gzipSourcePosition(handle))
        return *position;
    if (const std::optional<long long> position = rarSourcePosition(handle))
        return *position;
    if (const std::optional<long long> position = checkedStreamPosition(handle))
        return *position;
    {
        const std::lock_guard lock(registry().mutex);
        if (const auto found = registry().sources.find(handle); found != registry().sources.end())
            return found->second->position();
    }
    return archive_filter_bytes(handle, -1);
}

bool readsDecodedStream(archive *handle)
{
    if (gzipSourcePosition(handle) || checkedStreamPosition(handle))
        return true;
    const std::lock_guard lock(registry().mutex);
    return registry().sources.contains(handle);
}

bool finishMultiBlockXz(archive *handle, const std::function<bool()> &keepGoing)
{
    XzSource *source = nullptr;
    {
        const std::lock_guard lock(registry().mutex);
        if (const auto found = registry().sources.find(handle); found != registry().sources.end())
            source = found->second;
    }
    if (!source)
        return false;
    source->finish(handle, keepGoing);
    return true;
}

bool openMultiBlockXz(archive *handle, const std::filesystem::path &file, int &opened)
{
    const unsigned threads = workerThreads();
    if (threads < 2)
        return false;
    struct stat info {};
    const int fd = openRegularFile(file, info);
    if (fd < 0)
        return false;
    Index index = readIndex(fd);
    if (!index || lzma_index_block_count(index.get()) < 2
        || blocksStored(fd, index.get(), static_cast<std::uint64_t>(info.st_size))) {
        ::close(fd);
        return false;
    }
    auto source = std::make_unique<XzSource>(fd, threads, std::move(index), static_cast<std::uint64_t>(info.st_size));
    if (!source->ready())
        return false;
    // From here the handle owns the source: libarchive calls the close callback exactly once,
    // also when opening fails.
    archive_read_set_callback_data(handle, source.get());
    archive_read_set_read_callback(handle, &XzSource::readCallback);
    archive_read_set_close_callback(handle, &XzSource::closeCallback);
    {
        const std::lock_guard lock(registry().mutex);
        registry().sources[handle] = source.get();
    }
    source.release();
    opened = archive_read_open1(handle);
    return true;
}

} // namespace kestrum::detail
