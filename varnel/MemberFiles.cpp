#include "MemberFiles.h"

#include "NativePath.h"
#include "Work.h"

#include <QDesktopServices>
#include <QDir>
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
        QByteArray pattern = NativePath::encode(base) + "/varnel-XXXXXX";
        // mkdtemp makes it 0700: members stay private to this user.
        if (!::mkdtemp(pattern.data())) {
            if (error)
                *error = errno;
            return {};
        }
        root_ = NativePath::decode(pattern);
    }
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
std::function<void(const QString &)> &handler()
{
    static std::function<void(const QString &)> h;
    return h;
}
} // namespace

void setHandler(std::function<void(const QString &)> h)
{
    handler() = std::move(h);
}

void open(const QString &path)
{
    if (handler())
        handler()(path);
    else
        QDesktopServices::openUrl(NativePath::toUrl(path));
}

} // namespace MemberOpener
