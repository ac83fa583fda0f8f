// A 7z changed in place: folders that keep all their members are copied as stored (coders and
// AES included) under a new header; the members left in a solid folder that lost others are
// packed again, with the new files, by our 7z writer into a folder of their own. An archive
// whose header we do not take apart is written again whole.

#include "Workspace.h"
#include "CopyingOutput.h"
#include "EditJob.h"

#include <kestrum/ArchiveReader.h>

#include "names/RawBytes.h"
#include "sevenzip/Aes.h"
#include "sevenzip/FileAccess.h"
#include "sevenzip/HeaderDecoding.h"
#include "sevenzip/HeaderModel.h"
#include "write/TemporaryFile.h"
#include "write/WriteJob.h"

#include <unicode/unistr.h>

#include <lzma.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <set>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <sys/stat.h>
#include <system_error>

namespace kestrum::detail::edit {

using namespace sevenzip;

namespace {

// The unpacked members: a folder only this process knows the name of, removed on every way out.
class StagingFolder {
public:
    explicit StagingFolder(const std::filesystem::path &archive)
    {
        std::filesystem::path folder = archive.parent_path().empty() ? "." : archive.parent_path();
        if (!workspace().folder.empty())
            folder = workspace().folder;
        std::string name = (folder / ("." + archive.filename().string() + ".edit-XXXXXX")).string();
        if (!::mkdtemp(name.data()))
            throw ArchiveError::writeFailed(archive.filename().string());
        path_ = name;
    }
    ~StagingFolder()
    {
        std::error_code ec;
        // Extracted read-only folders would stop the removal.
        for (auto it = std::filesystem::recursive_directory_iterator(path_, ec); !ec && it != std::filesystem::recursive_directory_iterator();
             it.increment(ec))
            if (it->is_directory(ec) && !it->is_symlink(ec))
                ::chmod(it->path().c_str(), 0700);
        std::filesystem::remove_all(path_, ec);
    }
    StagingFolder(const StagingFolder &) = delete;
    StagingFolder &operator=(const StagingFolder &) = delete;
    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
};


// ---- copying folders as they are --------------------------------------------------------

enum : std::uint8_t { kEmptyFile = 15, kAnti = 16, kName = 17, kWinAttributes = 21, kDummy = 25 };
constexpr std::uint32_t kDirectoryAttribute = 0x10, kUnixExtension = 0x8000;

// Raised inside the copying path for an archive it does not handle; the caller then writes the
// archive again instead.
struct NotCopyable {};

// One file's record in the header's files info, split out of the per-property arrays.
struct FileRecord {
    bool emptyStream = false, emptyFile = false, anti = false;
    std::u16string name;
    // Fixed-size properties (times, attributes, start positions) by id; empty when undefined.
    std::map<std::uint8_t, Bytes> fixed;
};

std::size_t fixedSize(std::uint8_t id)
{
    switch (id) {
    case 18: case 19: case 20: case 22: // creation, access, modification time; start position
        return 8;
    case kWinAttributes:
        return 4;
    default:
        throw NotCopyable{};
    }
}

std::vector<bool> readBits(Reader &r, std::size_t n)
{
    std::vector<bool> bits(n);
    std::uint8_t b = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (i % 8 == 0)
            b = r.byte();
        bits[i] = (b & (0x80 >> (i % 8))) != 0;
    }
    return bits;
}

std::vector<FileRecord> readFiles(const Bytes &files)
{
    Reader r(files);
    if (r.byte() != kFilesInfo)
        damaged();
    // Every file takes header bytes (its name's terminator at least): a count past them is damage.
    std::vector<FileRecord> out(r.count(files.size()));
    std::vector<std::size_t> empties;
    for (std::uint8_t type = r.byte(); type != kEnd; type = r.byte()) {
        const Bytes body = r.bytes(r.number());
        Reader p(body);
        if (type == kEmptyStream) {
            const auto bits = readBits(p, out.size());
            for (std::size_t i = 0; i < out.size(); ++i)
                if ((out[i].emptyStream = bits[i]))
                    empties.push_back(i);
        } else if (type == kEmptyFile || type == kAnti) {
            const auto bits = readBits(p, empties.size());
            for (std::size_t k = 0; k < empties.size(); ++k)
                (type == kEmptyFile ? out[empties[k]].emptyFile : out[empties[k]].anti) = bits[k];
        } else if (type == kName) {
            if (p.byte() != 0)
                throw NotCopyable{};
            for (FileRecord &f : out)
                for (;;) {
                    const std::uint8_t lo = p.byte(), hi = p.byte();
                    const char16_t c = char16_t(lo | (hi << 8));
                    if (c == 0)
                        break;
                    f.name.push_back(c);
                }
        } else if (type != kDummy) {
            const std::size_t size = fixedSize(type);
            const std::vector<bool> defined = p.byte() ? std::vector<bool>(out.size(), true) : readBits(p, out.size());
            if (p.byte() != 0)
                throw NotCopyable{};
            for (std::size_t i = 0; i < out.size(); ++i)
                if (defined[i])
                    out[i].fixed[type] = p.bytes(size);
        }
    }
    return out;
}

void property(Writer &w, std::uint8_t id, const Writer &body)
{
    w.byte(id);
    w.number(body.data.size());
    w.bytes(body.data);
}

Bytes writeFiles(const std::vector<FileRecord> &files)
{
    Writer w;
    w.byte(kFilesInfo);
    w.number(files.size());
    std::vector<bool> emptyStream, emptyFile, anti;
    std::set<std::uint8_t> fixedIds;
    for (const FileRecord &f : files) {
        emptyStream.push_back(f.emptyStream);
        if (f.emptyStream) {
            emptyFile.push_back(f.emptyFile);
            anti.push_back(f.anti);
        }
        for (const auto &[id, value] : f.fixed)
            fixedIds.insert(id);
    }
    const auto any = [](const std::vector<bool> &v) { return std::find(v.begin(), v.end(), true) != v.end(); };
    for (const auto &[id, bits] : {std::pair{std::uint8_t(kEmptyStream), &emptyStream}, std::pair{std::uint8_t(kEmptyFile), &emptyFile},
                                   std::pair{std::uint8_t(kAnti), &anti}})
        if (any(*bits)) {
            Writer body;
            writeBits(body, *bits);
            property(w, id, body);
        }
    Writer names;
    names.byte(0);
    for (const FileRecord &f : files) {
        for (const char16_t c : f.name) {
            names.byte(std::uint8_t(c));
            names.byte(std::uint8_t(c >> 8));
        }
        names.byte(0);
        names.byte(0);
    }
    property(w, kName, names);
    for (const std::uint8_t id : fixedIds) {
        std::vector<bool> defined;
        for (const FileRecord &f : files)
            defined.push_back(f.fixed.contains(id));
        Writer body;
        if (std::find(defined.begin(), defined.end(), false) == defined.end()) {
            body.byte(1);
        } else {
            body.byte(0);
            writeBits(body, defined);
        }
        body.byte(0);
        for (const FileRecord &f : files)
            if (const auto it = f.fixed.find(id); it != f.fixed.end())
                body.bytes(it->second);
        property(w, id, body);
    }
    w.byte(kEnd);
    return w.data;
}

// Sizes and CRCs of each folder's members, from kSubStreamsInfo.
struct MemberStreams {
    std::vector<std::vector<std::uint64_t>> sizes;
    std::vector<std::vector<std::optional<std::uint32_t>>> crcs;
};

// `files`: how many files have data, which bounds the members counted.
MemberStreams readSubStreams(const StreamsInfo &s, std::size_t files)
{
    MemberStreams m;
    const std::size_t n = s.folders.size();
    std::vector<std::uint64_t> counts(n, 1);
    Reader r(s.subStreams);
    std::uint8_t id = s.subStreams.empty() ? std::uint8_t(kEnd) : r.byte();
    if (!s.subStreams.empty()) {
        if (id != kSubStreamsInfo)
            damaged();
        id = r.byte();
    }
    if (id == kNumUnpackStream) {
        std::uint64_t total = 0;
        for (auto &c : counts) {
            c = r.count(files);
            if ((total += c) > files)
                damaged();
        }
        id = r.byte();
    } else if (n > files) {
        damaged();
    }
    m.sizes.resize(n);
    m.crcs.resize(n);
    for (std::size_t f = 0; f < n; ++f) {
        const std::uint64_t total = s.folders[f].unpackSizes.empty() ? 0 : s.folders[f].unpackSizes.back();
        std::uint64_t sum = 0;
        if (counts[f] > 1 && id != kSize)
            damaged();
        for (std::uint64_t k = 1; k < counts[f] && id == kSize; ++k) {
            m.sizes[f].push_back(r.number());
            sum += m.sizes[f].back();
        }
        if (counts[f] > 0) {
            if (sum > total)
                damaged();
            m.sizes[f].push_back(total - sum);
        }
    }
    // Which folder unpacks to the last coder's output is not checked: 7z folders end in their last.
    if (id == kSize)
        id = r.byte();
    std::size_t unknown = 0;
    for (std::size_t f = 0; f < n; ++f)
        unknown += (counts[f] == 1 && s.folders[f].crc) ? 0 : counts[f];
    std::vector<std::optional<std::uint32_t>> digests(unknown);
    if (id == kCrc) {
        digests = readDigests(r, unknown);
        id = r.byte();
    }
    if (id != kEnd)
        damaged();
    std::size_t next = 0;
    for (std::size_t f = 0; f < n; ++f) {
        if (counts[f] == 1 && s.folders[f].crc)
            m.crcs[f] = {s.folders[f].crc};
        else
            for (std::uint64_t k = 0; k < counts[f]; ++k)
                m.crcs[f].push_back(digests[next++]);
    }
    return m;
}

// A folder with one member and a CRC of its own lists no digest for it.
Bytes writeSubStreams(const MemberStreams &m, const std::vector<Folder> &folders)
{
    Writer w;
    w.byte(kSubStreamsInfo);
    w.byte(kNumUnpackStream);
    for (const auto &sizes : m.sizes)
        w.number(sizes.size());
    w.byte(kSize);
    for (const auto &sizes : m.sizes)
        for (std::size_t k = 0; k + 1 < sizes.size(); ++k)
            w.number(sizes[k]);
    std::vector<std::optional<std::uint32_t>> digests;
    for (std::size_t f = 0; f < m.crcs.size(); ++f)
        if (!(m.crcs[f].size() == 1 && folders[f].crc))
            digests.insert(digests.end(), m.crcs[f].begin(), m.crcs[f].end());
    if (std::any_of(digests.begin(), digests.end(), [](const auto &c) { return c.has_value(); })) {
        w.byte(kCrc);
        writeDigests(w, digests);
    }
    w.byte(kEnd);
    return w.data;
}

std::string utf8(const std::u16string &name)
{
    std::string out;
    icu::UnicodeString(name.data(), std::int32_t(name.size())).toUTF8String(out);
    return out;
}

std::u16string utf16(const std::string &name)
{
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(name);
    return std::u16string(text.getBuffer(), std::size_t(text.length()));
}

Bytes le(std::uint64_t v, std::size_t n)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = std::uint8_t(v >> (8 * i));
    return b;
}

