#include "ParallelLzma2.h"

#include <kestrum/ArchiveError.h>

#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include <sys/mman.h>

namespace kestrum::detail::sevenzip {

namespace {

constexpr std::size_t kPart = 1 << 20;   // decoded bytes handed over at a time
constexpr std::size_t kInput = 1 << 18;  // packed bytes read at a time
// Pieces smaller than this are joined to the next: a task per tiny piece costs more than it gains.
constexpr std::uint64_t kMinPiece = 4 << 20;
// Decoded bytes one piece may hold ahead of the reader: 7-Zip's pieces are four dictionaries,
// 128 MiB at its default level, and a piece that cannot be held whole decodes partly in series.
constexpr std::uint64_t kPieceBufferLimit = 256ull << 20;
// The piece being read needs no more: holding more of it ahead buys no parallelism, and a
// stream of one long piece (7-Zip on one thread) would hold that much for nothing.
constexpr std::uint64_t kFrontBufferLimit = 16ull << 20;
// The decoders' dictionaries and the bytes decoded ahead, all pieces in flight together: a
// read stays under 1 GiB whatever the dictionary (7-Zip's pieces of zeros under a 256 MiB
// dictionary are 1 GiB each).
constexpr std::uint64_t kAheadLimit = 768ull << 20;
constexpr auto kStopInterval = std::chrono::milliseconds(20);
// Parts kept for reuse once read, outside kAheadLimit.
constexpr std::size_t kSpareParts = 64;
// What a stream whose bytes are not wanted reads as; never written, so its pages stay the
// kernel's shared zero page.
std::uint8_t kZeros[kPart];

[[noreturn]] void damagedData()
{
    throw ArchiveError::readFailed("7z 数据已损坏");
}

// The dictionary size the coder's property byte declares; 0 when it is not valid.
std::uint64_t dictionaryOf(std::uint8_t properties)
{
    lzma_filter filter{LZMA_FILTER_LZMA2, nullptr};
    if (lzma_properties_decode(&filter, nullptr, &properties, 1) != LZMA_OK)
        return 0;
    const std::uint64_t size = static_cast<lzma_options_lzma *>(filter.options)->dict_size;
    std::free(filter.options);
    return size;
}

} // namespace

std::vector<Lzma2Piece> findLzma2Pieces(const PackedReader &read, std::size_t stream, std::uint64_t packedSize,
                                        std::uint64_t unpackedSize, const std::function<void()> &checkStop)
{
    const std::vector<Lzma2Piece> whole{{0, packedSize, 0, unpackedSize}};
    std::vector<Lzma2Piece> pieces;
    std::uint64_t at = 0, out = 0;
    const auto close = [&] {
        pieces.back().packedSize = at - pieces.back().packedStart;
        pieces.back().unpackedSize = out - pieces.back().unpackedStart;
    };
    for (;;) {
        if (at >= packedSize)
            damagedData(); // no end marker
        if (checkStop)
            checkStop();
        std::array<std::uint8_t, 6> h{};
        read(stream, at, h.data(), std::size_t(std::min<std::uint64_t>(h.size(), packedSize - at)));
        const std::uint8_t control = h[0];
        if (control == 0x00)
            break;
        std::uint64_t header = 0, unpacked = 0, packed = 0;
        if (control == 0x01 || control == 0x02) {
            header = 3;
            unpacked = packed = ((std::uint64_t(h[1]) << 8) | h[2]) + 1;
        } else if (control >= 0x80) {
            header = control >= 0xC0 ? 6 : 5;
            unpacked = ((std::uint64_t(control & 0x1F) << 16) | (std::uint64_t(h[1]) << 8) | h[2]) + 1;
            packed = ((std::uint64_t(h[3]) << 8) | h[4]) + 1;
        } else {
            damagedData();
        }
        if (header > packedSize - at)
            damagedData();
        const bool reset = control == 0x01 || control >= 0xE0;
        if (pieces.empty() && !reset)
            damagedData(); // the first chunk must reset the dictionary
        if (reset && (pieces.empty() || out - pieces.back().unpackedStart >= kMinPiece)) {
            if (!pieces.empty())
                close();
            pieces.push_back({at, 0, out, 0});
        }
        at += header + packed;
        out += unpacked;
        if (out > unpackedSize)
            damagedData();
    }
    // 7-Zip's rule: the chunks decode to the declared size, and the end marker is the last byte.
    if (out != unpackedSize || at + 1 != packedSize)
        damagedData();
    if (pieces.empty())
        return whole;
    close();
    return pieces;
}

namespace {
// A buffer of kPart bytes mapped on its own: unmapped when freed, its pages go back at once,
// where malloc's arenas would keep them resident for the thread that made them.
struct Unmap {
    void operator()(std::uint8_t *p) const noexcept { ::munmap(p, kPart); }
};
using PartBuffer = std::unique_ptr<std::uint8_t, Unmap>;

PartBuffer newPartBuffer()
{
    void *p = ::mmap(nullptr, kPart, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        throw ArchiveError::readFailed("7z: out of memory");
    return PartBuffer(static_cast<std::uint8_t *>(p));
}

// Decoded bytes, in a buffer that is handed back and reused: a fresh one is faulted in (and
// zeroed by the kernel) for every megabyte decoded.
struct Part {
    PartBuffer bytes;
    std::size_t size = 0;
};

// The CRC-32 of a segment's bytes within one piece, complete.
struct Sum {
    std::size_t segment = 0;
    std::uint32_t crc = 0;
    std::uint64_t length = 0;
};

// A worker's running CRC over its piece's bytes, cut where segments end, taken while the bytes
// are still in its cache: the reader then never touches them to check them.
class Summer {
public:
    Summer(const std::vector<std::uint64_t> &ends, const Lzma2Piece &piece)
        : ends_(ends), pos_(piece.unpackedStart), pieceEnd_(piece.unpackedStart + piece.unpackedSize),
          segment_(std::size_t(std::upper_bound(ends.begin(), ends.end(), pos_) - ends.begin()))
    {
    }

    void add(const std::uint8_t *p, std::size_t n)
    {
        // Bytes past the piece or the last segment are damage, judged where they are handed over.
        while (n > 0 && segment_ < ends_.size() && pos_ < pieceEnd_) {
            const std::uint64_t end = std::min(ends_[segment_], pieceEnd_);
            const std::size_t take = std::size_t(std::min<std::uint64_t>(n, end - pos_));
            crc_ = std::uint32_t(crc32_z(crc_, p, take));
            length_ += take;
            pos_ += take;
            p += take;
            n -= take;
            if (pos_ == end) {
                done_.push_back({segment_, crc_, length_});
                crc_ = 0;
                length_ = 0;
                if (pos_ == ends_[segment_])
                    ++segment_;
            }
        }
    }
    std::vector<Sum> &done() { return done_; }

private:
    const std::vector<std::uint64_t> &ends_;
    std::uint64_t pos_, pieceEnd_;
    std::size_t segment_;
    std::uint32_t crc_ = 0;
    std::uint64_t length_ = 0;
    std::vector<Sum> done_;
};

struct Task {
    std::size_t stream = 0;
    std::size_t pieceIndex = 0; // in its stream's pieces
    Lzma2Piece piece;
    std::uint8_t properties = 0;
    std::uint64_t limit = 0; // decoded bytes it may hold ahead of the reader
    std::uint64_t cost = 0;  // its share of kAheadLimit: the limit and its decoder's dictionary
    // Guarded by the state's mutex.
    std::deque<Part> parts;
    std::uint64_t buffered = 0;
    std::uint64_t produced = 0;
    bool taken = false;
    bool done = false;
    std::exception_ptr error;
    std::atomic<bool> abandoned{false};
    // Its worker waits here for room; one waiter at most, so a wake-up wakes no one else.
    std::condition_variable room;
};

// A worker's raw decoder, kept from piece to piece while there is work: liblzma reuses the
// dictionary when the next piece asks the same size, so its pages are not faulted in again.
class Decoder {
public:
    Decoder() = default;
    ~Decoder() { release(); }
    Decoder(const Decoder &) = delete;
    Decoder &operator=(const Decoder &) = delete;

    lzma_stream &start(std::uint8_t properties, std::uint64_t pieceSize)
    {
        lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
        if (lzma_properties_decode(&filters[0], nullptr, &properties, 1) != LZMA_OK)
            damagedData();
        // A piece starts with a fresh dictionary, so it never looks back further than itself.
        auto *options = static_cast<lzma_options_lzma *>(filters[0].options);
        options->dict_size = std::uint32_t(std::clamp<std::uint64_t>(pieceSize, LZMA_DICT_SIZE_MIN, options->dict_size));
        const lzma_ret init = lzma_raw_decoder(&z_, filters);
        std::free(filters[0].options);
        live_ = true;
        if (init != LZMA_OK) {
            release();
            throw ArchiveError::readFailed("7z: out of memory");
        }
        return z_;
    }
    // Gives the dictionary back: done whenever the worker has nothing to do, so only decoders
    // of pieces in the window (whose cost counts them) hold one.
    void release()
    {
        if (live_)
            lzma_end(&z_);
        z_ = LZMA_STREAM_INIT;
        live_ = false;
    }

private:
    lzma_stream z_ = LZMA_STREAM_INIT;
    bool live_ = false;
};

// A piece's packed bytes, handed to liblzma as it runs out of them, then the end marker that
// closes the piece's chunks without what follows them; asking past that is damage.
class PieceInput {
public:
    PieceInput(const PackedReader &read, std::size_t stream, const Lzma2Piece &piece)
        : read_(read), stream_(stream), piece_(piece), input_(kInput)
    {
    }

    void refill(lzma_stream &z)
    {
        if (z.avail_in != 0)
            return;
        if (done_ < piece_.packedSize) {
            const std::size_t n = std::size_t(std::min<std::uint64_t>(kInput, piece_.packedSize - done_));
            read_(stream_, piece_.packedStart + done_, input_.data(), n);
            done_ += n;
            z.avail_in = n;
        } else if (!markerFed_) {
            input_[0] = 0x00;
            z.avail_in = 1;
            markerFed_ = true;
        } else {
            damagedData();
        }
        z.next_in = input_.data();
    }

private:
    const PackedReader &read_;
    std::size_t stream_;
    const Lzma2Piece &piece_;
    std::vector<std::uint8_t> input_;
    std::uint64_t done_ = 0;
    bool markerFed_ = false;
};

} // namespace

struct ParallelLzma2::State {
    std::vector<Lzma2Stream> streams;
    PackedReader read;
    std::function<void()> checkStop;
    unsigned threads = 1;

