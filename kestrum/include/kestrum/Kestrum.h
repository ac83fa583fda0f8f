#pragma once

#include <string>

namespace kestrum {

struct Kestrum {
    // Exactly what libarchive's archive_version_string() returns, e.g. "libarchive 3.6.2".
    static std::string libarchiveVersion();
    // With TZ unset glibc stats /etc/localtime on every local-time conversion (zip's DOS times
    // go through mktime); TZ=":/etc/localtime" names the same zone and is read once. Leaves a
    // set TZ alone. Call at start-up, before any other thread runs: it changes the environment.
    static void pinLocalTimeZone();
};

} // namespace kestrum
