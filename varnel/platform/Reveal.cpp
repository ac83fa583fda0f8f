/*
 * Shows a path in the file manager, or passes it to a handler when one is set. reveal() picks
 * between the two at each call; showInFileManager() asks over D-Bus and opens the parent folder
 * when the bus is not connected or the call fails.
 */
#include "platform/Reveal.h"

#include "platform/NativePath.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

namespace Reveal {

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

void reveal(const QString &path)
{
    if (handler())
        handler()(path);
    else
        showInFileManager(path);
}

void showInFileManager(const QString &path)
{
    const QFileInfo info(path);
    const QUrl parent = NativePath::toUrl(info.absolutePath());
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        QDesktopServices::openUrl(parent);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                                                       QStringLiteral("/org/freedesktop/FileManager1"),
                                                       QStringLiteral("org.freedesktop.FileManager1"),
                                                       QStringLiteral("ShowItems"));
    // ShowItems takes a list of URIs and a startup id, left empty here. For /data/a.zip the URI
    // names the file itself, while parent is /data.
    call << QStringList{NativePath::toUrl(info.absoluteFilePath()).toString(QUrl::FullyEncoded)} << QString();
    // Asynchronous: a file manager started by D-Bus activation can take seconds to answer.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
    // Runs after this function has returned, so parent is captured by value. No answer within 5000
    // ms also counts as an error and opens the folder.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [watcher, parent] {
        watcher->deleteLater();
        if (QDBusPendingReply<>(*watcher).isError())
            QDesktopServices::openUrl(parent);
    });
}

} // namespace Reveal