    std::mutex mutex;
    std::condition_variable work;  // workers wait for a task nobody took
    std::condition_variable ready; // the reader waits for the front piece's next part
    std::deque<std::shared_ptr<Task>> window; // in order; the front holds the reader's position
    std::vector<PartBuffer> spare; // parts the reader is done with, at most kSpareParts
    // Per stream with segments, per piece: the sums its decoding completed, by segment.
    std::vector<std::vector<std::vector<Sum>>> sums;
    bool shutdown = false;
    std::vector<std::thread> workers;

    // The reader's own, touched by no worker.
    std::vector<std::optional<std::vector<Lzma2Piece>>> pieces; // per stream, found when first needed
    std::size_t nextStream = 0, nextPiece = 0;                  // the first piece not in the window
    std::uint64_t windowCost = 0;
    std::size_t stream = SIZE_MAX; // where the next read is expected
    std::uint64_t offset = 0;
    std::size_t partOffset = 0; // of the front part, already read
    Part held;                  // the part the last view points into, once it left its piece

    const std::vector<Lzma2Piece> &piecesOf(std::size_t s)
    {
        if (!pieces[s]) {
            pieces[s] = findLzma2Pieces(read, s, streams[s].packedSize, streams[s].unpackedSize, checkStop);
            if (!streams[s].segmentEnds.empty()) {
                const std::lock_guard lock(mutex);
                sums[s].resize(pieces[s]->size());
            }
        }
        return *pieces[s];
    }

