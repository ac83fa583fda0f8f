#include <kestrum/Kestrum.h>

#include <archive.h>

namespace kestrum {

std::string Kestrum::libarchiveVersion()
{
    const char *version = archive_version_string();
    return version ? version : "";
}

} // namespace kestrum
