// The decrypted view: an unencrypted 7z equivalent to an encrypted one, served to libarchive
// through its read and seek callbacks.
#include "read/Reading.h"
#include "Writer.h"

#include "Aes.h"
#include "FileAccess.h"
#include "FolderRewrite.h"
#include "HeaderDecoding.h"
#include "HeaderModel.h"
#include "ParallelLzma2.h"

#include "read/RegularFile.h"
#include "common/Threads.h"
#include "read/Volumes.h"

#include <kestrum/ArchiveError.h>

#include <archive.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

namespace kestrum::detail {

using namespace sevenzip;

class SevenZipSource {
public:
    struct Stream {
        std::uint64_t virtualStart = 0;
        std::uint64_t length = 0;         // bytes served: the plaintext length
        std::uint64_t fileOffset = 0;     // where its (cipher)text starts in the file
        std::optional<AesParams> aes;     // none: served as stored
        const Key *key = nullptr;         // derived on the first read, not before
        bool zeros = false;               // stands in for data that cannot be decrypted
        // Served decoded: the folder's LZMA2 coder became a Copy coder, and `length` is what it
        // decodes to; the index is the stream's in `decoder_`.
        std::optional<std::size_t> lzma2;
    };

    SevenZipSource(std::unique_ptr<JoinedFile> file, std::string password, std::function<bool()> stopRequested, bool parallel,
                   bool checkMembers)
        : file_(std::move(file)), keys_(std::move(password), std::move(stopRequested)), parallel_(parallel),
          checkMembers_(parallel && checkMembers)
    {
    }
    ~SevenZipSource()
    {
        decoder_.reset(); // its workers read through this object
        explicit_bzero(buffer_.data(), buffer_.size());
    }