    // Tasks in the window that hold a worker or memory. A finished piece of a stream whose bytes
    // are not wanted holds neither: its cost goes back, and it no longer counts, so the workers
    // go on past a front piece whose worker is slow (another process holding its core).
    std::size_t busyTasks()
    {
        const std::lock_guard lock(mutex);
        std::size_t busy = 0;
        for (const auto &t : window) {
            if (streams[t->stream].sumsOnly && t->done) {
                windowCost -= t->cost;
                t->cost = 0;
            } else {
                ++busy;
            }
        }
        return busy;
    }

    // Adds pieces after the window's last while there are workers and memory for them.
    void fill()
    {
        // One piece more than the workers: a deeper window lets the decoders race an extraction's
        // writers for the cores (a small tree extracted 8-11% slower with twice the workers).
        const std::size_t maxTasks = threads + 1;
        // Finished pieces waiting for the reader are bounded too: every look for work walks the
        // window, and a reader slower than the workers (a folder per small file) would let it
        // grow to every piece.
        const std::size_t maxWindow = 4 * maxTasks;
        while (window.size() < maxWindow && busyTasks() < maxTasks && nextStream < streams.size()) {
            if (streams[nextStream].unpackedSize == 0 || nextPiece >= piecesOf(nextStream).size()) {
                ++nextStream, nextPiece = 0;
                continue;
            }
            const Lzma2Piece &p = (*pieces[nextStream])[nextPiece];
            // The decoder's dictionary is no larger than the piece (see Decoder::start).
            const std::uint64_t dictionary
                = std::clamp<std::uint64_t>(p.unpackedSize, LZMA_DICT_SIZE_MIN, std::max<std::uint64_t>(LZMA_DICT_SIZE_MIN, dictionaryOf(streams[nextStream].properties)));
            std::uint64_t limit = std::min(p.unpackedSize, kPieceBufferLimit);
            std::uint64_t cost = dictionary + std::min(limit, kFrontBufferLimit);
            if (streams[nextStream].sumsOnly) {
                // Its worker holds one part, whatever the piece's size.
                limit = 0;
                cost = dictionary + kPart;
                if (!window.empty() && windowCost + cost > kAheadLimit)
                    break;
            } else if (!window.empty()) {
                // Behind the front, a piece holds what fits; too little room, and it waits.
                if (windowCost + dictionary + kFrontBufferLimit > kAheadLimit)
                    break;
                limit = std::min(limit, kAheadLimit - windowCost - dictionary);
                cost = dictionary + limit;
            }
            auto task = std::make_shared<Task>();
            task->stream = nextStream;
            task->pieceIndex = nextPiece;
            task->piece = p;
            task->properties = streams[nextStream].properties;
            task->limit = limit;
            task->cost = cost;
            {
                const std::lock_guard lock(mutex);
                window.push_back(std::move(task));
            }
            windowCost += cost;
            ++nextPiece;
            work.notify_one();
        }
    }

