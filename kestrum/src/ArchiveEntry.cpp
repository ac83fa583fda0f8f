#include <kestrum/ArchiveEntry.h>

#include "common/PathPieces.h"

namespace kestrum {

std::string ArchiveEntry::name() const
{
    const auto pieces = detail::pathPieces(path);
    return pieces.empty() ? path : std::string(pieces.back());
}

std::string ArchiveEntry::shownPath() const
{
    if (!nameRepaired)
        return path;
    std::string shown;
    shown.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%' || i + 2 >= path.size()) {
            shown += path[i];
            continue;
        }
        shown += path.compare(i, 3, "%25") == 0 ? "%" : "\uFFFD";
        i += 2;
    }
    return shown;
}

std::string ArchiveEntry::parent() const
{
    const auto pieces = detail::pathPieces(path);
    return pieces.size() < 2 ? std::string() : detail::joinPieces(pieces, pieces.size() - 1);
}

namespace {
constexpr std::array<ArchiveTextEncoding, 5> kAllCases{
    ArchiveTextEncoding::utf8, ArchiveTextEncoding::gbk, ArchiveTextEncoding::big5,
    ArchiveTextEncoding::shiftJIS, ArchiveTextEncoding::cp949};

struct EncodingNames {
    std::string_view rawValue;
    std::string_view charsetName;
};
constexpr std::array<EncodingNames, 5> kNames{{
    {"UTF-8", "UTF-8"},
    {"GBK（简体中文）", "CP936"},
    {"Big5（繁体中文）", "CP950"},
    {"Shift-JIS（日文）", "CP932"},
    {"CP949（韩文）", "CP949"},
}};
} // namespace

const std::array<ArchiveTextEncoding, 5> &ArchiveTextEncoding::allCases()
{
    return kAllCases;
}

const std::array<ArchiveTextEncoding, 5> &ArchiveTextEncoding::detectionOrder()
{
    static constexpr std::array<ArchiveTextEncoding, 5> order{utf8, gbk, big5, shiftJIS, cp949};
    return order;
}

std::optional<ArchiveTextEncoding> ArchiveTextEncoding::fromRawValue(std::string_view rawValue)
{
    for (ArchiveTextEncoding e : kAllCases)
        if (e.rawValue() == rawValue)
            return e;
    return std::nullopt;
}

std::string_view ArchiveTextEncoding::rawValue() const
{
    return kNames[value_].rawValue;
}

std::string_view ArchiveTextEncoding::charsetName() const
{
    return kNames[value_].charsetName;
}

std::int64_t ArchiveListing::totalSize() const
{
    // Held at the bounds: declared sizes come from the archive, and a hostile one overflows.
    std::int64_t total = 0;
    for (const auto &e : entries) {
        if (__builtin_add_overflow(total, e.size, &total))
            total = e.size > 0 ? INT64_MAX : INT64_MIN;
    }
    return total;
}

std::size_t ArchiveListing::fileCount() const
{
    std::size_t count = 0;
    for (const auto &e : entries)
        count += e.isDirectory ? 0 : 1;
    return count;
}

} // namespace kestrum

namespace {
void combine(std::size_t &seed, std::size_t value)
{
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}
} // namespace

std::size_t std::hash<kestrum::ArchiveEntry>::operator()(const kestrum::ArchiveEntry &e) const noexcept
{
    std::size_t seed = 0;
    combine(seed, std::hash<std::string>{}(e.path));
    combine(seed, std::hash<std::int64_t>{}(e.size));
    combine(seed, e.modified ? 1 : 0);
    if (e.modified)
        combine(seed, std::hash<std::int64_t>{}(e.modified->time_since_epoch().count()));
    combine(seed, e.isDirectory);
    combine(seed, e.isSymlink);
    combine(seed, e.isEncrypted);
    return seed;
}
