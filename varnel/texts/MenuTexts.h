#pragma once

#include <QString>
#include <QStringList>

// The application menu's: the about box and the recent archives.
namespace Texts {

QString aboutText(const QString &libarchiveVersion);
// The list of recent archives after opening `path`: newest first, each once, at most 10.
QStringList recentAfterOpening(const QStringList &recent, const QString &path);

} // namespace Texts
