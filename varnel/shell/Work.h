#pragma once

#include "platform/NativePath.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QString>

#include <atomic>
#include <memory>
#include <string>
#include <utility>

class ProgressSheet;
class QThreadPool;

// Helpers shared by the operations that run off the GUI thread.
namespace Work {

// Posts `fn` to the GUI thread; posts of one caller keep their order.
template <typename Fn>
void onGuiThread(Fn fn)
{
    QMetaObject::invokeMethod(qApp, std::move(fn), Qt::QueuedConnection);
}

// Where every listing, extraction and compression runs. Not QThreadPool::globalInstance():
// QCoreApplication waits for that one at exit, and a listing stuck inside libarchive must not
// keep the process alive after its window is gone.
QThreadPool &pool();

// The path as the file system spells it (names that are not UTF-8 survive).
inline std::string nativePath(const QString &path)
{
    return NativePath::encode(path).toStdString();
}

// Archives, folders and files on disk (WorkFiles.cpp).

// The first volume of the split set `path` belongs to, else `path` itself (also when a volume is
// missing: reading it then names the gap).
QString firstVolume(const QString &path);

// Removes a folder or file with all it holds; a failure is ignored. Folders inside that the
// archive made read-only are opened up for the removal (never through a symbolic link), so
// call it only on what this run created.
void removeQuietly(const QString &path);

// A fresh folder for an extraction, named as Format::uniqueDirectory names it and created at
// once, so nothing that appears there meanwhile is extracted into or deleted after a failure.
// Answers the path and whether this call created it; `error` gets mkdir's errno on failure.
std::pair<QString, bool> reserveDirectory(const QString &name, const QString &folder, int *error = nullptr);

// Bytes this user may still write below `folder`, or -1 when unknown.
std::int64_t freeSpace(const QString &folder);
// After a successful extraction into the fresh `folder` (named after the archive, `archiveName`,
// or "archiveName (2)"…): when all it holds is one folder named `archiveName`, that folder's
// contents move up (no "a/a/…"). With `unwrap` also a lone folder of another name takes the
// fresh folder's place under its own name, and a lone file lands beside it; names are made
// unique without ever replacing anything. Answers what to reveal.
QString settleExtraction(const QString &folder, const QString &archiveName, bool unwrap);
// Why `path` cannot be read: an errno, or 0 when it opens.
int readProblem(const QString &path);
// Why nothing can be created in `folder`: an errno, or 0 when no cause is found.
int writeProblem(const QString &folder);

// Remembered choices (WorkSettings.cpp).

// Archives opened lately, newest first (at most 10); remembered.
QStringList recentArchives();
void noteRecentArchive(const QString &path);
void clearRecentArchives();
// Whether extractions unwrap a lone folder or file ("只有一个文件夹时不再套一层"); remembered.
bool unwrapsSingleItem();
void setUnwrapsSingleItem(bool on);

// Progress and the registry of running work (Work.cpp).

// Called by a worker's progress callback: posts the bar and detail line to the sheet and
// answers whether to go on.
// `bytes` is the work done so far in bytes (for the speed and time left), or -1.
bool report(const std::shared_ptr<ProgressSheet> &sheet, double fraction, const std::string &currentPath,
            std::int64_t bytes = -1);
// The same from byte counts: the fraction done of `total` (none known when it is not positive).
bool reportBytes(const std::shared_ptr<ProgressSheet> &sheet, std::int64_t completed, std::int64_t total,
                 const std::string &currentPath);

// Work that writes to disk, registered while it runs so that quitting can cancel it and
// remove what it made. GUI thread only.
enum class Kind { extraction, compression };
struct Running {
    Kind kind;
    std::shared_ptr<std::atomic<bool>> cancel;
    // What to remove if the work is abandoned (empty: nothing of its own on disk yet).
    QString output;
};
// Registers; the answer is the token for finish().
quint64 begin(Running running);
void finish(quint64 token);
int runningCount(Kind kind);
// Cancels everything registered, waits up to `waitMs` for the workers to answer, then removes
// the output of whatever had not finished by itself.
void abandonAll(int waitMs);

} // namespace Work
