#include "ZipRecords.h"

#include "common/Utf8Text.h"

#include <algorithm>
#include <cstdint>
#include <ctime>

namespace kestrum::detail::zip {

void put16(Bytes &b, std::uint32_t v)
{
    b.push_back(static_cast<unsigned char>(v));
    b.push_back(static_cast<unsigned char>(v >> 8));
}
void put32(Bytes &b, std::uint32_t v)
{
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}
void put64(Bytes &b, std::uint64_t v)
{
    put32(b, static_cast<std::uint32_t>(v));
    put32(b, static_cast<std::uint32_t>(v >> 32));
}

namespace {

Bytes le32(std::uint32_t v)
{
    Bytes b;
    put32(b, v);
    return b;
}
Bytes le64(std::uint64_t v)
{
    Bytes b;
    put64(b, v);
    return b;
}

// Made by Unix (as Info-ZIP writes), format version 6.3.
constexpr std::uint16_t kMadeBy = (3 << 8) | 63;
constexpr std::uint16_t kUtf8Flag = 1 << 11;

std::uint16_t headerMethod(const Member &m) { return m.encrypted ? kAes : m.method; }

std::uint16_t versionNeeded(const Member &m, bool zip64)
{
    if (m.encrypted)
        return 51;
    if (zip64)
        return 45;
    return m.method == kDeflated || m.isDirectory ? 20 : 10;
}

std::uint16_t flags(const Member &m)
{
    // A name that is not UTF-8 (a file named in GBK on disk) goes as its bytes, unflagged, as
    // Info-ZIP and 7-Zip store it; flagged, readers would drop or mangle it.
    const bool ascii = std::all_of(m.name.begin(), m.name.end(), [](unsigned char c) { return c < 0x80; });
    const std::uint16_t f = !ascii && isWellFormedUtf8(m.name) ? kUtf8Flag : 0;
    return m.encrypted ? f | 1 : f;
}

// MS-DOS time in local time, as every zip reader shows it; 1980 is the earliest it holds.
std::pair<std::uint16_t, std::uint16_t> dosTimeDate(std::int64_t mtime)
{
    const std::time_t t = static_cast<std::time_t>(mtime);
    std::tm tm{};
    if (!localtime_r(&t, &tm) || tm.tm_year < 80)
        return {0, (1 << 5) | 1};
    if (tm.tm_year > 207)
        return {(23 << 11) | (59 << 5) | 29, static_cast<std::uint16_t>((127 << 9) | (12 << 5) | 31)};
    return {static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2)),
            static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday)};
}

// Extended timestamp (0x5455): the modification time in Unix seconds.
void appendTimestamp(Bytes &b, std::int64_t mtime)
{
    put16(b, 0x5455);
    put16(b, 5);
    b.push_back(1);
    put32(b, static_cast<std::uint32_t>(std::clamp<std::int64_t>(mtime, INT32_MIN, INT32_MAX)));
}

// WinZip's AES field (0x9901): AE-2, "AE", AES-256, the real method.
void appendAes(Bytes &b, const Member &m)
{
    put16(b, 0x9901);
    put16(b, 7);
    put16(b, 2);
    b.push_back('A');
    b.push_back('E');
    b.push_back(3);
    put16(b, m.method);
}

} // namespace

Bytes localHeader(const Member &m)
{
    Bytes extra;
    if (m.zip64Local) {
        put16(extra, 0x0001);
        put16(extra, 16);
        put64(extra, 0);
        put64(extra, 0);
    }
    appendTimestamp(extra, m.mtime);
    if (m.encrypted)
        appendAes(extra, m);

    Bytes b;
    const auto [time, date] = dosTimeDate(m.mtime);
    put32(b, 0x04034b50);
    put16(b, versionNeeded(m, m.zip64Local));
    put16(b, flags(m));
    put16(b, headerMethod(m));
    put16(b, time);
    put16(b, date);
    put32(b, 0);
    put32(b, m.zip64Local ? kMax32 : 0);
    put32(b, m.zip64Local ? kMax32 : 0);
    put16(b, static_cast<std::uint32_t>(m.name.size()));
    put16(b, static_cast<std::uint32_t>(extra.size()));
    b.insert(b.end(), m.name.begin(), m.name.end());
    b.insert(b.end(), extra.begin(), extra.end());
    return b;
}

