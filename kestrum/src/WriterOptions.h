#pragma once

#include <kestrum/ArchiveWriter.h>

#include <string>

namespace kestrum::detail {

// The one option string that sets the compression method and level for `options`.
std::string levelOptions(const ArchiveWriter::Options &options);

} // namespace kestrum::detail
