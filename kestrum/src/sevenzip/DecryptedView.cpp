// The decrypted view: an unencrypted 7z equivalent to an encrypted one, served to libarchive
// through its read and seek callbacks.
#include "../SevenZip.h"

#include "Aes.h"
#include "FileAccess.h"
#include "FolderRewrite.h"
#include "HeaderDecoding.h"
#include "HeaderModel.h"

#include "../Volumes.h"

#include <kestrum/ArchiveError.h>

#include <archive.h>

#include <algorithm>
#include <array>
#include <cerrno>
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
    };

    SevenZipSource(std::unique_ptr<JoinedFile> file, std::string password, std::function<bool()> stopRequested)
        : file_(std::move(file)), keys_(std::move(password), std::move(stopRequested))
    {
    }
    ~SevenZipSource() { explicit_bzero(buffer_.data(), buffer_.size()); }

    void build()
    {
        ParsedArchive parsed = parseArchive(*file_, keys_);
        headerEncrypted_ = parsed.headerEncrypted;
        Header &h = parsed.header;
        std::uint64_t virtualPos = 0;
        std::vector<bool> folderEncrypted;
        if (h.main) {
            StreamsInfo &s = *h.main;
            const std::uint64_t total = fileSize(*file_);
            std::uint64_t fileOffset = 32 + s.packPos;
            std::size_t packIndex = 0;
            std::vector<std::uint64_t> packSizes;
            for (Folder &f : s.folders) {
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
                n = readStream(pos_);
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

    std::size_t readStream(std::uint64_t at)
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
        // CBC decrypts from any block: the previous ciphertext block is its IV.
        const std::uint64_t block = offset & ~std::uint64_t(15);
        const std::size_t lead = std::size_t(offset - block);
        const std::size_t span = (lead + want + 15) & ~std::size_t(15);
        std::array<std::uint8_t, 16> iv = s.aes->iv;
        if (block > 0)
            readExactly(*file_, s.fileOffset + block - 16, iv.data(), 16);
        readExactly(*file_, s.fileOffset + block, scratch_.data(), span);
        cbcDecrypt(*s.key, iv, scratch_.data(), span);
        std::memcpy(buffer_.data(), scratch_.data() + lead, want);
        explicit_bzero(scratch_.data(), span);
        return want;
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
    const int fd = ::open(volumeSet(path).front().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::array<std::uint8_t, 6> head{};
    const bool is = ::pread(fd, head.data(), head.size(), 0) == ssize_t(head.size()) && head == kSignature;
    ::close(fd);
    return is;
}

SevenZipSourcePtr makeSevenZipSource(const std::filesystem::path &path, const std::string &password,
                                     std::function<bool()> stopRequested)
{
    SevenZipSourcePtr source(new SevenZipSource(std::make_unique<JoinedFile>(volumeSet(path)), password, std::move(stopRequested)));
    source->build();
    return source;
}

SevenZipEncryption encryptionOf(const SevenZipSource &source)
{
    return source.encryption();
}

bool memberEncrypted(const SevenZipSource &source, std::size_t index)
{
    return source.memberEncrypted(index);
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
