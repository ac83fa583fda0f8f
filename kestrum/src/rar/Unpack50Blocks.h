#pragma once

// The RAR 5.0 codec split in two stages, so blocks can be Huffman-decoded on other threads
// ahead of the LZ stage: a batch of whole blocks goes in, a list of sequences (literals, then a
// match, a repeat or a filter) comes out. Distances that depend on earlier matches (the repeat
// codes) are left for the LZ stage, which alone sees every sequence in order.

#include "Unpack50Bits.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrum::detail::rar::unpack50 {

inline constexpr unsigned mainSymbols = 306;
inline constexpr unsigned lowDistanceSymbols = 16;
inline constexpr unsigned lengthSymbols = 44;
inline constexpr unsigned distanceSymbols50 = 64;
inline constexpr unsigned distanceSymbols70 = 80;
inline constexpr unsigned maxTableLengths = mainSymbols + distanceSymbols70 + lowDistanceSymbols + lengthSymbols;

// Reads the code lengths at the start of a block into `lengths`; false when they are damaged.
bool readTableLengths(BitReader &in, std::uint8_t *lengths, unsigned distanceSymbols);

struct Tables {
    HuffmanTable main;
    HuffmanTable distance;
    HuffmanTable lowDistance;
    HuffmanTable length;
    void build(const std::uint8_t *lengths, unsigned distanceSymbols);
};

// The length a length slot stands for, its extra bits read from `in`.
inline unsigned slotToLength(unsigned slot, BitReader &in)
{
    if (slot < 8)
        return slot + 2;
    const unsigned extra = slot / 4 - 1;
    return 2 + ((4 | (slot & 3)) << extra) + static_cast<unsigned>(in.take(extra));
}

struct Match {
    unsigned length;
    std::uint64_t distance;
};

// A new match, after a main symbol of 262 or more: the length from the symbol, the distance
// from its code (the low four bits of a far one through their own table), and the length one
// longer past each of three distances.
inline Match readMatch(unsigned symbol, const Tables &tables, BitReader &in)
{
    unsigned length = slotToLength(symbol - 262, in);
    const unsigned code = tables.distance.decode(in);
    std::uint64_t distance = 1;
    if (code < 4) {
        distance += code;
    } else {
        const unsigned extra = code / 2 - 1;
        distance += std::uint64_t(2 | (code & 1)) << extra;
        if (extra >= 4) {
            if (extra > 4)
                distance += in.take(extra - 4) << 4;
            distance += tables.lowDistance.decode(in);
        } else {
            distance += in.take(extra);
        }
    }
    if (distance > 0x100) {
        ++length;
        if (distance > 0x2000) {
            ++length;
            if (distance > 0x40000)
                ++length;
        }
    }
    return {length, distance};
}

// Markers in Sequence::distance; real distances are far below them.
inline constexpr std::uint64_t repeatMark = ~std::uint64_t(0) - 8; // + index 0 to 3
inline constexpr std::uint64_t lastMatchMark = repeatMark + 4;
inline constexpr std::uint64_t filterMark = repeatMark + 5;

struct Sequence {
    std::uint32_t literals; // taken from the batch's literal bytes first
    std::uint32_t length;   // match length; 0 when there is no match
    std::uint64_t distance;
};

struct FilterCode {
    std::uint32_t start; // from the position where the sequence puts it
    std::uint32_t length;
    std::uint8_t type;
    std::uint8_t channels;
};

struct RawBlock {
    std::vector<std::uint8_t> data; // the block, readerPadding zero bytes after it
    std::uint64_t startBit = 0;     // after its tables
    std::uint64_t endBit = 0;
    std::uint8_t lengths[maxTableLengths]; // the code lengths in force
};

// Batches are reused once the LZ stage is done with them, so their buffers keep their capacity
// and the steady state allocates nothing.
struct Batch {
    std::vector<RawBlock> blocks; // the first blockCount are this batch's
    std::size_t blockCount = 0;
    unsigned distanceSymbols = distanceSymbols50;
    bool endsData = false; // the member's last block is in it, or its packed data ended
    // A block too big to hand to a worker (its sequences could take many times its size) ends
    // the batch and is decoded by the LZ stage itself, after the batch's sequences.
    bool hasInline = false;
    RawBlock inlineBlock;

    std::vector<std::uint8_t> literals;
    std::vector<Sequence> sequences;
    std::vector<FilterCode> filters;
    bool damaged = false;

    // Empties it for reuse, keeping every buffer's capacity.
    void reset();

    std::mutex mutex;
    std::condition_variable doneChanged;
    bool done = false;
};

// Huffman-decodes every block of `batch` into its sequences; sets `damaged` instead of throwing.
void decodeBatch(Batch &batch);

// Threads that decode batches in the order they are given. Each batch is waited for with
// waitFor; the pool ends (joining its threads) on destruction, dropping batches not yet begun.
class BatchPool {
public:
    explicit BatchPool(unsigned threads);
    ~BatchPool();
    BatchPool(const BatchPool &) = delete;
    BatchPool &operator=(const BatchPool &) = delete;

    void submit(std::shared_ptr<Batch> batch);
    static void waitFor(Batch &batch);

private:
    void work();

    std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<std::shared_ptr<Batch>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

} // namespace kestrum::detail::rar::unpack50
