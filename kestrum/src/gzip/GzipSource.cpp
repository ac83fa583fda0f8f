#include "gzip/GzipSource.h"

#include "Threads.h"
#include "Volumes.h"

#include <kestrum/ArchiveError.h>

#include <archive.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kestrum::detail {

namespace {

constexpr std::size_t kChunkSize = 1 << 20;
// Decoded chunks waiting for libarchive; with the one it reads and the one being filled, six
// MiB at most.
constexpr std::size_t kQueuedChunks = 4;
constexpr std::size_t kSliceSize = 64 * 1024;
// Reads this small stay in the cache for inflate to read them again.
constexpr std::size_t kInputSize = 64 * 1024;

// A member starts with the magic, deflate's method byte and no reserved flag; anything else
// after a member's end is trailing padding, which libarchive ignores too.
constexpr std::size_t kHeadSize = 4;
bool memberStarts(const unsigned char *p)
{
    return p[0] == 0x1f && p[1] == 0x8b && p[2] == 8 && (p[3] & 0xe0) == 0;
}

bool trailerFailed(const char *zlibMessage)
{
    return std::strcmp(zlibMessage, "incorrect data check") == 0 || std::strcmp(zlibMessage, "incorrect length check") == 0;
}

struct Chunk {
    std::vector<unsigned char> data;
    std::size_t size = 0;
    long long consumedAfter = 0; // file bytes inflate had consumed when the chunk was full
};

class GzipSource {
public:
    GzipSource(const std::filesystem::path &file, bool checkTrailers) : file_(volumeSet(file)), checkTrailers_(checkTrailers) {}
    ~GzipSource()
    {
        {
            const std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        if (worker_.joinable())
            worker_.join();
    }
    GzipSource(const GzipSource &) = delete;
    GzipSource &operator=(const GzipSource &) = delete;

    bool isGzip() const
    {
        unsigned char head[kHeadSize] = {};
        return file_.read(head, sizeof head, 0) == ssize_t(sizeof head) && memberStarts(head);
    }
    void start() { worker_ = std::thread([this] { decode(); }); }

    long long position() const { return position_.load(std::memory_order_relaxed); }

    // libarchive's read callback: the next slice of decoded data, 0 at the end, or the decoder's
    // error. Slices are as large as libarchive's own gzip filter hands out, so a member's data
    // comes in blocks as small as before (progress and stops inside a member follow them).
    la_ssize_t read(archive *a, const void **buffer)
    {
        if (handed_ == current_.size) {
            if (!nextChunk()) {
                *buffer = nullptr;
                if (!error_.empty()) {
                    archive_set_error(a, errorNumber_, "%s", error_.c_str());
                    return ARCHIVE_FATAL;
                }
                return 0;
            }
        }
        const std::size_t slice = std::min(kSliceSize, current_.size - handed_);
        *buffer = current_.data.data() + handed_;
        handed_ += slice;
        // The file position between the chunk's start and end, in proportion.
        const long double share = static_cast<long double>(handed_) / static_cast<long double>(current_.size);
        position_.store(chunkStart_ + static_cast<long long>(share * static_cast<long double>(current_.consumedAfter - chunkStart_)),
                        std::memory_order_relaxed);
        return la_ssize_t(slice);
    }
    // The rest of the stream read and dropped; the error that ended it, if any.
    std::optional<std::string> drain(archive *a, const std::function<bool()> &keepGoing)
    {
        const void *buffer = nullptr;
        for (unsigned chunks = 1;; ++chunks) {
            const la_ssize_t n = read(a, &buffer);
            if (n == 0)
                return std::nullopt;
            if (n < 0)
                return error_;
            if (chunks % 4 == 0 && keepGoing && !keepGoing())
                throw ArchiveError::cancelled();
        }
    }

    static la_ssize_t readCallback(archive *a, void *self, const void **buffer)
    {
        return static_cast<GzipSource *>(self)->read(a, buffer);
    }
    static int closeCallback(archive *a, void *self);

private:
    // Gives the chunk read through back and waits for the next; false at the end.
    bool nextChunk()
    {
        std::unique_lock lock(mutex_);
        if (!current_.data.empty()) {
            chunkStart_ = current_.consumedAfter;
            spare_.push_back(std::move(current_.data));
            current_ = Chunk{};
            handed_ = 0;
            changed_.notify_all();
        }
        changed_.wait(lock, [this] { return !filled_.empty() || ended_; });
        if (filled_.empty())
            return false;
        current_ = std::move(filled_.front());
        filled_.pop_front();
        changed_.notify_all();
        return true;
    }

    // The decoding thread: inflates member after member into chunks until the stream ends, it
    // fails, or the handle closes.
    void decode() noexcept
    {
        try {
            inflateAll();
        } catch (const std::exception &) {
            end(ENOMEM, "Can't allocate data for gzip decompression");
        }
    }

    struct Inflater {
        z_stream stream{};
        bool ready = inflateInit2(&stream, 16 + MAX_WBITS) == Z_OK;
        ~Inflater() { inflateEnd(&stream); }
    };

    void inflateAll()
    {
        Inflater z;
        // Kept through inflateReset, so for every member.
        if (z.ready && inflateValidate(&z.stream, checkTrailers_ ? 1 : 0) != Z_OK)
            z.ready = false;
        if (!z.ready)
            return end(ENOMEM, "Can't allocate data for gzip decompression");
        std::vector<unsigned char> in(kInputSize);
        std::uint64_t offset = 0;
        bool inputEnded = false;
        bool betweenMembers = false;
        // Keeps at least `want` bytes of input ready unless the file ends first.
        const auto refill = [&](std::size_t want) {
            while (z.stream.avail_in < want && !inputEnded) {
                if (z.stream.avail_in > 0 && z.stream.next_in != in.data())
                    std::memmove(in.data(), z.stream.next_in, z.stream.avail_in);
                z.stream.next_in = in.data();
                const ssize_t got = file_.read(in.data() + z.stream.avail_in, in.size() - z.stream.avail_in, offset);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got < 0)
                    return false;
                inputEnded = got == 0;
                offset += std::uint64_t(got);
                z.stream.avail_in += uInt(got);
            }
            return true;
        };

        for (;;) {
            Chunk chunk;
            if (!takeSpare(chunk.data))
                return; // the handle is closing
            z.stream.next_out = chunk.data.data();
            z.stream.avail_out = uInt(chunk.data.size());
            const char *failure = nullptr;
            int failureNumber = -1; // libarchive's "miscellaneous" errno
            bool finished = false;
            bool checkFailed = false;
            while (z.stream.avail_out > 0 && !finished && !failure) {
                if (!refill(betweenMembers ? kHeadSize : 1)) {
                    failure = "Cannot read the gzip data";
                    failureNumber = errno;
                    break;
                }
                if (betweenMembers) {
                    if (z.stream.avail_in < kHeadSize || !memberStarts(z.stream.next_in)) {
                        finished = true;
                        break;
                    }
                    inflateReset(&z.stream);
                    betweenMembers = false;
                }
                const int r = inflate(&z.stream, Z_NO_FLUSH);
                // No progress with the file at its end (zlib may still hold output before that).
                if (r == Z_BUF_ERROR && z.stream.avail_in == 0 && inputEnded)
                    failure = "truncated gzip input";
                else if (r == Z_STREAM_END)
                    betweenMembers = true;
                else if (r == Z_DATA_ERROR && z.stream.msg && trailerFailed(z.stream.msg))
                    failureMessage_ = std::string("gzip 校验失败，数据已损坏（") + z.stream.msg + "）", failure = failureMessage_.c_str(),
                    checkFailed = true;
                else if (r == Z_MEM_ERROR)
                    failure = "Can't allocate data for gzip decompression", failureNumber = ENOMEM;
                else if (r != Z_OK && r != Z_BUF_ERROR)
                    failure = "gzip decompression failed";
            }
            chunk.size = chunk.data.size() - z.stream.avail_out;
            chunk.consumedAfter = static_cast<long long>(offset - z.stream.avail_in);
            // libarchive's own filter fails the read that meets damage, its data unseen; so
            // does this, but for a trailer that does not match, which libarchive does not check:
            // that data goes out as it would there, and the error only to who reads on.
            if (chunk.size > 0 && (!failure || checkFailed))
                hand(std::move(chunk));
            if (failure)
                return end(failureNumber, failure);
            if (finished)
                return end(0, nullptr);
        }
    }

