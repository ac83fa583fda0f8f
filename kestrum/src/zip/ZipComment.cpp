#include "zip/ZipComment.h"

#include "common/LittleEndian.h"
#include "common/Utf8Text.h"
#include "read/Volumes.h"
#include "names/Decoder.h"

#include <kestrum/ArchiveError.h>

#include <cstdint>
#include <vector>

namespace kestrum::detail::zip {

namespace {

constexpr std::size_t kRecordSize = 22;
constexpr std::size_t kMaxComment = 0xFFFF;

// The comment of the end record in `tail`, the last bytes of a file of `size` bytes.
std::optional<std::string> commentIn(const std::vector<unsigned char> &tail, std::uint64_t size)
{
    const std::size_t span = tail.size();
    // Scanning back, a comment may itself hold the signature: a record whose comment ends
    // exactly at the end of the file wins; else the last one that fits, trailing bytes allowed.
    std::optional<std::size_t> fitting;
    for (std::size_t at = span - kRecordSize + 1; at-- > 0;) {
        const unsigned char *r = tail.data() + at;
        if (loadLittleEndian(r, 4) != 0x06054b50u)
            continue;
        const std::size_t length = loadLittleEndian(r + 20, 2);
        if (at + kRecordSize + length > span)
            continue;
        const std::uint64_t directorySize = loadLittleEndian(r + 12, 4);
        const std::uint64_t directoryOffset = loadLittleEndian(r + 16, 4);
        const std::uint64_t recordOffset = size - span + at;
        const bool zip64 = directorySize == 0xFFFFFFFFu || directoryOffset == 0xFFFFFFFFu;
        if (!zip64 && directoryOffset + directorySize > recordOffset)
            continue;
        if (at + kRecordSize + length == span)
            return std::string(reinterpret_cast<const char *>(r + kRecordSize), length);
        if (!fitting)
            fitting = at;
    }
    if (!fitting)
        return std::nullopt;
    const unsigned char *r = tail.data() + *fitting;
    return std::string(reinterpret_cast<const char *>(r + kRecordSize), loadLittleEndian(r + 20, 2));
}

} // namespace

std::optional<std::string> storedComment(const std::filesystem::path &file)
{
    try {
        return storedComment(JoinedFile({file}));
    } catch (const ArchiveError &) {
        return std::nullopt;
    }
}

std::optional<std::string> storedComment(const JoinedFile &file)
{
    if (file.size() < kRecordSize)
        return std::nullopt;
    const std::size_t span = std::size_t(std::min<std::uint64_t>(file.size(), kRecordSize + kMaxComment));
    std::vector<unsigned char> tail(span);
    for (std::size_t done = 0; done < span;) {
        const ssize_t n = file.read(tail.data() + done, span - done, file.size() - span + done);
        if (n <= 0)
            return std::nullopt;
        done += std::size_t(n);
    }
    return commentIn(tail, file.size());
}

std::string archiveComment(const std::filesystem::path &file, std::optional<ArchiveTextEncoding> encoding)
{
    const std::optional<std::string> bytes = storedComment(file);
    if (!bytes || bytes->empty())
        return {};
    if (names::isUtf8(*bytes))
        return *bytes;
    if (encoding && *encoding != ArchiveTextEncoding::utf8)
        if (std::optional<std::string> text = names::Decoder(*encoding).decode(*bytes))
            return *text;
    return repairUtf8(*bytes);
}

} // namespace kestrum::detail::zip
