/*
 * Maps the archive formats to their names, extensions and password support, and creates an archive
 * from files on disk. create walks the sources into a plan, refuses an empty plan or a password
 * the format cannot hold, and then lets the writer for the chosen format fill a temporary output
 * through one shared job. The output is committed only after that writer returns, so an exception
 * on the way skips the commit.
 */
#include <kestrum/ArchiveWriter.h>

#include "common/Utf8Locale.h"
#include "write/TemporaryFile.h"
#include "write/Walk.h"
#include "write/WriteJob.h"

#include <algorithm>
#include <system_error>

namespace kestrum {

namespace fs = std::filesystem;

namespace {

struct FormatInfo {
    std::string_view rawValue;
    std::string_view extension;
    bool supportsPassword;
};
// Indexed by the format's numeric value, so the rows must stay in the order of those values.
constexpr std::array<FormatInfo, 4> kFormats{{
    {"ZIP", "zip", true},
    {"7Z", "7z", true},
    {"TAR.GZ", "tar.gz", false},
    {"TAR.XZ", "tar.xz", false},
}};

} // namespace

const std::array<ArchiveFormat, 4> &ArchiveFormat::allCases()
{
    static constexpr std::array<ArchiveFormat, 4> all{zip, sevenZip, tarGz, tarXz};
    return all;
}

std::optional<ArchiveFormat> ArchiveFormat::fromRawValue(std::string_view rawValue)
{
    // Matching is exact, capitals included: "ZIP" is found, "zip" gives nullopt.
    for (ArchiveFormat f : allCases())
        if (f.rawValue() == rawValue)
            return f;
    return std::nullopt;
}

std::string_view ArchiveFormat::rawValue() const { return kFormats[value_].rawValue; }
std::string_view ArchiveFormat::fileExtension() const { return kFormats[value_].extension; }
bool ArchiveFormat::supportsPassword() const { return kFormats[value_].supportsPassword; }

std::vector<ArchiveWriter::PlannedItem> ArchiveWriter::plan(const std::vector<fs::path> &sources,
                                                            std::vector<std::string> *skipped)
{
    return detail::walk(sources, skipped).items;
}

ArchiveWriter::CreateSummary ArchiveWriter::create(const fs::path &at, const std::vector<fs::path> &from,
                                                  const Options &options, const ProgressHandler &onProgress) const
{
    detail::Utf8Locale locale;
    CreateSummary summary;
    const detail::Plan plan = detail::walk(from, &summary.skippedSpecialFiles);
    const std::vector<PlannedItem> &items = plan.items;
    if (items.empty())
        throw ArchiveError::writeFailed("没有要打包的内容");
    if (options.password && !options.password->empty() && !options.format.supportsPassword())
        throw ArchiveError::writeFailed(std::string(options.format.rawValue()) + " 不支持加密码");

    detail::WriteProgress progress(onProgress, items, &plan.attributes);
    // Both refusals come before this line, so a request that cannot be met never opens an output.
    detail::TemporaryFile output(at);
    const detail::WriteJob job{output.fd(), at, items, options, progress, &plan.attributes};
    switch (options.format.value()) {
    case ArchiveFormat::zip: detail::writeZip(job); break;
    case ArchiveFormat::sevenZip: detail::writeSevenZip(job); break;
    case ArchiveFormat::tarGz:
    case ArchiveFormat::tarXz: detail::writeTar(job); break;
    }
    output.commit();
    summary.files = progress.completedFiles();
    return summary;
}

} // namespace kestrum
