#include "Writer.h"

#include "write/BlockPipeline.h"
#include "common/Threads.h"
#include "names/RawBytes.h"
#include "Aes.h"
#include "FileAccess.h"
#include "HeaderModel.h"
#include "Lzma2Blocks.h"
#include "write/ReadAhead.h"
#include "write/Sources.h"
#include "write/WriteJob.h"

#include <kestrum/ArchiveError.h>

#include <lzma.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kestrum::detail {

// The container pieces (header model, file access, AES) live in sevenzip/, shared with the reader.
using namespace sevenzip;

// ---- writing -------------------------------------------------------------------------------

namespace {

// The header goes as LZMA2 in blocks of 1 MiB compressed side by side: a header of 200,000
// names is some 15 MB, which one encoder at level 6 takes seconds over. A header of one block
// compresses as one stream would. Returns the packed bytes and the coder's properties.
std::pair<Bytes, Bytes> packHeader(const Bytes &header)
{
    const sevenzip::Lzma2Blocks blocks(6, std::size_t(1) << 20);
    const std::size_t blockSize = blocks.blockSize();
    Bytes packed;
    std::size_t largest = 0;
    {
        OrderedPipeline<Bytes> pipeline(workerThreads(blocks.memoryPerEncoder()),
                                        [&packed](Bytes &&chunks) { packed.insert(packed.end(), chunks.begin(), chunks.end()); });
        for (std::size_t at = 0; at < header.size(); at += blockSize) {
            const std::size_t n = std::min(blockSize, header.size() - at);
            largest = std::max(largest, n);
            pipeline.push([&blocks, &header, at, n] {
                const Bytes block(header.begin() + std::ptrdiff_t(at), header.begin() + std::ptrdiff_t(at + n));
                return blocks.encode(block, [] { return true; });
            });
        }
        pipeline.finish();
    }
    packed.push_back(sevenzip::Lzma2Blocks::kEndMarker);
    return {std::move(packed), blocks.properties(largest)};
}

void randomBytes(std::uint8_t *into, std::size_t n)
{
    while (n > 0) {
        const ssize_t got = ::getrandom(into, n, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            throw ArchiveError::writeFailed(std::strerror(errno));
        into += got;
        n -= std::size_t(got);
    }
}

std::array<std::uint8_t, 16> randomIv()
{
    std::array<std::uint8_t, 16> iv{};
    randomBytes(iv.data(), iv.size());
    return iv;
}

// One packed stream going to the file: bytes are counted and, with a key, encrypted with
// AES-256-CBC as they arrive, so only ciphertext is ever written.
class PackedStream {
public:
    PackedStream(int fd, const Key *key) : fd_(fd), key_(key)
    {
        if (key_)
            iv_ = firstIv_ = randomIv();
    }
    ~PackedStream()
    {
        // An empty vector's data() may be null, which explicit_bzero must not be given.
        if (!pending_.empty())
            explicit_bzero(pending_.data(), pending_.size());
    }
    PackedStream(const PackedStream &) = delete;
    PackedStream &operator=(const PackedStream &) = delete;

    void put(const std::uint8_t *data, std::size_t n)
    {
        plainSize_ += n;
        if (!key_) {
            writeAll(fd_, data, n);
            packedSize_ += n;
            return;
        }
        const std::size_t whole = (pending_.size() + n) & ~std::size_t(15);
        if (whole == 0) {
            pending_.insert(pending_.end(), data, data + n);
            return;
        }
        const std::size_t fromData = whole - pending_.size();
        work_.assign(pending_.begin(), pending_.end());
        work_.insert(work_.end(), data, data + fromData);
        pending_.assign(data + fromData, data + n);
        seal(work_);
    }
    void put(const Bytes &b) { put(b.data(), b.size()); }

    // Zeros fill the last cipher block; the coder's unpack size tells readers where data ends.
    void finish()
    {
        if (!key_ || pending_.empty())
            return;
        work_.assign(pending_.begin(), pending_.end());
        work_.resize(16, 0);
        pending_.clear();
        seal(work_);
    }

    std::uint64_t plainSize() const { return plainSize_; }
    std::uint64_t packedSize() const { return packedSize_; }
    const std::array<std::uint8_t, 16> &firstIv() const { return firstIv_; }

private:
    void seal(Bytes &block)
    {
        cbcEncrypt(*key_, iv_, block.data(), block.size());
        writeAll(fd_, block.data(), block.size());
        packedSize_ += block.size();
    }

    int fd_;
    const Key *key_;
    std::array<std::uint8_t, 16> iv_{};
    std::array<std::uint8_t, 16> firstIv_{};
    Bytes pending_;
    Bytes work_;
    std::uint64_t plainSize_ = 0;
    std::uint64_t packedSize_ = 0;
};

// What the header says about one member.
struct MemberRecord {
    std::string name;
    bool isDirectory = false;
    bool hasStream = false;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    std::uint64_t mtime = 0; // FILETIME: 100 ns since 1601
    std::uint32_t attributes = 0;
};

constexpr std::uint32_t kAttributeReadOnly = 0x01;
constexpr std::uint32_t kAttributeDirectory = 0x10;
constexpr std::uint32_t kAttributeArchive = 0x20;
// The high 16 bits hold the Unix st_mode, as 7-Zip and libarchive store it.
constexpr std::uint32_t kAttributeUnixExtension = 0x8000;

std::uint64_t fileTime(const timespec &t)
{
    constexpr std::int64_t kEpochDelta = 11644473600; // 1601 to 1970, in seconds
    if (t.tv_sec < -kEpochDelta)
        return 0;
    return std::uint64_t(t.tv_sec + kEpochDelta) * 10000000u + std::uint64_t(t.tv_nsec / 100);
}

std::uint32_t attributesFor(mode_t mode)
{
    std::uint32_t a = kAttributeUnixExtension | (std::uint32_t(mode & 0xFFFF) << 16);
    a |= S_ISDIR(mode) ? kAttributeDirectory : kAttributeArchive;
    if ((mode & S_IWUSR) == 0)
        a |= kAttributeReadOnly;
    return a;
}

void property(Writer &w, std::uint8_t id, const Writer &body)
{
    w.byte(id);
    w.number(body.data.size());
    w.bytes(body.data);
}

enum FileProperty : std::uint8_t { kEmptyFile = 15, kName = 17, kMTime = 20, kWinAttributes = 21 };

Bytes filesInfo(const std::vector<MemberRecord> &members)
{
    Writer w;
    w.byte(kFilesInfo);
    w.number(members.size());
    std::vector<bool> emptyStream, emptyFile;
    for (const MemberRecord &m : members) {
        emptyStream.push_back(!m.hasStream);
        if (!m.hasStream)
            emptyFile.push_back(!m.isDirectory);
    }
    if (!emptyFile.empty()) {
        Writer body;
        writeBits(body, emptyStream);
        property(w, kEmptyStream, body);
        if (std::find(emptyFile.begin(), emptyFile.end(), true) != emptyFile.end()) {
            Writer files;
            writeBits(files, emptyFile);
            property(w, kEmptyFile, files);
        }
    }
    Writer names, times, attributes;
    names.byte(0);
    times.byte(1);
    times.byte(0);
    attributes.byte(1);
    attributes.byte(0);
    for (const MemberRecord &m : members) {
        names.bytes(utf16le(m.name));
        names.byte(0);
        names.byte(0);
        times.uint64(m.mtime);
        attributes.uint32(m.attributes);
    }
    property(w, kName, names);
    property(w, kMTime, times);
    property(w, kWinAttributes, attributes);
    w.byte(kEnd);
    return w.data;
}

Bytes subStreamsInfo(const std::vector<MemberRecord> &members)
{
    std::vector<const MemberRecord *> streams;
    for (const MemberRecord &m : members)
        if (m.hasStream)
            streams.push_back(&m);
    Writer w;
    w.byte(kSubStreamsInfo);
    w.byte(kNumUnpackStream);
    w.number(streams.size());
    if (streams.size() > 1) {
        w.byte(kSize);
        for (std::size_t i = 0; i + 1 < streams.size(); ++i)
            w.number(streams[i]->size);
    }
    std::vector<std::optional<std::uint32_t>> crcs;
    for (const MemberRecord *m : streams)
        crcs.push_back(m->crc);
    w.byte(kCrc);
    writeDigests(w, crcs);
    w.byte(kEnd);
    return w.data;
}

// Cuts the members' bytes into blocks, compresses them (in parallel when there are threads to
// spare) and writes them in order to the packed stream. Progress and the stop are looked at as
// bytes come in and every 100 ms while the oldest block keeps the writer waiting; an encoder
// looks at the stop every 64 KiB, so a stop never waits for a whole block.
class SolidStream {
public:
    SolidStream(int level, PackedStream &out, WriteProgress &progress) : out_(out), progress_(progress)
    {
        unsigned threads = 1;
        if (level > 0) {
            lzma_.emplace(level);
            blockSize_ = lzma_->blockSize();
            threads = workerThreads(lzma_->memoryPerEncoder());
        }
        inline_ = threads == 1;
        current_.reserve(blockSize_);
        pipeline_.emplace(
            threads,
            [this](Packed &&packed) {
                out_.put(packed.bytes);
                queued_ -= std::int64_t(packed.inputSize);
            },
            [this] { progress_.poll(); });
        progress_.setBacklog([this] { return queued_; });
    }
    ~SolidStream()
    {
        stop_ = true;
        progress_.setBacklog({});
    }
    SolidStream(const SolidStream &) = delete;
    SolidStream &operator=(const SolidStream &) = delete;

    // Room left in the block being filled; at least 1.
    std::size_t room()
    {
        if (current_.size() >= blockSize_)
            cut();
        return blockSize_ - current_.size();
    }
    std::uint8_t *grow(std::size_t n)
    {
        current_.resize(current_.size() + n);
        return current_.data() + current_.size() - n;
    }
    void shrink(std::size_t n) { current_.resize(current_.size() - n); }
    void append(const std::uint8_t *data, std::size_t n)
    {
        while (n > 0) {
            const std::size_t k = std::min(n, room());
            std::memcpy(grow(k), data, k);
            data += k;
            n -= k;
        }
    }

    void finish()
    {
        if (!current_.empty())
            cut();
        pipeline_->finish();
        if (lzma_ && out_.plainSize() > 0)
            out_.put(&sevenzip::Lzma2Blocks::kEndMarker, 1);
    }

    bool compressed() const { return lzma_.has_value(); }
    Bytes properties() const { return lzma_ ? lzma_->properties(largestBlock_) : Bytes(); }

private:
    struct Packed {
        Bytes bytes;
        std::size_t inputSize = 0;
    };

    void cut()
    {
        largestBlock_ = std::max(largestBlock_, current_.size());
        queued_ += std::int64_t(current_.size());
        auto block = std::make_shared<const Bytes>(std::move(current_));
        current_ = Bytes();
        current_.reserve(blockSize_);
        pipeline_->push([this, block]() -> Packed {
            if (!lzma_)
                return {*block, block->size()};
            // Inline, the progress (and so the caller's stop) is asked from here; a worker
            // thread never calls the caller and only watches the stop flag.
            const auto keepGoing = [this] {
                if (inline_)
                    progress_.poll();
                return !stop_.load(std::memory_order_relaxed);
            };
            return {lzma_->encode(*block, keepGoing), block->size()};
        });
    }

    PackedStream &out_;
    WriteProgress &progress_;
    std::optional<sevenzip::Lzma2Blocks> lzma_;
    bool inline_ = true;
    std::size_t blockSize_ = std::size_t(1) << 20; // Copy: the unit of progress and stop
    Bytes current_;
    std::size_t largestBlock_ = 0;
    std::int64_t queued_ = 0; // bytes cut but not yet written; only the calling thread touches it
    std::atomic<bool> stop_{false};
    // Last, so that its workers are joined before anything they use goes.
    std::optional<OrderedPipeline<Packed>> pipeline_;
};

// Adds one member's bytes to the stream: a file's data, a link's target (a link is stored as
// 7-Zip stores it, with S_IFLNK in the mode), nothing for a folder.
MemberRecord addMember(const ArchiveWriter::PlannedItem &item, const PreparedItem &prepared, SolidStream &stream,
                       WriteProgress &progress)
{
    MemberRecord m;
    // UTF-16 holds no raw bytes: a name that is not UTF-8 keeps them as 7-Zip does.
    m.name = names::escapeRawBytes(item.archivePath);
    const SourceAttributes &a = prepared.attributes;
    if (a.mode == 0)
        throw ArchiveError::cannotOpen(item.source.filename().string());
    const mode_t mode = mode_t(a.mode);
    m.mtime = fileTime(timespec{time_t(a.mtime), long(a.mtimeNanoseconds)});
    m.attributes = attributesFor(mode);
    if (item.isDirectory || S_ISDIR(mode)) {
        m.isDirectory = true;
        m.attributes = attributesFor(mode_t(S_IFDIR | (mode & 07777)));
        return m;
    }
    std::uint32_t crc = 0;
    if (item.isSymlink || prepared.contents) {
        const auto *bytes = item.isSymlink ? reinterpret_cast<const std::uint8_t *>(a.linkTarget.data())
                                           : prepared.contents->data();
        const std::size_t size = item.isSymlink ? a.linkTarget.size() : prepared.contents->size();
        stream.append(bytes, size);
        crc = lzma_crc32(bytes, size, 0);
        m.size = size;
        if (!item.isSymlink && size > 0)
            progress.addBytes(std::int64_t(size), item.archivePath);
    } else if (S_ISREG(mode)) {
        SourceFile file(item);
        const std::uint64_t planned = std::uint64_t(std::max<std::int64_t>(a.size, 0));
        for (;;) {
            // One byte past the planned end at most, so the end is heard without zeroing a
            // whole slice of the block for each read.
            const std::uint64_t left = planned > m.size ? planned - m.size : 0;
            const std::size_t want = std::size_t(std::min<std::uint64_t>({stream.room(), std::uint64_t(1) << 20, left + 1}));
            std::uint8_t *into = stream.grow(want);
            const std::size_t n = file.read(into, want);
            stream.shrink(want - n);
            if (n == 0)
                break;
            crc = lzma_crc32(into, n, crc);
            m.size += n;
            progress.addBytes(std::int64_t(n), item.archivePath);
        }
        file.finish(a.size);
    } else {
        // The plan leaves FIFOs, sockets and devices out: this one took a file's place since.
        throw ArchiveError::sourceChanged(item.archivePath);
    }
    m.hasStream = m.size > 0;
    m.crc = crc;
    return m;
}

// One coder, or with a key the AES coder first and the codec reading from it, in the order
// 7-Zip writes them (some readers accept no other).
Folder folderFor(Coder codec, std::uint64_t unpacked, const PackedStream &packed, const Key *key, const AesParams &params)
{
    Folder f;
    if (!key) {
        f.coders = {std::move(codec)};
        f.packedStreams = {0};
        f.unpackSizes = {unpacked};
        return f;
    }
    f.coders = {Coder{kAes, 1, 1, aesProps(params.salt, packed.firstIv())}, std::move(codec)};
    f.bindPairs = {BindPair{1, 0}};
    f.packedStreams = {0};
    f.unpackSizes = {packed.plainSize(), unpacked};
    return f;
}

} // namespace

void writeSevenZip(const WriteJob &job)
{
    const int fd = job.fd;
    const std::optional<std::string> &password = job.options.password;
    const bool encrypted = password && !password->empty();
    const int level = clampedLevel(job.options);

    AesParams params;
    std::optional<KeyRing> keys;
    const Key *key = nullptr;
    if (encrypted) {
        params.cyclesPower = kWriteCyclesPower;
        params.salt.resize(16);
        randomBytes(params.salt.data(), params.salt.size());
        // The derivation (2^19 hashes) answers a stop too; poll throws cancelled itself.
        keys.emplace(*password, [&job] {
            job.progress.poll();
            return false;
        });
        key = &keys->key(params);
    }

    const Bytes placeholder(32, 0);
    writeAll(fd, placeholder.data(), placeholder.size());

    std::vector<MemberRecord> members;
    members.reserve(job.items.size());
    PackedStream data(fd, key);
    Bytes codecProps;
    bool compressed = false;
    {
        SolidStream stream(level, data, job.progress);
        ReadAhead ahead(job.items, job.attributes, ReadAhead::readersFor(workerThreads()));
        for (const auto &item : job.items) {
            members.push_back(addMember(item, ahead.next(), stream, job.progress));
            if (!item.isDirectory)
                job.progress.fileDone(item.archivePath);
        }
        stream.finish();
        compressed = stream.compressed();
        codecProps = stream.properties();
    }
    data.finish();

    Header h;
    std::uint64_t unpacked = 0;
    for (const MemberRecord &m : members)
        unpacked += m.size;
    if (unpacked > 0) {
        StreamsInfo s;
        s.packSizes = {data.packedSize()};
        s.folders = {folderFor(Coder{compressed ? kLzma2 : kCopy, 1, 1, codecProps}, unpacked, data, key, params)};
        s.subStreams = subStreamsInfo(members);
        h.main = s;
    }
    h.files = filesInfo(members);

    // The header goes compressed (and with a password, encrypted) after the data.
    const Bytes plainHeader = serializeHeader(h);
    const auto [packedHeader, headerProps] = packHeader(plainHeader);
    PackedStream headerStream(fd, key);
    headerStream.put(packedHeader);
    headerStream.finish();

    StreamsInfo encoded;
    encoded.packPos = data.packedSize();
    encoded.packSizes = {headerStream.packedSize()};
    Folder folder = folderFor(Coder{kLzma2, 1, 1, headerProps}, plainHeader.size(), headerStream, key, params);
    folder.crc = crc32(plainHeader);
    encoded.folders = {folder};
    Writer next;
    next.byte(kEncodedHeader);
    writeStreamsInfo(next, encoded);
    writeAll(fd, next.data.data(), next.data.size());

    const Bytes start = signatureHeader(data.packedSize() + headerStream.packedSize(), next.data);
    if (::pwrite(fd, start.data(), start.size(), 0) != ssize_t(start.size()))
        throw ArchiveError::writeFailed(std::strerror(errno));
}

} // namespace kestrum::detail