    // A part's buffer back to the workers; a few are kept, the rest freed.
    void recycle(Part &part)
    {
        if (part.bytes && spare.size() < kSpareParts)
            spare.push_back(std::move(part.bytes));
        part.bytes.reset();
    }

    void popFront()
    {
        {
            const std::lock_guard lock(mutex);
            Task &t = *window.front();
            t.abandoned = true;
            for (Part &p : t.parts)
                recycle(p);
            t.parts.clear();
            t.room.notify_one();
            windowCost -= t.cost;
            window.pop_front();
            // The new front may hold less ahead: its worker looks again.
            if (!window.empty())
                window.front()->room.notify_one();
        }
        partOffset = 0;
    }

    void clearWindow()
    {
        while (!window.empty())
            popFront();
    }

    // Moves the reader to `s` at `at`: on through the window when the place lies in it, else
    // the window starts again at the piece holding it.
    void seek(std::size_t s, std::uint64_t at)
    {
        const auto holds = [&](const Task &t) {
            return t.stream == s && at >= t.piece.unpackedStart && at < t.piece.unpackedStart + t.piece.unpackedSize;
        };
        const auto found = std::find_if(window.begin(), window.end(), [&](const auto &t) { return holds(*t); });
        const bool ahead = found != window.end() && (found != window.begin() || (stream == s && at >= offset));
        if (ahead) {
            while (window.front().get() != found->get())
                popFront();
            if (stream != s || offset < window.front()->piece.unpackedStart) {
                stream = s;
                offset = window.front()->piece.unpackedStart;
            }
        } else {
            clearWindow();
            const auto &list = piecesOf(s);
            const auto piece = std::find_if(list.begin(), list.end(), [&](const Lzma2Piece &p) {
                return at >= p.unpackedStart && at < p.unpackedStart + p.unpackedSize;
            });
            nextStream = s;
            nextPiece = std::size_t(piece - list.begin());
            stream = s;
            offset = piece == list.end() ? at : piece->unpackedStart;
        }
    }

