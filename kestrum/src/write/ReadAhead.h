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

// Looks at the plan's items and reads the small files whole on threads of their own, in plan
// order, at most kAheadBytes of contents and kAheadItems items ahead of the encoders; with no
// thread it does the same work inline, as each item is asked for. A small file is read in one
// call asking one byte more than planned: anything but exactly the planned size throws
// sourceChanged, a file that cannot be opened or read cannotOpen, at that item's turn.
class ReadAhead {
public:
    // `attributes`: the plan's, index for index; without them each item is looked at here.
    // `readers` threads read (0: inline).
    ReadAhead(const std::vector<ArchiveWriter::PlannedItem> &items, const std::vector<SourceAttributes> *attributes,
              unsigned readers);
    ~ReadAhead();
    ReadAhead(const ReadAhead &) = delete;
    ReadAhead &operator=(const ReadAhead &) = delete;

    // Readers for a stage that may use `threads` threads: opening and reading is kernel work
    // per file, which a few threads share out, never more than a quarter of the cores.
    static unsigned readersFor(unsigned threads);

    // The next item, in plan order; rethrows what preparing it threw.
    PreparedItem next();

    static constexpr std::size_t kAheadBytes = std::size_t(8) << 20;
    static constexpr std::size_t kAheadItems = 4096;
    // An encoder that found nothing ready waits for this much, not for every single item.
    static constexpr std::size_t kWakeItems = 64;
    static constexpr std::size_t kWakeBytes = std::size_t(1) << 20;
    // Items a reader claims at a time.
    static constexpr std::size_t kClaim = 16;

private:
    struct Slot {
        PreparedItem item;
        std::exception_ptr error;
        std::size_t bytes = 0;
        bool ready = false;
    };
    class Reader;

    Slot prepare(std::size_t index, Reader &reader) const;
    void run();
    void stop();
    bool encoderMayGo() const;
    bool readersMayGo() const;

    const std::vector<ArchiveWriter::PlannedItem> &items_;
    const std::vector<SourceAttributes> *attributes_;
    std::unique_ptr<Reader> inlineReader_;

    std::mutex mutex_;
    std::condition_variable readersWake_;
    std::condition_variable encoderWake_;
    // Item i waits in ring_[i % kAheadItems] from its claim until the encoder takes it.
    std::vector<Slot> ring_;
    std::size_t claimed_ = 0;
    std::size_t taken_ = 0;
    std::size_t heldBytes_ = 0;
    unsigned readersWaiting_ = 0;
    bool encoderWaiting_ = false;
    bool stopping_ = false;
    // Last: joined before anything they use goes.
    std::vector<std::thread> threads_;
};

} // namespace kestrum::detail
