/*
 * Supplies the about box text and works out the recent-archives list, leaving its storage to the
 * caller.
 */
#include "texts/MenuTexts.h"

namespace Texts {

QString aboutText(const QString &libarchiveVersion)
{
    return QStringLiteral("基于系统自带的 ") + libarchiveVersion
        + QStringLiteral("，不依赖任何外部程序。\n\n能解：7z、rar、rar5、zip、tar.*、iso、cab、lha、xar、cpio\n能压：zip、7z、tar.gz、tar.xz");
}

QStringList recentAfterOpening(const QStringList &recent, const QString &path)
{
    // The opened path goes first and its older occurrence is skipped, so reopening an archive
    // moves it up.
    QStringList result{path};
    for (const QString &p : recent)
        if (p != path && result.size() < 10)
            result << p;
    return result;
}

} // namespace Texts
