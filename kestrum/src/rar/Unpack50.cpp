#include "Unpack50.h"

#include "common/Threads.h"
#include "Unpack50Bits.h"
#include "Unpack50Blocks.h"
#include "Unpack50Filters.h"

#include <kestrum/ArchiveError.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <vector>

namespace kestrum::detail::rar {

namespace {

using namespace unpack50;


// The longest match is 4100 bytes: decoding stops this far short of bytes not yet handed out.
constexpr std::uint64_t headroom = 8192;
// Filters need their whole range in the window before any of it goes out.
constexpr std::uint64_t minimumWindow = 2 * maxFilterLength;
constexpr std::size_t maxPendingFilters = 8192;
constexpr std::uint64_t decodeStep = 1 << 20;
constexpr std::uint64_t threadedMinimum = 1 << 20;
constexpr std::size_t batchBytes = 128 << 10;
// The LZ stage is the slower one past three or four workers; more would only hold memory.
constexpr unsigned maxWorkers = 4;

[[noreturn]] void damaged()
{
    throw ArchiveError::readFailed("RAR 数据已损坏");
}

[[noreturn]] void truncated()
{
    throw ArchiveError::readFailed("RAR 压缩数据不完整");
}

class Unpack50 final : public Unpacker {
public:
    Unpack50(std::uint64_t dictionarySize, bool v7, unsigned threads, std::size_t inlineAbove)
        : distanceSymbols_(v7 ? distanceSymbols70 : distanceSymbols50), forcedThreads_(threads),
          inlineAbove_(inlineAbove ? inlineAbove : batchBytes)
    {
        requireMemory("RAR 字典", dictionarySize);
        fullWindow_ = std::max(std::bit_ceil(std::max<std::uint64_t>(dictionarySize, 1)), minimumWindow);
        input_.resize(inputSize);
    }

    void startMember(PackedReader packed, std::uint64_t unpackedSize, bool solid) override
    {
        if (solid && active_) {
            // The next member's matches reach into this one: it must be decoded to its end.
            std::uint8_t sink[4096];
            while (read(sink, sizeof sink) > 0) {
            }
        }
        packed_ = std::move(packed);
        inputAt_ = inputEnd_ = 0;
        packedEnded_ = false;
        lastBlock_ = false;
        decodedAll_ = false;
        bits_ = BitReader();
        inFlight_.clear();
        batchesEnded_ = false;
        batch_.reset();
        sequenceAt_ = literalAt_ = filterAt_ = 0;
        literalsLeft_ = 0;
        matchPending_ = false;
        inlineUsed_ = inlineActive_ = false;
        filters_.clear();
        filtered_.clear();
        filteredAt_ = 0;
        if (!solid) {
            tablesRead_ = false;
            std::fill(std::begin(oldDistance_), std::end(oldDistance_), 0);
            lastLength_ = 0;
            historyStart_ = unpackedAt_;
        }
        outAt_ = unpackedAt_;
        memberStart_ = unpackedAt_;
        memberEnd_ = unpackedSize == unknownSize ? unknownSize : memberStart_ + unpackedSize;
        reserveWindow(unpackedSize);
        const unsigned threads = forcedThreads_ ? forcedThreads_ : workerThreads();
        threaded_ = threads > 1 && (forcedThreads_ > 1 || unpackedSize == unknownSize || unpackedSize >= threadedMinimum);
        if (threaded_ && !pool_) {
            pool_ = std::make_unique<BatchPool>(std::min(threads - 1, maxWorkers));
            maxInFlight_ = std::min(threads - 1, maxWorkers) + 2;
        }
        if (!threaded_ && tablesRead_ && !tablesBuilt_) {
            tables_.build(lengths_, distanceSymbols_);
            tablesBuilt_ = true;
        }
        active_ = true;
    }