    // A buffer to fill: a spare one, or a new one while fewer than the limit are queued.
    bool takeSpare(std::vector<unsigned char> &into)
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return stop_ || filled_.size() < kQueuedChunks; });
        if (stop_)
            return false;
        if (!spare_.empty()) {
            into = std::move(spare_.back());
            spare_.pop_back();
        } else {
            lock.unlock();
            into.resize(kChunkSize);
        }
        return true;
    }

    void hand(Chunk chunk)
    {
        {
            const std::lock_guard lock(mutex_);
            filled_.push_back(std::move(chunk));
        }
        changed_.notify_all();
    }

    void end(int number, const char *message)
    {
        {
            const std::lock_guard lock(mutex_);
            ended_ = true;
            if (message) {
                error_ = message;
                errorNumber_ = number;
            }
        }
        changed_.notify_all();
    }

    const JoinedFile file_;
    const bool checkTrailers_;
    std::thread worker_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Chunk> filled_;
    std::vector<std::vector<unsigned char>> spare_;
    // The chunk libarchive is reading, how much of it was handed out, and the file position
    // where it began; only the reading thread touches them.
    Chunk current_;
    std::size_t handed_ = 0;
    long long chunkStart_ = 0;
    bool stop_ = false;
    bool ended_ = false;
    std::string error_;
    int errorNumber_ = 0;
    std::string failureMessage_; // the decoding thread's own
    std::atomic<long long> position_{0};
};

