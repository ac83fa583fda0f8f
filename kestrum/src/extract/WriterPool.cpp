/*
 * Writes archive members to disk on several threads while the decoding thread reads on. submit
 * queues a job under `mutex_` and wakes a writer; work takes it, writes the member or only reads
 * it through, then gives back its bytes and its place, which wakes submit or drain through
 * `changed_`. A failure is stored with its index instead of ending the writer, and the waiting
 * thread rethrows it. Jobs past that index or past the stop line are dropped, while earlier ones
 * still run.
 */
#include "WriterPool.h"

#include "Destination.h"

#include <kestrum/ArchiveError.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrum::detail {

namespace {

constexpr std::size_t kJobLimit = 4096;
// How often a waiting decoding thread looks up from the pool.
constexpr auto kWaitTick = std::chrono::milliseconds(20);

// Stops a file's blocks between two of them.
struct Stopped {};

// Writes one job's file from the blocks `forEachBlock` hands out; on failure or when `stopped`
// answers true between blocks, removes it. Returns false when stopped.
template <typename Blocks, typename Stop>
bool writeFile(const Destination &to, const WriteJob &job, std::atomic<bool> &replacedFolder, Blocks &&forEachBlock, Stop &&stopped)
{
    NewFile file = NewFile::create(to, job.key, job.memberPath, false);
    if (file.replacedFolder())
        replacedFolder.store(true);
    try {
        forEachBlock([&](const char *data, std::size_t size, std::int64_t offset) {
            // Asked before the block is written, so a stop takes effect at the next block; the
            // exception is the way out of `forEachBlock`, which has no return value to stop it.
            if (stopped())
                throw Stopped{};
            file.write(data, size, offset);
        });
    } catch (const Stopped &) {
        return false;
    }
    file.finish(job.size, {job.perm, job.modified, job.accessed});
    return true;
}

} // namespace

WriterPool::WriterPool(const Destination &to, unsigned threads, std::size_t byteLimit, MemberReaderFactory readers)
    : WriterPool(&to, threads, byteLimit, std::move(readers))
{
}

WriterPool::WriterPool(unsigned threads, std::size_t byteLimit, MemberReaderFactory readers)
    : WriterPool(nullptr, threads, byteLimit, std::move(readers))
{
}

// Members are initialised in declaration order, `queues_` and `work_` before `readers_`, so
// `readers` is still tested before it is moved from. The threads start in the body, once
// everything they use exists.
WriterPool::WriterPool(const Destination *to, unsigned threads, std::size_t byteLimit, MemberReaderFactory readers)
    : to_(to), queues_(readers ? 1 : threads), work_(readers ? 1 : threads), readers_(std::move(readers)), byteLimit_(byteLimit)
{
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i)
        threads_.emplace_back([this, i] { work(i); });
}

WriterPool::~WriterPool()
{
    stop(-1);
}

// The caller holds `mutex_`.
void WriterPool::rethrowFailure()
{
    if (failure_)
        std::rethrow_exception(failure_);
}

template <typename Ready>
void WriterPool::waitUntil(std::unique_lock<std::mutex> &lock, Ready &&ready)
{
    // wait_for gives false only when a tick passed and `ready` still does not hold. The hook then
    // runs unlocked, so it may call oldestPendingOffset or failedIndex, which take the same mutex.
    while (!changed_.wait_for(lock, kWaitTick, ready)) {
        if (!whileWaiting_)
            continue;
        lock.unlock();
        whileWaiting_();
        lock.lock();
    }
}

std::optional<std::int64_t> WriterPool::oldestPendingOffset()
{
    std::lock_guard lock(mutex_);
    if (pendingOffsets_.empty())
        return std::nullopt;
    return *pendingOffsets_.begin();
}

std::optional<std::int64_t> WriterPool::failedIndex()
{
    std::lock_guard lock(mutex_);
    return failure_ ? std::optional<std::int64_t>(failedIndex_) : std::nullopt;
}

void WriterPool::rethrowFailureUpTo(std::int64_t index)
{
    std::lock_guard lock(mutex_);
    if (failure_ && failedIndex_ <= index)
        std::rethrow_exception(failure_);
}

void WriterPool::submit(WriteJob job)
{
    std::unique_lock lock(mutex_);
    // A job larger than the limit still goes, alone, so nothing waits forever.
    // Bounded in bytes and in files, so a million tiny members do not pile up either.
    waitUntil(lock, [&] {
        // With a limit of 100 and 80 held, a job of 30 waits until at most 70 are held. A failure
        // also ends the wait, so that it is thrown below before anything is counted for this job.
        return failure_ || bytesHeld_ == 0 || (bytesHeld_ + job.bytes <= byteLimit_ && outstanding_ < kJobLimit);
    });
    rethrowFailure();
    bytesHeld_ += job.bytes;
    ++outstanding_;
    if (job.decodeHere)
        pendingOffsets_.insert(job.archiveOffset);
    // `key` and `folder` are views into `job.key`, so the queue must be chosen before the job is
    // moved. "a/b/c.txt" goes by "a/b"; files with no folder share the empty one.
    const std::string_view key = job.key;
    const std::size_t slash = key.rfind('/');
    const std::string_view folder = key.substr(0, slash == std::string_view::npos ? 0 : slash);
    const std::size_t shard = queues_.size() == 1 ? 0 : std::hash<std::string_view>{}(folder) % queues_.size();
    queues_[shard].push_back(std::move(job));
    work_[shard].notify_one();
}