// AES properties keeping the archive's cycle count and salt (7-Zip's own have no salt), with
// a 16-byte IV.
Bytes aesHeaderProps(const AesParams &params)
{
    const bool salted = !params.salt.empty();
    Bytes props{std::uint8_t(params.cyclesPower | 0x40 | (salted ? 0x80 : 0)),
                std::uint8_t(((salted ? params.salt.size() - 1 : 0) << 4) | 15)};
    props.insert(props.end(), params.salt.begin(), params.salt.end());
    props.insert(props.end(), params.iv.begin(), params.iv.end());
    return props;
}

// The header compressed with LZMA2 and encrypted (a fresh IV, the archive's salt and key):
// returns the packed bytes that go before `encoded`, the header that points at them from
// `packPos`.
Bytes encryptedHeader(const Bytes &plain, std::uint64_t packPos, AesParams params, const Key &key, Bytes &encoded)
{
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 6);
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::uint32_t propsSize = 0;
    lzma_properties_size(&propsSize, &filters[0]);
    Bytes props(propsSize);
    lzma_properties_encode(&filters[0], props.data());
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&stream, filters) != LZMA_OK)
        throw ArchiveError::writeFailed("LZMA2");
    Bytes packed(plain.size() + plain.size() / 16 + 1024);
    stream.next_in = plain.data();
    stream.avail_in = plain.size();
    stream.next_out = packed.data();
    stream.avail_out = packed.size();
    const lzma_ret r = lzma_code(&stream, LZMA_FINISH);
    packed.resize(packed.size() - stream.avail_out);
    lzma_end(&stream);
    if (r != LZMA_STREAM_END)
        throw ArchiveError::writeFailed("LZMA2");
    const std::uint64_t compressed = packed.size();

    for (std::size_t got = 0; got < params.iv.size();) {
        const ssize_t n = ::getrandom(params.iv.data() + got, params.iv.size() - got, 0);
        if (n < 0 && errno != EINTR)
            throw ArchiveError::writeFailed(std::strerror(errno));
        got += n > 0 ? std::size_t(n) : 0;
    }
    packed.resize((packed.size() + 15) & ~std::size_t(15), 0);
    std::array<std::uint8_t, 16> iv = params.iv;
    cbcEncrypt(key, iv, packed.data(), packed.size());

    Folder folder;
    folder.coders = {Coder{kAes, 1, 1, aesHeaderProps(params)}, Coder{kLzma2, 1, 1, props}};
    folder.bindPairs = {BindPair{1, 0}};
    folder.packedStreams = {0};
    folder.unpackSizes = {compressed, plain.size()};
    folder.crc = crc32(plain);
    StreamsInfo info;
    info.packPos = packPos;
    info.packSizes = {packed.size()};
    info.folders = {folder};
    Writer w;
    w.byte(kEncodedHeader);
    writeStreamsInfo(w, info);
    encoded = std::move(w.data);
    return packed;
}

