#pragma once

// Split archives: plain byte splits ("name.7z.001", "name.zip.001", …, as 7-Zip writes them) and
// multi-volume RAR ("name.part1.rar", … or "name.rar" + "name.r00", …). libarchive reads a set
// as one stream when handed every file in order.

#include <cstdint>
#include <filesystem>
#include <vector>

struct archive;

namespace kestrum::detail {

// Every volume of the set `anyVolume` belongs to, first volume first; just `anyVolume` when it
// is no volume name. Throws missingVolume naming the first gap (a missing last volume shows
// only as a truncated archive).
std::vector<std::filesystem::path> volumeSet(const std::filesystem::path &anyVolume);

// True when the name is a volume of a split set ("x.001", "x.part2.rar", "x.r00").
bool isVolumeName(const std::filesystem::path &path);

// Opens `handle` on the whole set `path` belongs to; returns libarchive's result.
int openVolumes(archive *handle, const std::filesystem::path &path);

// Cuts `archiveFile` into `destination`.001, .002, … of `volumeSize` bytes (the last one
// shorter) and returns their paths. Volumes are written beside the destination under temporary
// names and renamed only when all are complete. Throws writeFailed.
std::vector<std::filesystem::path> splitIntoVolumes(const std::filesystem::path &archiveFile,
                                                    const std::filesystem::path &destination,
                                                    std::int64_t volumeSize);

} // namespace kestrum::detail