    std::size_t read(std::uint8_t *into, std::size_t size) override
    {
        std::size_t done = 0;
        while (done < size && active_) {
            if (filteredAt_ < filtered_.size()) {
                const std::size_t count = std::min(size - done, filtered_.size() - filteredAt_);
                std::memcpy(into + done, filtered_.data() + filteredAt_, count);
                filteredAt_ += count;
                done += count;
                continue;
            }
            if (outAt_ >= memberEnd_) {
                active_ = false;
                break;
            }
            std::uint64_t ready = std::min(unpackedAt_, memberEnd_);
            if (!filters_.empty())
                ready = std::min(ready, filters_.front().start);
            if (outAt_ < ready) {
                const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(ready - outAt_, size - done));
                copyOut(outAt_, into + done, count);
                outAt_ += count;
                done += count;
                continue;
            }
            if (!filters_.empty() && filters_.front().start == outAt_ && unpackedAt_ >= filterEnd(filters_.front())) {
                applyFront();
                continue;
            }
            if (decodedAll_ || unpackedAt_ >= memberEnd_) {
                if (!filters_.empty() && filters_.front().start < unpackedAt_)
                    damaged();
                if (memberEnd_ != unknownSize)
                    truncated();
                active_ = false;
                break;
            }
            // Decoding may run ahead of the output by the window less a match; a filter's range
            // must fit in that once the output has reached its start.
            std::uint64_t target = unpackedAt_ + decodeStep;
            const std::uint64_t room = outAt_ + windowSize_ - headroom;
            if (!filters_.empty()) {
                const Filter &front = filters_.front();
                if (filterEnd(front) <= room)
                    target = std::max(target, filterEnd(front));
                else if (outAt_ == front.start)
                    damaged();
            }
            target = std::min({target, room, memberEnd_});
            if (target <= unpackedAt_)
                damaged();
            if (threaded_)
                execute(target);
            else
                decode(target);
        }
        return done;
    }

    std::array<std::uint64_t, 4> applied() const { return applied_; }

private:
    static constexpr std::size_t inputSize = 1 << 16;

    static std::uint64_t filterEnd(const Filter &filter) { return filter.start + filter.length; }

    // Sizes the window for what this member can reach: all of the dictionary, or less when the
    // first member is small. When a solid member needs more, the window goes straight to the
    // whole dictionary: its pages are only taken as bytes land in them, and growing in steps
    // would copy the history each time and hold two windows at once.
    void reserveWindow(std::uint64_t unpackedSize)
    {
        std::uint64_t wanted = fullWindow_;
        if (unpackedSize != unknownSize) {
            const std::uint64_t history = unpackedAt_ - historyStart_;
            if (unpackedSize < fullWindow_ && history < fullWindow_)
                wanted = std::min(wanted, std::bit_ceil(std::max<std::uint64_t>(history + unpackedSize + 2 * headroom, 1 << 16)));
        }
        if (wanted <= windowSize_)
            return;
        if (windowSize_ > 0)
            wanted = fullWindow_;
        std::unique_ptr<std::uint8_t[]> grown(new (std::nothrow) std::uint8_t[wanted]);
        if (!grown)
            throw ArchiveError::readFailed("RAR 字典需要 " + memoryText(wanted) + " 内存，无法分配");
        const std::uint64_t keep = std::min(unpackedAt_ - historyStart_, windowSize_);
        for (std::uint64_t at = unpackedAt_ - keep; at < unpackedAt_;) {
            const std::uint64_t from = at & mask_;
            const std::uint64_t to = at & (wanted - 1);
            const std::uint64_t count = std::min({unpackedAt_ - at, windowSize_ - from, wanted - to});
            std::memcpy(grown.get() + to, window_.get() + from, static_cast<std::size_t>(count));
            at += count;
        }
        window_ = std::move(grown);
        windowSize_ = wanted;
        mask_ = wanted - 1;
    }

    void copyOut(std::uint64_t from, std::uint8_t *into, std::size_t count) const
    {
        const std::uint64_t offset = from & mask_;
        const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(count, windowSize_ - offset));
        std::memcpy(into, window_.get() + offset, first);
        std::memcpy(into + first, window_.get(), count - first);
    }