    // Waits for the front piece's next part; returns it with the lock held.
    Part *frontPart(std::unique_lock<std::mutex> &lock)
    {
        Task &t = *window.front();
        auto lastCheck = std::chrono::steady_clock::now();
        while (t.parts.empty() && !t.done) {
            ready.wait_for(lock, kStopInterval);
            if (std::chrono::steady_clock::now() - lastCheck >= kStopInterval) {
                lock.unlock();
                checkStop();
                lock.lock();
                lastCheck = std::chrono::steady_clock::now();
            }
        }
        if (!t.parts.empty())
            return &t.parts.front();
        if (t.error)
            std::rethrow_exception(t.error);
        damagedData(); // ended short of its size
    }

    // Waits until the front piece, of a stream whose bytes are not wanted, has decoded past the
    // reader's place; returns how many bytes from there are decoded, with the lock held.
    std::uint64_t frontDecoded(std::unique_lock<std::mutex> &lock)
    {
        Task &t = *window.front();
        const std::uint64_t at = offset - t.piece.unpackedStart;
        auto lastCheck = std::chrono::steady_clock::now();
        while (t.produced <= at && !t.done) {
            ready.wait_for(lock, kStopInterval);
            lock.unlock();
            // Pieces finished meanwhile make room for more.
            try {
                fill();
            } catch (const ArchiveError &e) {
                // A later stream's damage fails the read that reaches it, not this one.
                if (e.kind() == ArchiveError::Kind::cancelled)
                    throw;
            }
            if (std::chrono::steady_clock::now() - lastCheck >= kStopInterval) {
                checkStop();
                lastCheck = std::chrono::steady_clock::now();
            }
            lock.lock();
        }
        if (t.produced > at)
            return t.produced - at;
        if (t.error)
            std::rethrow_exception(t.error);
        damagedData(); // ended short of its size
    }

    void runWorker()
    {
        Decoder decoder;
        for (;;) {
            std::shared_ptr<Task> task;
            {
                std::unique_lock lock(mutex);
                const auto untaken = [&] { return std::find_if(window.begin(), window.end(), [](const auto &t) { return !t->taken; }); };
                if (!shutdown && untaken() == window.end()) {
                    lock.unlock();
                    decoder.release();
                    lock.lock();
                }
                work.wait(lock, [&] { return shutdown || untaken() != window.end(); });
                if (shutdown)
                    return;
                task = *untaken();
                task->taken = true;
            }
            std::exception_ptr error;
            try {
                decode(*task, decoder);
            } catch (...) {
                error = std::current_exception();
            }
            {
                const std::lock_guard lock(mutex);
                task->done = true;
                task->error = error;
            }
            ready.notify_one();
        }
    }

