#pragma once

// Zip members whose stored bytes overlap. A zip's central directory may point many members at
// the same local data, or one member's data may hold the next one's header: a few kilobytes
// then extract to gigabytes. No zip writer makes them, and Info-ZIP's unzip refuses them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

struct archive;

namespace kestrum::detail {
class JoinedFile;
}

namespace kestrum::detail::zip {

// A member as the central directory records it (Zip64 values resolved, the bytes before the
// zip added to its offset).
struct Place {
    std::uint64_t offset = 0; // of its local header
    std::uint64_t packedSize = 0;
    std::uint64_t size = 0;
    std::uint32_t nameLength = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
};
struct Places {
    std::vector<Place> members; // in the order of their local headers, as libarchive's seekable reader hands them out
    std::uint64_t directoryOffset = 0;
};

// The members of the zip in `file` per its central directory; none without a usable one or for
// a set split over PKZIP disks.
std::optional<Places> memberPlaces(const JoinedFile &file);

// True when two members' spans (local header to end of data) overlap each other or the central
// directory, per the central directory of the zip in `file` (zip64 records and a prefix such as
// a self-extractor's code allowed for). False for anything without a usable directory.
bool membersOverlap(const JoinedFile &file);

// Throws overlappingMembers when `opened` reads a zip (through its central directory) whose
// members overlap; the file is `path`'s whole set.
void refuseOverlappingMembers(archive *opened, const std::filesystem::path &path);

} // namespace kestrum::detail::zip
