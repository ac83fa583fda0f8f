#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kestrum::detail::sevenzip {

using Block = std::vector<std::uint8_t>;

// Runs `work` on submitted blocks in worker threads and hands the results back in submission
// order. Each block belongs to one thread at a time: the submitter gives it up, one worker
// turns it into its result, the taker owns that result. The destructor stops and joins every
// worker, whatever is still queued, so no thread outlives the pool.
class OrderedBlockPool {
public:
    // `work` returns early (its result is dropped) once `stop` is set.
    using Work = std::function<Block(const Block &input, const std::atomic<bool> &stop)>;

    OrderedBlockPool(unsigned threads, std::size_t maxInFlight, Work work);
    ~OrderedBlockPool();
    OrderedBlockPool(const OrderedBlockPool &) = delete;
    OrderedBlockPool &operator=(const OrderedBlockPool &) = delete;

    // Blocks submitted and not yet taken.
    std::size_t inFlight() const;
    bool full() const { return inFlight() >= maxInFlight_; }
    void submit(Block block);
    // The next result in submission order, or nothing when it is not ready within `timeout`.
    // Rethrows what a worker threw.
    std::optional<Block> next(std::chrono::milliseconds timeout);

private:
    void run();
    void shutdown();

    const std::size_t maxInFlight_;
    const Work work_;
    mutable std::mutex mutex_;
    std::condition_variable queued_;
    std::condition_variable finished_;
    std::deque<std::pair<std::uint64_t, Block>> pending_;
    std::map<std::uint64_t, Block> done_;
    std::uint64_t submitted_ = 0;
    std::uint64_t taken_ = 0;
    std::exception_ptr failure_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

} // namespace kestrum::detail::sevenzip
