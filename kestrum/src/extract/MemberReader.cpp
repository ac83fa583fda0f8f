/*
 * Decodes single zip members by random access instead of one pass over the whole archive. indexZip
 * loads the member places once into an IndexedZip, which is then shared as const by the readers
 * that memberReaderOver creates. Each read opens a new libarchive handle on a slice of the file
 * starting at the member's offset and passes the decoded blocks to the caller's sink. The
 * remaining functions decide whether an archive or a member suits this route, and turn read
 * failures into errors that name the member or ask for a password.
 */
#include "MemberReader.h"

#include "DataBlocks.h"
#include "common/Utf8Locale.h"
#include "read/Volumes.h"
#include "../zip/Overlap.h"
#include "../zip/ZipComment.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <new>
#include <vector>

namespace kestrum::detail {

namespace {

// Case is folded first, so "Unsupported" matches too. dataReadError relies on this to keep a
// missing decoder from being taken for a wrong password.
bool mentionsCodec(const std::string &message)
{
    std::string lower = message;
    for (auto &c : lower)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("codec") != std::string::npos || lower.find("unsupported") != std::string::npos;
}

} // namespace

// load() has to succeed before places() or endOf() mean anything; indexZip hands out only loaded
// instances.
class IndexedZip {
public:
    IndexedZip(const std::filesystem::path &file, std::optional<std::string> passphrase)
        : file_(volumeSet(file)), passphrase_(std::move(passphrase))
    {
    }
    bool load()
    {
        std::optional<zip::Places> places = zip::memberPlaces(file_);
        if (places)
            places_ = std::move(*places);
        return places.has_value();
    }
    const JoinedFile &file() const { return file_; }
    const zip::Places &places() const { return places_; }
    const std::optional<std::string> &passphrase() const { return passphrase_; }
    // Where member `index`'s span ends at the latest: the next local header, or the directory.
    std::uint64_t endOf(std::size_t index) const
    {
        // Relies on members being sorted by offset. With three members, index 2 has no successor
        // and ends at the directory.
        return index + 1 < places_.members.size() ? places_.members[index + 1].offset : places_.directoryOffset;
    }

private:
    JoinedFile file_;
    zip::Places places_;
    std::optional<std::string> passphrase_;
};

namespace {

struct ReadFree {
    void operator()(archive *a) const noexcept { archive_read_free(a); }
};

// Position, end and buffer belong to the object, so one instance can serve only one read at a
// time.
class StreamedMemberReader final : public MemberReader {
public:
    explicit StreamedMemberReader(std::shared_ptr<const IndexedZip> zip) : zip_(std::move(zip)), buffer_(kBlock) {}

    void read(const WriteJob &job, const Sink &sink) override
    {
        Utf8Locale locale;
        const auto index = std::size_t(job.index);
        const zip::Place &place = zip_->places().members.at(index);
        at_ = place.offset;
        // A little past the span: the reader looks ahead for a Zip64 data descriptor.
        end_ = std::min(zip_->file().size(), std::max(place.offset, zip_->endOf(index)) + kLookAhead);
        std::unique_ptr<archive, ReadFree> handle(archive_read_new());
        archive *r = handle.get();
        if (!r)
            throw std::bad_alloc();
        // The streamable reader starts from a local header and needs no central directory, which
        // this slice doesn't supply.
        archive_read_support_format_zip_streamable(r);
        if (zip_->passphrase() && !zip_->passphrase()->empty())
            archive_read_add_passphrase(r, zip_->passphrase()->c_str());
        if (archive_read_open(r, this, nullptr, &StreamedMemberReader::readSome, nullptr) != ARCHIVE_OK)
            throw dataReadError(readError(r), job.encrypted, job.memberPath);
        archive_entry *header = nullptr;
        const int result = archive_read_next_header(r, &header);
        // Warnings pass; anything more severe becomes an error.
        if (result < ARCHIVE_WARN || !header)
            throw dataReadError(readError(r), job.encrypted, job.memberPath);
        // The local header must be the member the decoding thread saw.
        if ((archive_entry_filetype(header) & AE_IFMT) == AE_IFDIR
            || (archive_entry_size_is_set(header) && !(place.flags & 0x08) && archive_entry_size(header) != job.size))
            throw ArchiveError::readFailed("Zip member " + job.memberPath + " out of step");
        try {
            readDataBlocks(r, [&](const char *data, std::size_t size, std::int64_t offset) { sink(data, size, offset); });
        } catch (const ArchiveError &e) {
            throw dataReadError(e, job.encrypted, job.memberPath);
        }
    }

private:
    static constexpr std::size_t kBlock = 256 << 10;
    static constexpr std::uint64_t kLookAhead = 1024;

