#include "CheckedStream.h"

#include "common/Threads.h"
#include "Volumes.h"
#include "xz/XzSource.h"

#include <kestrum/ArchiveError.h>

#include <archive.h>
#include <bzlib.h>
#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestrum::detail {

namespace {

// zstd copies a block that straddles two reads aside first: reads far larger than its 128 KiB
// blocks spare that copy (a fifth of the time of a stored tar.zst).
constexpr std::size_t kInputSize = 1 << 20;
constexpr std::size_t kOutputSize = 128 * 1024;
// How much is decoded between two looks at keepGoing while reading to the end.
constexpr std::size_t kStepBetweenLooks = 4 << 20;

enum class Step { more, streamEnd };

// One compressed format: decodes, says where a stream starts, starts over for the next one.
class Decoder {
public:
    virtual ~Decoder() = default;
    virtual const char *name() const = 0;
    // Decodes from `in` into `out`, advancing both; throws readFailed for damage.
    virtual Step step(const std::uint8_t *&in, std::size_t &inSize, std::uint8_t *&out, std::size_t &outSize) = 0;
    virtual void restart() = 0;
    virtual std::size_t magicSize() const = 0;
    virtual bool startsStream(const std::uint8_t *p) const = 0;
    // Padding allowed between streams (xz's zero bytes), to be passed over.
    virtual bool isPadding(std::uint8_t) const { return false; }
    // Whether bytes after the last stream that start no stream are damage. bzip2 (the tool and
    // libarchive's filter) ignores them; xz and zstd refuse them, and so does libarchive's
    // listing of such a file.
    virtual bool refusesTrailingBytes() const { return true; }

