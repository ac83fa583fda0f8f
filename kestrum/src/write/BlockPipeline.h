#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace kestrum::detail {

// A fixed set of threads running queued tasks. The destructor drops what has not started,
// waits for what has and joins every thread, so nothing outlives the owner whatever it threw.
class WorkerPool {
public:
    explicit WorkerPool(unsigned threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    void post(std::function<void()> task);

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// Recycles byte buffers between the reading thread and the workers: a fresh allocation per
// block would cost its page faults again for every block of a big file.
class BufferPool {
public:
    using Buffer = std::vector<unsigned char>;

    BufferPool() : state_(std::make_shared<State>()) {}

    // An empty buffer with `capacity` reserved; it comes back here when its last owner lets go,
    // even after the pool itself is gone.
    std::shared_ptr<Buffer> take(std::size_t capacity)
    {
        std::unique_ptr<Buffer> buffer;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->free.empty()) {
                buffer = std::move(state_->free.back());
                state_->free.pop_back();
            }
        }
        if (!buffer)
            buffer = std::make_unique<Buffer>();
        buffer->clear();
        buffer->reserve(capacity);
        return {buffer.release(), [state = state_](Buffer *b) {
                    std::unique_ptr<Buffer> owned(b);
                    std::lock_guard lock(state->mutex);
                    if (state->free.size() < kKept)
                        state->free.push_back(std::move(owned));
                }};
    }

private:
    static constexpr std::size_t kKept = 256;
    struct State {
        std::mutex mutex;
        std::vector<std::unique_ptr<Buffer>> free;
    };
    std::shared_ptr<State> state_;
};

// Ordered parallel work: tasks run on the pool, their results reach `sink` on the calling
// thread in the order the tasks were pushed, so the output is the same for any thread count.
// At most `window` results are in flight (memory stays bounded and the caller, which reads the
// input, is held back). With one thread the tasks run inline, in order, with no pool at all.
template <class Result>
class OrderedPipeline {
public:
    using Sink = std::function<void(Result &&)>;

    // `whileWaiting`, when given, runs on the calling thread every 100 ms that the oldest
    // result keeps it waiting (progress, and a stop that throws, while one block is long).
    OrderedPipeline(unsigned threads, Sink sink, std::function<void()> whileWaiting = {})
        : window_(threads > 1 ? std::size_t(threads) * 2 : 0), sink_(std::move(sink)), whileWaiting_(std::move(whileWaiting))
    {
        if (threads > 1)
            pool_.emplace(threads);
    }

    // Futures of tasks dropped by the pool's destructor are abandoned, never waited on.
    ~OrderedPipeline() = default;

    void push(std::function<Result()> work)
    {
        if (!pool_) {
            sink_(work());
            return;
        }
        auto task = std::make_shared<std::packaged_task<Result()>>(std::move(work));
        inFlight_.push_back(task->get_future());
        pool_->post([task] { (*task)(); });
        while (inFlight_.size() > window_)
            deliverOldest();
    }

    // Hands every outstanding result to the sink; rethrows a task's exception.
    void finish()
    {
        while (!inFlight_.empty())
            deliverOldest();
    }

private:
    void deliverOldest()
    {
        if (whileWaiting_)
            while (inFlight_.front().wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
                whileWaiting_();
        std::future<Result> oldest = std::move(inFlight_.front());
        inFlight_.pop_front();
        sink_(oldest.get());
    }

    std::size_t window_;
    Sink sink_;
    std::function<void()> whileWaiting_;
    std::deque<std::future<Result>> inFlight_;
    // Declared last so it is destroyed (threads joined) before the futures and the sink go.
    std::optional<WorkerPool> pool_;
};

} // namespace kestrum::detail
