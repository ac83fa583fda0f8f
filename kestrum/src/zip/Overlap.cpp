#include "zip/Overlap.h"

#include "common/LittleEndian.h"
#include "read/Volumes.h"

#include <kestrum/ArchiveError.h>

#include <archive.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

namespace kestrum::detail::zip {

namespace {

constexpr std::size_t kEndRecord = 22;
constexpr std::size_t kLocator = 20;
constexpr std::size_t kCentralRecord = 46;
constexpr std::size_t kLocalHeader = 30;

std::uint64_t plus(std::uint64_t a, std::uint64_t b)
{
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Reads through one cached block: the directory is walked forward, local headers are visited
// in offset order, so most reads are served from memory.
class BlockReader {
public:
    explicit BlockReader(const JoinedFile &file) : file_(file) {}

    bool read(std::uint64_t at, void *into, std::size_t n)
    {
        if (at > file_.size() || n > file_.size() - at)
            return false;
        if (n == 0)
            return true;
        if (n > kBlock)
            return readDirect(at, static_cast<unsigned char *>(into), n);
        if (at < start_ || at + n > start_ + block_.size()) {
            block_.resize(std::size_t(std::min<std::uint64_t>(kBlock, file_.size() - at)));
            if (!readDirect(at, block_.data(), block_.size())) {
                block_.clear();
                return false;
            }
            start_ = at;
        }
        std::memcpy(into, block_.data() + (at - start_), n);
        return true;
    }

private:
    static constexpr std::size_t kBlock = 1 << 16;

    bool readDirect(std::uint64_t at, unsigned char *into, std::size_t n)
    {
        for (std::size_t done = 0; done < n;) {
            const ssize_t got = file_.read(into + done, n - done, at + done);
            if (got <= 0)
                return false;
            done += std::size_t(got);
        }
        return true;
    }

    const JoinedFile &file_;
    std::uint64_t start_ = 0;
    std::vector<unsigned char> block_;
};

struct Directory {
    std::uint64_t offset = 0; // where the file holds it
    std::uint64_t size = 0;
    std::uint64_t shift = 0;  // added to every offset the archive records (bytes before the zip)
};

// The central directory the end records describe, if it lies within the file on one disk.
std::optional<Directory> findDirectory(const JoinedFile &file, BlockReader &reader)
{
    const std::uint64_t size = file.size();
    if (size < kEndRecord)
        return std::nullopt;
    const std::size_t span = std::size_t(std::min<std::uint64_t>(size, kEndRecord + 0xFFFF));
    std::vector<unsigned char> tail(span);
    if (!reader.read(size - span, tail.data(), span))
        return std::nullopt;
    // The last end record whose comment fits in the file.
    for (std::size_t at = span - kEndRecord + 1; at-- > 0;) {
        const unsigned char *r = tail.data() + at;
        if (loadLittleEndian(r, 4) != 0x06054b50u || at + kEndRecord + loadLittleEndian(r + 20, 2) > span)
            continue;
        const std::uint64_t endAt = size - span + at;
        std::uint64_t disk = loadLittleEndian(r + 4, 2), directoryDisk = loadLittleEndian(r + 6, 2);
        std::uint64_t directorySize = loadLittleEndian(r + 12, 4), directoryOffset = loadLittleEndian(r + 16, 4);
        std::uint64_t directoryEnd = endAt; // where the directory's records stop
        unsigned char locator[kLocator];
        if (endAt >= kLocator && reader.read(endAt - kLocator, locator, kLocator) && loadLittleEndian(locator, 4) == 0x07064b50u) {
            // Zip64: the real numbers are in the record the locator points at (or, with bytes
            // before the zip, the one just before the locator).
            const std::uint64_t recorded = loadLittleEndian(locator + 8, 8);
            const std::uint64_t locatorAt = endAt - kLocator;
            unsigned char record[56];
            std::uint64_t recordAt = recorded;
            if (!(reader.read(recordAt, record, sizeof record) && loadLittleEndian(record, 4) == 0x06064b50u)) {
                recordAt = locatorAt >= sizeof record ? locatorAt - sizeof record : 0;
                if (!(reader.read(recordAt, record, sizeof record) && loadLittleEndian(record, 4) == 0x06064b50u))
                    return std::nullopt;
            }
            disk = loadLittleEndian(record + 16, 4);
            directoryDisk = loadLittleEndian(record + 20, 4);
            directorySize = loadLittleEndian(record + 40, 8);
            directoryOffset = loadLittleEndian(record + 48, 8);
            directoryEnd = recordAt;
        }
        // Split over disks (PKZIP's .z01 sets): offsets count within a disk; not ours to judge.
        if (disk != 0 || directoryDisk != 0)
            return std::nullopt;
        if (directorySize > directoryEnd || plus(directoryOffset, directorySize) > directoryEnd)
            return std::nullopt;
        return Directory{directoryEnd - directorySize, directorySize, directoryEnd - directorySize - directoryOffset};
    }
    return std::nullopt;
}

struct Span {
    std::uint64_t start;
    std::uint64_t end;
};

// The members the central directory records, in the order of their local headers; none
// without a usable directory or for a set split over disks.
std::optional<std::vector<Place>> readPlaces(BlockReader &reader, const Directory &directory)
{
    std::vector<Place> members;
    std::vector<unsigned char> extra;
    for (std::uint64_t at = directory.offset, end = directory.offset + directory.size; at + kCentralRecord <= end;) {
        unsigned char r[kCentralRecord];
        if (!reader.read(at, r, sizeof r) || loadLittleEndian(r, 4) != 0x02014b50u)
            break;
        std::uint64_t packed = loadLittleEndian(r + 20, 4), unpacked = loadLittleEndian(r + 24, 4), offset = loadLittleEndian(r + 42, 4), disk = loadLittleEndian(r + 34, 2);
        const std::size_t nameLength = loadLittleEndian(r + 28, 2), extraLength = loadLittleEndian(r + 30, 2), commentLength = loadLittleEndian(r + 32, 2);
        extra.resize(extraLength);
        if (!reader.read(at + kCentralRecord + nameLength, extra.data(), extraLength))
            break;
        // The zip64 field holds, in this order, only the values whose 32-bit fields are full.
        for (std::size_t p = 0; p + 4 <= extra.size();) {
            const std::size_t id = loadLittleEndian(&extra[p], 2), length = loadLittleEndian(&extra[p + 2], 2);
            if (p + 4 + length > extra.size())
                break;
            if (id == 0x0001) {
                std::size_t q = p + 4;
                const auto take = [&](std::uint64_t &value, std::uint64_t full, int bytes) {
                    if (value == full && q + std::size_t(bytes) <= p + 4 + length) {
                        value = loadLittleEndian(&extra[q], bytes);
                        q += std::size_t(bytes);
                    }
                };
                take(unpacked, 0xFFFFFFFFu, 8);
                take(packed, 0xFFFFFFFFu, 8);
                take(offset, 0xFFFFFFFFu, 8);
                take(disk, 0xFFFFu, 4);
                break;
            }
            p += 4 + length;
        }
        if (disk != 0)
            return std::nullopt;
        members.push_back({plus(offset, directory.shift), packed, unpacked, std::uint32_t(nameLength),
                           std::uint16_t(loadLittleEndian(r + 8, 2)), std::uint16_t(loadLittleEndian(r + 10, 2))});
        at += kCentralRecord + nameLength + extraLength + commentLength;
    }
    std::stable_sort(members.begin(), members.end(), [](const Place &a, const Place &b) { return a.offset < b.offset; });
    return members;
}

} // namespace

std::optional<Places> memberPlaces(const JoinedFile &file)
{
    BlockReader reader(file);
    const std::optional<Directory> directory = findDirectory(file, reader);
    if (!directory)
        return std::nullopt;
    std::optional<std::vector<Place>> members = readPlaces(reader, *directory);
    if (!members)
        return std::nullopt;
    return Places{std::move(*members), directory->offset};
}

bool membersOverlap(const JoinedFile &file)
{
    BlockReader reader(file);
    const std::optional<Directory> directory = findDirectory(file, reader);
    if (!directory)
        return false;
    const std::optional<std::vector<Place>> places = readPlaces(reader, *directory);
    if (!places)
        return false;
    const std::vector<Place> &members = *places;

    std::vector<Span> spans;
    spans.reserve(members.size() + 1);
    for (const Place &m : members) {
        // The local header's own name and extra lengths, as Info-ZIP counts them; the central
        // name length where the header cannot be read (libarchive then fails the member).
        unsigned char local[kLocalHeader];
        std::uint64_t headerEnd = plus(m.offset, kLocalHeader + m.nameLength);
        if (reader.read(m.offset, local, sizeof local) && loadLittleEndian(local, 4) == 0x04034b50u)
            headerEnd = plus(m.offset, kLocalHeader + loadLittleEndian(local + 26, 2) + loadLittleEndian(local + 28, 2));
        spans.push_back({m.offset, plus(headerEnd, m.packedSize)});
    }
    spans.push_back({directory->offset, directory->offset + directory->size});
    std::sort(spans.begin(), spans.end(), [](const Span &a, const Span &b) { return a.start < b.start; });
    std::uint64_t reached = 0;
    for (const Span &s : spans) {
        if (s.start < reached)
            return true;
        reached = std::max(reached, s.end);
    }
    return false;
}

void refuseOverlappingMembers(archive *opened, const std::filesystem::path &path)
{
    if ((archive_format(opened) & ARCHIVE_FORMAT_BASE_MASK) != ARCHIVE_FORMAT_ZIP)
        return;
    if (archive_filter_count(opened) != 1 || archive_filter_code(opened, 0) != ARCHIVE_FILTER_NONE)
        return;
    if (membersOverlap(JoinedFile(volumeSet(path))))
        throw ArchiveError::overlappingMembers();
}

} // namespace kestrum::detail::zip