    [[noreturn]] void damaged(const char *why) const
    {
        throw ArchiveError::readFailed(std::string(name()) + " 校验失败，数据已损坏（" + why + "）");
    }
};

class XzDecoder final : public Decoder {
public:
    XzDecoder() { restart(); }
    ~XzDecoder() override { lzma_end(&z_); }
    const char *name() const override { return "xz"; }
    std::size_t magicSize() const override { return 6; }
    bool startsStream(const std::uint8_t *p) const override { return std::memcmp(p, "\xFD" "7zXZ\0", 6) == 0; }
    bool isPadding(std::uint8_t b) const override { return b == 0; }
    void restart() override
    {
        // No memory limit, as libarchive's filter and xz itself: a valid file is never refused.
        if (lzma_stream_decoder(&z_, UINT64_MAX, 0) != LZMA_OK)
            throw ArchiveError::readFailed("xz: out of memory");
    }
    Step step(const std::uint8_t *&in, std::size_t &inSize, std::uint8_t *&out, std::size_t &outSize) override
    {
        z_.next_in = in, z_.avail_in = inSize, z_.next_out = out, z_.avail_out = outSize;
        const lzma_ret r = lzma_code(&z_, LZMA_RUN);
        in = z_.next_in, inSize = z_.avail_in, out = z_.next_out, outSize = z_.avail_out;
        switch (r) {
        case LZMA_OK: return Step::more;
        case LZMA_STREAM_END: return Step::streamEnd;
        case LZMA_MEM_ERROR: damaged("out of memory");
        case LZMA_OPTIONS_ERROR: damaged("unsupported options");
        case LZMA_FORMAT_ERROR: damaged("file format not recognized");
        default: damaged("compressed data is corrupt");
        }
    }

private:
    lzma_stream z_ = LZMA_STREAM_INIT;
};

class ZstdDecoder final : public Decoder {
public:
    ZstdDecoder() : context_(ZSTD_createDCtx())
    {
        if (!context_)
            throw ArchiveError::readFailed("zstd: out of memory");
    }
    ~ZstdDecoder() override { ZSTD_freeDCtx(context_); }
    const char *name() const override { return "zstd"; }
    std::size_t magicSize() const override { return 4; }
    bool startsStream(const std::uint8_t *p) const override
    {
        const std::uint32_t magic = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
        return magic == ZSTD_MAGICNUMBER || (magic & ZSTD_MAGIC_SKIPPABLE_MASK) == ZSTD_MAGIC_SKIPPABLE_START;
    }
    void restart() override { ZSTD_DCtx_reset(context_, ZSTD_reset_session_only); }
    Step step(const std::uint8_t *&in, std::size_t &inSize, std::uint8_t *&out, std::size_t &outSize) override
    {
        ZSTD_inBuffer input{in, inSize, 0};
        ZSTD_outBuffer output{out, outSize, 0};
        const std::size_t r = ZSTD_decompressStream(context_, &output, &input);
        if (ZSTD_isError(r))
            damaged(ZSTD_getErrorName(r));
        in += input.pos, inSize -= input.pos, out += output.pos, outSize -= output.pos;
        // 0: the frame is decoded, its checksum checked and everything flushed.
        return r == 0 ? Step::streamEnd : Step::more;
    }

private:
    ZSTD_DCtx *context_;
};

class Bzip2Decoder final : public Decoder {
public:
    Bzip2Decoder() { start(); }
    ~Bzip2Decoder() override { BZ2_bzDecompressEnd(&z_); }
    const char *name() const override { return "bzip2"; }
    std::size_t magicSize() const override { return 4; }
    // Parallel compressors (pbzip2, lbzip2) write one stream after another.
    bool startsStream(const std::uint8_t *p) const override { return p[0] == 'B' && p[1] == 'Z' && p[2] == 'h' && p[3] >= '1' && p[3] <= '9'; }
    bool refusesTrailingBytes() const override { return false; }
    void restart() override
    {
        BZ2_bzDecompressEnd(&z_);
        start();
    }
    Step step(const std::uint8_t *&in, std::size_t &inSize, std::uint8_t *&out, std::size_t &outSize) override
    {
        // bzip2 counts in unsigned int.
        const unsigned inChunk = unsigned(std::min<std::size_t>(inSize, 1U << 30));
        const unsigned outChunk = unsigned(std::min<std::size_t>(outSize, 1U << 30));
        z_.next_in = const_cast<char *>(reinterpret_cast<const char *>(in));
        z_.avail_in = inChunk;
        z_.next_out = reinterpret_cast<char *>(out);
        z_.avail_out = outChunk;
        const int r = BZ2_bzDecompress(&z_);
        in += inChunk - z_.avail_in, inSize -= inChunk - z_.avail_in;
        out += outChunk - z_.avail_out, outSize -= outChunk - z_.avail_out;
        switch (r) {
        case BZ_OK: return Step::more;
        case BZ_STREAM_END: return Step::streamEnd;
        case BZ_MEM_ERROR: damaged("out of memory");
        default: damaged("compressed data is corrupt");
        }
    }

private:
    void start()
    {
        z_ = bz_stream{};
        if (BZ2_bzDecompressInit(&z_, 0, 0) != BZ_OK)
            throw ArchiveError::readFailed("bzip2: out of memory");
    }
    bz_stream z_{};
};

std::unique_ptr<Decoder> decoderFor(const std::uint8_t *head, std::size_t size)
{
    if (size >= 6 && std::memcmp(head, "\xFD" "7zXZ\0", 6) == 0)
        return std::make_unique<XzDecoder>();
    // Only a real frame: a skippable one alone says nothing of what follows.
    if (size >= 4 && std::memcmp(head, "\x28\xB5\x2F\xFD", 4) == 0)
        return std::make_unique<ZstdDecoder>();
    if (size >= 4 && std::memcmp(head, "BZh", 3) == 0 && head[3] >= '1' && head[3] <= '9')
        return std::make_unique<Bzip2Decoder>();
    return nullptr;
}

class CheckedStream;

struct Registry {
    std::mutex mutex;
    std::unordered_map<const archive *, CheckedStream *> streams;
};
Registry &registry()
{
    static Registry instance;
    return instance;
}

// Owned by the libarchive handle: its close callback frees it (and joins the decoding thread).
//
// With more than one worker thread allowed, decoding runs on a thread of its own a few chunks
// ahead of libarchive's parsing, as for gzip: a tar.xz test cost 1.12x `xz -t` with both on one
// thread. The decoder's state belongs to that thread alone; chunks, each with the file offset
// its end was decoded from and any failure in its place, reach the reader through the queue in
// decoding order, so a failure shows at the read that meets it, its data unseen.
class CheckedStream {
public:
    CheckedStream(std::unique_ptr<JoinedFile> file, std::unique_ptr<Decoder> decoder, bool threaded)
        : file_(std::move(file)), decoder_(std::move(decoder)), in_(kInputSize), out_(kOutputSize)
    {
        if (threaded)
            worker_ = std::thread([this] { decodeAhead(); });
    }
    ~CheckedStream()
    {
        if (!worker_.joinable())
            return;
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        worker_.join();
    }
    CheckedStream(const CheckedStream &) = delete;
    CheckedStream &operator=(const CheckedStream &) = delete;

