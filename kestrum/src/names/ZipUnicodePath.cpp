#include "names/ZipUnicodePath.h"

#include "read/Volumes.h"
#include "names/Decoder.h"

#include <kestrum/ArchiveError.h>

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace kestrum::detail::names {

namespace {
constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kLongestComment = 0xFFFF;
constexpr std::size_t kCentralRecordSize = 46;
constexpr std::uint64_t kLargestDirectory = 64u << 20; // refuse to read more than this

std::uint32_t le16(const unsigned char *p)
{
    return p[0] | (p[1] << 8);
}

std::uint32_t le32(const unsigned char *p)
{
    return le16(p) | (le16(p + 2) << 16);
}

bool readAt(const JoinedFile &in, std::uint64_t offset, std::string &out, std::size_t size)
{
    out.resize(size);
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = in.read(out.data() + done, size - done, offset + done);
        if (n <= 0)
            return false;
        done += std::size_t(n);
    }
    return true;
}

// The UTF-8 name of a valid Unicode Path field for `stored` among `extra`'s fields, or empty.
std::string unicodePath(std::string_view stored, std::string_view extra)
{
    const auto *p = reinterpret_cast<const unsigned char *>(extra.data());
    std::size_t left = extra.size();
    const uLong crc = crc32(0, reinterpret_cast<const Bytef *>(stored.data()), static_cast<uInt>(stored.size()));
    while (left >= 4) {
        const std::uint32_t id = le16(p), size = le16(p + 2);
        if (size > left - 4)
            break;
        if (id == 0x7075 && size > 5 && p[4] == 1 && le32(p + 5) == crc)
            return std::string(reinterpret_cast<const char *>(p + 9), size - 5);
        p += 4 + size;
        left -= 4 + size;
    }
    return {};
}

// The zip's central directory, read whole; empty when there is none to read.
std::string centralDirectory(const std::filesystem::path &path)
{
    std::optional<JoinedFile> opened;
    try {
        opened.emplace(std::vector<std::filesystem::path>{path});
    } catch (const ArchiveError &) {
        return {};
    }
    const JoinedFile &in = *opened;
    const std::uint64_t fileSize = in.size();
    if (fileSize < kEndRecordSize)
        return {};
    const std::size_t tailSize = static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, kEndRecordSize + kLongestComment));
    std::string tail;
    if (!readAt(in, fileSize - tailSize, tail, tailSize))
        return {};
    const std::size_t end = tail.rfind(std::string_view("PK\x05\x06", 4));
    if (end == std::string::npos || tail.size() - end < kEndRecordSize)
        return {};
    const auto *record = reinterpret_cast<const unsigned char *>(tail.data() + end);
    const std::uint64_t directorySize = le32(record + 12);
    std::uint64_t directoryOffset = le32(record + 16);
    const std::uint64_t endOffset = fileSize - tailSize + end;
    if (directorySize > kLargestDirectory || directorySize > endOffset)
        return {};
    // Data prepended to the zip (a self-extractor) shifts every offset by the same amount.
    if (directoryOffset + directorySize != endOffset)
        directoryOffset = endOffset - directorySize;
    std::string directory;
    if (!readAt(in, directoryOffset, directory, static_cast<std::size_t>(directorySize)))
        return {};
    return directory;
}

// Each central record of `directory` with its fixed part and its name, until one does not fit.
template <typename Visit>
void eachRecord(const std::string &directory, Visit visit)
{
    const auto *p = reinterpret_cast<const unsigned char *>(directory.data());
    std::size_t left = directory.size();
    while (left >= kCentralRecordSize && std::memcmp(p, "PK\x01\x02", 4) == 0) {
        const std::size_t nameLength = le16(p + 28), extraLength = le16(p + 30), commentLength = le16(p + 32);
        const std::size_t recordSize = kCentralRecordSize + nameLength + extraLength + commentLength;
        if (recordSize > left)
            break;
        visit(p, std::string_view(reinterpret_cast<const char *>(p + kCentralRecordSize), nameLength),
              std::string_view(reinterpret_cast<const char *>(p + kCentralRecordSize + nameLength), extraLength));
        p += recordSize;
        left -= recordSize;
    }
}

// The records found, by their local header's offset: the order libarchive lists members in.
template <typename Record>
std::vector<Record> inDataOrder(std::vector<std::pair<std::uint32_t, Record>> found)
{
    std::stable_sort(found.begin(), found.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<Record> result;
    result.reserve(found.size());
    for (auto &f : found)
        result.push_back(std::move(f.second));
    return result;
}

} // namespace

std::vector<UnicodePathName> hiddenUnicodePaths(const std::filesystem::path &path)
{
    const std::string directory = centralDirectory(path);
    std::vector<std::pair<std::uint32_t, UnicodePathName>> found;
    eachRecord(directory, [&](const unsigned char *record, std::string_view stored, std::string_view extra) {
        const std::size_t nul = stored.find('\0');
        if (nul == std::string_view::npos)
            return;
        std::string utf8 = unicodePath(stored, extra);
        if (!utf8.empty())
            found.push_back({le32(record + 42), {std::string(stored.substr(0, nul)), std::move(utf8)}});
    });
    return inDataOrder(std::move(found));
}

std::vector<MisflaggedName> misflaggedNames(const std::filesystem::path &path)
{
    const std::string directory = centralDirectory(path);
    std::vector<std::pair<std::uint32_t, MisflaggedName>> found;
    eachRecord(directory, [&](const unsigned char *record, std::string_view stored, std::string_view) {
        // Bit 11: the name is UTF-8.
        if (!(le16(record + 8) & 0x800) || isUtf8(stored))
            return;
        const std::uint32_t size = le32(record + 24);
        found.push_back({le32(record + 42), {std::string(stored), size == 0xFFFFFFFF ? -1 : std::int64_t(size)}});
    });
    return inDataOrder(std::move(found));
}

std::vector<std::pair<std::size_t, std::string>> recoverHiddenNames(const std::filesystem::path &zip, std::size_t count,
                                                                    const std::function<std::string *(std::size_t)> &nameAt)
{
    const auto leavesNothing = [](std::string_view name) {
        while (name.starts_with("./"))
            name.remove_prefix(2);
        while (name.ends_with('/'))
            name.remove_suffix(1);
        return name.empty() || name == ".";
    };
    // Only a name cut to nothing shows that the central directory is worth reading.
    bool anyEmpty = false;
    for (std::size_t i = 0; i < count && !anyEmpty; ++i)
        if (const std::string *name = nameAt(i))
            anyEmpty = leavesNothing(*name);
    std::vector<std::pair<std::size_t, std::string>> replaced;
    if (!anyEmpty)
        return replaced;
    const std::vector<UnicodePathName> hidden = hiddenUnicodePaths(zip);
    Decoder utf8(ArchiveTextEncoding::utf8);
    std::size_t next = 0;
    for (std::size_t i = 0; i < count && next < hidden.size(); ++i) {
        std::string *name = nameAt(i);
        if (!name || *name != hidden[next].truncated)
            continue;
        if (std::optional<std::string> decoded = utf8.decode(hidden[next].utf8)) {
            replaced.emplace_back(i, std::move(*name));
            *name = std::move(*decoded);
        }
        ++next;
    }
    return replaced;
}

} // namespace kestrum::detail::names
