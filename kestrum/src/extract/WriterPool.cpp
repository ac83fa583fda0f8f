#include "WriterPool.h"

#include "DiskWriter.h"
#include "../Utf8Locale.h"

#include <kestrum/ArchiveError.h>

#include <memory>

namespace kestrum::detail {

WriterPool::WriterPool(unsigned threads, std::size_t byteLimit) : byteLimit_(byteLimit)
{
    std::vector<std::unique_ptr<DiskWriter>> writers;
    for (unsigned i = 0; i < threads; ++i)
        writers.push_back(std::make_unique<DiskWriter>());
    threads_.reserve(threads);
    for (auto &writer : writers)
        threads_.emplace_back([this, w = std::move(writer)]() mutable { work(std::move(w)); });
}

WriterPool::~WriterPool()
{
    stop(-1);
}

void WriterPool::rethrowFailure()
{
    if (failure_)
        std::rethrow_exception(failure_);
}

void WriterPool::submit(WriteJob job)
{
    std::unique_lock lock(mutex_);
    // A job larger than the limit still goes, alone, so nothing waits forever.
    changed_.wait(lock, [&] { return failure_ || bytesHeld_ == 0 || bytesHeld_ + job.bytes <= byteLimit_; });
    rethrowFailure();
    bytesHeld_ += job.bytes;
    ++outstanding_;
    queue_.push_back(std::move(job));
    changed_.notify_all();
}

void WriterPool::drain()
{
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return outstanding_ == 0; });
    rethrowFailure();
}

void WriterPool::stop(std::int64_t lastKept) noexcept
{
    {
        std::lock_guard lock(mutex_);
        lastKept_ = std::min(lastKept_, lastKept);
        closing_ = true;
        changed_.notify_all();
    }
    threads_.clear(); // joins
}

void WriterPool::work(std::unique_ptr<DiskWriter> writer)
{
    Utf8Locale locale;
    for (;;) {
        WriteJob job;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return closing_ || !queue_.empty(); });
            // Jobs past the stop line are dropped unwritten.
            while (!queue_.empty() && queue_.front().index > std::min(lastKept_, failedIndex_)) {
                bytesHeld_ -= queue_.front().bytes;
                --outstanding_;
                queue_.pop_front();
                changed_.notify_all();
            }
            if (queue_.empty()) {
                if (closing_)
                    break;
                continue;
            }
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        const auto stopped = [&] {
            std::lock_guard lock(mutex_);
            return job.index > std::min(lastKept_, failedIndex_);
        };
        try {
            writer->begin(job.header.get(), job.memberPath);
            for (const auto &block : job.blocks) {
                if (stopped())
                    break;
                writer->write(block.bytes.data(), block.bytes.size(), block.offset);
            }
            if (stopped())
                writer->abandon();
            else
                writer->finish();
        } catch (...) {
            writer->abandon();
            std::lock_guard lock(mutex_);
            if (job.index < failedIndex_) {
                failedIndex_ = job.index;
                failure_ = std::current_exception();
            }
        }
        std::lock_guard lock(mutex_);
        bytesHeld_ -= job.bytes;
        --outstanding_;
        changed_.notify_all();
    }
    try {
        writer->close();
    } catch (...) {
    }
}

} // namespace kestrum::detail