// Which handles read through a source: libarchive has no way to ask a handle for its callback
// data.
struct Registry {
    std::mutex mutex;
    std::unordered_map<const archive *, GzipSource *> sources;
};
Registry &registry()
{
    static Registry instance;
    return instance;
}

GzipSource *sourceOf(const archive *handle)
{
    const std::lock_guard lock(registry().mutex);
    const auto found = registry().sources.find(handle);
    return found == registry().sources.end() ? nullptr : found->second;
}

int GzipSource::closeCallback(archive *a, void *self)
{
    {
        const std::lock_guard lock(registry().mutex);
        registry().sources.erase(a);
    }
    delete static_cast<GzipSource *>(self);
    return ARCHIVE_OK;
}

} // namespace

bool openGzipSource(archive *handle, const std::filesystem::path &file, bool checkTrailers, int &opened)
{
    if (workerThreads() < 2)
        return false;
    std::unique_ptr<GzipSource> source;
    try {
        source = std::make_unique<GzipSource>(file, checkTrailers);
    } catch (const ArchiveError &) {
        return false; // a missing volume or an unreadable file: today's path says so
    }
    if (!source->isGzip())
        return false;
    source->start();
    // From here the handle owns the source: libarchive calls the close callback exactly once,
    // also when opening fails.
    archive_read_set_callback_data(handle, source.get());
    archive_read_set_read_callback(handle, &GzipSource::readCallback);
    archive_read_set_close_callback(handle, &GzipSource::closeCallback);
    {
        const std::lock_guard lock(registry().mutex);
        registry().sources[handle] = source.get();
    }
    source.release();
    opened = archive_read_open1(handle);
    return true;
}

std::optional<long long> gzipSourcePosition(const archive *handle)
{
    const GzipSource *source = sourceOf(handle);
    return source ? std::optional<long long>(source->position()) : std::nullopt;
}

bool finishGzipSource(archive *handle, const std::function<bool()> &keepGoing)
{
    GzipSource *source = sourceOf(handle);
    if (!source)
        return false;
    if (const std::optional<std::string> error = source->drain(handle, keepGoing))
        throw ArchiveErrorClassifier::classify(*error);
    return true;
}

} // namespace kestrum::detail