    void decode(Task &t, Decoder &decoder)
    {
        lzma_stream &z = decoder.start(t.properties, t.piece.unpackedSize);
        PieceInput input(read, t.stream, t.piece);
        z.next_in = nullptr;
        z.avail_in = 0;
        Part part = newPart(t);
        // The buffer in hand goes back for reuse however this ends: unmapping one per piece
        // flushes every core's TLB, thousands of times for a folder per file.
        struct GiveBack {
            State &state;
            Part &part;
            ~GiveBack()
            {
                const std::lock_guard lock(state.mutex);
                state.recycle(part);
            }
        } giveBack{*this, part};
        z.next_out = part.bytes.get();
        z.avail_out = part.size;
        std::optional<Summer> summer;
        if (!streams[t.stream].segmentEnds.empty())
            summer.emplace(streams[t.stream].segmentEnds, t.piece);
        for (;;) {
            if (t.abandoned)
                return;
            input.refill(z);
            const lzma_ret r = lzma_code(&z, LZMA_RUN);
            if (r != LZMA_OK && r != LZMA_STREAM_END)
                damagedData();
            const std::size_t filled = part.size - z.avail_out;
            if ((z.avail_out == 0 || r == LZMA_STREAM_END) && filled > 0) {
                if (summer)
                    summer->add(part.bytes.get(), filled);
                if (streams[t.stream].sumsOnly) {
                    // Nothing is handed over: the same buffer takes the next bytes, still in the cache.
                    advance(t, filled, summer->done());
                    part.size = std::size_t(std::clamp<std::uint64_t>(t.piece.unpackedSize - std::min(t.piece.unpackedSize, t.produced), 1, kPart));
                } else {
                    part.size = filled;
                    if (!handOver(t, std::move(part), summer ? &summer->done() : nullptr))
                        return;
                    part = newPart(t);
                }
                z.next_out = part.bytes.get();
                z.avail_out = part.size;
            }
            if (r == LZMA_STREAM_END) {
                if (t.produced != t.piece.unpackedSize)
                    damagedData();
                return;
            }
        }
    }

    // A buffer for the next part of `t`, sized to what is left of it (at least a byte, so a
    // piece decoding to more than it declares is caught).
    Part newPart(const Task &t)
    {
        const std::uint64_t left = t.piece.unpackedSize - std::min(t.piece.unpackedSize, t.produced);
        Part part;
        part.size = std::size_t(std::clamp<std::uint64_t>(left, 1, kPart));
        {
            const std::lock_guard lock(mutex);
            if (!spare.empty()) {
                part.bytes = std::move(spare.back());
                spare.pop_back();
            }
        }
        if (!part.bytes)
            part.bytes = newPartBuffer();
        return part;
    }

    // Under the lock: the sums `t` completed, kept before the bytes they cover are counted
    // decoded, so whoever reads those bytes finds them.
    void keepSums(const Task &t, std::vector<Sum> &completed)
    {
        std::vector<Sum> &kept = sums[t.stream][t.pieceIndex];
        // A piece decoded again (after a seek) sums the same bytes from its start once more.
        for (const Sum &sum : completed)
            if (kept.empty() || kept.back().segment < sum.segment)
                kept.push_back(sum);
        completed.clear();
    }

    // A piece of a stream whose bytes are not wanted: `n` more decoded and summed.
    void advance(Task &t, std::size_t n, std::vector<Sum> &completed)
    {
        {
            const std::lock_guard lock(mutex);
            keepSums(t, completed);
            if (n > t.piece.unpackedSize - t.produced)
                damagedData();
            t.produced += n;
        }
        ready.notify_one();
    }

