/*
 * Numbers blocks on submission, lets workers finish them in whatever order, and releases results
 * by number. A block moves from pending_ through work_ into done_, where next() waits for number
 * taken_. mutex_ guards the queues, counters and failure_. submit() never waits, so callers hold
 * to the limit by asking full().
 */
#include "BlockPool.h"

namespace kestrum::detail::sevenzip {

OrderedBlockPool::OrderedBlockPool(unsigned threads, std::size_t maxInFlight, Work work)
    : maxInFlight_(std::max<std::size_t>(1, maxInFlight)), work_(std::move(work))
{
    threads_.reserve(threads);
    // A throwing constructor skips the destructor, and destroying a joinable thread would
    // terminate the process.
    try {
        for (unsigned i = 0; i < threads; ++i)
            threads_.emplace_back([this] { run(); });
    } catch (...) {
        shutdown();
        throw;
    }
}

OrderedBlockPool::~OrderedBlockPool()
{
    shutdown();
}

void OrderedBlockPool::shutdown()
{
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that a worker about to wait can't miss the wakeup.
        stop_ = true;
    }
    queued_.notify_all();
    for (std::thread &t : threads_)
        if (t.joinable())
            t.join();
    threads_.clear();
}

std::size_t OrderedBlockPool::inFlight() const
{
    std::lock_guard lock(mutex_);
    return std::size_t(submitted_ - taken_);
}

void OrderedBlockPool::submit(Block block)
{
    {
        std::lock_guard lock(mutex_);
        pending_.emplace_back(submitted_++, std::move(block));
    }
    queued_.notify_one();
}

std::optional<Block> OrderedBlockPool::next(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    finished_.wait_for(lock, timeout, [&] { return failure_ || done_.count(taken_) > 0; });
    // A failure outranks finished results and stays set, so later calls rethrow it too.
    if (failure_)
        std::rethrow_exception(failure_);
    // If block 1 finishes before block 0, it stays in done_ and a timeout returns nothing.
    const auto found = done_.find(taken_);
    if (found == done_.end())
        return std::nullopt;
    Block result = std::move(found->second);
    done_.erase(found);
    ++taken_;
    return result;
}

void OrderedBlockPool::run()
{
    for (;;) {
        std::pair<std::uint64_t, Block> job;
        {
            std::unique_lock lock(mutex_);
            queued_.wait(lock, [&] { return stop_ || !pending_.empty(); });
            // Stopping wins over queued blocks, which are dropped.
            if (stop_)
                return;
            job = std::move(pending_.front());
            pending_.pop_front();
        }
        try {
            // Runs unlocked, so workers overlap.
            Block result = work_(job.second, stop_);
            job.second = Block();
            std::lock_guard lock(mutex_);
            done_.emplace(job.first, std::move(result));
        } catch (...) {
            std::lock_guard lock(mutex_);
            if (!failure_)
                failure_ = std::current_exception();
        }
        finished_.notify_all();
    }
}

} // namespace kestrum::detail::sevenzip