    long long position() const { return handedTo_.load(std::memory_order_relaxed); }

    // The next decoded bytes: 0 only once the last stream has ended.
    std::size_t next()
    {
        if (!worker_.joinable()) {
            const std::size_t n = produce(out_);
            handedTo_.store(consumed_, std::memory_order_relaxed);
            return n;
        }
        if (failed_)
            std::rethrow_exception(failed_);
        if (ended_)
            return 0; // libarchive may ask again after the end; nothing is decoded any more
        std::unique_lock lock(mutex_);
        // The chunk handed out last is libarchive's until this call: now it can be reused.
        if (handed_) {
            spare_.push_back(std::move(handed_->bytes));
            handed_.reset();
        }
        changed_.wait(lock, [&] { return !ready_.empty(); });
        handed_ = std::move(ready_.front());
        ready_.pop_front();
        lock.unlock();
        changed_.notify_all();
        if (handed_->failure) {
            failed_ = handed_->failure;
            std::rethrow_exception(failed_);
        }
        ended_ = handed_->size == 0;
        handedTo_.store(handed_->position, std::memory_order_relaxed);
        return handed_->size;
    }

    // The next decoded bytes into `into`: 0 only once the last stream has ended.
    std::size_t produce(std::vector<std::uint8_t> &into)
    {
        std::uint8_t *out = into.data();
        std::size_t room = into.size();
        while (room > 0 && !finished_) {
            if (inPos_ == inEnd_ && !fill(1))
                throw ArchiveError::readFailed(std::string(decoder_->name()) + " 数据不完整");
            const std::uint8_t *in = in_.data() + inPos_;
            std::size_t left = inEnd_ - inPos_;
            const Step s = decoder_->step(in, left, out, room);
            inPos_ = inEnd_ - left;
            consumed_ = static_cast<long long>(readTo_ - left);
            if (s == Step::streamEnd)
                nextStream();
            else if (room > 0 && out != into.data() && inPos_ == inEnd_)
                break; // hand over what there is rather than wait on a read
        }
        return std::size_t(out - into.data());
    }

    la_ssize_t read(archive *a, const void **buffer)
    {
        try {
            const std::size_t n = next();
            *buffer = handed_ ? static_cast<const void *>(handed_->bytes.data()) : out_.data();
            return static_cast<la_ssize_t>(n);
        } catch (const ArchiveError &e) {
            archive_set_error(a, -1, "%s", e.detail().c_str()); // libarchive's "miscellaneous" errno
            return ARCHIVE_FATAL;
        } catch (const std::bad_alloc &) {
            // Nothing may unwind through libarchive's C frames.
            archive_set_error(a, ENOMEM, "out of memory");
            return ARCHIVE_FATAL;
        }
    }

    void finish(const std::function<bool()> &keepGoing)
    {
        std::size_t sinceLook = 0;
        while (const std::size_t n = next()) {
            sinceLook += n;
            if (sinceLook >= kStepBetweenLooks) {
                sinceLook = 0;
                if (keepGoing && !keepGoing())
                    throw ArchiveError::cancelled();
            }
        }
    }

    static la_ssize_t readCallback(archive *a, void *self, const void **buffer)
    {
        return static_cast<CheckedStream *>(self)->read(a, buffer);
    }
    static int closeCallback(archive *a, void *self)
    {
        {
            const std::lock_guard lock(registry().mutex);
            registry().streams.erase(a);
        }
        delete static_cast<CheckedStream *>(self);
        return ARCHIVE_OK;
    }

private:
    struct Chunk {
        std::vector<std::uint8_t> bytes;
        std::size_t size = 0;
        long long position = 0; // of the file, where decoding this chunk's end had read to
        std::exception_ptr failure;
    };