// Where extraction put member `path` below `folder`: a name 7-Zip stored as U+EF00 + byte went
// to disk as those bytes.
std::filesystem::path unpackedPath(const std::string &path, const std::filesystem::path &folder)
{
    return ArchiveReader::safeDestination(names::rawBytesOf(path), folder);
}

// Extracts the members `selection` names into `to` (created), counting their bytes.
void unpackInto(const EditJob &job, const std::string *password, const PathSet &selection, const std::filesystem::path &to,
                std::shared_ptr<const ArchiveListing> listing = {})
{
    const ArchiveReader reader(job.archive, password ? std::optional<std::string>(*password) : std::nullopt);
    std::int64_t done = 0;
    std::exception_ptr stopped;
    ArchiveReader::ExtractOptions extract;
    extract.selection = selection;
    if (listing)
        extract.encoding = listing->usedEncoding;
    extract.listing = listing ? listing : std::make_shared<const ArchiveListing>(reader.list());
    // A stop answers the reader with false rather than throwing through libarchive.
    extract.onProgress = [&](const ArchiveReader::Progress &p) {
        try {
            job.progress.addBytes(p.completedBytes - done, p.currentPath);
        } catch (...) {
            stopped = std::current_exception();
            return false;
        }
        done = p.completedBytes;
        return true;
    };
    std::filesystem::create_directory(to);
    try {
        reader.extract(to, extract);
    } catch (...) {
        if (stopped)
            std::rethrow_exception(stopped);
        throw;
    }
}

