#include "ListingOutput.h"

#include <algorithm>

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace kestrum::tool {

namespace {

// Characters that move the cursor, start an escape sequence or reorder text on screen. The
// zero-width joiners stay: emoji sequences and several scripts need them.
bool needsEscape(UChar32 c)
{
    if (c < 0)
        return true;
    switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
        return true;
    case U_FORMAT_CHAR:
        return c != 0x200C && c != 0x200D;
    default:
        return false;
    }
}

constexpr std::size_t kFlushAt = 64 * 1024;

// Writes through a buffer of its own: one fwrite per 64 KiB, whatever the number of members.
class Sink {
public:
    explicit Sink(std::FILE *out) : out_(out) { buffer_.reserve(kFlushAt + 4096); }
    ~Sink() { flush(); }
    Sink(const Sink &) = delete;
    Sink &operator=(const Sink &) = delete;
    Sink &operator<<(std::string_view text)
    {
        buffer_ += text;
        if (buffer_.size() >= kFlushAt)
            flush();
        return *this;
    }
    void flush()
    {
        if (!buffer_.empty())
            std::fwrite(buffer_.data(), 1, buffer_.size(), out_);
        buffer_.clear();
    }

private:
    std::FILE *out_;
    std::string buffer_;
};

void appendEscape(std::string &to, unsigned value)
{
    static constexpr char hex[] = "0123456789abcdef";
    to += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        to += hex[(value >> shift) & 0xF];
}

// A JSON string as nlohmann writes it, then what it leaves raw (DEL, C1, format characters)
// \u-escaped too.
std::string jsonString(std::string_view utf8)
{
    const std::string dumped = nlohmann::json(std::string(utf8)).dump();
    std::string result;
    result.reserve(dumped.size());
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(dumped.data());
    const auto length = static_cast<std::int32_t>(dumped.size());
    for (std::int32_t i = 0; i < length;) {
        const std::int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (!needsEscape(c)) {
            result.append(dumped, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
        } else if (c <= 0xFFFF) {
            appendEscape(result, static_cast<unsigned>(c));
        } else {
            appendEscape(result, U16_LEAD(c));
            appendEscape(result, U16_TRAIL(c));
        }
    }
    return result;
}

const char *boolText(bool value) { return value ? "true" : "false"; }

} // namespace

namespace {
void appendTerminalSafe(std::string &result, std::string_view utf8)
{
    // Most names are printable ASCII, which goes out as it is.
    if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return c >= 0x20 && c < 0x7F && c != '\\'; })) {
        result += utf8;
        return;
    }
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(utf8.data());
    const auto length = static_cast<std::int32_t>(utf8.size());
    for (std::int32_t i = 0; i < length;) {
        const std::int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c == '\\') {
            result += "\\\\";
            continue;
        }
        if (!needsEscape(c)) {
            result.append(utf8.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
            continue;
        }
        static constexpr char letters[] = "abtnvfr"; // \a (7) to \r (13)
        if (c >= 7 && c <= 13) {
            result += '\\';
            result += letters[c - 7];
            continue;
        }
        for (std::int32_t b = start; b < i; ++b) {
            char octal[5];
            std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned>(bytes[b]));
            result += octal;
        }
    }
}
} // namespace

std::string terminalSafe(std::string_view utf8)
{
    std::string result;
    result.reserve(utf8.size());
    appendTerminalSafe(result, utf8);
    return result;
}

PlainListingWriter::PlainListingWriter(std::FILE *out) : out_(out)
{
    buffer_.reserve(kFlushAt + 4096);
}

PlainListingWriter::~PlainListingWriter()
{
    flush();
}

void PlainListingWriter::write(std::span<const ArchiveEntry> entries)
{
    for (const ArchiveEntry &e : entries) {
        // shownPath() is a copy of the path; only a repaired one differs from it.
        appendTerminalSafe(buffer_, e.nameRepaired ? std::string_view(e.shownPath()) : std::string_view(e.path));
        buffer_ += '\n';
        if (buffer_.size() >= kFlushAt)
            flush();
    }
    written_ += entries.size();
}

void PlainListingWriter::flush()
{
    if (!buffer_.empty())
        std::fwrite(buffer_.data(), 1, buffer_.size(), out_);
    buffer_.clear();
}

void writeJsonListing(std::FILE *out, const ArchiveListing &listing, std::string_view encodingName)
{
    Sink sink(out);
    // Keys in the order nlohmann's default object keeps them: sorted.
    sink << "{\n";
    // The archive comment (zip, RAR), only when there is one.
    if (!listing.comment.empty())
        sink << "  \"comment\": " << jsonString(listing.comment) << ",\n";
    sink << "  \"encoding\": " << jsonString(encodingName) << ",\n  \"encrypted\": " << boolText(listing.isEncrypted)
         << ",\n  \"entries\": ";
    if (listing.entries.empty())
        sink << "[]";
    for (std::size_t i = 0; i < listing.entries.size(); ++i) {
        const ArchiveEntry &e = listing.entries[i];
        sink << (i == 0 ? "[\n" : ",\n") << "    {\n      \"directory\": " << boolText(e.isDirectory)
             << ",\n      \"encrypted\": " << boolText(e.isEncrypted) << ",\n      \"modified\": "
             << (e.modified ? std::to_string(e.modified->time_since_epoch().count()) : std::string("null"))
             << ",\n      \"nameRepaired\": " << boolText(e.nameRepaired) << ",\n      \"path\": " << jsonString(e.path) << ",\n      \"size\": " << std::to_string(e.size)
             << ",\n      \"symlink\": " << boolText(e.isSymlink) << "\n    }";
        if (i + 1 == listing.entries.size())
            sink << "\n  ]";
    }
    sink << ",\n  \"format\": " << jsonString(listing.formatName)
         << ",\n  \"unreadableNames\": " << std::to_string(listing.unreadableNames) << "\n}\n";
}

} // namespace kestrum::tool