    void applyFront()
    {
        const Filter filter = filters_.front();
        filters_.pop_front();
        filtered_.resize(filter.length);
        copyOut(filter.start, filtered_.data(), filter.length);
        applyFilter(filter, filtered_.data(), filter.start - memberStart_, scratch_);
        ++applied_[static_cast<unsigned>(filter.type)];
        if (filterEnd(filter) > memberEnd_)
            filtered_.resize(static_cast<std::size_t>(memberEnd_ - filter.start));
        filteredAt_ = 0;
        outAt_ = filter.start + filtered_.size();
    }

    // Input: the member's packed bytes, through a small buffer so block headers cost no calls.
    bool readPacked(std::uint8_t *into, std::size_t count)
    {
        while (count > 0) {
            if (inputAt_ == inputEnd_) {
                if (packedEnded_)
                    return false;
                if (count >= inputSize) {
                    const std::size_t got = packed_(into, count);
                    if (got == 0) {
                        packedEnded_ = true;
                        return false;
                    }
                    into += got;
                    count -= got;
                    continue;
                }
                inputAt_ = 0;
                inputEnd_ = packed_(input_.data(), inputSize);
                if (inputEnd_ == 0) {
                    packedEnded_ = true;
                    return false;
                }
            }
            const std::size_t take = std::min(count, inputEnd_ - inputAt_);
            std::memcpy(into, input_.data() + inputAt_, take);
            inputAt_ += take;
            into += take;
            count -= take;
        }
        return true;
    }

    // Reads the next block whole into `data` (with the reader's padding) and notes its end
    // and flags; false at the end of the packed data.
    bool readBlockHeader(std::vector<std::uint8_t> &data)
    {
        std::uint8_t head[5];
        if (!readPacked(head, 2))
            return false;
        const std::uint8_t flags = head[0];
        const unsigned sizeBytes = ((flags >> 3) & 3) + 1;
        if (sizeBytes == 4)
            damaged();
        if (!readPacked(head + 2, sizeBytes))
            truncated();
        std::uint8_t check = 0x5A ^ flags;
        std::uint32_t blockSize = 0;
        for (unsigned i = 0; i < sizeBytes; ++i) {
            check ^= head[2 + i];
            blockSize |= std::uint32_t(head[2 + i]) << (8 * i);
        }
        if (check != head[1])
            damaged();
        data.resize(blockSize + readerPadding);
        if (!readPacked(data.data(), blockSize))
            truncated();
        std::memset(data.data() + blockSize, 0, readerPadding);
        blockEndBit_ = blockSize == 0 ? 0 : std::uint64_t(blockSize - 1) * 8 + (flags & 7) + 1;
        lastBlock_ = (flags & 0x40) != 0;
        blockHasTables_ = (flags & 0x80) != 0;
        return true;
    }

    // Loads the next block for the single-threaded path; false at the end of the packed data.
    bool readBlock()
    {
        if (!readBlockHeader(block_))
            return false;
        bits_ = BitReader(block_.data(), blockEndBit_);
        if (blockHasTables_)
            readTables();
        else if (!tablesRead_)
            damaged();
        return true;
    }

    void readTables()
    {
        if (!readTableLengths(bits_, lengths_, distanceSymbols_))
            damaged();
        tables_.build(lengths_, distanceSymbols_);
        tablesRead_ = true;
        tablesBuilt_ = true;
    }

    void readFilter()
    {
        const auto number = [this] {
            const unsigned bytes = static_cast<unsigned>(bits_.take(2)) + 1;
            std::uint32_t value = 0;
            for (unsigned i = 0; i < bytes; ++i)
                value |= static_cast<std::uint32_t>(bits_.take(8)) << (8 * i);
            return value;
        };
        Filter filter;
        filter.start = unpackedAt_ + number();
        filter.length = number();
        const auto type = static_cast<unsigned>(bits_.take(3));
        if (type > static_cast<unsigned>(FilterType::arm) || filter.length > maxFilterLength)
            damaged();
        filter.type = static_cast<FilterType>(type);
        if (filter.type == FilterType::delta)
            filter.channels = static_cast<std::uint8_t>(bits_.take(5) + 1);
        if (filter.length == 0)
            return;
        // Ranges come in order and apart; anything else cannot be written out in one pass.
        // Decoding pauses at maxPendingFilters for output to catch up: more than twice that
        // only comes from filters piling up ahead of the data.
        if ((!filters_.empty() && filter.start < filterEnd(filters_.back())) || filters_.size() >= 2 * maxPendingFilters)
            damaged();
        filters_.push_back(filter);
    }

