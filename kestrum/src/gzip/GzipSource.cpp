#include "gzip/GzipSource.h"

#include "common/Threads.h"
#include "read/Volumes.h"

#include <kestrum/ArchiveError.h>

#include <archive.h>
#include <zlib.h>

#include <algorithm>
#include <array>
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

constexpr std::size_t kChunkSize = 256 << 10;
// Decoded chunks waiting for libarchive; with the one it reads and the one being filled, 1.5
// MiB at most.
constexpr std::size_t kQueuedChunks = 4;
// A decoder that filled the queue waits until libarchive has taken this many back: woken once
// for them, not for each.
constexpr std::size_t kResumeAt = kQueuedChunks / 2;
// A reading thread that found nothing decoded this many times in a row only waits for the
// decoder (a listing passing over large members): then it inflates itself, as one thread is
// faster than two handing every chunk over with a wakeup each.
constexpr int kStarvedBeforeInline = 8;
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

std::uint32_t littleEndian32(const unsigned char *p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// The decoded bytes of one member within a chunk, and that member's trailer when it ends there.
struct Segment {
    std::size_t size = 0;
    bool endsMember = false;
    std::uint32_t crc = 0, length = 0;
};

struct Chunk {
    std::vector<unsigned char> data;
    std::size_t size = 0;
    long long consumedAfter = 0; // file bytes inflate had consumed when the chunk was full
    std::vector<Segment> segments; // the members it holds, for the trailers' check
};

class GzipSource {
public:
    GzipSource(const std::filesystem::path &file, bool checkTrailers, bool mayInline)
        : file_(volumeSet(file)), checkTrailers_(checkTrailers), mayInline_(mayInline)
    {
    }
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
                if (!checkError_.empty()) {
                    archive_set_error(a, -1, "%s", checkError_.c_str());
                    return ARCHIVE_FATAL;
                }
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
                return checkError_.empty() ? error_ : checkError_;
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
        }
        if (!checkError_.empty())
            return false;
        if (inline_ && filled_.empty())
            return inlineChunk(lock);
        if (filled_.empty() && !ended_ && mayInline_ && !inline_ && ++starved_ >= kStarvedBeforeInline) {
            // The decoder parks after the chunk it is on; what it queued is read first.
            inlineWanted_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return parked_ || ended_; });
            inline_ = parked_;
            if (inline_ && filled_.empty())
                return inlineChunk(lock);
        } else if (!filled_.empty()) {
            starved_ = 0;
        }
        changed_.wait(lock, [this] { return !filled_.empty() || ended_; });
        if (filled_.empty())
            return false;
        current_ = std::move(filled_.front());
        filled_.pop_front();
        if (decoderWaiting_ && filled_.size() <= kResumeAt)
            changed_.notify_all();
        lock.unlock();
        return !checkTrailers_ || trailersMatch();
    }

    // The decoder's next chunk made on this thread, into a buffer read through before.
    bool inlineChunk(std::unique_lock<std::mutex> &lock)
    {
        if (ended_)
            return false;
        Chunk chunk;
        if (!spare_.empty()) {
            chunk.data = std::move(spare_.back());
            spare_.pop_back();
        }
        lock.unlock();
        if (chunk.data.empty())
            chunk.data.resize(kChunkSize);
        if (!decodeChunk(chunk))
            return false;
        current_ = std::move(chunk);
        return !checkTrailers_ || trailersMatch();
    }

    // Adds the chunk to its members' CRCs and lengths and compares them with the trailers of
    // those that end in it; a mismatch fails this read and every later one, the chunk's data
    // unseen. The reading thread does it, not the decoder: zlib's own check would double the
    // decoder's time over stored blocks, while testing leaves the reader idle.
    bool trailersMatch()
    {
        const unsigned char *data = current_.data.data();
        for (const Segment &segment : current_.segments) {
            memberCrc_ = crc32(memberCrc_, data, uInt(segment.size));
            data += segment.size;
            memberLength_ += segment.size;
            if (!segment.endsMember)
                continue;
            if (memberCrc_ != segment.crc || std::uint32_t(memberLength_) != segment.length) {
                checkError_ = std::string("gzip 校验失败，数据已损坏（") + (memberCrc_ != segment.crc ? "incorrect data check" : "incorrect length check") + "）";
                handed_ = current_.size; // nothing of it goes out
                return false;
            }
            memberCrc_ = 0;
            memberLength_ = 0;
        }
        return true;
    }

    // The decoding thread: inflates member after member into chunks until the stream ends, it
    // fails, the handle closes, or the reading thread takes the decoding over.
    void decode() noexcept
    {
        try {
            for (;;) {
                Chunk chunk;
                if (!takeSpare(chunk.data))
                    return; // the handle is closing, or the reading thread decodes from here on
                if (!decodeChunk(chunk))
                    return;
            }
        } catch (const std::exception &) {
            end(ENOMEM, "Can't allocate data for gzip decompression");
        }
    }

    struct Inflater {
        z_stream stream{};
        bool ready = inflateInit2(&stream, 16 + MAX_WBITS) == Z_OK;
        ~Inflater() { inflateEnd(&stream); }
    };

    // Keeps at least `want` bytes of input ready unless the file ends first.
    bool refill(std::size_t want)
    {
        z_stream &z = inflater_.stream;
        while (z.avail_in < want && !inputEnded_) {
            if (z.avail_in > 0 && z.next_in != in_.data())
                std::memmove(in_.data(), z.next_in, z.avail_in);
            z.next_in = in_.data();
            const ssize_t got = file_.read(in_.data() + z.avail_in, in_.size() - z.avail_in, offset_);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return false;
            inputEnded_ = got == 0;
            offset_ += std::uint64_t(got);
            z.avail_in += uInt(got);
        }
        return true;
    }

    // Inflates the next chunk and hands it on: to the queue, or, decoding on the reading
    // thread, back to the caller (true with data in it). False once the stream has ended or
    // failed, which end() recorded. One thread at a time: the decoding thread until it parks,
    // then the reading thread.
    bool decodeChunk(Chunk &chunk)
    {
        if (!started_) {
            started_ = true;
            // zlib's own check would compute the CRC on this thread; kept through inflateReset.
            if (inflater_.ready && inflateValidate(&inflater_.stream, 0) != Z_OK)
                inflater_.ready = false;
            if (!inflater_.ready) {
                end(ENOMEM, "Can't allocate data for gzip decompression");
                return false;
            }
            in_.resize(kInputSize);
        }
        z_stream &z = inflater_.stream;
        z.next_out = chunk.data.data();
        z.avail_out = uInt(chunk.data.size());
        const char *failure = nullptr;
        int failureNumber = -1; // libarchive's "miscellaneous" errno
        bool finished = false;
        std::size_t segmentStart = 0;
        while (z.avail_out > 0 && !finished && !failure) {
            if (!refill(betweenMembers_ ? kHeadSize : 1)) {
                failure = "Cannot read the gzip data";
                failureNumber = errno;
                break;
            }
            if (betweenMembers_) {
                if (z.avail_in < kHeadSize || !memberStarts(z.next_in)) {
                    finished = true;
                    break;
                }
                inflateReset(&z);
                betweenMembers_ = false;
            }
            const unsigned char *from = z.next_in;
            const int r = inflate(&z, Z_NO_FLUSH);
            const std::size_t used = std::size_t(z.next_in - from);
            if (used >= tail_.size()) {
                std::memcpy(tail_.data(), z.next_in - tail_.size(), tail_.size());
            } else if (used > 0) {
                std::memmove(tail_.data(), tail_.data() + used, tail_.size() - used);
                std::memcpy(tail_.data() + tail_.size() - used, from, used);
            }
            // No progress with the file at its end (zlib may still hold output before that).
            if (r == Z_BUF_ERROR && z.avail_in == 0 && inputEnded_)
                failure = "truncated gzip input";
            else if (r == Z_STREAM_END) {
                betweenMembers_ = true;
                const std::size_t at = chunk.data.size() - z.avail_out;
                chunk.segments.push_back({at - segmentStart, true, littleEndian32(tail_.data()), littleEndian32(tail_.data() + 4)});
                segmentStart = at;
            } else if (r == Z_MEM_ERROR)
                failure = "Can't allocate data for gzip decompression", failureNumber = ENOMEM;
            else if (r != Z_OK && r != Z_BUF_ERROR)
                failure = "gzip decompression failed";
        }
        chunk.size = chunk.data.size() - z.avail_out;
        chunk.consumedAfter = static_cast<long long>(offset_ - z.avail_in);
        // libarchive's own filter fails the read that meets damage, its data unseen; so
        // does this.
        const bool filled = chunk.size > 0 && !failure;
        if (filled && chunk.size > segmentStart)
            chunk.segments.push_back({chunk.size - segmentStart, false, 0, 0});
        if (failure) {
            end(failureNumber, failure);
            return false;
        }
        if (filled && !inline_)
            hand(std::move(chunk));
        if (finished) {
            end(0, nullptr);
            return filled && inline_;
        }
        return true;
    }

    // A buffer to fill: a spare one, or a new one while fewer than the limit are queued.
    bool takeSpare(std::vector<unsigned char> &into)
    {
        std::unique_lock lock(mutex_);
        if (filled_.size() >= kQueuedChunks) {
            decoderWaiting_ = true;
            changed_.wait(lock, [this] { return stop_ || inlineWanted_ || filled_.size() <= kResumeAt; });
            decoderWaiting_ = false;
        }
        if (inlineWanted_) {
            parked_ = true;
            changed_.notify_all();
            return false;
        }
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
    const bool mayInline_;
    // The decoder's state: the decoding thread's until it parks, then the reading thread's.
    Inflater inflater_;
    std::vector<unsigned char> in_;
    std::uint64_t offset_ = 0;
    bool started_ = false;
    bool inputEnded_ = false;
    bool betweenMembers_ = false;
    // The last eight bytes inflate consumed: a member's trailer once it has ended.
    std::array<unsigned char, 8> tail_{};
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
    // Asked by the reading thread, then answered by the decoding thread, under the mutex.
    bool inlineWanted_ = false;
    bool parked_ = false;
    bool decoderWaiting_ = false; // for room in a full queue
    // The reading thread's: times in a row it found nothing decoded, and whether it decodes.
    int starved_ = 0;
    bool inline_ = false;
    std::string error_;
    int errorNumber_ = 0;
    // The reading thread's: the CRC and length of the member being read, and a mismatch found.
    uLong memberCrc_ = 0;
    std::uint64_t memberLength_ = 0;
    std::string checkError_;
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

bool openGzipSource(archive *handle, const std::filesystem::path &file, bool checkTrailers, int &opened, bool mayInline)
{
    if (workerThreads() < 2)
        return false;
    std::unique_ptr<GzipSource> source;
    try {
        source = std::make_unique<GzipSource>(file, checkTrailers, mayInline);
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
