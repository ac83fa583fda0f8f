#include "Unpack50Blocks.h"

#include <cstring>

namespace kestrum::detail::rar::unpack50 {

bool readTableLengths(BitReader &in, std::uint8_t *lengths, unsigned distanceSymbols)
{
    std::uint8_t codeLengths[20];
    for (unsigned i = 0; i < 20;) {
        const auto length = static_cast<std::uint8_t>(in.take(4));
        if (length == 15) {
            unsigned zeros = static_cast<unsigned>(in.take(4));
            if (zeros == 0) {
                codeLengths[i++] = 15;
            } else {
                for (zeros += 2; zeros > 0 && i < 20; --zeros)
                    codeLengths[i++] = 0;
            }
        } else {
            codeLengths[i++] = length;
        }
    }
    HuffmanTable lengthCode;
    lengthCode.build(codeLengths, 20);

    const unsigned total = mainSymbols + distanceSymbols + lowDistanceSymbols + lengthSymbols;
    for (unsigned i = 0; i < total;) {
        if (in.overran())
            return false;
        const unsigned symbol = lengthCode.decode(in);
        if (symbol < 16) {
            lengths[i++] = static_cast<std::uint8_t>(symbol);
        } else if (symbol < 18) {
            unsigned count = symbol == 16 ? static_cast<unsigned>(in.take(3)) + 3 : static_cast<unsigned>(in.take(7)) + 11;
            if (i == 0)
                return false;
            for (; count > 0 && i < total; --count, ++i)
                lengths[i] = lengths[i - 1];
        } else {
            unsigned count = symbol == 18 ? static_cast<unsigned>(in.take(3)) + 3 : static_cast<unsigned>(in.take(7)) + 11;
            for (; count > 0 && i < total; --count)
                lengths[i++] = 0;
        }
    }
    return !in.overran();
}

void Tables::build(const std::uint8_t *lengths, unsigned distanceSymbols)
{
    main.build(lengths, mainSymbols);
    distance.build(lengths + mainSymbols, distanceSymbols);
    lowDistance.build(lengths + mainSymbols + distanceSymbols, lowDistanceSymbols);
    length.build(lengths + mainSymbols + distanceSymbols + lowDistanceSymbols, lengthSymbols);
}

namespace {

bool decodeBlock(const RawBlock &block, Tables &tables, Batch &out)
{
    BitReader in(block.data.data(), block.endBit);
    in.skip(static_cast<unsigned>(block.startBit));
    std::uint32_t literals = 0;
    const auto emit = [&](std::uint32_t length, std::uint64_t distance) {
        out.sequences.push_back({literals, length, distance});
        literals = 0;
    };
    while (!in.atEnd()) {
        const unsigned symbol = tables.main.decode(in);
        if (symbol < 256) {
            out.literals.push_back(static_cast<std::uint8_t>(symbol));
            ++literals;
            continue;
        }
        if (symbol >= 262) {
            const Match match = readMatch(symbol, tables, in);
            emit(match.length, match.distance);
        } else if (symbol == 256) {
            const auto number = [&in] {
                const unsigned bytes = static_cast<unsigned>(in.take(2)) + 1;
                std::uint32_t value = 0;
                for (unsigned i = 0; i < bytes; ++i)
                    value |= static_cast<std::uint32_t>(in.take(8)) << (8 * i);
                return value;
            };
            FilterCode filter{};
            filter.start = number();
            filter.length = number();
            filter.type = static_cast<std::uint8_t>(in.take(3));
            if (filter.type == 0)
                filter.channels = static_cast<std::uint8_t>(in.take(5) + 1);
            out.filters.push_back(filter);
            emit(0, filterMark);
        } else if (symbol == 257) {
            emit(0, lastMatchMark);
        } else {
            emit(slotToLength(tables.length.decode(in), in), repeatMark + (symbol - 258));
        }
    }
    if (literals > 0)
        emit(0, 0);
    return !in.overran();
}

} // namespace

void decodeBatch(Batch &batch)
{
    Tables tables;
    const std::uint8_t *built = nullptr;
    for (std::size_t i = 0; i < batch.blockCount; ++i) {
        const RawBlock &block = batch.blocks[i];
        // Blocks without tables of their own carry the same lengths: build once per change.
        if (!built || std::memcmp(built, block.lengths, sizeof block.lengths) != 0) {
            tables.build(block.lengths, batch.distanceSymbols);
            built = block.lengths;
        }
        if (!decodeBlock(block, tables, batch)) {
            batch.damaged = true;
            break;
        }
    }
}

void Batch::reset()
{
    blockCount = 0;
    endsData = false;
    hasInline = false;
    literals.clear();
    sequences.clear();
    filters.clear();
    damaged = false;
    done = false;
}

BatchPool::BatchPool(unsigned threads)
{
    for (unsigned i = 0; i < threads; ++i)
        threads_.emplace_back([this] { work(); });
}

BatchPool::~BatchPool()
{
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    queued_.notify_all();
    for (std::thread &thread : threads_)
        thread.join();
}

void BatchPool::submit(std::shared_ptr<Batch> batch)
{
    {
        const std::lock_guard lock(mutex_);
        queue_.push_back(std::move(batch));
    }
    queued_.notify_one();
}

void BatchPool::waitFor(Batch &batch)
{
    std::unique_lock lock(batch.mutex);
    batch.doneChanged.wait(lock, [&batch] { return batch.done; });
}

void BatchPool::work()
{
    for (;;) {
        std::shared_ptr<Batch> batch;
        {
            std::unique_lock lock(mutex_);
            queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_)
                return;
            batch = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            decodeBatch(*batch);
        } catch (...) {
            batch->damaged = true; // out of memory: the batch cannot be had
        }
        // Notified under the lock: once waitFor returns, this thread touches the batch no more
        // and the LZ stage may reuse it.
        const std::lock_guard lock(batch->mutex);
        batch->done = true;
        batch->doneChanged.notify_all();
    }
}

} // namespace kestrum::detail::rar::unpack50