    void build()
    {
        ParsedArchive parsed = parseArchive(*file_, keys_);
        headerEncrypted_ = parsed.headerEncrypted;
        Header &h = parsed.header;
        std::uint64_t virtualPos = 0;
        std::vector<bool> folderEncrypted;
        if (h.main) {
            StreamsInfo &s = *h.main;
            std::optional<SubStreams> sub;
            try {
                if (checkMembers_)
                    sub = readSubStreams(s);
            } catch (const ArchiveError &) {
                // Not ours to judge: libarchive checks the members, or says what is wrong.
            }
            std::vector<std::optional<MemberCheck>> checkedSubStreams;
            std::size_t firstSubStream = 0; // of the folder in hand
            const std::uint64_t total = fileSize(*file_);
            std::uint64_t fileOffset = 32 + s.packPos;
            std::size_t packIndex = 0;
            std::vector<std::uint64_t> packSizes;
            for (std::size_t folderIndex = 0; folderIndex < s.folders.size(); ++folderIndex) {
                Folder &f = s.folders[folderIndex];
                const std::size_t subStreamsHere = sub ? std::size_t(sub->counts[folderIndex]) : 0;
                firstSubStream += folderIndex > 0 && sub ? std::size_t(sub->counts[folderIndex - 1]) : 0;
                if (sub)
                    checkedSubStreams.resize(firstSubStream + subStreamsHere);
                folderEncrypted.push_back(f.hasAes());
                if (!keys_.hasPassword() && f.hasAes()) {
                    // Without the password the data cannot be read, but the names can: a
                    // folder of zeros of the right size behind a Copy coder lets libarchive
                    // list (and skip) without decoding anything.
                    std::uint64_t mainOut = 0;
                    for (std::uint64_t o = 0; o < f.unpackSizes.size(); ++o)
                        if (std::none_of(f.bindPairs.begin(), f.bindPairs.end(), [&](const BindPair &b) { return b.outIndex == o; }))
                            mainOut = o;
                    Stream st;
                    st.virtualStart = virtualPos;
                    st.length = f.unpackSizes[mainOut];
                    st.zeros = true;
                    for (std::size_t j = 0; j < f.packedStreams.size(); ++j, ++packIndex)
                        fileOffset += s.packSizes[packIndex];
                    f = Folder{{Coder{kCopy, 1, 1, {}}}, {}, {0}, {st.length}, f.crc};
                    virtualPos += st.length;
                    packSizes.push_back(st.length);
                    streams_.push_back(st);
                    continue;
                }
                for (std::size_t j = 0; j < f.packedStreams.size(); ++j, ++packIndex) {
                    Stream st;
                    st.virtualStart = virtualPos;
                    st.fileOffset = fileOffset;
                    const std::uint64_t stored = s.packSizes[packIndex];
                    if (stored > total || fileOffset > total - stored)
                        throw ArchiveError::readFailed("7z 压缩包不完整");
                    st.length = stored;
                    // The coder reading this packed stream, if it is AES. Its key is derived
                    // only when the stream is read: listing reads none of them.
                    std::uint64_t base = 0;
                    for (std::size_t c = 0; c < f.coders.size(); ++c) {
                        if (f.packedStreams[j] >= base && f.packedStreams[j] < base + f.coders[c].numIn) {
                            if (f.coders[c].id == kAes) {
                                st.aes = parseAesProps(f.coders[c].props);
                                std::uint64_t out = 0;
                                for (std::size_t k = 0; k < c; ++k)
                                    out += f.coders[k].numOut;
                                st.length = f.unpackSizes[out];
                                if (stored % 16 != 0 || st.length > stored)
                                    damaged();
                            }
                            break;
                        }
                        base += f.coders[c].numIn;
                    }
                    fileOffset += stored;
                    virtualPos += st.length;
                    packSizes.push_back(st.length);
                    streams_.push_back(st);
                }
                for (std::size_t c = f.coders.size(); c-- > 0;)
                    if (f.coders[c].id == kAes)
                        removeAes(f, c);
                // A folder that is one LZMA2 coder (what solid archives mostly are), or LZMA2
                // under x86 BCJ (7-Zip's choice for executables; libarchive applies BCJ to a Copy
                // coder's output), is decoded here, on several threads, and served to libarchive
                // as stored data. One that barely compressed is mostly stored chunks, which
                // libarchive copies out faster than workers could hand them over.
                const std::optional<std::size_t> c = lzma2OnPackedStream(f);
                const bool decodedHere = c && streams_.back().length < f.unpackSizes[*c] / 10 * 9;
                // On one thread libarchive decodes it, and stops at the declared size: what the
                // workers would judge from the chunk headers is judged by verifyLzma2 instead.
                if (decodedHere && !parallel_)
                    unchecked_.push_back({streams_.size() - 1, streams_.back().length, f.unpackSizes[*c]});
                if (decodedHere && parallel_) {
                    Stream &st = streams_.back();
                    const std::uint64_t unpacked = f.unpackSizes[*c];
                    st.lzma2 = lzma2Streams_.size();
                    lzma2Owners_.push_back(streams_.size() - 1);
                    lzma2Streams_.push_back({st.length, unpacked, f.coders[*c].props[0], {}});
                    virtualPos += unpacked - st.length;
                    st.length = unpacked;
                    packSizes.back() = st.length;
                    f.coders[*c] = Coder{kCopy, 1, 1, {}};
                    // Testing: the workers take the members' CRCs as they decode and keep no
                    // bytes (under BCJ libarchive's filter still changes the bytes after them);
                    // libarchive is served the folder without its CRCs, reading zeros for it, so
                    // the reading thread never touches a byte.
                    std::vector<std::uint64_t> ends;
                    for (std::size_t m = 0; sub && m < subStreamsHere; ++m)
                        ends.push_back((ends.empty() ? 0 : ends.back()) + sub->sizes[firstSubStream + m]);
                    // Members that do not fill the folder exactly stay libarchive's to judge.
                    if (f.coders.size() == 1 && !ends.empty() && ends.back() == unpacked) {
                        for (std::size_t m = 0; m < subStreamsHere; ++m) {
                            std::optional<std::uint32_t> &digest = sub->digests[firstSubStream + m];
                            if (digest)
                                checkedSubStreams[firstSubStream + m] = MemberCheck{*st.lzma2, m, *digest};
                            digest.reset();
                        }
                        f.crc.reset();
                        lzma2Streams_.back().segmentEnds = std::move(ends);
                        lzma2Streams_.back().sumsOnly = true;
                    }
                }
            }
            if (sub && std::any_of(checkedSubStreams.begin(), checkedSubStreams.end(), [](const auto &c) { return c.has_value(); })) {
                s.subStreams = writeSubStreams(*sub, s.folders);
                // Members with data take the folders' members in order, as libarchive hands them out.
                memberChecks_.assign(h.numFiles, std::nullopt);
                std::size_t next = 0;
                for (std::uint64_t i = 0; i < h.numFiles && next < checkedSubStreams.size(); ++i)
                    if (!h.emptyStream[i])
                        memberChecks_[i] = checkedSubStreams[next++];
            }
            s.packSizes = packSizes;
            s.packPos = 0;
            for (auto &st : streams_)
                st.virtualStart += 32;
            markMembers(h, s.unpackStreams, folderEncrypted);
        } else {
            markMembers(h, {}, {});
        }
        header_ = serializeHeader(h);
        packEnd_ = 32 + virtualPos;
        prefix_ = signatureHeader(virtualPos, header_);
    }

