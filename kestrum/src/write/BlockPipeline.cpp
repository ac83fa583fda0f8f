/*
 * Worker threads sleep on one condition variable and take tasks from a mutex-guarded queue in
 * posting order until stopping_ is set.
 */
#include "BlockPipeline.h"

namespace kestrum::detail {

WorkerPool::WorkerPool(unsigned threads)
{
    threads_.reserve(threads);
    // A throwing constructor gets no destructor call, and destroying a joinable thread ends the
    // process, so threads already started are joined here.
    try {
        for (unsigned i = 0; i < threads; ++i)
            threads_.emplace_back([this] { run(); });
    } catch (...) {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto &t : threads_)
            t.join();
        throw;
    }
}

WorkerPool::~WorkerPool()
{
    // Declared outside the lock so that dropped tasks are destroyed after mutex_ is released.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(tasks_);
    }
    wake_.notify_all();
    for (auto &t : threads_)
        t.join();
}

void WorkerPool::post(std::function<void()> task)
{
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void WorkerPool::run()
{
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            if (stopping_)
                return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

} // namespace kestrum::detail
