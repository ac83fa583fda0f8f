#include "Work.h"

#include "Formatting.h"
#include "ProgressSheet.h"

#include <cerrno>
#include <filesystem>
#include <sys/stat.h>

namespace Work {

void removeQuietly(const QString &path)
{
    std::error_code ignored;
    std::filesystem::remove_all(nativePath(path), ignored);
}

std::pair<QString, bool> reserveDirectory(const QString &name, const QString &folder)
{
    for (;;) {
        const QString candidate = Format::uniqueDirectory(name, folder);
        if (::mkdir(nativePath(candidate).c_str(), 0777) == 0)
            return {candidate, true};
        if (errno != EEXIST)
            return {candidate, false};
    }
}

bool report(const std::shared_ptr<ProgressSheet> &sheet, double fraction, const std::string &currentPath)
{
    const QString current = QString::fromStdString(currentPath);
    onGuiThread([sheet, fraction, current] {
        sheet->setFraction(fraction);
        sheet->setDetail(current);
    });
    return !sheet->isCancelled;
}

} // namespace Work