    // The LZMA2 streams a parallel view would decode, judged as its workers judge them.
    void verifyLzma2()
    {
        for (const Unchecked &u : unchecked_) {
            const PackedReader read = [&](std::size_t, std::uint64_t at, std::uint8_t *into, std::size_t n) {
                if (at > u.packedSize || n > u.packedSize - at)
                    damaged();
                readStored(streams_[u.stream], at, into, n);
            };
            try {
                findLzma2Pieces(read, 0, u.packedSize, u.unpackedSize, [this] { keys_.stopper().check(); });
            } catch (const ArchiveError &e) {
                // Decrypted with the wrong key, any stream looks damaged.
                if (e.kind() == ArchiveError::Kind::readFailed && streams_[u.stream].aes)
                    throw ArchiveError::needsPassword();
                throw;
            }
        }
    }

    bool decodesLzma2() const { return !lzma2Streams_.empty(); }

    // Data is to be read: the workers start on the first stream while libarchive still reads
    // the header (a twentieth of testing a 20,000-member tree). Not for an encrypted one, whose
    // key would be derived before anything asked for its data; what fails here (but a stop)
    // fails again, in its place, when the stream is read.
    void startDecoding()
    {
        if (lzma2Streams_.empty() || streams_[lzma2Owners_.front()].aes)
            return;
        try {
            makeDecoder();
            decoder_->prefetch(0);
        } catch (const ArchiveError &e) {
            if (e.kind() == ArchiveError::Kind::cancelled)
                throw;
        }
    }

    SevenZipEncryption encryption() const
    {
        if (headerEncrypted_)
            return SevenZipEncryption::everything;
        return dataEncrypted_ ? SevenZipEncryption::dataOnly : SevenZipEncryption::none;
    }

    bool memberEncrypted(std::size_t index) const
    {
        // A member the header did not describe: judged by the archive as a whole.
        return index < memberEncrypted_.size() ? memberEncrypted_[index] : headerEncrypted_ || dataEncrypted_;
    }

    bool stopped() const { return keys_.stopper().stopped(); }

    void checkMember(std::size_t index)
    {
        if (index >= memberChecks_.size() || !memberChecks_[index])
            return;
        const MemberCheck &c = *memberChecks_[index];
        makeDecoder();
        const std::uint32_t crc = decoder_->segmentCrc(c.lzma2, c.segment);
        if (crc != c.expected) {
            // libarchive's own words for it, as when it checks the member itself.
            std::array<char, 64> text{};
            std::snprintf(text.data(), text.size(), "7-Zip bad CRC: 0x%lx should be 0x%lx", static_cast<unsigned long>(crc),
                          static_cast<unsigned long>(c.expected));
            throw ArchiveError::readFailed(text.data());
        }
    }