    void decodeAhead()
    {
        for (;;) {
            Chunk chunk;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return stopping_ || ready_.size() < kChunksAhead; });
                if (stopping_)
                    return;
                if (!spare_.empty()) {
                    chunk.bytes = std::move(spare_.back());
                    spare_.pop_back();
                }
            }
            try {
                chunk.bytes.resize(kOutputSize);
                chunk.size = produce(chunk.bytes);
            } catch (...) {
                chunk.failure = std::current_exception();
            }
            chunk.position = consumed_;
            const bool last = chunk.failure || chunk.size == 0;
            {
                const std::lock_guard lock(mutex_);
                ready_.push_back(std::move(chunk));
            }
            changed_.notify_all();
            if (last)
                return;
        }
    }

    // At least `want` unread bytes in in_, unless the file ends first; false when none are left.
    bool fill(std::size_t want)
    {
        if (inEnd_ - inPos_ >= want)
            return true;
        std::memmove(in_.data(), in_.data() + inPos_, inEnd_ - inPos_);
        inEnd_ -= inPos_;
        inPos_ = 0;
        while (inEnd_ < want && !inputEnded_) {
            const ssize_t n = file_->read(in_.data() + inEnd_, in_.size() - inEnd_, readTo_);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw ArchiveError::readFailed(std::strerror(errno));
            if (n == 0) {
                inputEnded_ = true;
                break;
            }
            readTo_ += std::uint64_t(n);
            inEnd_ += std::size_t(n);
        }
        return inEnd_ > inPos_;
    }

    // Another stream may follow the one that ended; anything else ends the file.
    void nextStream()
    {
        while (fill(1) && decoder_->isPadding(in_[inPos_]))
            ++inPos_;
        const std::size_t magic = decoder_->magicSize();
        const bool more = fill(magic);
        if (more && inEnd_ - inPos_ >= magic && decoder_->startsStream(in_.data() + inPos_)) {
            decoder_->restart();
            return;
        }
        if (more && decoder_->refusesTrailingBytes())
            decoder_->damaged("trailing garbage");
        finished_ = true;
    }

    std::unique_ptr<JoinedFile> file_;
    std::unique_ptr<Decoder> decoder_;
    std::vector<std::uint8_t> in_, out_;
    std::size_t inPos_ = 0, inEnd_ = 0;
    std::uint64_t readTo_ = 0; // file offset of in_'s end
    bool inputEnded_ = false;
    bool finished_ = false;
    long long consumed_ = 0; // the decoder's, on its thread
    std::atomic<long long> handedTo_{0};

    static constexpr std::size_t kChunksAhead = 8;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Chunk> ready_;
    std::vector<std::vector<std::uint8_t>> spare_;
    std::optional<Chunk> handed_; // libarchive reads its bytes until the next read
    std::exception_ptr failed_;
    bool ended_ = false;
    bool stopping_ = false;
    std::thread worker_; // last: started once everything it uses exists
};

CheckedStream *streamOf(const archive *handle)
{
    const std::lock_guard lock(registry().mutex);
    const auto found = registry().streams.find(handle);
    return found == registry().streams.end() ? nullptr : found->second;
}

} // namespace

bool openCheckedStream(archive *handle, const std::filesystem::path &file, int &opened)
{
    std::unique_ptr<JoinedFile> joined;
    try {
        joined = std::make_unique<JoinedFile>(volumeSet(file));
    } catch (const ArchiveError &) {
        return false; // libarchive opens it and says what is wrong
    }
    std::uint8_t head[6] = {};
    std::size_t got = 0;
    while (got < sizeof head) {
        const ssize_t n = joined->read(head + got, sizeof head - got, got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += std::size_t(n);
    }
    std::unique_ptr<Decoder> decoder = decoderFor(head, got);
    if (!decoder)
        return false;
    auto stream = std::make_unique<CheckedStream>(std::move(joined), std::move(decoder), workerThreads() > 1);
    // From here the handle owns the stream: libarchive calls the close callback exactly once,
    // also when opening fails.
    archive_read_set_callback_data(handle, stream.get());
    archive_read_set_read_callback(handle, &CheckedStream::readCallback);
    archive_read_set_close_callback(handle, &CheckedStream::closeCallback);
    {
        const std::lock_guard lock(registry().mutex);
        registry().streams[handle] = stream.get();
    }
    stream.release();
    opened = archive_read_open1(handle);
    return true;
}

std::optional<long long> checkedStreamPosition(const archive *handle)
{
    if (const CheckedStream *stream = streamOf(handle))
        return stream->position();
    return std::nullopt;
}

void readStreamToEnd(archive *handle, const std::function<bool()> &keepGoing)
{
    if (CheckedStream *stream = streamOf(handle)) {
        stream->finish(keepGoing);
        return;
    }
    finishMultiBlockXz(handle, keepGoing);
}

} // namespace kestrum::detail
