#pragma once

#include <kestrum/ArchiveEntry.h>

#include <filesystem>
#include <optional>
#include <string>

namespace kestrum::detail {
class JoinedFile;
}

namespace kestrum::detail::zip {

// The comment bytes of the end-of-central-directory record in the file's last 64 KiB + 22
// bytes, or none when no record there is whole and consistent. Zip64 archives keep the comment
// in that same classic record.
std::optional<std::string> storedComment(const std::filesystem::path &file);
// The same of the file a split set's volumes were cut from.
std::optional<std::string> storedComment(const JoinedFile &file);

// The comment in UTF-8: as stored when that is valid UTF-8, else in `encoding` (a legacy
// reading of the names), else with ill-formed bytes replaced. Empty when there is none.
std::string archiveComment(const std::filesystem::path &file, std::optional<ArchiveTextEncoding> encoding);

} // namespace kestrum::detail::zip