    static la_ssize_t readSome(archive *a, void *self, const void **into)
    {
        auto *reader = static_cast<StreamedMemberReader *>(self);
        // With 300 KiB left, the first call asks for 262144 bytes and the next for 45056; then
        // want is 0, which tells libarchive the input has ended.
        const std::size_t want = std::size_t(std::min<std::uint64_t>(kBlock, reader->end_ - reader->at_));
        if (want == 0)
            return 0;
        const ssize_t got = reader->zip_->file().read(reader->buffer_.data(), want, reader->at_);
        if (got < 0) {
            archive_set_error(a, errno, "Read error");
            return -1;
        }
        // Advances by what was read, not by what was asked for, so a short read resumes at the
        // right byte.
        reader->at_ += std::uint64_t(got);
        *into = reader->buffer_.data();
        return got;
    }

    std::shared_ptr<const IndexedZip> zip_;
    // A member rather than a local, because libarchive uses the returned block after readSome
    // returns.
    std::vector<char> buffer_;
    std::uint64_t at_ = 0, end_ = 0;
};

} // namespace

// The password test comes first, so a read failure on an encrypted member asks for a password
// unless the message points to the codec. Other read failures gain the member name if they lack
// one; all else passes unchanged.
ArchiveError dataReadError(const ArchiveError &error, bool encrypted, const std::string &member)
{
    if (encrypted && error.kind() == ArchiveError::Kind::readFailed && !mentionsCodec(error.detail()))
        return ArchiveError::needsPassword();
    if (error.kind() == ArchiveError::Kind::readFailed && error.member().empty() && !member.empty())
        return ArchiveError::damagedMember(member, error.detail());
    return error;
}

// Null means the index could not be loaded, whether load() said so or an ArchiveError was thrown.
std::shared_ptr<const IndexedZip> indexZip(const std::filesystem::path &file, const std::optional<std::string> &passphrase)
{
    try {
        auto zip = std::make_shared<IndexedZip>(file, passphrase);
        return zip->load() ? zip : nullptr;
    } catch (const ArchiveError &) {
        return nullptr;
    }
}

bool decodesApart(const IndexedZip &zip, std::int64_t index, std::int64_t size)
{
    const auto &members = zip.places().members;
    if (index < 0 || std::size_t(index) >= members.size())
        return false;
    const zip::Place &place = members[std::size_t(index)];
    // Flag 0x08 puts the sizes after the data, and stored data has no end marker of its own, so a
    // streaming reader can't tell where such a member stops.
    return std::int64_t(place.size) == size && !(place.method == 0 && (place.flags & 0x08));
}

bool worthDecodingApart(const IndexedZip &zip)
{
    const auto &members = zip.places().members;
    std::uint64_t packed = 0;
    for (const zip::Place &place : members)
        packed += place.packedSize;
    // Ten members packing to 10 MiB qualify, 63 packing to 4 MiB don't, and a lone member never
    // does.
    return members.size() >= 64 || (members.size() >= 2 && packed >= (8u << 20));
}

std::unique_ptr<MemberReader> memberReaderOver(std::shared_ptr<const IndexedZip> zip)
{
    return std::make_unique<StreamedMemberReader>(std::move(zip));
}

bool readsAsIndexedZip(archive *opened, const std::filesystem::path &file)
{
    if ((archive_format(opened) & ARCHIVE_FORMAT_BASE_MASK) != ARCHIVE_FORMAT_ZIP)
        return false;
    // The count includes the plain "none" filter, so 1 means unwrapped. Under a compression
    // wrapper, zip offsets would not match file offsets.
    if (archive_filter_count(opened) != 1 || archive_filter_code(opened, 0) != ARCHIVE_FILTER_NONE)
        return false;
    // libarchive's seekable reader takes a zip whose end record it finds; without one the
    // streaming reader does, and a writer would have to decode every member before its own.
    try {
        // Only the presence of a result counts; the comment text is ignored.
        return zip::storedComment(JoinedFile(volumeSet(file))).has_value();
    } catch (const ArchiveError &) {
        return false;
    }
}

} // namespace kestrum::detail
