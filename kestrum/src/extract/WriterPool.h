#pragma once

#include <ctime>
#include <optional>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrum::detail {

// One small regular file, decoded in full, waiting for a writer.
struct WriteJob {
    std::int64_t index = 0; // the member's place in the archive
    std::string destination;
    std::string memberPath;
    std::int64_t size = 0;
    unsigned perm = 0600;
    std::optional<timespec> modified, accessed;
    struct Block {
        std::int64_t offset;
        std::string bytes;
    };
    std::vector<Block> blocks;
    std::size_t bytes = 0;
};

// Writer threads fed in archive order through a queue that holds at most `byteLimit` bytes of
// decoded data. Writers only ever create regular files in folders that already exist, as
// libarchive's disk writer does with the extraction's options (what is in the way is unlinked,
// mode and times set from the member); everything else stays with the decoding thread.
// They do not use libarchive's disk writer: it sets the process umask to 0 and back inside every
// header it writes, so files and folders made at the same moment by other writers would get
// wrong modes, and two such flips interleaved can leave the umask at 0 for good.
class WriterPool {
public:
    WriterPool(unsigned threads, std::size_t byteLimit);
    ~WriterPool(); // stops (keeping nothing unfinished) and joins
    WriterPool(const WriterPool &) = delete;
    WriterPool &operator=(const WriterPool &) = delete;

    // Waits for room, then queues the job. Throws the earliest writer failure.
    void submit(WriteJob job);
    // Waits until every queued job is written. Throws the earliest writer failure.
    void drain();
    // Members after `lastKept` are not written; the ones being written are removed. Joins.
    void stop(std::int64_t lastKept) noexcept;

private:
    void work(std::size_t shard);
    void rethrowFailure();

    std::mutex mutex_;
    // One queue per writer, chosen by the file's folder: the kernel creates one file at a time in
    // a folder, so writers sharing one would wait on each other; a folder's files stay in order.
    std::vector<std::deque<WriteJob>> queues_;
    std::vector<std::condition_variable> work_; // each writer waits for a job in its queue
    std::condition_variable changed_;           // the decoding thread waits for room or an empty pool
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
