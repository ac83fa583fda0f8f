/*
 * Converts between the bytes of a 7z header and the structures that describe it. readHeader and
 * serializeHeader are the outer pair; beneath them streams, folders, coders and digests each have
 * a reader and a writer that must agree on field order and on what is left out. The substreams
 * section and the file list are kept as raw bytes, so they can be written back without being
 * rebuilt. readSubStreams and writeSubStreams open up and rebuild the former when member sizes or
 * CRCs are needed. Bad input ends in damaged() or unsupported(), which throw.
 */
#include "HeaderModel.h"

#include <algorithm>

namespace kestrum::detail::sevenzip {

// Being noreturn, it can close a function that returns a value, as in unpackSize, without a dummy
// return.
[[noreturn]] void damaged()
{
    throw ArchiveError::readFailed("7z 文件头已损坏");
}

[[noreturn]] void unsupported()
{
    throw ArchiveError::readFailed("不支持这种 7z 加密方式");
}

std::vector<std::optional<std::uint32_t>> readDigests(Reader &r, std::uint64_t n)
{
    // A nonzero first byte means every digest is present and no bit list follows.
    std::vector<bool> defined(n, true);
    if (r.byte() == 0) {
        std::uint8_t bits = 0;
        // Bits run from the highest down, with a fresh byte every eight entries: for n = 10, bytes
        // 0xA0 0x40 mark entries 0, 2 and 9.
        for (std::uint64_t i = 0; i < n; ++i) {
            if (i % 8 == 0)
                bits = r.byte();
            defined[i] = (bits & (0x80 >> (i % 8))) != 0;
        }
    }
    // Only defined entries take four bytes in the input; the rest stay empty, so positions still
    // match the items they belong to.
    std::vector<std::optional<std::uint32_t>> digests(n);
    for (std::uint64_t i = 0; i < n; ++i)
        if (defined[i])
            digests[i] = r.uint32();
    return digests;
}

void writeBits(Writer &w, const std::vector<bool> &bits)
{
    std::uint8_t b = 0;
    for (std::size_t i = 0; i < bits.size(); ++i) {
        if (bits[i])
            b |= std::uint8_t(0x80 >> (i % 8));
        // The last byte is flushed even when partly filled, its unused low bits zero. An empty
        // list writes nothing.
        if (i % 8 == 7 || i + 1 == bits.size()) {
            w.byte(b);
            b = 0;
        }
    }
}

void writeDigests(Writer &w, const std::vector<std::optional<std::uint32_t>> &digests)
{
    // An empty list counts as all defined, so it is written as the single byte 1.
    const bool all = std::all_of(digests.begin(), digests.end(), [](const auto &d) { return d.has_value(); });
    w.byte(all ? 1 : 0);
    if (!all) {
        std::vector<bool> defined;
        for (const auto &d : digests)
            defined.push_back(d.has_value());
        writeBits(w, defined);
    }
    for (const auto &d : digests)
        if (d)
            w.uint32(*d);
}

Folder readFolder(Reader &r)
{
    Folder f;
    const std::uint64_t numCoders = r.count(kMaxCoders);
    if (numCoders == 0)
        damaged();
    for (std::uint64_t i = 0; i < numCoders; ++i) {
        // The low four bits give the id length, 0x10 says stream counts follow, and 0x20 says
        // properties follow. Without 0x10 the coder keeps its default counts.
        const std::uint8_t flags = r.byte();
        if (flags & 0xC0)
            unsupported();
        Coder c;
        c.id = r.bytes(flags & 0x0F);
        if (flags & 0x10) {
            c.numIn = r.count(kMaxCoders);
            c.numOut = r.count(kMaxCoders);
        }
        if (flags & 0x20)
            c.props = r.bytes(r.count(1 << 16));
        f.coders.push_back(std::move(c));
    }
    const std::uint64_t numOut = f.numOutTotal(), numIn = f.numInTotal();
    // Each out-stream but one must feed an in-stream, so there are numOut - 1 pairs. The check
    // also keeps numPacked below from wrapping.
    if (numOut == 0 || numIn < numOut - 1)
        damaged();
    for (std::uint64_t i = 0; i + 1 < numOut; ++i) {
        BindPair b{r.count(numIn), r.count(numOut)};
        if (b.inIndex >= numIn || b.outIndex >= numOut)
            damaged();
        f.bindPairs.push_back(b);
    }
    const std::uint64_t numPacked = numIn - f.bindPairs.size();
    // A single packed stream has no index in the file; it is the one in-stream that no pair feeds.
    // Two coders with one stream each way and pair {in 1, out 0} give packed stream 0.
    if (numPacked == 1) {
        for (std::uint64_t i = 0; i < numIn; ++i) {
            if (std::none_of(f.bindPairs.begin(), f.bindPairs.end(), [&](const BindPair &b) { return b.inIndex == i; })) {
                f.packedStreams.push_back(i);
                break;
            }
        }
        if (f.packedStreams.empty())
            damaged();
    } else {
        for (std::uint64_t i = 0; i < numPacked; ++i) {
            const std::uint64_t index = r.count(numIn);
            if (index >= numIn)
                damaged();
            f.packedStreams.push_back(index);
        }
    }
    return f;
}

void writeFolder(Writer &w, const Folder &f)
{
    w.number(f.coders.size());
    for (const Coder &c : f.coders) {
        // Stream counts are written only when they differ from one in and one out, which is what
        // readFolder assumes without the 0x10 flag.
        const bool complex = c.numIn != 1 || c.numOut != 1;
        w.byte(std::uint8_t(c.id.size()) | (complex ? 0x10 : 0) | (c.props.empty() ? 0 : 0x20));
        w.bytes(c.id);
        if (complex) {
            w.number(c.numIn);
            w.number(c.numOut);
        }
        if (!c.props.empty()) {
            w.number(c.props.size());
            w.bytes(c.props);
        }
    }
    for (const BindPair &b : f.bindPairs) {
        w.number(b.inIndex);
        w.number(b.outIndex);
    }
    // With one packed stream the index is left out, since readFolder works it out from the bind
    // pairs; writing it would shift all that follows.
    if (f.packedStreams.size() > 1)
        for (std::uint64_t p : f.packedStreams)
            w.number(p);
}

namespace {
// Whether a folder's one member takes the folder's CRC instead of one of its own.
bool folderCrcStandsIn(const Folder &f, std::uint64_t members)
{
    // Such a digest is not listed again among the substreams, so the readers and the writer must
    // all use this same test to keep the list aligned.
    return members == 1 && f.crc;
}

// kSubStreamsInfo's fields as stored, from `r` just after its id: members per folder, the sizes
// given (all of a folder's members but its last), and the CRCs listed.
struct StoredSubStreams {
    std::vector<std::uint64_t> counts;
    bool sizesGiven = false;
    std::vector<std::uint64_t> sizes;
    std::vector<std::optional<std::uint32_t>> listed;
};

StoredSubStreams readStoredSubStreams(Reader &r, const std::vector<Folder> &folders)
{
    StoredSubStreams stored;
    // Without a count field each folder holds exactly one member.
    stored.counts.assign(folders.size(), 1);
    std::uint8_t id = r.byte();
    if (id == kNumUnpackStream) {
        for (auto &n : stored.counts)
            n = r.count();
        id = r.byte();
    }
    if (id == kSize) {
        stored.sizesGiven = true;
        // Folders with no member or one contribute no size: counts 3, 1 and 0 mean two stored
        // sizes.
        for (std::uint64_t n : stored.counts)
            for (std::uint64_t i = 1; i < n; ++i)
                stored.sizes.push_back(r.number());
        id = r.byte();
    }
    // Counts the digests the list must cover. The total gets its own limit because readDigests
    // allocates that many entries before reading them.
    std::uint64_t unknown = 0;
    for (std::size_t i = 0; i < folders.size(); ++i)
        if (!folderCrcStandsIn(folders[i], stored.counts[i]))
            unknown += stored.counts[i];
    if (unknown > kMaxCount)
        damaged();
    while (id != kEnd) {
        if (id != kCrc)
            damaged();
        stored.listed = readDigests(r, unknown);
        id = r.byte();
    }
    return stored;
}
} // namespace

std::vector<std::uint64_t> skipSubStreams(Reader &r, const std::vector<Folder> &folders)
{
    // The section has no overall length, so it has to be parsed in full to move the reader past
    // it.
    return readStoredSubStreams(r, folders).counts;
}

std::uint64_t unpackSize(const Folder &f)
{
    // The folder's final output is the out-stream that no bind pair consumes, wherever it stands
    // in the list.
    for (std::uint64_t o = 0; o < f.unpackSizes.size(); ++o)
        if (std::none_of(f.bindPairs.begin(), f.bindPairs.end(), [&](const BindPair &b) { return b.outIndex == o; }))
            return f.unpackSizes[o];
    damaged();
}

SubStreams readSubStreams(const StreamsInfo &s)
{
    SubStreams sub;
    std::vector<std::optional<std::uint32_t>> listed;
    if (!s.subStreams.empty()) {
        Reader r(s.subStreams);
        // The kept bytes include the section's id, which must be consumed before the fields are
        // read.
        if (r.byte() != kSubStreamsInfo)
            damaged();
        StoredSubStreams stored = readStoredSubStreams(r, s.folders);
        sub.counts = std::move(stored.counts);
        listed = std::move(stored.listed);
        std::size_t given = 0;
        for (std::size_t i = 0; i < s.folders.size(); ++i) {
            // An empty folder adds no size and no digest, but keeps its place in counts.
            if (sub.counts[i] == 0)
                continue;
            // Several members need stored sizes; this check also guarantees that the indexing of
            // stored.sizes below stays in range.
            if (!stored.sizesGiven && sub.counts[i] != 1)
                damaged();
            const std::uint64_t total = unpackSize(s.folders[i]);
            std::uint64_t sum = 0;
            for (std::uint64_t j = 1; j < sub.counts[i]; ++j) {
                const std::uint64_t size = stored.sizes[given++];
                // Comparing with what remains keeps sum at or below total, so neither this
                // subtraction nor the last one can wrap.
                if (size > total - sum)
                    damaged();
                sum += size;
                sub.sizes.push_back(size);
            }
            // The last member takes the rest: a total of 100 with stored sizes 30 and 50 leaves
            // 20.
            sub.sizes.push_back(total - sum);
        }
    } else {
        sub.counts.assign(s.folders.size(), 1);
        for (const Folder &f : s.folders)
            sub.sizes.push_back(unpackSize(f));
    }
    // next moves only through the listed digests, while sub.digests gets one entry per member.
    // Where nothing was listed, the entry is empty.
    std::size_t next = 0;
    for (std::size_t i = 0; i < s.folders.size(); ++i) {
        if (folderCrcStandsIn(s.folders[i], sub.counts[i])) {
            sub.digests.push_back(s.folders[i].crc);
            continue;
        }
        for (std::uint64_t j = 0; j < sub.counts[i]; ++j, ++next)
            sub.digests.push_back(next < listed.size() ? listed[next] : std::nullopt);
    }
    return sub;
}

Bytes writeSubStreams(const SubStreams &sub, const std::vector<Folder> &folders)
{
    Writer w;
    w.byte(kSubStreamsInfo);
    // Counts are left out when all are 1, the value the reader starts from.
    if (std::any_of(sub.counts.begin(), sub.counts.end(), [](std::uint64_t n) { return n != 1; })) {
        w.byte(kNumUnpackStream);
        for (std::uint64_t n : sub.counts)
            w.number(n);
    }
    if (std::any_of(sub.counts.begin(), sub.counts.end(), [](std::uint64_t n) { return n > 1; })) {
        w.byte(kSize);
        std::size_t at = 0;
        for (std::uint64_t n : sub.counts) {
            // Each folder's last size is omitted, yet at steps over all n entries, because
            // sub.sizes holds every member's size.
            for (std::uint64_t j = 0; j + 1 < n; ++j)
                w.number(sub.sizes[at + j]);
            at += n;
        }
    }
    std::vector<std::optional<std::uint32_t>> listed;
    std::size_t at = 0;
    // Members covered by their folder's CRC are left out of the list, but at still passes them so
    // later folders pick up their own digests.
    for (std::size_t i = 0; i < folders.size(); ++i) {
        if (!folderCrcStandsIn(folders[i], sub.counts[i]))
            listed.insert(listed.end(), sub.digests.begin() + std::ptrdiff_t(at), sub.digests.begin() + std::ptrdiff_t(at + sub.counts[i]));
        at += sub.counts[i];
    }
    // With no digest to store the whole field is dropped, and the reader then leaves the entries
    // empty.
    if (std::any_of(listed.begin(), listed.end(), [](const auto &d) { return d.has_value(); })) {
        w.byte(kCrc);
        writeDigests(w, listed);
    }
    w.byte(kEnd);
    return w.data;
}

// Sections come in a fixed order and each may be absent, so id always holds the next unread
// section or field id. Unpack sizes follow all folder definitions, because how many there are
// depends on each folder's coders.
StreamsInfo readStreamsInfo(Reader &r)
{
    StreamsInfo s;
    std::uint8_t id = r.byte();
    if (id == kPackInfo) {
        s.packPos = r.number();
        s.packSizes.resize(r.count());
        id = r.byte();
        if (id == kSize) {
            for (auto &size : s.packSizes)
                size = r.number();
            id = r.byte();
        }
        if (id == kCrc) {
            readDigests(r, s.packSizes.size()); // packed data changes, so its digests are dropped
            id = r.byte();
        }
        if (id != kEnd)
            damaged();
        id = r.byte();
    }
    if (id == kUnpackInfo) {
        if (r.byte() != kFolder)
            damaged();
        const std::uint64_t numFolders = r.count();
        // Only folder definitions stored in place are handled; a nonzero byte here says they are
        // elsewhere.
        if (r.byte() != 0)
            unsupported();
        for (std::uint64_t i = 0; i < numFolders; ++i)
            s.folders.push_back(readFolder(r));
        if (r.byte() != kCodersUnpackSize)
            damaged();
        for (auto &f : s.folders) {
            f.unpackSizes.resize(f.numOutTotal());
            for (auto &size : f.unpackSizes)
                size = r.number();
        }
        id = r.byte();
        if (id == kCrc) {
            const auto digests = readDigests(r, s.folders.size());
            for (std::size_t i = 0; i < s.folders.size(); ++i)
                s.folders[i].crc = digests[i];
            id = r.byte();
        }
        if (id != kEnd)
            damaged();
        id = r.byte();
    }
    // Folders take their packed streams from packSizes in order, so the two totals must match for
    // later code to pair them up.
    std::uint64_t packedNeeded = 0;
    for (const auto &f : s.folders)
        packedNeeded += f.packedStreams.size();
    if (packedNeeded != s.packSizes.size())
        damaged();
    s.unpackStreams.assign(s.folders.size(), 1);
    if (id == kSubStreamsInfo) {
        // The id byte has already been read, so the slice starts one byte back and
        // writeStreamsInfo can emit the section whole.
        const std::size_t start = r.position() - 1;
        s.unpackStreams = skipSubStreams(r, s.folders);
        s.subStreams = r.slice(start);
        id = r.byte();
    }
    if (id != kEnd)
        damaged();
    return s;
}

void writeStreamsInfo(Writer &w, const StreamsInfo &s)
{
    // Empty sections are omitted entirely, which readStreamsInfo accepts. No packed digests are
    // written, as the reader does not keep them.
    if (!s.packSizes.empty()) {
        w.byte(kPackInfo);
        w.number(s.packPos);
        w.number(s.packSizes.size());
        w.byte(kSize);
        for (std::uint64_t size : s.packSizes)
            w.number(size);
        w.byte(kEnd);
    }
    if (!s.folders.empty()) {
        w.byte(kUnpackInfo);
        w.byte(kFolder);
        w.number(s.folders.size());
        w.byte(0);
        for (const Folder &f : s.folders)
            writeFolder(w, f);
        w.byte(kCodersUnpackSize);
        for (const Folder &f : s.folders)
            for (std::uint64_t size : f.unpackSizes)
                w.number(size);
        std::vector<std::optional<std::uint32_t>> crcs;
        for (const Folder &f : s.folders)
            crcs.push_back(f.crc);
        if (std::any_of(crcs.begin(), crcs.end(), [](const auto &c) { return c.has_value(); })) {
            w.byte(kCrc);
            writeDigests(w, crcs);
        }
        w.byte(kEnd);
    }
    // These bytes carry their own id and end marker, or are empty; the kEnd after them closes the
    // streams info itself.
    w.bytes(s.subStreams);
    w.byte(kEnd);
}

Header readHeader(Reader &r)
{
    Header h;
    std::uint8_t id = r.byte();
    if (id == kArchiveProperties || id == kAdditionalStreamsInfo)
        unsupported();
    if (id == kMainStreamsInfo) {
        h.main = readStreamsInfo(r);
        id = r.byte();
    }
    if (id == kFilesInfo) {
        const std::size_t start = r.position() - 1;
        h.numFiles = r.count();
        h.emptyStream.assign(h.numFiles, false);
        for (std::uint8_t type = r.byte(); type != kEnd; type = r.byte()) {
            // Every property states its size, so those not needed here are skipped, and they
            // survive in the raw slice taken below.
            const std::uint64_t size = r.number();
            if (type != kEmptyStream) {
                r.skip(size);
                continue;
            }
            const Bytes bits = r.bytes(size);
            // One bit per file, rounded up to whole bytes: 9 files need at least 2. Checking first
            // keeps the loop within bits.
            if (bits.size() < (h.numFiles + 7) / 8)
                damaged();
            for (std::uint64_t i = 0; i < h.numFiles; ++i)
                h.emptyStream[i] = (bits[i / 8] & (0x80 >> (i % 8))) != 0;
        }
        h.files = r.slice(start);
        id = r.byte();
    }
    if (id != kEnd)
        damaged();
    return h;
}

Bytes serializeHeader(const Header &h)
{
    Writer w;
    w.byte(kHeader);
    if (h.main) {
        w.byte(kMainStreamsInfo);
        writeStreamsInfo(w, *h.main);
    }
    // The file list goes out as it was read, id included. When the header had none, this adds
    // nothing.
    w.bytes(h.files);
    w.byte(kEnd);
    return w.data;
}

} // namespace kestrum::detail::sevenzip
