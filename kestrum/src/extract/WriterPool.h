#pragma once

#include "../Handles.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrum::detail {

class DiskWriter;

// One small regular file, decoded in full, waiting for a writer.
struct WriteJob {
    std::int64_t index = 0; // the member's place in the archive
    EntryHandle header;     // pathname already the destination
    std::string memberPath;
    struct Block {
        std::int64_t offset;
        std::string bytes;
    };
    std::vector<Block> blocks;
    std::size_t bytes = 0;
};

// Writer threads, each with its own disk writer, fed in archive order through a queue that
// holds at most `byteLimit` bytes of decoded data. Writers only ever create regular files in
// folders that already exist; everything else stays with the decoding thread.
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
    void work(std::unique_ptr<DiskWriter> writer);
    void rethrowFailure();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<WriteJob> queue_;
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