    // The decoding loop's state, held in locals: stores through the window's byte pointer
    // could alias any member, which would make the compiler reload them after every byte.
    struct Hot {
        BitReader in;
        std::uint8_t *window;
        std::uint64_t mask;
        std::uint64_t size;
        std::uint64_t at;
        std::uint64_t history;
        std::uint64_t oldDistance[4];
        unsigned lastLength;
    };

    static void copyMatch(Hot &hot, unsigned length, std::uint64_t distance)
    {
        // A repeat before any match has distance 0: never written, only damaged.
        if (distance == 0 || distance > hot.at - hot.history || distance > hot.size)
            damaged();
        std::uint8_t *const window = hot.window;
        const std::uint64_t to = hot.at & hot.mask;
        const std::uint64_t from = (hot.at - distance) & hot.mask;
        hot.at += length;
        if (to + length <= hot.size && from + length <= hot.size) [[likely]] {
            std::uint8_t *out = window + to;
            const std::uint8_t *in = window + from;
            // Each chunk is loaded before it is stored, so a source at least a chunk behind is
            // all that chunked copies need.
            if (distance >= 16) {
                for (; length >= 16; length -= 16, in += 16, out += 16) {
                    std::uint8_t chunk[16];
                    std::memcpy(chunk, in, 16);
                    std::memcpy(out, chunk, 16);
                }
            } else if (distance == 1) {
                std::memset(out, *in, length);
                return;
            } else if (distance < 8) {
                // A pattern of period d repeats at any multiple of d: after the first few bytes
                // the copy can read from the nearest multiple that is at least 8 behind.
                const unsigned period = static_cast<unsigned>(distance) * ((8 + static_cast<unsigned>(distance) - 1) / static_cast<unsigned>(distance));
                const unsigned prefix = std::min<unsigned>(length, period - static_cast<unsigned>(distance));
                for (unsigned i = 0; i < prefix; ++i)
                    out[i] = in[i];
                out += prefix;
                length -= prefix;
                if (length == 0)
                    return;
                in = out - period;
            }
            for (; length >= 8; length -= 8, in += 8, out += 8) {
                std::uint8_t chunk[8];
                std::memcpy(chunk, in, 8);
                std::memcpy(out, chunk, 8);
            }
            for (; length > 0; --length)
                *out++ = *in++;
            return;
        }
        for (std::uint64_t i = 0; i < length; ++i)
            window[(to + i) & hot.mask] = window[(from + i) & hot.mask];
    }

