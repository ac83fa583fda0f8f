/*
 * Hands out libarchive's version and the user's umask, and sets TZ when the environment has none,
 * calling tzset so the value takes effect.
 */
#include <kestrum/Kestrum.h>

#include "common/Umask.h"

#include <archive.h>

#include <cstdlib>
#include <ctime>

namespace kestrum {

std::string Kestrum::libarchiveVersion()
{
    const char *version = archive_version_string();
    return version ? version : "";
}

void Kestrum::pinLocalTimeZone()
{
    if (std::getenv("TZ"))
        return;
    setenv("TZ", ":/etc/localtime", 0);
    tzset();
}

unsigned Kestrum::userUmask() { return detail::userUmask(); }

} // namespace kestrum
