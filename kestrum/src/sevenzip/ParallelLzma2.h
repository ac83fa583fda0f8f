#pragma once

// LZMA2 streams decoded on several threads. A stream whose chunks restart the dictionary now
// and then (what a multi-threaded encoder writes: ours every block, 7-Zip's every few
// dictionaries) falls into pieces that decode independently; workers decode the pieces ahead
// of the reader, each into a bounded buffer, and the reader takes the bytes in order.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace kestrum::detail::sevenzip {

struct Lzma2Piece {
    std::uint64_t packedStart = 0;   // its first chunk, from the stream's start
    std::uint64_t packedSize = 0;    // its chunks, without the end marker
    std::uint64_t unpackedStart = 0;
    std::uint64_t unpackedSize = 0;
};

// Reads `n` bytes at `offset` of packed stream `stream` (decrypted where it is encrypted);
// throws ArchiveError. Called from several threads at once.
using PackedReader = std::function<void(std::size_t stream, std::uint64_t offset, std::uint8_t *into, std::size_t n)>;

// The stream's pieces, cut before every chunk that resets the dictionary, found from the chunk
// headers alone. A stream whose chunks do not decode to the declared size, or whose end marker
// is not its last byte, is damaged (readFailed), as 7-Zip judges it, whichever part of it is
// read. `checkStop` is called after every chunk header and throws to stop.
std::vector<Lzma2Piece> findLzma2Pieces(const PackedReader &read, std::size_t stream, std::uint64_t packedSize,
                                        std::uint64_t unpackedSize, const std::function<void()> &checkStop = {});

struct Lzma2Stream {
    std::uint64_t packedSize = 0;
    std::uint64_t unpackedSize = 0;
    std::uint8_t properties = 0; // the coder's one property byte: the dictionary size
    // Where the stream's segments (its members' data) end, ascending, the last at
    // unpackedSize; with any, the workers take each segment's CRC-32 as they decode it.
    std::vector<std::uint64_t> segmentEnds;
    // Only the segments' CRCs are wanted (testing): the workers keep no decoded bytes, and reads
    // of the stream give zeros, as far as the workers have decoded it.
    bool sumsOnly = false;
};

class ParallelLzma2 {
public:
    // `checkStop` is called on the reading thread while it waits; it throws to stop.
    ParallelLzma2(std::vector<Lzma2Stream> streams, PackedReader read, std::function<void()> checkStop, unsigned threads);
    ~ParallelLzma2(); // stops and joins the workers
    ParallelLzma2(const ParallelLzma2 &) = delete;
    ParallelLzma2 &operator=(const ParallelLzma2 &) = delete;

    // Copies up to `n` decoded bytes of `stream` at `offset` into `into`; 0 only at the
    // stream's end. Reading on where the last read ended is the fast path; anywhere else
    // restarts at the piece holding `offset`. Throws ArchiveError for damaged data.
    std::size_t read(std::size_t stream, std::uint64_t offset, std::uint8_t *into, std::size_t n);
    // Starts the workers on `stream` from its beginning, where reading is expected to start.
    void prefetch(std::size_t stream);
    // The same as read without the copy: up to `n` bytes, valid until the next call of either.
    std::span<const std::uint8_t> view(std::size_t stream, std::uint64_t offset, std::size_t n);
    // The CRC-32 of segment `segment` of `stream`: joined from the workers' sums once its bytes
    // have been read, else decoded once more on this thread (leaving the reads where they are).
    // Throws ArchiveError for damaged data.
    std::uint32_t segmentCrc(std::size_t stream, std::size_t segment);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace kestrum::detail::sevenzip