struct Closer {
    int fd;
    explicit Closer(int f) : fd(f) {}
    Closer(const Closer &) = delete;
    Closer &operator=(const Closer &) = delete;
    ~Closer()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// The edit by copying whole folders; none when the header is not one we take apart.
std::optional<ArchiveEditor::Summary> editByCopying(const EditJob &job)
{
    const std::string *password = job.options.password && !job.options.password->empty() ? &*job.options.password : nullptr;
    KeyRing keys(password ? *password : std::string{});
    // An encrypted header's AES parameters: the new header is encrypted with the same key.
    std::optional<AesParams> headerAes;
    Header header;
    std::vector<FileRecord> files;
    try {
        const JoinedFile file({job.archive});
        const ParsedArchive parsed = parseArchive(file, keys);
        if (parsed.headerEncrypted) {
            const Bytes stored = readNextHeader(file);
            Reader r(stored);
            if (r.byte() != kEncodedHeader)
                return std::nullopt;
            for (const Folder &f : readStreamsInfo(r).folders)
                for (const Coder &c : f.coders)
                    if (c.id == kAes)
                        headerAes = parseAesProps(c.props);
            if (!headerAes || headerAes->salt.size() > 16 || headerAes->cyclesPower > kMaxCyclesPower)
                return std::nullopt;
        }
        header = parsed.header;
        files = header.numFiles ? readFiles(header.files) : std::vector<FileRecord>{};
    } catch (const ArchiveError &) {
        return std::nullopt; // the full path reports it
    } catch (const NotCopyable &) {
        return std::nullopt;
    }

    std::vector<OriginalMember> originals;
    for (const FileRecord &f : files) {
        // Legacy bytes (U+EF00 + byte) and backslashes read differently through the reader.
        if (std::any_of(f.name.begin(), f.name.end(), [](char16_t c) { return c == u'\\' || (c >= 0xEF00 && c <= 0xEFFF); }) ||
            f.anti)
            return std::nullopt;
        const auto attributes = f.fixed.find(kWinAttributes);
        const bool directory = attributes != f.fixed.end() ? (le32(attributes->second.data()) & kDirectoryAttribute) != 0
                                                           : f.emptyStream && !f.emptyFile;
        originals.push_back({utf8(f.name), directory});
    }
    const EditPlan plan = planChanges(originals, job.changes, job.options.onCollision);

    // Each file with data belongs to the next folder with members left.
    StreamsInfo none;
    const StreamsInfo &streams = header.main ? *header.main : none;
    MemberStreams members;
    try {
        members = readSubStreams(streams, std::size_t(std::count_if(files.begin(), files.end(), [](const FileRecord &f) { return !f.emptyStream; })));
    } catch (const ArchiveError &) {
        return std::nullopt;
    }
    std::vector<std::size_t> folderOf(files.size(), SIZE_MAX);
    std::vector<std::uint64_t> sizeOf(files.size(), 0);
    {
        std::size_t folder = 0, inFolder = 0;
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (files[i].emptyStream)
                continue;
            while (folder < members.sizes.size() && inFolder >= members.sizes[folder].size()) {
                ++folder;
                inFolder = 0;
            }
            if (folder >= members.sizes.size())
                return std::nullopt;
            folderOf[i] = folder;
            sizeOf[i] = members.sizes[folder][inFolder];
            ++inFolder;
        }
    }
    std::vector<std::size_t> keptIn(streams.folders.size(), 0);
    for (const Slot &s : plan.kept)
        if (folderOf[*s.original] != SIZE_MAX)
            ++keptIn[folderOf[*s.original]];
    // A solid folder losing some members: the ones it keeps are unpacked and packed again, as new
    // files are, into a folder of their own.
    std::vector<bool> reencoded(files.size(), false);
    std::vector<ArchiveWriter::PlannedItem> fromDisk;
    PathSet unpack;
    std::int64_t reencodedBytes = 0;
    std::optional<StagingFolder> scratchFolder;
    for (const Slot &s : plan.kept) {
        const std::size_t i = *s.original, f = folderOf[i];
        if (f == SIZE_MAX || keptIn[f] == members.sizes[f].size())
            continue;
        if (!scratchFolder)
            scratchFolder.emplace(job.archive);
        reencoded[i] = true;
        unpack.insert(originals[i].name);
        const auto attributes = files[i].fixed.find(kWinAttributes);
        const std::uint32_t a = attributes != files[i].fixed.end() ? le32(attributes->second.data()) : 0;
        const bool link = (a & kUnixExtension) && S_ISLNK(a >> 16);
        fromDisk.push_back({unpackedPath(originals[i].name, scratchFolder->path() / "m"),
                            s.newName ? *s.newName : originals[i].name, false, link});
        reencodedBytes += std::int64_t(sizeOf[i]);
    }
    for (std::size_t f = 0; f < keptIn.size(); ++f)
        if (keptIn[f] != members.sizes[f].size())
            keptIn[f] = 0;

