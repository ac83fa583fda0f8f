/*
 * Compresses one block per call with liblzma's raw LZMA2 encoder, which writes bare chunks with no
 * container around them. The constructors settle a preset, a block size and a dictionary cap; the
 * other methods only read these, and each encode call builds its own encoder and buffers. Both
 * encode and properties size the dictionary through dictionaryFor, which never shrinks as blocks
 * grow, so properties for the largest block cover every smaller one.
 */
#include "Lzma2Blocks.h"

#include <kestrum/ArchiveError.h>

#include <lzma.h>

#include <algorithm>
#include <bit>

namespace kestrum::detail::sevenzip {

namespace {

constexpr std::size_t kMinBlock = std::size_t(1) << 20;
constexpr std::size_t kMaxBlock = std::size_t(64) << 20;
constexpr std::size_t kSlice = std::size_t(64) << 10;

lzma_options_lzma presetOptions(int preset)
{
    lzma_options_lzma options;
    // lzma_lzma_preset returns true on failure, not on success.
    if (lzma_lzma_preset(&options, std::uint32_t(preset)))
        throw ArchiveError::writeFailed("LZMA2");
    return options;
}

class Encoder {
public:
    explicit Encoder(const lzma_options_lzma &options)
    {
        // The filter takes its options through a non-const pointer, hence the local copy.
        lzma_options_lzma copy = options;
        const lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &copy}, {LZMA_VLI_UNKNOWN, nullptr}};
        if (lzma_raw_encoder(&stream_, filters) != LZMA_OK)
            throw ArchiveError::writeFailed("LZMA2");
    }
    ~Encoder() { lzma_end(&stream_); }
    // A copy would share the stream's internal state, and both destructors would free it.
    Encoder(const Encoder &) = delete;
    Encoder &operator=(const Encoder &) = delete;
    lzma_stream &stream() { return stream_; }

private:
    lzma_stream stream_ = LZMA_STREAM_INIT;
};

} // namespace

Lzma2Blocks::Lzma2Blocks(int level) : preset_(std::clamp(level, 1, 9))
{
    // Level 6, for example, has an 8 MiB dictionary in liblzma and so gets 8 MiB blocks.
    const lzma_options_lzma options = presetOptions(preset_);
    // One dictionary per block: on a source tree this costs about 1.5% against one unbroken
    // stream (twice the dictionary: 0.6%) and gives twice as many blocks to spread over the
    // cores; 7-Zip-sized blocks (four dictionaries) leave a few hundred megabytes on a handful.
    blockSize_ = std::clamp<std::size_t>(std::size_t(options.dict_size), kMinBlock, kMaxBlock);
    dictionary_ = std::uint32_t(std::min<std::size_t>(options.dict_size, blockSize_));
}

Lzma2Blocks::Lzma2Blocks(int level, std::size_t blockSize) : Lzma2Blocks(level)
{
    blockSize_ = std::clamp<std::size_t>(blockSize, kMinBlock, kMaxBlock);
    // A given block size can only shrink the dictionary: at level 6, 2 MiB blocks cut it to 2 MiB,
    // while 32 MiB blocks leave it at 8 MiB.
    dictionary_ = std::uint32_t(std::min<std::size_t>(dictionary_, blockSize_));
}

std::uint64_t Lzma2Blocks::memoryPerEncoder() const
{
    lzma_options_lzma options = presetOptions(preset_);
    options.dict_size = dictionary_;
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    const std::uint64_t coder = lzma_raw_encoder_memusage(filters);
    // UINT64_MAX is liblzma's error value; adding to it would wrap around to a small figure.
    return (coder == UINT64_MAX ? 0 : coder) + 2 * std::uint64_t(blockSize_);
}

std::uint32_t Lzma2Blocks::dictionaryFor(std::size_t size) const
{
    // Rounds up to a power of two, then clamps: 3 MiB asks for 4 MiB, and an empty block gets
    // liblzma's minimum.
    return std::uint32_t(std::clamp<std::size_t>(std::bit_ceil(size), LZMA_DICT_SIZE_MIN, dictionary_));
}

Block Lzma2Blocks::properties(std::size_t largestBlock) const
{
    lzma_options_lzma options = presetOptions(preset_);
    options.dict_size = dictionaryFor(largestBlock);
    const lzma_filter filter{LZMA_FILTER_LZMA2, &options};
    std::uint32_t size = 0;
    if (lzma_properties_size(&size, &filter) != LZMA_OK)
        throw ArchiveError::writeFailed("LZMA2");
    Block props(size);
    if (lzma_properties_encode(&filter, props.data()) != LZMA_OK)
        throw ArchiveError::writeFailed("LZMA2");
    return props;
}

Block Lzma2Blocks::encode(const Block &input, const std::function<bool()> &keepGoing) const
{
    lzma_options_lzma options = presetOptions(preset_);
    options.dict_size = dictionaryFor(input.size());
    Encoder encoder(options);
    lzma_stream &s = encoder.stream();
    Block out(lzma_block_buffer_bound(input.size()));
    s.next_out = out.data();
    s.avail_out = out.size();
    std::size_t at = 0;
    lzma_ret result = LZMA_OK;
    while (result == LZMA_OK) {
        if (!keepGoing())
            return {};
        const std::size_t n = std::min(kSlice, input.size() - at);
        s.next_in = input.data() + at;
        s.avail_in = n;
        at += n;
        // LZMA_FINISH goes with the last slice: 100 KiB is fed as 64 KiB, then 36 KiB with
        // LZMA_FINISH. Empty input finishes on the first pass.
        result = lzma_code(&s, at == input.size() ? LZMA_FINISH : LZMA_RUN);
        // A full output buffer may leave input unread, which the next pass would overwrite and
        // lose, so it ends the loop as an error.
        if (s.avail_out == 0 && result == LZMA_OK)
            result = LZMA_BUF_ERROR;
    }
    if (result != LZMA_STREAM_END || s.avail_in != 0)
        throw ArchiveError::writeFailed(result == LZMA_MEM_ERROR ? "内存不足" : "LZMA2");
    // Trims the unused tail, so that back() is the last byte the encoder wrote.
    out.resize(out.size() - s.avail_out);
    // Every block but the stream's last loses its end marker; the writer adds one at the end.
    if (out.empty() || out.back() != kEndMarker)
        throw ArchiveError::writeFailed("LZMA2");
    out.pop_back();
    return out;
}

} // namespace kestrum::detail::sevenzip