    // False when the reader no longer wants the piece.
    bool handOver(Task &t, Part part, std::vector<Sum> *completed)
    {
        std::unique_lock lock(mutex);
        if (completed)
            keepSums(t, *completed);
        t.room.wait(lock, [&] {
            const std::uint64_t limit = !window.empty() && window.front().get() == &t ? std::min(t.limit, kFrontBufferLimit) : t.limit;
            return shutdown || t.abandoned || t.buffered < limit;
        });
        if (shutdown || t.abandoned) {
            recycle(part);
            return false;
        }
        if (part.size > t.piece.unpackedSize - t.produced)
            damagedData();
        t.produced += part.size;
        t.buffered += part.size;
        t.parts.push_back(std::move(part));
        lock.unlock();
        ready.notify_one();
        return true;
    }
};

ParallelLzma2::ParallelLzma2(std::vector<Lzma2Stream> streams, PackedReader read, std::function<void()> checkStop,
                             unsigned threads)
    : state_(std::make_unique<State>())
{
    State &s = *state_;
    s.streams = std::move(streams);
    s.read = std::move(read);
    s.checkStop = std::move(checkStop);
    s.threads = std::max(1u, threads);
    s.pieces.resize(s.streams.size());
    s.sums.resize(s.streams.size());
    for (unsigned i = 0; i < s.threads; ++i)
        s.workers.emplace_back([&s] { s.runWorker(); });
}

ParallelLzma2::~ParallelLzma2()
{
    {
        const std::lock_guard lock(state_->mutex);
        state_->shutdown = true;
        for (auto &t : state_->window) {
            t->abandoned = true;
            t->room.notify_one();
        }
    }
    state_->work.notify_all();
    for (auto &w : state_->workers)
        w.join();
}

std::size_t ParallelLzma2::read(std::size_t stream, std::uint64_t offset, std::uint8_t *into, std::size_t n)
{
    const std::span<const std::uint8_t> bytes = view(stream, offset, n);
    if (!bytes.empty())
        std::memcpy(into, bytes.data(), bytes.size());
    return bytes.size();
}

void ParallelLzma2::prefetch(std::size_t stream)
{
    State &s = *state_;
    if (stream < s.streams.size() && s.window.empty()) {
        s.seek(stream, 0);
        s.fill();
    }
}

std::span<const std::uint8_t> ParallelLzma2::view(std::size_t stream, std::uint64_t offset, std::size_t n)
{
    State &s = *state_;
    {
        const std::lock_guard lock(s.mutex);
        s.recycle(s.held);
    }
    if (stream >= s.streams.size() || offset >= s.streams[stream].unpackedSize || n == 0)
        return {};
    if (stream != s.stream || offset != s.offset || s.window.empty())
        s.seek(stream, offset);
    s.fill();
    if (s.window.empty())
        damagedData();
    std::span<const std::uint8_t> out;
    std::unique_lock lock(s.mutex);
    // Bytes of the front piece before `offset` (a seek forward inside it) are passed over.
    while (out.empty()) {
        Task &t = *s.window.front();
        const std::uint64_t skip = offset - s.offset;
        if (s.streams[t.stream].sumsOnly) {
            // Zeros stand for bytes nobody wants, as far as the workers have decoded them.
            const std::uint64_t available = s.frontDecoded(lock);
            const std::size_t take = std::size_t(std::min<std::uint64_t>({available, skip > 0 ? skip : n, sizeof kZeros}));
            if (skip == 0)
                out = {kZeros, take};
            s.offset += take;
        } else {
            Part &part = *s.frontPart(lock);
            const std::size_t available = part.size - s.partOffset;
            std::size_t take = available;
            if (skip > 0) {
                take = std::size_t(std::min<std::uint64_t>(skip, available));
            } else {
                take = std::min(available, n);
                out = {part.bytes.get() + s.partOffset, take};
            }
            s.partOffset += take;
            s.offset += take;
            if (s.partOffset == part.size) {
                t.buffered -= part.size;
                // What `out` points into stays until the next call.
                s.held = std::move(part);
                t.parts.pop_front();
                s.partOffset = 0;
                t.room.notify_one();
            }
        }
        if (s.offset == t.piece.unpackedStart + t.piece.unpackedSize) {
            lock.unlock();
            s.popFront();
            s.fill();
            if (s.window.empty()) {
                s.stream = SIZE_MAX;
                return out;
            }
            s.stream = s.window.front()->stream;
            if (s.stream != stream) {
                s.offset = s.window.front()->piece.unpackedStart;
                return out;
            }
            lock.lock();
        }
    }
    return out;
}

namespace {

// The CRC-32 of the bytes of `piece` in [from, to), decoded afresh on the calling thread.
std::uint32_t crcOfPiece(const PackedReader &read, std::size_t stream, const Lzma2Piece &piece, std::uint8_t properties,
                         std::uint64_t from, std::uint64_t to)
{
    Decoder decoder;
    lzma_stream &z = decoder.start(properties, piece.unpackedSize);
    PieceInput input(read, stream, piece);
    std::vector<std::uint8_t> output(kPart);
    std::uint64_t at = piece.unpackedStart;
    std::uint32_t crc = 0;
    for (;;) {
        input.refill(z);
        z.next_out = output.data();
        z.avail_out = output.size();
        const lzma_ret r = lzma_code(&z, LZMA_RUN);
        if (r != LZMA_OK && r != LZMA_STREAM_END)
            damagedData();
        const std::uint64_t filled = output.size() - z.avail_out;
        if (filled > piece.unpackedStart + piece.unpackedSize - at)
            damagedData();
        const std::uint64_t lo = std::max(at, from), hi = std::min(at + filled, to);
        if (lo < hi)
            crc = std::uint32_t(crc32_z(crc, output.data() + (lo - at), std::size_t(hi - lo)));
        at += filled;
        if (r == LZMA_STREAM_END) {
            if (at != piece.unpackedStart + piece.unpackedSize)
                damagedData();
            return crc;
        }
    }
}

} // namespace

std::uint32_t ParallelLzma2::segmentCrc(std::size_t stream, std::size_t segment)
{
    State &s = *state_;
    if (stream >= s.streams.size() || segment >= s.streams[stream].segmentEnds.size())
        damagedData();
    const std::vector<std::uint64_t> &ends = s.streams[stream].segmentEnds;
    const std::uint64_t from = segment > 0 ? ends[segment - 1] : 0, to = ends[segment];
    if (from >= to)
        return 0;
    const std::vector<Lzma2Piece> &list = s.piecesOf(stream);
    const auto first = std::upper_bound(list.begin(), list.end(), from, [](std::uint64_t at, const Lzma2Piece &p) {
        return at < p.unpackedStart + p.unpackedSize;
    });
    const std::size_t firstPiece = std::size_t(first - list.begin());
    std::uint32_t crc = 0;
    std::uint64_t length = 0;
    {
        const std::lock_guard lock(s.mutex);
        for (std::size_t p = firstPiece; p < list.size() && list[p].unpackedStart < to; ++p) {
            const std::vector<Sum> &kept = s.sums[stream][p];
            const auto sum = std::lower_bound(kept.begin(), kept.end(), segment, [](const Sum &k, std::size_t v) { return k.segment < v; });
            if (sum == kept.end() || sum->segment != segment)
                break;
            // Most members lie in one piece: one sum, nothing to join (a join costs a microsecond).
            crc = length == 0 ? sum->crc : std::uint32_t(crc32_combine(crc, sum->crc, z_off_t(sum->length)));
            length += sum->length;
        }
    }
    if (length == to - from)
        return crc;
    // Some piece of it was never decoded whole by a worker (reads that jumped over it).
    crc = 0;
    for (std::size_t p = firstPiece; p < list.size() && list[p].unpackedStart < to; ++p) {
        const std::uint64_t lo = std::max(from, list[p].unpackedStart), hi = std::min(to, list[p].unpackedStart + list[p].unpackedSize);
        crc = std::uint32_t(crc32_combine(crc, crcOfPiece(s.read, stream, list[p], s.streams[stream].properties, lo, hi), z_off_t(hi - lo)));
    }
    return crc;
}

} // namespace kestrum::detail::sevenzip