    // Decodes until `target` is reached (a match may carry past it) or the packed data ends.
    void decode(std::uint64_t target)
    {
        Hot hot{bits_, window_.get(), mask_, windowSize_, unpackedAt_, historyStart_,
                {oldDistance_[0], oldDistance_[1], oldDistance_[2], oldDistance_[3]}, lastLength_};
        const auto save = [&] {
            bits_ = hot.in;
            unpackedAt_ = hot.at;
            std::copy(std::begin(hot.oldDistance), std::end(hot.oldDistance), std::begin(oldDistance_));
            lastLength_ = hot.lastLength;
        };
        while (hot.at < target) {
            if (hot.in.atEnd()) [[unlikely]] {
                save();
                if (bits_.overran())
                    damaged();
                if (inlineActive_) {
                    inlineActive_ = false;
                    return;
                }
                if (lastBlock_ || !readBlock()) {
                    decodedAll_ = true;
                    return;
                }
                hot.in = bits_;
                continue;
            }
            const unsigned symbol = tables_.main.decode(hot.in);
            if (symbol < 256) {
                hot.window[hot.at++ & hot.mask] = static_cast<std::uint8_t>(symbol);
                continue;
            }
            if (symbol >= 262) {
                const auto [length, distance] = readMatch(symbol, tables_, hot.in);
                hot.oldDistance[3] = hot.oldDistance[2];
                hot.oldDistance[2] = hot.oldDistance[1];
                hot.oldDistance[1] = hot.oldDistance[0];
                hot.oldDistance[0] = distance;
                hot.lastLength = length;
                copyMatch(hot, length, distance);
            } else if (symbol == 256) {
                save();
                readFilter();
                hot.in = bits_;
                if (filters_.size() >= maxPendingFilters)
                    return;
            } else if (symbol == 257) {
                if (hot.lastLength != 0)
                    copyMatch(hot, hot.lastLength, hot.oldDistance[0]);
            } else {
                const unsigned index = symbol - 258;
                const std::uint64_t distance = hot.oldDistance[index];
                for (unsigned i = index; i > 0; --i)
                    hot.oldDistance[i] = hot.oldDistance[i - 1];
                hot.oldDistance[0] = distance;
                const unsigned length = slotToLength(tables_.length.decode(hot.in), hot.in);
                hot.lastLength = length;
                copyMatch(hot, length, distance);
            }
        }
        save();
    }

    // The threaded path: the caller's thread reads whole blocks and their code lengths (both
    // cheap and in order), workers turn batches of blocks into sequences, and execute() below
    // applies them to the window in order.
    std::shared_ptr<Batch> readBatch()
    {
        std::shared_ptr<Batch> batch;
        if (!spare_.empty()) {
            batch = std::move(spare_.back());
            spare_.pop_back();
            batch->reset();
        } else {
            batch = std::make_shared<Batch>();
        }
        batch->distanceSymbols = distanceSymbols_;
        std::size_t bytes = 0;
        while (bytes < batchBytes) {
            if (batch->blockCount == batch->blocks.size())
                batch->blocks.emplace_back();
            RawBlock &block = batch->blocks[batch->blockCount];
            if (!readRawBlock(block)) {
                batch->endsData = true;
                break;
            }
            if (block.data.size() > inlineAbove_ + readerPadding) {
                std::swap(batch->inlineBlock, block);
                batch->hasInline = true;
                batch->endsData = lastBlock_;
                break;
            }
            bytes += block.data.size();
            ++batch->blockCount;
            if (lastBlock_) {
                batch->endsData = true;
                break;
            }
        }
        return batch;
    }

    bool readRawBlock(RawBlock &block)
    {
        if (!readBlockHeader(block.data))
            return false;
        block.endBit = blockEndBit_;
        if (blockHasTables_) {
            BitReader in(block.data.data(), block.endBit);
            if (!readTableLengths(in, lengths_, distanceSymbols_))
                damaged();
            block.startBit = in.position();
            tablesRead_ = true;
            tablesBuilt_ = false;
        } else if (!tablesRead_) {
            damaged();
        }
        std::memcpy(block.lengths, lengths_, sizeof lengths_);
        return true;
    }

    void fillPipeline()
    {
        while (!batchesEnded_ && inFlight_.size() < maxInFlight_) {
            auto batch = readBatch();
            batchesEnded_ = batch->endsData;
            pool_->submit(batch);
            inFlight_.push_back(std::move(batch));
        }
    }

    // The next batch, decoded; false when there is none.
    bool nextBatch()
    {
        if (batch_)
            spare_.push_back(std::move(batch_));
        fillPipeline();
        if (inFlight_.empty())
            return false;
        batch_ = std::move(inFlight_.front());
        inFlight_.pop_front();
        fillPipeline();
        BatchPool::waitFor(*batch_);
        if (batch_->damaged)
            damaged();
        sequenceAt_ = literalAt_ = filterAt_ = 0;
        inlineUsed_ = false;
        return true;
    }

    // Hands a batch's big block to the single-threaded decoder, which stops at its end.
    void startInline()
    {
        RawBlock &block = batch_->inlineBlock;
        std::swap(block_, block.data);
        bits_ = BitReader(block_.data(), block.endBit);
        bits_.skip(static_cast<unsigned>(block.startBit));
        tables_.build(block.lengths, distanceSymbols_);
        tablesBuilt_ = false; // lengths_ has moved on to blocks read since
        inlineUsed_ = true;
        inlineActive_ = true;
    }

