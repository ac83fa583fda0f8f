#pragma once

#include <QCoreApplication>
#include <QFile>
#include <QMetaObject>
#include <QString>

#include <memory>
#include <string>
#include <utility>

class ProgressSheet;

// Helpers shared by the operations that run off the GUI thread.
namespace Work {

// Posts `fn` to the GUI thread; posts of one caller keep their order.
template <typename Fn>
void onGuiThread(Fn fn)
{
    QMetaObject::invokeMethod(qApp, std::move(fn), Qt::QueuedConnection);
}

// The path as the file system spells it (names that are not UTF-8 survive).
inline std::string nativePath(const QString &path)
{
    return QFile::encodeName(path).toStdString();
}

// Removes a folder or file with all it holds; a failure is ignored.
void removeQuietly(const QString &path);

// A fresh folder for an extraction, named as Format::uniqueDirectory names it and created at
// once, so nothing that appears there meanwhile is extracted into or deleted after a failure.
// Answers the path and whether this call created it.
std::pair<QString, bool> reserveDirectory(const QString &name, const QString &folder);

// Called by a worker's progress callback: posts the bar and detail line to the sheet and
// answers whether to go on.
bool report(const std::shared_ptr<ProgressSheet> &sheet, double fraction, const std::string &currentPath);

} // namespace Work
