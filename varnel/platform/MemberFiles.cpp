/*
 * Keeps a private folder on disk for files taken out of an archive, and opens files with the
 * desktop's default program. MemberWorkspace makes its root on the first freshFolder() call, hands
 * out numbered subfolders and deletes the whole tree in remove(), which the destructor calls too.
 * MemberOpener::open() asks a handler if one is set; otherwise it looks for a usable default
 * program before leaving the launch to QDesktopServices.
 */
#include "platform/MemberFiles.h"

#include "platform/NativePath.h"
#include "shell/Work.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QMimeDatabase>
#include <QProcess>
#include <QStandardPaths>

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

MemberWorkspace::~MemberWorkspace()
{
    remove();
}

QString MemberWorkspace::freshFolder(int *error)
{
    if (root_.isEmpty()) {
        QString base = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
        if (base.isEmpty() || !QDir(base).exists())
            base = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
        QDir().mkpath(base);
        // mkdtemp replaces the six X in this buffer, so afterwards `pattern` holds the real folder
        // name.
        QByteArray pattern = NativePath::encode(base) + "/varnel-XXXXXX";
        // mkdtemp makes it 0700: members stay private to this user.
        if (!::mkdtemp(pattern.data())) {
            if (error)
                *error = errno;
            return {};
        }
        root_ = NativePath::decode(pattern);
    }
    // The first folder is root/1, the next root/2. remove() does not reset the counter, and a
    // failed mkdir uses up its number.
    const QString folder = root_ + QLatin1Char('/') + QString::number(++next_);
    if (::mkdir(NativePath::encode(folder).constData(), 0700) != 0) {
        if (error)
            *error = errno;
        return {};
    }
    return folder;
}

void MemberWorkspace::remove()
{
    if (root_.isEmpty())
        return;
    Work::removeQuietly(root_);
    root_.clear();
}

namespace MemberOpener {

namespace {
std::function<bool(const QString &)> &handler()
{
    static std::function<bool(const QString &)> h;
    return h;
}

// The desktop's default program for the file's type, as xdg-open would choose it; false when
// there is none or it wants a terminal, which xdg-open would start with nothing to show it in.
bool hasUsableDefault(const QString &path)
{
    const QString type = QMimeDatabase().mimeTypeForFile(path).name();
    QProcess query;
    query.start(QStringLiteral("xdg-mime"), {QStringLiteral("query"), QStringLiteral("default"), type});
    // Blocks the caller for up to three seconds; an xdg-mime that cannot be started ends here as
    // well.
    if (!query.waitForFinished(3000) || query.exitStatus() != QProcess::NormalExit || query.exitCode() != 0) {
        query.kill();
        return false;
    }
    const QString desktopFile = QString::fromUtf8(query.readAllStandardOutput()).trimmed();
    if (desktopFile.isEmpty())
        return false;
    const QString entry = QStandardPaths::locate(QStandardPaths::ApplicationsLocation, desktopFile);
    if (entry.isEmpty())
        return false;
    QFile file(entry);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // Only the main group counts: a Terminal key in another group of the file is passed over, and
    // an entry without the key is usable.
    bool inEntry = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(QLatin1Char('[')))
            inEntry = line == QStringLiteral("[Desktop Entry]");
        else if (inEntry && line.startsWith(QStringLiteral("Terminal=")))
            return line.mid(9).trimmed() != QStringLiteral("true");
    }
    return true;
}
} // namespace

void setHandler(std::function<bool(const QString &)> h)
{
    handler() = std::move(h);
}

bool open(const QString &path)
{
    if (handler())
        return handler()(path);
    return hasUsableDefault(path) && QDesktopServices::openUrl(NativePath::toUrl(path));
}

} // namespace MemberOpener
