#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace kestrum {

// The library's only error type. Every operation returns its result or throws one of these.
class ArchiveError : public std::exception {
public:
    enum class Kind {
        cannotOpen,
        readFailed,
        writeFailed,
        unsafeEntry,
        unsupportedFormat,
        needsPassword,
        wrongPassword,
        cancelled,
        missingVolume,
        // Members whose stored bytes overlap (a zip bomb's trick): refused, nothing written.
        overlappingMembers,
        linkTargetNotSelected,
        sourceChanged,
        // A format Kestrum reads but cannot change; the detail names the volume for a split set.
        readOnlyFormat,
    };

    static ArchiveError cannotOpen(std::string detail) { return {Kind::cannotOpen, std::move(detail)}; }
    static ArchiveError readFailed(std::string detail) { return {Kind::readFailed, std::move(detail)}; }
    // The data of one member is damaged: readFailed with "member：cause" as its detail.
    static ArchiveError damagedMember(std::string member, const std::string &cause);
    static ArchiveError writeFailed(std::string detail) { return {Kind::writeFailed, std::move(detail)}; }
    static ArchiveError unsafeEntry(std::string path) { return {Kind::unsafeEntry, std::move(path)}; }
    static ArchiveError unsupportedFormat() { return {Kind::unsupportedFormat, {}}; }
    static ArchiveError needsPassword() { return {Kind::needsPassword, {}}; }
    static ArchiveError wrongPassword() { return {Kind::wrongPassword, {}}; }
    static ArchiveError cancelled() { return {Kind::cancelled, {}}; }
    // `name` is the file name of the volume a split archive lacks.
    static ArchiveError missingVolume(std::string name) { return {Kind::missingVolume, std::move(name)}; }
    static ArchiveError overlappingMembers() { return {Kind::overlappingMembers, {}}; }
    // `path` is the member a selected hard link points at, left out of the selection.
    static ArchiveError linkTargetNotSelected(std::string path) { return {Kind::linkTargetNotSelected, std::move(path)}; }
    // `path` is the member whose source file changed (size or contents) while it was packed.
    static ArchiveError sourceChanged(std::string path) { return {Kind::sourceChanged, std::move(path)}; }

    static ArchiveError readOnlyFormat() { return {Kind::readOnlyFormat, {}}; }
    // readOnlyFormat for a split set; `volume` is the file name given.
    static ArchiveError readOnlyVolumes(std::string volume) { return {Kind::readOnlyFormat, std::move(volume)}; }
    // The error whose kind(), detail() and member() are these: one that crossed from a worker.
    static ArchiveError fromParts(Kind kind, std::string detail, std::string member = {});

    Kind kind() const { return kind_; }
    // The payload of cannotOpen, readFailed, writeFailed, unsafeEntry, missingVolume,
    // linkTargetNotSelected, sourceChanged and readOnlyVolumes; empty for the others.
    const std::string &detail() const { return detail_; }
    // The member whose data is damaged (damagedMember); empty for every other error.
    const std::string &member() const { return member_; }
    // The Chinese text shown to the user.
    const std::string &errorDescription() const { return description_; }
    const char *what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const ArchiveError &a, const ArchiveError &b)
    {
        return a.kind_ == b.kind_ && a.detail_ == b.detail_;
    }

private:
    ArchiveError(Kind kind, std::string detail);

    Kind kind_;
    std::string detail_;
    std::string member_;
    std::string description_;
};

// Maps libarchive's English messages to an ArchiveError.
namespace ArchiveErrorClassifier {
// `message` is a non-empty archive_error_string.
ArchiveError classify(std::string_view message);
}

} // namespace kestrum
