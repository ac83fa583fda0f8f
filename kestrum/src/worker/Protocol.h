#pragma once

#include <kestrum/ArchiveEditor.h>
#include <kestrum/ArchiveEntry.h>
#include <kestrum/ArchiveError.h>
#include <kestrum/ArchiveReader.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The messages between a program and its worker process: a frame is a 32-bit little-endian
// length, a one-byte type and the payload. Only metadata crosses: file data never does, the
// worker writes an extraction's files itself. The parent reads what a worker says as it reads
// an archive: every length checked, anything malformed a failed read.
namespace kestrum::detail::worker {

enum class Message : std::uint8_t {
    // parent → worker
    request = 1,
    cancel = 2,
    answer = 3,   // to each progress message: one byte, 1 to go on
    password = 4, // to passwordNeeded: the password to go on with, or none

    // worker → parent
    confined = 10, // what confinement took hold; sent before the archive is opened
    progress = 11,
    entries = 12,  // a batch of the listing's members, its count first
    listing = 13,  // the listing's own fields, after its entries
    summary = 14,  // an extraction's ExtractSummary
    count = 15,    // test's files checked; acceptsPassword's and canChange's answers
    error = 16,
    edited = 17,   // an edit's ArchiveEditor::Summary
    passwordNeeded = 18, // whether the password tried proved wrong; waits for `password`
};

enum class Operation : std::uint8_t { list = 1, extract = 2, test = 3, acceptsPassword = 4, probe = 5, edit = 6, canChange = 7 };

// The descriptors an edit's worker gets beside the socket (3) and the shared page (4).
inline constexpr int kOutputFd = 5;
inline constexpr int kScratchFd = 6;

// Frames above this size are refused: a listing travels in batches far below it.
inline constexpr std::uint32_t kMaxFrame = 64u << 20;

struct Request {
    Operation operation = Operation::list;
    std::string archive;
    std::optional<std::string> password;
    // Files the worker may read (the volumes of the set) and the folder they are in.
    std::vector<std::string> readable;
    std::string archiveFolder;
    std::optional<ArchiveTextEncoding> encoding;
    bool reportsProgress = false;
    // The parent has a prompt: the worker asks for a password instead of failing.
    bool asksPassword = false;
    // extract
    std::string destination;
    std::optional<PathSet> selection;
    std::optional<ArchiveListing> listing;
    // edit: the changes and options (the password above); files and folders the changes add,
    // readable with all below them; the folder a 7z is unpacked into. The new archive's file
    // is fd 5, the scratch file fd 6.
    std::vector<ArchiveEditor::Change> changes;
    ArchiveEditor::Options editOptions;
    std::vector<std::string> readableTrees;
    std::string workFolder;
};

struct Confined {
    int landlockAbi = 0; // 0: not confined by Landlock
    bool seccomp = false;
};

// Appends values in the frame encoding.
class Encoder {
public:
    void u8(std::uint8_t v) { bytes_.push_back(char(v)); }
    void u32(std::uint32_t v);
    void u64(std::uint64_t v);
    void i64(std::int64_t v) { u64(std::uint64_t(v)); }
    void boolean(bool v) { u8(v ? 1 : 0); }
    void text(std::string_view v);
    std::string &bytes() { return bytes_; }

private:
    std::string bytes_;
};

// Reads values back; any read past the end or out of range throws readFailed.
class Decoder {
public:
    explicit Decoder(std::string_view bytes) : rest_(bytes) {}
    std::uint8_t u8();
    std::uint32_t u32();
    std::uint64_t u64();
    std::int64_t i64() { return std::int64_t(u64()); }
    bool boolean();
    std::string text();
    // The same, seen in place: valid while the frame's bytes are.
    std::string_view textView();
    bool done() const { return rest_.empty(); }

private:
    std::string_view take(std::size_t n);
    std::string_view rest_;
};

void encode(Encoder &out, const Request &request);
Request decodeRequest(Decoder &in);

void encode(Encoder &out, const ArchiveEntry &entry);
ArchiveEntry decodeEntry(Decoder &in);
// Into an entry already there, whose strings keep their room: a listing's batches reuse theirs.
void decodeEntry(Decoder &in, ArchiveEntry &into);

// The listing's fields other than its entries.
void encodeListingHead(Encoder &out, const ArchiveListing &listing);
void decodeListingHead(Decoder &in, ArchiveListing &into);

void encode(Encoder &out, const ArchiveReader::Progress &progress);
ArchiveReader::Progress decodeProgress(Decoder &in);

void encode(Encoder &out, const ArchiveReader::ExtractSummary &summary);
ArchiveReader::ExtractSummary decodeSummary(Decoder &in);

void encode(Encoder &out, const ArchiveError &error);
ArchiveError decodeError(Decoder &in);

void encode(Encoder &out, const ArchiveEditor::Summary &summary);
ArchiveEditor::Summary decodeEditSummary(Decoder &in);

void encodePassword(Encoder &out, const std::optional<std::string> &password);
std::optional<std::string> decodePassword(Decoder &in);

void encode(Encoder &out, const Confined &confined);
Confined decodeConfined(Decoder &in);

// A frame of `type` with `payload`, ready to write.
std::string frame(Message type, std::string_view payload);

} // namespace kestrum::detail::worker
