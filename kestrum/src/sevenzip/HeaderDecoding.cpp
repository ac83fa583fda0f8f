/*
 * Turns the header stored in an archive into a parsed one, undoing compression and encryption on
 * the way. parseArchive fetches the stored bytes, and while they describe an encoded header it
 * reads the packed data they point to and hands it to decodeChain. That function follows the
 * folder's bind pairs from the packed stream to the final output, replacing its data buffer at
 * each coder. The KeyRing is passed through all layers, so one password serves them all.
 */
#include "HeaderDecoding.h"

#include "FileAccess.h"

#include <lzma.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace kestrum::detail::sevenzip {

Bytes lzmaDecode(const Coder &coder, const Bytes &input, std::uint64_t outSize)
{
    lzma_filter filters[2] = {{coder.id == kLzma2 ? LZMA_FILTER_LZMA2 : LZMA_FILTER_LZMA1, nullptr},
                              {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_properties_decode(&filters[0], nullptr, coder.props.data(), coder.props.size()) != LZMA_OK)
        damaged();
    // liblzma allocates the options with malloc when given no allocator, so free releases them,
    // also when a later check throws.
    const std::unique_ptr<void, void (*)(void *)> options(filters[0].options, ::free);
    // The dictionary size comes from the file, so the memory it would need is checked before the
    // decoder is set up.
    if (lzma_raw_decoder_memusage(filters) > kMaxDecoderMemory)
        damaged();
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&stream, filters) != LZMA_OK)
        damaged();
    Bytes out(outSize);
    stream.next_in = input.data();
    stream.avail_in = input.size();
    stream.next_out = out.data();
    stream.avail_out = out.size();
    lzma_ret r = LZMA_OK;
    // Done once the declared size is out: LZMA streams may or may not end in a marker.
    while (stream.avail_out > 0 && r == LZMA_OK)
        r = lzma_code(&stream, stream.avail_in ? LZMA_RUN : LZMA_FINISH);
    // Success is judged by the output being full, not by the last return code; an outSize of 0
    // succeeds without decoding.
    const bool complete = stream.avail_out == 0;
    lzma_end(&stream);
    if (!complete)
        throw ArchiveError::needsPassword(); // garbage in: with AES, the usual cause is the password
    return out;
}

Bytes decodeChain(const Folder &f, Bytes data, KeyRing &keys)
{
    if (f.packedStreams.size() != 1)
        unsupported();
    std::uint64_t in = f.packedStreams[0];
    // The step limit ends the walk when bind pairs form a loop, which would otherwise never reach
    // an unbound output.
    for (std::size_t steps = 0; steps <= f.coders.size(); ++steps) {
        // Find the coder owning in-stream `in`.
        std::uint64_t inBase = 0, outBase = 0;
        std::size_t c = 0;
        for (; c < f.coders.size(); ++c) {
            if (in >= inBase && in < inBase + f.coders[c].numIn)
                break;
            inBase += f.coders[c].numIn;
            outBase += f.coders[c].numOut;
        }
        if (c == f.coders.size() || f.coders[c].numIn != 1 || f.coders[c].numOut != 1)
            unsupported();
        const Coder &coder = f.coders[c];
        const std::uint64_t outSize = f.unpackSizes[outBase];
        if (outSize > kMaxHeaderSize)
            damaged();
        if (coder.id == kAes) {
            if (!keys.hasPassword())
                throw ArchiveError::needsPassword();
            AesParams p = parseAesProps(coder.props);
            // CBC works on whole 16-byte blocks, so the plain data may be shorter than the input:
            // 20 bytes occupy 32, and the resize below drops the other 12.
            if (data.size() % 16 != 0 || outSize > data.size())
                damaged();
            cbcDecrypt(keys.key(p), p.iv, data.data(), data.size());
            data.resize(outSize);
        } else if (coder.id == kLzma || coder.id == kLzma2) {
            data = lzmaDecode(coder, data, outSize);
        } else if (coder.id == kCopy) {
            if (outSize > data.size())
                damaged();
            data.resize(outSize);
        } else {
            unsupported();
        }
        const auto bound = std::find_if(f.bindPairs.begin(), f.bindPairs.end(),
                                        [&](const BindPair &b) { return b.outIndex == outBase; });
        // An out-stream that no pair consumes is the folder's result, and the folder's CRC applies
        // to it alone.
        if (bound == f.bindPairs.end()) {
            if (f.crc && crc32(data) != *f.crc)
                throw ArchiveError::needsPassword();
            return data;
        }
        in = bound->inIndex;
    }
    damaged();
}

ParsedArchive parseArchive(const JoinedFile &fd, KeyRing &keys)
{
    ParsedArchive result;
    Bytes raw = readNextHeader(fd);
    // Four headers are examined at most, so up to three encoded layers can wrap the plain one.
    for (int depth = 0; depth < 4; ++depth) {
        Reader r(raw);
        const std::uint8_t id = r.byte();
        if (id == kHeader) {
            result.header = readHeader(r);
            return result;
        }
        if (id != kEncodedHeader)
            damaged();
        const StreamsInfo s = readStreamsInfo(r);
        if (s.folders.size() != 1 || s.packSizes.size() != 1)
            unsupported();
        // Stays true once any layer used AES, even if deeper layers do not.
        result.headerEncrypted = result.headerEncrypted || s.folders[0].hasAes();
        if (s.packSizes[0] > kMaxHeaderSize || s.packPos > fileSize(fd) || s.packSizes[0] > fileSize(fd) - 32 - std::min<std::uint64_t>(s.packPos, fileSize(fd) - 32))
            damaged();
        Bytes packed(s.packSizes[0]);
        readExactly(fd, 32 + s.packPos, packed.data(), packed.size());
        raw = decodeChain(s.folders[0], std::move(packed), keys);
    }
    unsupported();
}

} // namespace kestrum::detail::sevenzip