    // The kept files in their original order, renamed; folders after them.
    std::vector<std::optional<std::string>> newNames(files.size());
    std::vector<bool> kept(files.size(), false);
    for (const Slot &s : plan.kept) {
        kept[*s.original] = true;
        newNames[*s.original] = s.newName;
    }
    std::vector<FileRecord> outFiles;
    std::int64_t keptFiles = 0;
    for (std::size_t i = 0; i < files.size(); ++i)
        if (kept[i] && !reencoded[i]) {
            outFiles.push_back(files[i]);
            if (newNames[i])
                outFiles.back().name = utf16(*newNames[i]);
            keptFiles += originals[i].isDirectory ? 0 : 1;
        }
    const std::uint64_t now = (std::uint64_t(std::time(nullptr)) + 11644473600ull) * 10000000ull;
    for (const Slot &s : plan.added) {
        if (!s.item.source.empty())
            continue;
        FileRecord folder;
        folder.emptyStream = true;
        folder.name = utf16(s.item.archivePath);
        folder.fixed[kWinAttributes] = le(kDirectoryAttribute | kUnixExtension | (std::uint32_t(S_IFDIR | 0755) << 16), 4);
        folder.fixed[20] = le(now, 8);
        outFiles.push_back(std::move(folder));
    }

    StreamsInfo out;
    MemberStreams outMembers;
    struct Span {
        int fd;
        std::uint64_t offset, size;
    };
    std::vector<Span> copies;
    std::uint64_t packOffset = 32 + streams.packPos, copyBytes = 0;
    std::size_t pack = 0;
    for (std::size_t f = 0; f < streams.folders.size(); ++f) {
        const Folder &folder = streams.folders[f];
        const std::size_t packs = folder.packedStreams.size();
        if (pack + packs > streams.packSizes.size())
            return std::nullopt;
        std::uint64_t size = 0;
        for (std::size_t k = 0; k < packs; ++k)
            size += streams.packSizes[pack + k];
        if (keptIn[f] > 0) {
            out.packSizes.insert(out.packSizes.end(), streams.packSizes.begin() + std::ptrdiff_t(pack),
                                 streams.packSizes.begin() + std::ptrdiff_t(pack + packs));
            out.folders.push_back(folder);
            outMembers.sizes.push_back(members.sizes[f]);
            outMembers.crcs.push_back(members.crcs[f]);
            if (!copies.empty() && copies.back().offset + copies.back().size == packOffset)
                copies.back().size += size;
            else
                copies.push_back({-1, packOffset, size});
            copyBytes += size;
        }
        packOffset += size;
        pack += packs;
    }

