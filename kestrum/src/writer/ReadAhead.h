#pragma once

#include "Sources.h"

#include <kestrum/ArchiveWriter.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrum::detail {

// Files up to this size are read whole ahead of the encoders (one deflate block at most).
constexpr std::int64_t kReadWhole = 128 * 1024;

// One planned item as an encoder takes it.
struct PreparedItem {
    SourceAttributes attributes;
    // A regular file of at most kReadWhole bytes, read whole (an empty one is never opened).
    // Null for folders, links and larger files, which the encoder reads itself (SourceFile).
    std::shared_ptr<const std::vector<unsigned char>> contents;
};

// Looks at the plan's items and reads the small files whole on a thread of its own, in plan
// order, at most kAheadBytes of contents and kAheadItems items ahead of the encoders; with one
// thread it does the same work inline, as each item is asked for. A small file is read in one
// call asking one byte more than planned: anything but exactly the planned size throws
// sourceChanged, a file that cannot be opened or read cannotOpen, at that item's turn.
class ReadAhead {
public:
    // `attributes`: the plan's, index for index; without them each item is looked at here.
    ReadAhead(const std::vector<ArchiveWriter::PlannedItem> &items, const std::vector<SourceAttributes> *attributes,
              bool threaded);
    ~ReadAhead();
    ReadAhead(const ReadAhead &) = delete;
    ReadAhead &operator=(const ReadAhead &) = delete;

    // The next item, in plan order; rethrows what preparing it threw.
    PreparedItem next();

    static constexpr std::size_t kAheadBytes = std::size_t(8) << 20;
    static constexpr std::size_t kAheadItems = 4096;
    // An encoder that found nothing ready waits for this much, not for every single item.
    static constexpr std::size_t kWakeItems = 64;
    static constexpr std::size_t kWakeBytes = std::size_t(1) << 20;

private:
    struct Slot {
        PreparedItem item;
        std::exception_ptr error;
    };
    class Reader;

    Slot prepare(std::size_t index, Reader &reader) const;
    void run();
    bool lowWater() const;

    const std::vector<ArchiveWriter::PlannedItem> &items_;
    const std::vector<SourceAttributes> *attributes_;
    std::size_t taken_ = 0;
    std::unique_ptr<Reader> inlineReader_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Slot> ready_;
    std::size_t readyBytes_ = 0;
    std::size_t produced_ = 0;
    bool stopping_ = false;
    bool producerWaiting_ = false;
    bool consumerWaiting_ = false;
    // Last: joined before anything it uses goes.
    std::thread thread_;
};

} // namespace kestrum::detail
