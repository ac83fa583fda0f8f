/*
 * Stores the recent archives and the unwrap choice through QSettings, opened anew for each call,
 * so nothing is cached here; unset values read as an empty list and false.
 */
#include "shell/Work.h"

#include "texts/MenuTexts.h"


#include <QSettings>

namespace Work {

QStringList recentArchives()
{
    return QSettings().value(QStringLiteral("Recent/archives")).toStringList();
}

void noteRecentArchive(const QString &path)
{
    // The whole list is read, reworked and written back.
    QSettings().setValue(QStringLiteral("Recent/archives"), Texts::recentAfterOpening(recentArchives(), path));
}

void clearRecentArchives()
{
    QSettings().remove(QStringLiteral("Recent/archives"));
}

bool unwrapsSingleItem()
{
    return QSettings().value(QStringLiteral("Extraction/unwrapSingleItem"), false).toBool();
}

void setUnwrapsSingleItem(bool on)
{
    QSettings().setValue(QStringLiteral("Extraction/unwrapSingleItem"), on);
}

} // namespace Work