    for (const Slot &s : plan.added)
        if (!s.item.source.empty())
            fromDisk.push_back(s.item);
    auto [newFiles, newBytes] = newFileTotals(plan);
    newBytes += reencodedBytes;
    newFiles += std::int64_t(unpack.size());
    // Re-encoded members count twice: unpacked, then packed again.
    job.progress.setTotals(keptFiles + newFiles, std::int64_t(copyBytes) + reencodedBytes + newBytes);
    std::optional<Closer> scratch;
    if (!fromDisk.empty()) {
        if (std::any_of(streams.folders.begin(), streams.folders.end(), [](const Folder &f) { return f.hasAes(); })) {
            // New members take the archive's password: one that does not open it would leave two.
            if (!password)
                throw ArchiveError::needsPassword();
            if (!ArchiveReader(job.archive, *password).acceptsPassword())
                throw ArchiveError::wrongPassword();
        }
        if (!unpack.empty())
            unpackInto(job, password, unpack, scratchFolder->path() / "m");
        else
            scratchFolder.emplace(job.archive);
        const std::filesystem::path path = scratchFolder->path() / "new.7z";
        scratch.emplace(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (scratch->fd < 0)
            throw ArchiveError::writeFailed(job.displayName);
        const ArchiveWriter::Options writeOptions{ArchiveFormat::sevenZip, job.options.compressionLevel,
                                                  password ? std::optional<std::string>(*password) : std::nullopt};
        const ArchiveWriter::ProgressHandler forward = [&](const ArchiveWriter::Progress &p) { return job.progress.forward(p); };
        WriteProgress stage(forward, fromDisk);
        writeSevenZip(WriteJob{scratch->fd, job.archive, fromDisk, writeOptions, stage});
        // Their bytes were counted as they were compressed; copying them is not counted again.
        job.progress.addBytes(newBytes, {});

        const JoinedFile written({path});
        const Header added = parseArchive(written, keys).header;
        const std::vector<FileRecord> addedFiles = readFiles(added.files);
        if (added.main) {
            const StreamsInfo &s = *added.main;
            const MemberStreams m = readSubStreams(s, addedFiles.size());
            out.packSizes.insert(out.packSizes.end(), s.packSizes.begin(), s.packSizes.end());
            out.folders.insert(out.folders.end(), s.folders.begin(), s.folders.end());
            outMembers.sizes.insert(outMembers.sizes.end(), m.sizes.begin(), m.sizes.end());
            outMembers.crcs.insert(outMembers.crcs.end(), m.crcs.begin(), m.crcs.end());
            std::uint64_t size = 0;
            for (const std::uint64_t p : s.packSizes)
                size += p;
            copies.push_back({scratch->fd, 32 + s.packPos, size});
        }
        outFiles.insert(outFiles.end(), addedFiles.begin(), addedFiles.end());
    }

    Header next;
    if (!out.folders.empty()) {
        out.subStreams = writeSubStreams(outMembers, out.folders);
        next.main = std::move(out);
    }
    if (!outFiles.empty())
        next.files = writeFiles(outFiles);
    const Bytes plain = serializeHeader(next);

    const int source = ::open(job.archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0)
        throw ArchiveError::cannotOpen(job.displayName);
    const Closer closer{source};
    TemporaryFile output(job.archive);
    CopyingOutput copy(output.fd());
    copy.write(Bytes(32, 0));
    for (const Span &span : copies)
        copy.copy(span.fd < 0 ? source : span.fd, span.offset, span.size, [&](std::uint64_t n) { job.progress.addBytes(std::int64_t(n), {}); });
    std::uint64_t headerAt = copy.position() - 32;
    Bytes stored = plain;
    if (headerAes) {
        const Bytes packed = encryptedHeader(plain, headerAt, *headerAes, keys.key(*headerAes), stored);
        copy.write(packed);
        headerAt += packed.size();
    }
    copy.write(stored);
    copy.flush();
    const Bytes start = signatureHeader(headerAt, stored);
    if (::pwrite(output.fd(), start.data(), start.size(), 0) != ssize_t(start.size()))
        throw ArchiveError::writeFailed(std::strerror(errno));
    output.commit();
    return plan.summary;
}

} // namespace

