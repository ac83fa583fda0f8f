#include "Prefetch.h"

#include "Headers.h"
#include "MemberData.h"

#include <kestrum/ArchiveError.h>

#include <algorithm>
#include <chrono>
#include <optional>

namespace kestrum::detail::rar {

namespace {

// The member's size, weighed by how slowly it decodes: RAR 2.9 PPMd (its first block says so
// in its first bit; encrypted, it cannot be told) is some 30 times slower than LZ.
std::uint64_t workOf(const Archive &archive, const Member &m)
{
    if (*m.method != Method::rar29)
        return m.size;
    std::uint8_t first = 0x80;
    const Piece &p = m.pieces.front();
    if (!p.encryption && p.length > 0)
        readAt(archive, p.volume, p.offset, &first, 1);
    return (first & 0x80) ? m.size * 32 : m.size;
}

} // namespace

Prefetch::Prefetch(const Archive &archive, Keys &keys, std::function<bool()> stop, unsigned threads, std::uint64_t budget)
    : archive_(archive), keys_(keys), stop_(std::move(stop)), budget_(budget), covered_(archive.members.size(), false)
{
    // A member of a solid run needs the window of the one before; a big one is decoded by the
    // reader as it goes (its decoder has threads of its own); stored ones cost only reading.
    for (std::size_t i = 0; i < archive.members.size(); ++i) {
        const Member &m = archive.members[i];
        if (m.method && !m.solid && m.hasData() && m.complete && m.packedSize() > 0 && m.size <= budget / 4) {
            const bool nextSolid = i + 1 < archive.members.size() && archive.members[i + 1].solid;
            if (nextSolid)
                continue; // the start of a run: the reader decodes it so the run can go on
            covered_[i] = true;
            order_.push_back(i);
        }
    }
    // Starting the threads costs about a millisecond, what decoding a few hundred KiB of LZ
    // takes, or a few KiB of PPMd: an archive of little work is decoded faster by the reader.
    std::uint64_t effort = 0;
    for (std::size_t i = 0; i < order_.size() && effort < kMinimumWork; ++i)
        effort += workOf(archive, archive.members[order_[i]]);
    if (order_.size() < 2 || effort < kMinimumWork)
        return;
    threads = std::min<unsigned>(threads, unsigned(order_.size()));
    for (unsigned t = 0; t < threads; ++t)
        threads_.emplace_back([this] { work(); });
}

Prefetch::~Prefetch()
{
    {
        const std::lock_guard lock(mutex_);
        quit_ = true;
    }
    changed_.notify_all();
    for (std::thread &t : threads_)
        t.join();
}

bool Prefetch::covers(std::size_t index) const
{
    return !threads_.empty() && index < covered_.size() && covered_[index];
}

void Prefetch::work()
{
    // One decoder per worker, kept from member to member (its indexes only grow): a fresh one
    // each time would allocate its window and PPMd model again, and once glibc has freed a
    // big block it serves the next calloc from the heap, zeroing all of it (a 20 KB PPMd
    // member then took 20 ms). Remade after a failure, which may leave it midway.
    std::optional<MemberData> data;
    for (;;) {
        std::size_t index = 0;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] {
                if (quit_ || next_ >= order_.size())
                    return true;
                const std::uint64_t size = archive_.members[order_[next_]].size;
                return held_ == 0 || held_ + size <= budget_;
            });
            if (quit_ || next_ >= order_.size())
                return;
            index = order_[next_++];
            if (index < passed_)
                continue;
            held_ += archive_.members[index].size;
            results_[index];
        }
        Result result;
        try {
            if (!data)
                data.emplace(archive_, keys_, [this] {
                    {
                        const std::lock_guard lock(mutex_);
                        if (quit_)
                            return true;
                    }
                    return stop_ && stop_();
                });
            data->start(index);
            result.bytes.resize(std::size_t(archive_.members[index].size));
            std::size_t at = 0;
            while (std::size_t n = data->read(result.bytes.data() + at, std::min<std::size_t>(1 << 20, result.bytes.size() - at)))
                at += n;
            if (at != result.bytes.size())
                throw ArchiveError::readFailed("RAR 数据比头部说的短");
        } catch (...) {
            result.failure = std::current_exception();
            result.bytes.clear();
            data.reset();
        }
        {
            const std::lock_guard lock(mutex_);
            auto found = results_.find(index);
            if (found != results_.end()) {
                result.done = true;
                found->second = std::move(result);
            }
        }
        changed_.notify_all();
    }
}

void Prefetch::passed(std::size_t index)
{
    {
        const std::lock_guard lock(mutex_);
        passed_ = std::max(passed_, index);
        for (auto it = results_.begin(); it != results_.end() && it->first < passed_;) {
            if (!it->second.done) {
                ++it; // still decoding: its worker gives the reservation back when done
                continue;
            }
            held_ -= archive_.members[it->first].size;
            it = results_.erase(it);
        }
    }
    changed_.notify_all();
}

std::vector<std::uint8_t> Prefetch::take(std::size_t index, const std::function<bool()> &stop)
{
    passed(index);
    const std::size_t position = std::size_t(std::find(order_.begin(), order_.end(), index) - order_.begin());
    std::unique_lock lock(mutex_);
    // The wait asks the reader's stop hook every 20 ms: a cancel need not wait for the member.
    while (!changed_.wait_for(lock, std::chrono::milliseconds(20), [&] {
        const auto found = results_.find(index);
        return quit_ || (found != results_.end() && found->second.done) || (found == results_.end() && next_ > position);
    })) {
        lock.unlock();
        if (stop && stop())
            throw ArchiveError::cancelled();
        lock.lock();
    }
    const auto found = results_.find(index);
    if (found == results_.end())
        throw ArchiveError::readFailed("RAR 预读失序");
    Result result = std::move(found->second);
    held_ -= archive_.members[index].size;
    results_.erase(found);
    lock.unlock();
    changed_.notify_all();
    if (result.failure)
        std::rethrow_exception(result.failure);
    return std::move(result.bytes);
}

} // namespace kestrum::detail::rar