    la_ssize_t read(archive *a, const void **out)
    {
        *out = buffer_.data();
        const std::uint64_t end = packEnd_ + header_.size();
        if (pos_ >= end)
            return 0;
        std::size_t n = 0;
        try {
            if (pos_ < 32) {
                n = std::size_t(32 - pos_);
                std::memcpy(buffer_.data(), prefix_.data() + pos_, n);
            } else if (pos_ >= packEnd_) {
                n = std::min<std::size_t>(buffer_.size(), std::size_t(end - pos_));
                std::memcpy(buffer_.data(), header_.data() + (pos_ - packEnd_), n);
            } else {
                n = readStream(pos_, out);
            }
        } catch (const ArchiveError &e) {
            archive_set_error(a, e.kind() == ArchiveError::Kind::cancelled ? ECANCELED : EIO, "%s", e.detail().c_str());
            return -1;
        }
        pos_ += n;
        return la_ssize_t(n);
    }

    la_int64_t seek(la_int64_t offset, int whence)
    {
        const std::int64_t end = std::int64_t(packEnd_ + header_.size());
        std::int64_t target = whence == SEEK_SET ? offset : whence == SEEK_CUR ? std::int64_t(pos_) + offset : end + offset;
        if (target < 0)
            return ARCHIVE_FATAL;
        pos_ = std::uint64_t(target);
        return target;
    }

private:
    // Which members lie in an encrypted folder: files with data take the folders' streams in
    // order, as libarchive hands out its headers; the rest have no data to encrypt.
    void markMembers(const Header &h, const std::vector<std::uint64_t> &unpackStreams, const std::vector<bool> &folderEncrypted)
    {
        dataEncrypted_ = std::find(folderEncrypted.begin(), folderEncrypted.end(), true) != folderEncrypted.end();
        memberEncrypted_.assign(h.numFiles, headerEncrypted_);
        std::size_t folder = 0;
        std::uint64_t left = unpackStreams.empty() ? 0 : unpackStreams[0];
        for (std::uint64_t i = 0; i < h.numFiles; ++i) {
            if (h.emptyStream[i])
                continue;
            while (left == 0 && folder + 1 < unpackStreams.size())
                left = unpackStreams[++folder];
            if (left == 0) {
                // More files than streams: libarchive refuses it; stay on the safe side.
                memberEncrypted_[i] = headerEncrypted_ || dataEncrypted_;
                continue;
            }
            --left;
            memberEncrypted_[i] = headerEncrypted_ || folderEncrypted[folder];
        }
    }

    // Fills buffer_, or points `out` at the decoder's own bytes (they stay until the next read).
    std::size_t readStream(std::uint64_t at, const void **out)
    {
        auto it = std::upper_bound(streams_.begin(), streams_.end(), at,
                                   [](std::uint64_t v, const Stream &s) { return v < s.virtualStart; });
        if (it == streams_.begin())
            damaged();
        Stream &s = *std::prev(it);
        const std::uint64_t offset = at - s.virtualStart;
        if (offset >= s.length) {
            // A zero-length stream between others: nothing to serve here, move on.
            return 0;
        }
        if (s.lzma2) {
            keys_.stopper().check();
            makeDecoder();
            const std::span<const std::uint8_t> bytes = decoder_->view(*s.lzma2, offset, std::size_t(s.length - offset));
            if (bytes.empty())
                damaged();
            *out = bytes.data();
            return bytes.size();
        }
        const std::size_t want = std::size_t(std::min<std::uint64_t>(s.length - offset, kChunk));
        if (s.zeros) {
            std::memset(buffer_.data(), 0, want);
            return want;
        }
        if (!s.aes) {
            readExactly(*file_, s.fileOffset + offset, buffer_.data(), want);
            return want;
        }
        keys_.stopper().check();
        if (!s.key)
            s.key = &keys_.key(*s.aes);
        decryptAt(s, offset, buffer_.data(), want, scratch_.data());
        return want;
    }