ArchiveEditor::Summary editSevenZip(const EditJob &job)
{
    if (auto copied = editByCopying(job))
        return *copied;
    const std::string *password = job.options.password && !job.options.password->empty() ? &*job.options.password : nullptr;
    const ArchiveReader reader(job.archive, password ? std::optional<std::string>(*password) : std::nullopt);
    // Encrypted names fail here with needsPassword; with a password given, it was the wrong one.
    const ArchiveListing listing = [&] {
        try {
            return reader.list();
        } catch (const ArchiveError &e) {
            if (password && e.kind() == ArchiveError::Kind::needsPassword)
                throw ArchiveError::wrongPassword();
            throw;
        }
    }();
    if (listing.isEncrypted) {
        // Everything is written again: members that stay must decrypt, and new ones take the same password.
        if (!password)
            throw ArchiveError::needsPassword();
        if (!reader.acceptsPassword())
            throw ArchiveError::wrongPassword();
    }

    std::vector<OriginalMember> originals;
    originals.reserve(listing.entries.size());
    for (const ArchiveEntry &e : listing.entries)
        originals.push_back({e.path, e.isDirectory});
    const EditPlan plan = planChanges(originals, job.changes, job.options.onCollision);

    std::int64_t keptBytes = 0, keptFiles = 0;
    PathSet selection;
    for (const Slot &s : plan.kept) {
        const ArchiveEntry &e = listing.entries[*s.original];
        selection.insert(e.path);
        keptBytes += s.isDirectory ? 0 : e.size;
        keptFiles += s.isDirectory ? 0 : 1;
    }
    const auto [newFiles, newBytes] = newFileTotals(plan);
    // Kept members count twice: unpacked, then packed again.
    job.progress.setTotals(keptFiles + newFiles, 2 * keptBytes + newBytes);

    const StagingFolder staging(job.archive);
    const std::filesystem::path unpacked = staging.path() / "m";
    const std::filesystem::path empty = staging.path() / "e";
    std::filesystem::create_directory(empty);
    if (!selection.empty()) {
        unpackInto(job, password, selection, unpacked, std::make_shared<const ArchiveListing>(listing));
    }

    std::vector<ArchiveWriter::PlannedItem> items;
    items.reserve(plan.kept.size() + plan.added.size());
    for (const Slot &s : plan.kept) {
        const ArchiveEntry &e = listing.entries[*s.original];
        std::string name = s.newName ? *s.newName : e.path;
        while (name.ends_with('/'))
            name.pop_back();
        items.push_back({unpackedPath(e.path, unpacked), name, s.isDirectory, e.isSymlink});
    }
    for (const Slot &s : plan.added) {
        ArchiveWriter::PlannedItem item = s.item;
        if (item.source.empty()) {
            item.source = empty;
            item.isDirectory = true;
        }
        items.push_back(item);
    }

    const ArchiveWriter::Options writeOptions{ArchiveFormat::sevenZip, job.options.compressionLevel,
                                              password ? std::optional<std::string>(*password) : std::nullopt};
    const ArchiveWriter::ProgressHandler forward = [&](const ArchiveWriter::Progress &p) { return job.progress.forward(p); };
    WriteProgress stage(forward, items);
    TemporaryFile output(job.archive);
    writeSevenZip(WriteJob{output.fd(), job.archive, items, writeOptions, stage});
    output.commit();
    return plan.summary;
}

} // namespace kestrum::detail::edit