std::vector<Patch> sizePatches(const Member &m)
{
    // AE-2 leaves the CRC out: the authentication code protects the data instead.
    std::vector<Patch> patches{{14, le32(m.encrypted ? 0 : m.crc)}};
    if (m.zip64Local) {
        const std::uint64_t field = 30 + m.name.size() + 4;
        patches.push_back({field, le64(m.size)});
        patches.push_back({field + 8, le64(m.compressedSize)});
    } else {
        patches.push_back({18, le32(static_cast<std::uint32_t>(m.compressedSize))});
        patches.push_back({22, le32(static_cast<std::uint32_t>(m.size))});
    }
    return patches;
}

void appendCentralHeader(Bytes &b, const Member &m)
{
    Bytes zip64;
    if (m.size >= kMax32)
        put64(zip64, m.size);
    if (m.compressedSize >= kMax32)
        put64(zip64, m.compressedSize);
    if (m.localOffset >= kMax32)
        put64(zip64, m.localOffset);
    Bytes extra;
    if (!zip64.empty()) {
        put16(extra, 0x0001);
        put16(extra, static_cast<std::uint32_t>(zip64.size()));
        extra.insert(extra.end(), zip64.begin(), zip64.end());
    }
    appendTimestamp(extra, m.mtime);
    if (m.encrypted)
        appendAes(extra, m);

    const auto [time, date] = dosTimeDate(m.mtime);
    put32(b, 0x02014b50);
    put16(b, kMadeBy);
    put16(b, versionNeeded(m, !zip64.empty() || m.zip64Local));
    put16(b, flags(m));
    put16(b, headerMethod(m));
    put16(b, time);
    put16(b, date);
    put32(b, m.encrypted ? 0 : m.crc);
    put32(b, m.compressedSize >= kMax32 ? kMax32 : static_cast<std::uint32_t>(m.compressedSize));
    put32(b, m.size >= kMax32 ? kMax32 : static_cast<std::uint32_t>(m.size));
    put16(b, static_cast<std::uint32_t>(m.name.size()));
    put16(b, static_cast<std::uint32_t>(extra.size()));
    put16(b, 0); // comment
    put16(b, 0); // disk
    put16(b, 0); // internal attributes
    put32(b, (m.mode << 16) | (m.isDirectory ? 0x10 : 0));
    put32(b, m.localOffset >= kMax32 ? kMax32 : static_cast<std::uint32_t>(m.localOffset));
    b.insert(b.end(), m.name.begin(), m.name.end());
    b.insert(b.end(), extra.begin(), extra.end());
}

Bytes endRecords(std::uint64_t entries, std::uint64_t directoryOffset, std::uint64_t directorySize)
{
    Bytes b;
    const bool zip64 = entries >= kMax16 || directoryOffset >= kMax32 || directorySize >= kMax32;
    if (zip64) {
        const std::uint64_t recordOffset = directoryOffset + directorySize;
        put32(b, 0x06064b50);
        put64(b, 44);
        put16(b, kMadeBy);
        put16(b, 45);
        put32(b, 0);
        put32(b, 0);
        put64(b, entries);
        put64(b, entries);
        put64(b, directorySize);
        put64(b, directoryOffset);
        put32(b, 0x07064b50);
        put32(b, 0);
        put64(b, recordOffset);
        put32(b, 1);
    }
    put32(b, 0x06054b50);
    put16(b, 0);
    put16(b, 0);
    const std::uint32_t count = entries >= kMax16 ? kMax16 : static_cast<std::uint32_t>(entries);
    put16(b, count);
    put16(b, count);
    put32(b, directorySize >= kMax32 ? kMax32 : static_cast<std::uint32_t>(directorySize));
    put32(b, directoryOffset >= kMax32 ? kMax32 : static_cast<std::uint32_t>(directoryOffset));
    put16(b, 0);
    return b;
}

} // namespace kestrum::detail::zip