    // `n` bytes of the AES stream `s` (its key derived) at `offset`, decrypted through
    // `scratch`, which holds n + 32 bytes. CBC decrypts from any block: the previous ciphertext
    // block is its IV.
    void decryptAt(const Stream &s, std::uint64_t offset, std::uint8_t *into, std::size_t n, std::uint8_t *scratch) const
    {
        const std::uint64_t block = offset & ~std::uint64_t(15);
        const std::size_t lead = std::size_t(offset - block);
        const std::size_t span = (lead + n + 15) & ~std::size_t(15);
        std::array<std::uint8_t, 16> iv = s.aes->iv;
        if (block > 0)
            readExactly(*file_, s.fileOffset + block - 16, iv.data(), 16);
        readExactly(*file_, s.fileOffset + block, scratch, span);
        cbcDecrypt(*s.key, iv, scratch, span);
        std::memcpy(into, scratch + lead, n);
        explicit_bzero(scratch, span);
    }

    void makeDecoder()
    {
        if (decoder_)
            return;
        // Each worker holds a piece's decoded bytes (at most 256 MiB) and its dictionary.
        std::uint64_t dictionary = 0;
        for (const Lzma2Stream &l : lzma2Streams_)
            dictionary = std::max(dictionary, dictionarySize(l.properties));
        const std::uint64_t perWorker = std::min<std::uint64_t>(dictionary, 256u << 20) + (256u << 20);
        decoder_ = std::make_unique<ParallelLzma2>(
            lzma2Streams_, [this](std::size_t i, std::uint64_t at, std::uint8_t *into, std::size_t n) { readPacked(i, at, into, n); },
            [this] { keys_.stopper().check(); }, workerThreads(perWorker));
    }

    // The packed (decrypted) bytes of the stream decoder_ knows as `index`. Called by the
    // decoder's workers for pieces it found, and by the reading thread while it finds them:
    // only that thread derives keys, before any worker reads the stream.
    void readPacked(std::size_t index, std::uint64_t at, std::uint8_t *into, std::size_t n)
    {
        if (index >= lzma2Owners_.size() || at > lzma2Streams_[index].packedSize || n > lzma2Streams_[index].packedSize - at)
            damaged();
        readStored(streams_[lzma2Owners_[index]], at, into, n);
    }

    void readStored(Stream &s, std::uint64_t at, std::uint8_t *into, std::size_t n)
    {
        if (!s.aes) {
            readExactly(*file_, s.fileOffset + at, into, n);
            return;
        }
        if (!s.key)
            s.key = &keys_.key(*s.aes);
        std::vector<std::uint8_t> scratch(n + 32);
        decryptAt(s, at, into, n, scratch.data());
    }

    // The coder of `f` that reads its one packed stream, when it is LZMA2 and the folder is that
    // coder alone or under x86 BCJ.
    static std::optional<std::size_t> lzma2OnPackedStream(const Folder &f)
    {
        static const Bytes kBcjX86{0x03, 0x03, 0x01, 0x03};
        if (f.packedStreams.size() != 1 || f.coders.empty() || f.coders.size() > 2 || f.unpackSizes.size() != f.coders.size())
            return std::nullopt;
        for (const Coder &c : f.coders)
            if (c.numIn != 1 || c.numOut != 1)
                return std::nullopt;
        // With one in and one out stream per coder, a coder's index names both its streams.
        const std::uint64_t l = f.packedStreams[0];
        if (l >= f.coders.size() || f.coders[l].id != kLzma2 || f.coders[l].props.size() != 1)
            return std::nullopt;
        if (f.coders.size() == 2) {
            const std::uint64_t other = 1 - l;
            if (f.coders[other].id != kBcjX86 || f.bindPairs.size() != 1 || f.bindPairs[0].inIndex != other
                || f.bindPairs[0].outIndex != l)
                return std::nullopt;
        }
        return std::size_t(l);
    }