void WriterPool::drain()
{
    std::unique_lock lock(mutex_);
    // A failure does not cut this wait short: the writers drop the jobs past it and finish those
    // before it, so the count still reaches zero and the failure thrown is the earliest.
    waitUntil(lock, [&] { return outstanding_ == 0; });
    rethrowFailure();
}

void WriterPool::stop(std::int64_t lastKept) noexcept
{
    {
        std::lock_guard lock(mutex_);
        // The line only ever moves down, so the destructor's -1 drops whatever is left, and a
        // later call with a higher index brings nothing back.
        lastKept_ = std::min(lastKept_, lastKept);
        closing_ = true;
        for (auto &w : work_)
            w.notify_all();
    }
    threads_.clear(); // joins
}

void WriterPool::work(std::size_t writer)
{
    const std::size_t shard = queues_.size() == 1 ? 0 : writer;
    std::deque<WriteJob> &queue = queues_[shard];
    // Opened at this writer's first job, closed when it ends.
    std::unique_ptr<MemberReader> reader;
    for (;;) {
        WriteJob job;
        {
            std::unique_lock lock(mutex_);
            work_[shard].wait(lock, [&] { return closing_ || !queue.empty(); });
            // Jobs past the stop line are dropped unwritten.
            while (!queue.empty() && queue.front().index > std::min(lastKept_, failedIndex_)) {
                // A dropped job gives back all that submit counted for it, or drain would never
                // return. Erasing by iterator takes out one entry; erasing by value would take
                // every equal offset.
                if (queue.front().decodeHere)
                    pendingOffsets_.erase(pendingOffsets_.find(queue.front().archiveOffset));
                bytesHeld_ -= queue.front().bytes;
                --outstanding_;
                queue.pop_front();
                changed_.notify_all();
            }
            if (queue.empty()) {
                // Closing alone does not end a writer: jobs up to the stop line are still taken,
                // and it leaves only when its queue is empty.
                if (closing_)
                    break;
                continue;
            }
            job = std::move(queue.front());
            queue.pop_front();
        }
        // Looked up afresh at each block, since a stop or another writer's failure can lower the
        // line while this file is being written.
        const auto stopped = [&] {
            std::lock_guard lock(mutex_);
            return job.index > std::min(lastKept_, failedIndex_);
        };
        try {
            if (job.decodeHere) {
                if (!reader)
                    reader = readers_();
                std::int64_t counted = 0;
                const auto decode = [&](const MemberReader::Sink &sink) {
                    reader->read(job, [&](const char *data, std::size_t size, std::int64_t offset) {
                        sink(data, size, offset);
                        counted += std::int64_t(size);
                        decoded_.fetch_add(std::int64_t(size), std::memory_order_relaxed);
                    });
                };
                bool written = true;
                if (to_) {
                    written = writeFile(*to_, job, replacedFolder_, decode, stopped);
                } else {
                    try {
                        decode([&](const char *, std::size_t, std::int64_t) {
                            if (stopped())
                                throw Stopped{};
                        });
                    } catch (const Stopped &) {
                        written = false;
                    }
                }
                // Holes reach the sink as no block, so the rest of the size is added at the end:
                // size 100 with blocks totalling 60 adds 40. A member given up midway adds nothing
                // here.
                if (written && job.size > counted)
                    decoded_.fetch_add(job.size - counted, std::memory_order_relaxed);
            } else {
                writeFile(*to_, job, replacedFolder_, [&](const auto &sink) {
                    for (const auto &block : job.blocks)
                        sink(block.bytes.data(), block.bytes.size(), block.offset);
                }, stopped);
            }
        } catch (...) {
            std::lock_guard lock(mutex_);
            // Writers fail in no fixed order: after a failure at 12, one at 7 replaces it, and one
            // at 15 would not. Lowering the index also makes the other writers give up the members
            // after it.
            if (job.index < failedIndex_) {
                failedIndex_ = job.index;
                failure_ = std::current_exception();
            }
        }
        // Failed and abandoned jobs come through here too, so their bytes and place are freed just
        // like those of a written one.
        finished_.fetch_add(1, std::memory_order_relaxed);
        std::lock_guard lock(mutex_);
        if (job.decodeHere)
            pendingOffsets_.erase(pendingOffsets_.find(job.archiveOffset));
        bytesHeld_ -= job.bytes;
        --outstanding_;
        changed_.notify_all();
    }
}

} // namespace kestrum::detail
