#pragma once

#include <ctime>
#include <optional>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kestrum::detail {

class Destination;

// One regular file waiting for a writer: its data decoded in full, or (`decodeHere`) left in the
// archive for the writer to decode through a read handle of its own.
struct WriteJob {
    std::int64_t index = 0; // the member's place in the archive
    bool decodeHere = false;
    bool encrypted = false;
    std::int64_t archiveOffset = 0; // of a `decodeHere` member, as read by the decoding thread
    std::string key; // below the destination, as Destination takes it
    std::string memberPath;
    std::int64_t size = 0;
    unsigned perm = 0600;
    std::optional<timespec> modified, accessed;
    struct Block {
        std::int64_t offset;
        std::string bytes;
    };
    std::vector<Block> blocks;
    std::size_t bytes = 0; // held in memory, or for `decodeHere` the declared size
};

// A writer's own way into the archive: hands every data block of the job's member to `sink`,
// in order, and throws the read error as the decoding thread would. Made, used and destroyed on
// one writer thread; the jobs it is given have increasing indices.
class MemberReader {
public:
    using Sink = std::function<void(const char *data, std::size_t size, std::int64_t offset)>;
    virtual ~MemberReader() = default;
    virtual void read(const WriteJob &job, const Sink &sink) = 0;
};
using MemberReaderFactory = std::function<std::unique_ptr<MemberReader>()>;

// Writer threads fed in archive order through a queue that holds at most `byteLimit` bytes of
// decoded data. Writers only ever create regular files in folders that already exist, through
// `Destination` as the decoding thread does (what is in the way is unlinked, mode and times set
// from the member); everything else stays with the decoding thread.
// They do not use libarchive's disk writer: it sets the process umask to 0 and back inside every
// header it writes, so files and folders made at the same moment by other writers would get
// wrong modes, and two such flips interleaved can leave the umask at 0 for good.
//
// With a reader factory the writers decode too: every job is `decodeHere`, all writers take from
// one queue in archive order (so each one's indices increase), and `byteLimit` bounds the
// declared sizes of the members not yet written, which no memory holds.
class WriterPool {
public:
    WriterPool(const Destination &to, unsigned threads, std::size_t byteLimit, MemberReaderFactory readers = {});
    // Checks only (testing): each `decodeHere` job's member is read through its reader and
    // nothing is written.
    WriterPool(unsigned threads, std::size_t byteLimit, MemberReaderFactory readers);
    ~WriterPool(); // stops (keeping nothing unfinished) and joins
    WriterPool(const WriterPool &) = delete;
    WriterPool &operator=(const WriterPool &) = delete;

    // Called every few milliseconds while submit or drain waits, on the waiting thread and
    // without the pool's lock: a throw from it ends the wait (a cancel while writers decode).
    void whileWaiting(std::function<void()> hook) { whileWaiting_ = std::move(hook); }
    // Waits for room, then queues the job. Throws the earliest writer failure.
    void submit(WriteJob job);
    // Waits until every queued job is written. Throws the earliest writer failure.
    void drain();
    // Bytes of `decodeHere` members written so far (a hole counts once its member is done).
    std::int64_t decodedBytes() const { return decoded_.load(std::memory_order_relaxed); }
    // Jobs done so far, written or checked.
    std::int64_t finishedJobs() const { return finished_.load(std::memory_order_relaxed); }
    // The index of the earliest member a writer failed at, if any.
    std::optional<std::int64_t> failedIndex();
    // True once since a writer removed a folder to put a file in its place.
    bool takeReplacedFolder() { return replacedFolder_.exchange(false); }
    // The archive offset of the earliest `decodeHere` member not yet written, if any.
    std::optional<std::int64_t> oldestPendingOffset();
    // Members after `lastKept` are not written; the ones being written are removed. Joins.
    void stop(std::int64_t lastKept) noexcept;
    // After stop: throws the failure of a member at or before `index`, if a writer had one.
    void rethrowFailureUpTo(std::int64_t index);

private:
    WriterPool(const Destination *to, unsigned threads, std::size_t byteLimit, MemberReaderFactory readers);
    void work(std::size_t writer);
    void rethrowFailure();
    template <typename Ready>
    void waitUntil(std::unique_lock<std::mutex> &lock, Ready &&ready);

    const Destination *to_; // none when checking only
    std::mutex mutex_;
    // One queue per writer, chosen by the file's folder: the kernel creates one file at a time in
    // a folder, so writers sharing one would wait on each other; a folder's files stay in order.
    // Writers that decode share one.
    std::vector<std::deque<WriteJob>> queues_;
    std::vector<std::condition_variable> work_; // each writer waits for a job in its queue
    std::condition_variable changed_;           // the decoding thread waits for room or an empty pool
    MemberReaderFactory readers_;
    std::function<void()> whileWaiting_;
    std::atomic<std::int64_t> decoded_{0};
    std::atomic<std::int64_t> finished_{0};
    std::atomic<bool> replacedFolder_{false};
    std::multiset<std::int64_t> pendingOffsets_;
    std::size_t byteLimit_;
    std::size_t bytesHeld_ = 0; // queued or being written
    std::size_t outstanding_ = 0;
    bool closing_ = false;
    // Jobs with a higher index are dropped, or abandoned between blocks.
    std::int64_t lastKept_ = INT64_MAX;
    std::int64_t failedIndex_ = INT64_MAX;
    std::exception_ptr failure_;
    std::vector<std::jthread> threads_;
};

} // namespace kestrum::detail
