#pragma once

// Members of no solid run decoded ahead of the reader on worker threads, each whole into memory,
// so that extracting or testing many compressed members uses every core. Bounded: at most
// `budget` bytes decoded and not yet taken, members larger than a slice of it are left to the
// reader, and nothing runs ahead further than the budget reaches.

#include "Archive.h"
#include "Crypto.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kestrum::detail::rar {

class Prefetch {
public:
    Prefetch(const Archive &archive, Keys &keys, std::function<bool()> stop, unsigned threads, std::uint64_t budget);
    ~Prefetch();
    Prefetch(const Prefetch &) = delete;
    Prefetch &operator=(const Prefetch &) = delete;

    // Whether member `index` is decoded here rather than by the reader.
    bool covers(std::size_t index) const;
    // The member's bytes, once decoded and checked; rethrows its failure. Members before
    // `index` that were never taken are dropped. Only growing indexes, each once. While it
    // waits it asks `stop` (on the caller's thread) and throws cancelled when it answers true.
    std::vector<std::uint8_t> take(std::size_t index, const std::function<bool()> &stop);
    // The reader has moved past everything before `index`: their bytes are dropped.
    void passed(std::size_t index);

    // Covered members with less work than this in all (bytes of LZ output, PPMd weighed more)
    // are left to the reader.
    static constexpr std::uint64_t kMinimumWork = 256 << 10;

private:
    struct Result {
        bool done = false;
        std::vector<std::uint8_t> bytes;
        std::exception_ptr failure;
    };
    void work();

    const Archive &archive_;
    Keys &keys_;
    std::function<bool()> stop_;
    std::uint64_t budget_;
    std::vector<std::size_t> order_; // the members covered, in archive order
    std::vector<bool> covered_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t next_ = 0;     // in order_: the next to start
    std::size_t passed_ = 0;   // members below this index are no longer wanted
    std::uint64_t held_ = 0;   // bytes reserved by started and untaken members
    std::map<std::size_t, Result> results_;
    bool quit_ = false;
    std::vector<std::thread> threads_;
};

} // namespace kestrum::detail::rar
