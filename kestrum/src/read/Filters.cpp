#include "Filters.h"

#include <memory>
#include <vector>

namespace kestrum::detail {

namespace {
using Support = int (*)(archive *);

// grzip and lrzip are left out: libarchive has no decoder of its own for them at all.
constexpr Support candidates[] = {
    archive_read_support_filter_bzip2, archive_read_support_filter_compress, archive_read_support_filter_gzip,
    archive_read_support_filter_lz4,   archive_read_support_filter_lzip,     archive_read_support_filter_lzma,
    archive_read_support_filter_lzop,  archive_read_support_filter_rpm,      archive_read_support_filter_uu,
    archive_read_support_filter_xz,    archive_read_support_filter_zstd,
};

// A filter that would run a program answers ARCHIVE_WARN ("Using external … program") where a
// built-in one answers ARCHIVE_OK; asked once, on a handle of its own, as registering cannot be undone.
std::vector<Support> builtIn()
{
    std::vector<Support> found;
    for (Support support : candidates) {
        std::unique_ptr<archive, decltype(&archive_read_free)> probe(archive_read_new(), archive_read_free);
        if (probe && support(probe.get()) == ARCHIVE_OK)
            found.push_back(support);
    }
    return found;
}
} // namespace

void supportBuiltInFilters(archive *a)
{
    static const std::vector<Support> filters = builtIn();
    for (Support support : filters)
        support(a);
}

} // namespace kestrum::detail