    // Applies sequences until `target`. The fast loop works on local copies of the cursor,
    // for the same aliasing reason as Hot; anything unusual writes them back and reloads them.
    void execute(std::uint64_t target)
    {
        Hot hot{bits_, window_.get(), mask_, windowSize_, unpackedAt_, historyStart_,
                {oldDistance_[0], oldDistance_[1], oldDistance_[2], oldDistance_[3]}, lastLength_};
        const Sequence *sequences = nullptr;
        std::size_t sequenceCount = 0;
        const std::uint8_t *literals = nullptr;
        std::size_t sequenceAt = 0;
        std::size_t literalAt = 0;
        std::uint32_t literalsLeft = 0;
        bool matchPending = false;
        Sequence current{};
        const auto load = [&] {
            hot.at = unpackedAt_;
            std::copy(std::begin(oldDistance_), std::end(oldDistance_), std::begin(hot.oldDistance));
            hot.lastLength = lastLength_;
            sequences = batch_ ? batch_->sequences.data() : nullptr;
            sequenceCount = batch_ ? batch_->sequences.size() : 0;
            literals = batch_ ? batch_->literals.data() : nullptr;
            sequenceAt = sequenceAt_;
            literalAt = literalAt_;
            literalsLeft = literalsLeft_;
            matchPending = matchPending_;
            current = current_;
        };
        const auto save = [&] {
            unpackedAt_ = hot.at;
            std::copy(std::begin(hot.oldDistance), std::end(hot.oldDistance), std::begin(oldDistance_));
            lastLength_ = hot.lastLength;
            sequenceAt_ = sequenceAt;
            literalAt_ = literalAt;
            literalsLeft_ = literalsLeft;
            matchPending_ = matchPending;
            current_ = current;
        };
        load();
        while (hot.at < target) {
            if (literalsLeft > 0) {
                const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(literalsLeft, target - hot.at));
                const std::uint8_t *from = literals + literalAt;
                const std::uint64_t to = hot.at & hot.mask;
                if (to + count <= hot.size) [[likely]] {
                    for (std::uint32_t i = 0; i < count; ++i)
                        hot.window[to + i] = from[i];
                } else {
                    const std::size_t first = static_cast<std::size_t>(hot.size - to);
                    std::memcpy(hot.window + to, from, first);
                    std::memcpy(hot.window, from + first, count - first);
                }
                literalAt += count;
                literalsLeft -= count;
                hot.at += count;
                continue;
            }
            if (matchPending) {
                matchPending = false;
                const std::uint64_t distance = current.distance;
                if (distance < repeatMark) [[likely]] {
                    hot.oldDistance[3] = hot.oldDistance[2];
                    hot.oldDistance[2] = hot.oldDistance[1];
                    hot.oldDistance[1] = hot.oldDistance[0];
                    hot.oldDistance[0] = distance;
                    hot.lastLength = current.length;
                    copyMatch(hot, current.length, distance);
                } else if (distance == lastMatchMark) {
                    if (hot.lastLength != 0)
                        copyMatch(hot, hot.lastLength, hot.oldDistance[0]);
                } else if (distance == filterMark) {
                    save();
                    addFilter(batch_->filters[filterAt_++]);
                    if (filters_.size() >= maxPendingFilters)
                        return;
                } else {
                    const unsigned index = static_cast<unsigned>(distance - repeatMark);
                    const std::uint64_t repeated = hot.oldDistance[index];
                    for (unsigned i = index; i > 0; --i)
                        hot.oldDistance[i] = hot.oldDistance[i - 1];
                    hot.oldDistance[0] = repeated;
                    hot.lastLength = current.length;
                    copyMatch(hot, current.length, repeated);
                }
                continue;
            }
            if (sequenceAt < sequenceCount) [[likely]] {
                current = sequences[sequenceAt++];
                literalsLeft = current.literals;
                matchPending = current.distance != 0;
                continue;
            }
            // The batch is used up: its big block, the next batch, or the end.
            save();
            if (inlineActive_ || (batch_ && batch_->hasInline && !inlineUsed_)) {
                if (!inlineActive_)
                    startInline();
                decode(target);
                load();
                if (filters_.size() >= maxPendingFilters)
                    return;
                continue;
            }
            if ((batch_ && batch_->endsData) || !nextBatch()) {
                if (batch_)
                    spare_.push_back(std::move(batch_));
                decodedAll_ = true;
                return;
            }
            load();
        }
        save();
    }

    void addFilter(const FilterCode &code)
    {
        Filter filter;
        filter.start = unpackedAt_ + code.start;
        filter.length = code.length;
        filter.channels = code.channels;
        if (code.type > static_cast<unsigned>(FilterType::arm) || filter.length > maxFilterLength)
            damaged();
        filter.type = static_cast<FilterType>(code.type);
        if (filter.length == 0)
            return;
        if ((!filters_.empty() && filter.start < filterEnd(filters_.back())) || filters_.size() >= 2 * maxPendingFilters)
            damaged();
        filters_.push_back(filter);
    }

    const unsigned distanceSymbols_;
    const unsigned forcedThreads_;
    const std::size_t inlineAbove_;
    std::uint64_t fullWindow_ = 0;

    bool threaded_ = false;
    std::unique_ptr<BatchPool> pool_;
    unsigned maxInFlight_ = 0;
    std::deque<std::shared_ptr<Batch>> inFlight_;
    bool batchesEnded_ = false;
    std::shared_ptr<Batch> batch_;
    std::vector<std::shared_ptr<Batch>> spare_; // done with, for readBatch to fill again
    std::size_t sequenceAt_ = 0;
    std::size_t literalAt_ = 0;
    std::size_t filterAt_ = 0;
    std::uint32_t literalsLeft_ = 0;
    bool matchPending_ = false;
    Sequence current_{};
    bool inlineUsed_ = false;
    bool inlineActive_ = false;
    std::uint64_t blockEndBit_ = 0;
    bool blockHasTables_ = false;

    PackedReader packed_;
    std::vector<std::uint8_t> input_;
    std::size_t inputAt_ = 0;
    std::size_t inputEnd_ = 0;
    bool packedEnded_ = false;

    std::vector<std::uint8_t> block_;
    BitReader bits_;
    bool lastBlock_ = false;
    bool decodedAll_ = false;
    bool tablesRead_ = false;
    bool active_ = false;
    bool tablesBuilt_ = false; // tables_ match lengths_ (the threaded path keeps lengths only)
    std::uint8_t lengths_[maxTableLengths] = {};
    Tables tables_;

    std::unique_ptr<std::uint8_t[]> window_;
    std::uint64_t windowSize_ = 0;
    std::uint64_t mask_ = 0;
    // Positions count bytes since the unpacker began; the window holds them modulo its size.
    std::uint64_t unpackedAt_ = 0;
    std::uint64_t outAt_ = 0;
    std::uint64_t historyStart_ = 0;
    std::uint64_t memberStart_ = 0;
    std::uint64_t memberEnd_ = 0;
    std::uint64_t oldDistance_[4] = {};
    unsigned lastLength_ = 0;

    std::deque<Filter> filters_;
    std::vector<std::uint8_t> filtered_;
    std::size_t filteredAt_ = 0;
    std::vector<std::uint8_t> scratch_;
    std::array<std::uint64_t, 4> applied_ = {};
};

} // namespace

std::unique_ptr<Unpacker> makeUnpack50(std::uint64_t dictionarySize, bool v7, unsigned threads, std::size_t inlineAbove)
{
    return std::make_unique<Unpack50>(dictionarySize, v7, threads, inlineAbove);
}

std::array<std::uint64_t, 4> unpack50FiltersApplied(const Unpacker &unpacker)
{
    return static_cast<const Unpack50 &>(unpacker).applied();
}

} // namespace kestrum::detail::rar