    static std::uint64_t dictionarySize(std::uint8_t property)
    {
        if (property > 40)
            return 0;
        return property == 40 ? 0xFFFFFFFFull : (std::uint64_t(2 | (property & 1)) << (property / 2 + 11));
    }

    static constexpr std::size_t kChunk = 1 << 16;
    std::unique_ptr<JoinedFile> file_;
    KeyRing keys_;
    std::vector<Stream> streams_;
    std::vector<bool> memberEncrypted_;
    Bytes prefix_;
    Bytes header_;
    std::uint64_t packEnd_ = 0;
    std::uint64_t pos_ = 0;
    bool headerEncrypted_ = false;
    bool dataEncrypted_ = false;
    bool parallel_ = false;
    bool checkMembers_ = false;
    // A member whose CRC the decoder's workers take: its stream and segment there, and the CRC
    // the header declares (libarchive was served none for it).
    struct MemberCheck {
        std::size_t lzma2;
        std::size_t segment;
        std::uint32_t expected;
    };
    std::vector<std::optional<MemberCheck>> memberChecks_; // by member, in header order
    struct Unchecked {
        std::size_t stream; // in streams_
        std::uint64_t packedSize, unpackedSize;
    };
    std::vector<Unchecked> unchecked_;
    std::vector<Lzma2Stream> lzma2Streams_;
    std::vector<std::size_t> lzma2Owners_; // where in streams_ each of them is
    std::unique_ptr<ParallelLzma2> decoder_;
    std::array<std::uint8_t, kChunk> buffer_{};
    std::array<std::uint8_t, kChunk + 32> scratch_{};
};

void SevenZipSourceDelete::operator()(SevenZipSource *source) const noexcept
{
    delete source;
}

bool looksLikeSevenZip(const std::filesystem::path &path)
{
    // A split set starts with its first volume.
    struct stat info {};
    const int fd = openRegularFile(volumeSet(path).front(), info);
    if (fd < 0)
        return false;
    std::array<std::uint8_t, 6> head{};
    const bool is = ::pread(fd, head.data(), head.size(), 0) == ssize_t(head.size()) && head == kSignature;
    ::close(fd);
    return is;
}

SevenZipSourcePtr makeSevenZipSource(const std::filesystem::path &path, const std::string &password,
                                     std::function<bool()> stopRequested, bool decodeInParallel, bool checkMembersApart)
{
    SevenZipSourcePtr source(new SevenZipSource(std::make_unique<JoinedFile>(volumeSet(path)), password,
                                                std::move(stopRequested), decodeInParallel, checkMembersApart));
    source->build();
    if (decodeInParallel)
        source->startDecoding();
    return source;
}

SevenZipEncryption encryptionOf(const SevenZipSource &source)
{
    return source.encryption();
}

bool decodesLzma2(const SevenZipSource &source)
{
    return source.decodesLzma2();
}

void verifyLzma2(SevenZipSource &source)
{
    source.verifyLzma2();
}

bool memberEncrypted(const SevenZipSource &source, std::size_t index)
{
    return source.memberEncrypted(index);
}

void checkMemberData(SevenZipSource &source, std::size_t index)
{
    source.checkMember(index);
}

bool stopRequested(const SevenZipSource &source)
{
    return source.stopped();
}

void openSevenZipSource(archive *handle, SevenZipSource &source)
{
    archive_read_set_callback_data(handle, &source);
    archive_read_set_read_callback(handle, [](archive *a, void *self, const void **out) {
        return static_cast<SevenZipSource *>(self)->read(a, out);
    });
    archive_read_set_seek_callback(handle, [](archive *, void *self, la_int64_t offset, int whence) {
        return static_cast<SevenZipSource *>(self)->seek(offset, whence);
    });
}

} // namespace kestrum::detail
