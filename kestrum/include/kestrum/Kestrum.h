#pragma once

#include <string>

namespace kestrum {

struct Kestrum {
    // Exactly what libarchive's archive_version_string() returns, e.g. "libarchive 3.6.2".
    static std::string libarchiveVersion();
};

} // namespace kestrum
