#pragma once

#include <kestrum/ArchiveWriter.h>

#include <string>

namespace kestrum::detail {

// The option string that sets libarchive's 7-Zip writer's method and level for `options`.
std::string levelOptions(const ArchiveWriter::Options &options);

} // namespace kestrum::detail
