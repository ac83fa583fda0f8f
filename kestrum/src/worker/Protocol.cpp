/*
 * Turns the values exchanged with a worker process into flat byte strings and back. An Encoder
 * appends to one growing buffer, while a Decoder consumes a view from the front, so the encode and
 * decode functions are pairs that must handle the same fields in the same order. The bytes carry
 * no field names, tags or version: a field added, dropped or moved on one side shifts the meaning
 * of what follows. Values with a limited range are checked before they are cast to enums, and
 * failed checks end in malformed(). frame() then puts the length and type before a finished
 * payload.
 */
#include "Protocol.h"

#include <bit>
#include <cstring>

namespace kestrum::detail::worker {

namespace {

// Being noreturn, it lets a range check be followed directly by the cast it guards.
[[noreturn]] void malformed()
{
    throw ArchiveError::readFailed("worker sent a malformed message");
}

// Stands for "no encoding" in the single byte an optional encoding takes. It lies above cp949, so
// decodeEncoding has to test for it before the range check, which would otherwise reject it.
constexpr std::uint8_t kNone = 0xFF;

void encodeEncoding(Encoder &out, const std::optional<ArchiveTextEncoding> &encoding)
{
    out.u8(encoding ? std::uint8_t(encoding->value()) : kNone);
}

std::optional<ArchiveTextEncoding> decodeEncoding(Decoder &in)
{
    const std::uint8_t v = in.u8();
    if (v == kNone)
        return std::nullopt;
    if (v > ArchiveTextEncoding::cp949)
        malformed();
    return ArchiveTextEncoding(ArchiveTextEncoding::Case(v));
}

void encodeOptionalText(Encoder &out, const std::optional<std::string> &text)
{
    out.boolean(text.has_value());
    if (text)
        out.text(*text);
}

std::optional<std::string> decodeOptionalText(Decoder &in)
{
    if (!in.boolean())
        return std::nullopt;
    return in.text();
}

} // namespace

// Both ends are this machine: its own byte order is the wire's, little-endian as x86 and arm64 run.
static_assert(std::endian::native == std::endian::little);

void Encoder::u32(std::uint32_t v)
{
    bytes_.append(reinterpret_cast<const char *>(&v), sizeof v);
}

void Encoder::u64(std::uint64_t v)
{
    bytes_.append(reinterpret_cast<const char *>(&v), sizeof v);
}

void Encoder::text(std::string_view v)
{
    u32(std::uint32_t(v.size()));
    bytes_.append(v);
}

std::string_view Decoder::take(std::size_t n)
{
    // Checked before anything is taken or copied, so a text claiming 4,294,967,295 bytes in a
    // short frame throws without allocating for it.
    if (n > rest_.size())
        malformed();
    const std::string_view taken = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return taken;
}

std::uint8_t Decoder::u8()
{
    return std::uint8_t(take(1)[0]);
}

std::uint32_t Decoder::u32()
{
    std::uint32_t v;
    // Copied rather than read through a cast pointer: after a text of arbitrary length the value
    // can start at an unaligned address.
    std::memcpy(&v, take(4).data(), sizeof v);
    return v;
}

std::uint64_t Decoder::u64()
{
    std::uint64_t v;
    std::memcpy(&v, take(8).data(), sizeof v);
    return v;
}

bool Decoder::boolean()
{
    const std::uint8_t v = u8();
    if (v > 1)
        malformed();
    return v == 1;
}

std::string Decoder::text()
{
    return std::string(textView());
}

std::string_view Decoder::textView()
{
    const std::uint32_t n = u32();
    return take(n);
}

void encode(Encoder &out, const Request &r)
{
    out.u8(std::uint8_t(r.operation));
    out.text(r.archive);
    encodeOptionalText(out, r.password);
    out.u32(std::uint32_t(r.readable.size()));
    for (const auto &path : r.readable)
        out.text(path);
    out.text(r.archiveFolder);
    encodeEncoding(out, r.encoding);
    out.boolean(r.reportsProgress);
    out.boolean(r.asksPassword);
    out.text(r.destination);
    // The flag keeps an absent selection apart from an empty one: absent is the byte 0, empty is
    // the byte 1 followed by a count of 0.
    out.boolean(r.selection.has_value());
    if (r.selection) {
        out.u32(std::uint32_t(r.selection->size()));
        for (const auto &path : *r.selection)
            out.text(path);
    }
    out.boolean(r.listing.has_value());
    if (r.listing) {
        // Head first, then the count and the entries, all inside the one request payload.
        encodeListingHead(out, *r.listing);
        out.u32(std::uint32_t(r.listing->entries.size()));
        for (const auto &entry : r.listing->entries)
            encode(out, entry);
    }
    out.u32(std::uint32_t(r.changes.size()));
    for (const auto &change : r.changes) {
        out.u8(std::uint8_t(change.kind));
        out.u32(std::uint32_t(change.sources.size()));
        for (const auto &source : change.sources)
            out.text(source.string());
        out.text(change.path);
        out.text(change.newPath);
    }
    out.u8(std::uint8_t(r.editOptions.onCollision));
    out.i64(r.editOptions.compressionLevel);
    out.u32(std::uint32_t(r.readableTrees.size()));
    for (const auto &tree : r.readableTrees)
        out.text(tree);
    out.text(r.workFolder);
}

Request decodeRequest(Decoder &in)
{
    Request r;
    const std::uint8_t op = in.u8();
    // Operation starts at 1, so both ends need checking: 0 and 8 are refused. An operation added
    // after canChange needs this bound moved.
    if (op < std::uint8_t(Operation::list) || op > std::uint8_t(Operation::canChange))
        malformed();
    r.operation = Operation(op);
    r.archive = in.text();
    r.password = decodeOptionalText(in);
    // The count needs no check of its own, as each text uses up at least its four length bytes.
    // With 10 bytes left and a count of a million, the third read throws at the latest.
    for (std::uint32_t n = in.u32(); n > 0; --n)
        r.readable.push_back(in.text());
    r.archiveFolder = in.text();
    r.encoding = decodeEncoding(in);
    r.reportsProgress = in.boolean();
    r.asksPassword = in.boolean();
    r.destination = in.text();
    if (in.boolean()) {
        r.selection.emplace();
        for (std::uint32_t n = in.u32(); n > 0; --n)
            r.selection->insert(in.text());
    }
    if (in.boolean()) {
        r.listing.emplace();
        decodeListingHead(in, *r.listing);
        const std::uint32_t n = in.u32();
        // The count is still unproven here, so at most 1,048,576 entries are reserved ahead. A
        // longer listing decodes all the same, with the vector growing as entries arrive.
        r.listing->entries.reserve(std::min<std::uint32_t>(n, 1u << 20));
        for (std::uint32_t i = 0; i < n; ++i)
            r.listing->entries.push_back(decodeEntry(in));
    }
    for (std::uint32_t n = in.u32(); n > 0; --n) {
        ArchiveEditor::Change change;
        const std::uint8_t kind = in.u8();
        if (kind > std::uint8_t(ArchiveEditor::Change::Kind::makeFolder))
            malformed();
        change.kind = ArchiveEditor::Change::Kind(kind);
        for (std::uint32_t k = in.u32(); k > 0; --k)
            change.sources.emplace_back(in.text());
        change.path = in.text();
        change.newPath = in.text();
        r.changes.push_back(std::move(change));
    }
    const std::uint8_t collision = in.u8();
    if (collision > std::uint8_t(ArchiveEditor::Collision::skip))
        malformed();
    r.editOptions.onCollision = ArchiveEditor::Collision(collision);
    r.editOptions.compressionLevel = in.i64();
    // The options' password is not sent separately; it is filled in from the request's own,
    // decoded above.
    r.editOptions.password = r.password;
    for (std::uint32_t n = in.u32(); n > 0; --n)
        r.readableTrees.push_back(in.text());
    r.workFolder = in.text();
    return r;
}

void encode(Encoder &out, const ArchiveEntry &e)
{
    out.text(e.path);
    out.i64(e.size);
    out.boolean(e.modified.has_value());
    // The raw tick count is sent and decodeEntry takes it as seconds, so the two agree only while
    // Timestamp counts in seconds.
    if (e.modified)
        out.i64(e.modified->time_since_epoch().count());
    // Four flags share a byte: an encrypted folder is 1 | 4 = 5. All four make 15, hence the
    // decoder's limit.
    out.u8(std::uint8_t((e.isDirectory ? 1 : 0) | (e.isSymlink ? 2 : 0) | (e.isEncrypted ? 4 : 0) | (e.nameRepaired ? 8 : 0)));
    out.text(e.linkTarget);
}

ArchiveEntry decodeEntry(Decoder &in)
{
    ArchiveEntry e;
    decodeEntry(in, e);
    return e;
}

void decodeEntry(Decoder &in, ArchiveEntry &e)
{
    e.path.assign(in.textView());
    e.size = in.i64();
    // The entry may be a reused one, and this field is assigned only when a time was sent. Without
    // the reset, a member lacking a time would keep the previous member's.
    e.modified.reset();
    if (in.boolean())
        e.modified = Timestamp(std::chrono::seconds(in.i64()));
    const std::uint8_t flags = in.u8();
    if (flags > 15)
        malformed();
    e.isDirectory = flags & 1;
    e.isSymlink = flags & 2;
    e.isEncrypted = flags & 4;
    e.nameRepaired = flags & 8;
    e.linkTarget.assign(in.textView());
}

void encodeListingHead(Encoder &out, const ArchiveListing &l)
{
    out.text(l.formatName);
    encodeEncoding(out, l.usedEncoding);
    out.boolean(l.isEncrypted);
    // Sent as 64 bits whatever the width of size_t.
    out.u64(l.unreadableNames);
    out.text(l.comment);
    out.boolean(l.truncated);
}

void decodeListingHead(Decoder &in, ArchiveListing &l)
{
    l.formatName = in.text();
    l.usedEncoding = decodeEncoding(in);
    l.isEncrypted = in.boolean();
    l.unreadableNames = std::size_t(in.u64());
    l.comment = in.text();
    l.truncated = in.boolean();
}

void encode(Encoder &out, const ArchiveReader::Progress &p)
{
    out.text(p.currentPath);
    out.i64(p.completedBytes);
    out.i64(p.totalBytes);
    out.i64(p.completedFiles);
    out.i64(p.totalFiles);
}

ArchiveReader::Progress decodeProgress(Decoder &in)
{
    ArchiveReader::Progress p;
    p.currentPath = in.text();
    p.completedBytes = in.i64();
    p.totalBytes = in.i64();
    p.completedFiles = in.i64();
    p.totalFiles = in.i64();
    return p;
}

void encode(Encoder &out, const ArchiveReader::ExtractSummary &s)
{
    out.i64(s.written);
    out.i64(s.skippedDevices);
    out.i64(s.repairedNames);
}

ArchiveReader::ExtractSummary decodeSummary(Decoder &in)
{
    ArchiveReader::ExtractSummary s;
    s.written = in.i64();
    s.skippedDevices = in.i64();
    s.repairedNames = in.i64();
    return s;
}

void encode(Encoder &out, const ArchiveError &e)
{
    out.u8(std::uint8_t(e.kind()));
    out.text(e.detail());
    out.text(e.member());
}

ArchiveError decodeError(Decoder &in)
{
    const std::uint8_t kind = in.u8();
    if (kind > std::uint8_t(ArchiveError::Kind::readOnlyFormat))
        malformed();
    // Read into locals first because the evaluation order of function arguments is unspecified:
    // two reads inside the call could swap detail and member.
    std::string detail = in.text();
    std::string member = in.text();
    // The decoded error is returned, not thrown; what this function throws concerns the message
    // itself.
    return ArchiveError::fromParts(ArchiveError::Kind(kind), std::move(detail), std::move(member));
}

void encode(Encoder &out, const ArchiveEditor::Summary &s)
{
    out.i64(s.added);
    out.i64(s.removed);
    out.i64(s.renamed);
    out.i64(s.skipped);
}

ArchiveEditor::Summary decodeEditSummary(Decoder &in)
{
    ArchiveEditor::Summary s;
    s.added = in.i64();
    s.removed = in.i64();
    s.renamed = in.i64();
    s.skipped = in.i64();
    return s;
}

void encode(Encoder &out, const Confined &c)
{
    out.u32(std::uint32_t(c.landlockAbi));
    out.boolean(c.seccomp);
}

Confined decodeConfined(Decoder &in)
{
    Confined c;
    // Capped so that the unsigned value always fits an int: 4,294,967,295 becomes 1000 instead of
    // a negative number.
    c.landlockAbi = int(std::min<std::uint32_t>(in.u32(), 1000));
    c.seccomp = in.boolean();
    return c;
}

std::string frame(Message type, std::string_view payload)
{
    Encoder out;
    // The length counts the type byte but not its own four bytes: a 5-byte payload gives length 6
    // and a frame of 10 bytes.
    out.u32(std::uint32_t(payload.size() + 1));
    out.u8(std::uint8_t(type));
    out.bytes().append(payload);
    // bytes() returns a reference, so without the move the whole frame would be copied.
    return std::move(out.bytes());
}

void encodePassword(Encoder &out, const std::optional<std::string> &password)
{
    // No password is one byte, 0; an empty password is 1 and a zero length, so the two stay
    // distinct.
    encodeOptionalText(out, password);
}

std::optional<std::string> decodePassword(Decoder &in)
{
    return decodeOptionalText(in);
}

} // namespace kestrum::detail::worker
