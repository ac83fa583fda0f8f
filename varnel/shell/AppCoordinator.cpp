/*
 * Routes incoming paths to windows: a list made up solely of archives is opened, one window per
 * archive, while a list with anything else in it goes whole to compression. The controllers are
 * owned by archiveWindows_ under the path of the first volume, so opening, testing and closing
 * must all use that same key. A controller enters the map before its window is shown and leaves it
 * after its closing signal, in a later turn of the event loop. The drop window is made on first
 * use and then kept.
 */
#include "shell/AppCoordinator.h"

#include "sheets/CompressSheet.h"
#include "shell/DropWindowController.h"
#include "shell/WindowPlacement.h"
#include "shell/Work.h"
#include "texts/Format.h"
#include "window/ArchiveWindowController.h"

#include <kestrum/ArchiveReader.h>

#include <QApplication>
#include <QPointer>
#include <QScreen>
#include <QSet>

using namespace kestrum;

using namespace Work;

AppCoordinator &AppCoordinator::shared()
{
    // Allocated once and never deleted here, so no destructor runs during static teardown, when
    // the QApplication its widgets depend on may be gone.
    static AppCoordinator *instance = new AppCoordinator;
    return *instance;
}

bool AppCoordinator::isArchive(const QString &path)
{
    static const QSet<QString> extensions{
        "zip", "7z", "rar", "tar", "gz", "tgz", "bz2", "tbz", "tbz2", "xz", "txz",
        "zst", "lz4", "lzma", "cab", "iso", "cpio", "xar", "lha", "lzh", "war", "jar",
    };
    const QString name = Texts::fileName(path);
    // Only the text after the last dot counts: "a.tar.gz" matches through "gz". A name without a
    // dot gives -1 here and can then match only as a volume.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return (dot >= 0 && extensions.contains(name.mid(dot + 1).toLower())) || ArchiveReader::isVolumeName(nativePath(path));
}

ArchiveWindowController *AppCoordinator::archiveWindow(const QString &path) const
{
    const auto it = archiveWindows_.find(path);
    return it == archiveWindows_.end() ? nullptr : it->second.get();
}

ArchiveWindowController *AppCoordinator::archiveWindowOf(const QWidget *window) const
{
    if (!window)
        return nullptr;
    for (const auto &[path, controller] : archiveWindows_)
        if (controller->window() == window)
            return controller.get();
    return nullptr;
}

void AppCoordinator::handle(const QStringList &paths)
{
    if (paths.isEmpty())
        return;
    for (const QString &path : paths) {
        // One non-archive decides for the whole list: a.zip with b.txt sends both to compress(),
        // and neither has been opened, because opening waits for the second loop.
        if (!isArchive(path)) {
            compress(paths);
            return;
        }
    }
    for (const QString &path : paths)
        open(path);
}

void AppCoordinator::showDropWindow()
{
    if (!dropWindow_) {
        dropWindow_ = std::make_unique<DropWindowController>();
        if (decorateWindow)
            decorateWindow(dropWindow_->window());
    }
    dropWindow_->showWindow();
}

void AppCoordinator::test(const QString &path)
{
    open(path);
    // open() files the controller under the first volume's path, so a lookup with the path of a
    // later volume would find nothing.
    if (ArchiveWindowController *window = archiveWindow(firstVolume(path)))
        window->testArchive();
}

void AppCoordinator::open(const QString &path)
{
    const QString archivePath = firstVolume(path);
    if (ArchiveWindowController *existing = archiveWindow(archivePath)) {
        existing->window()->raise();
        existing->window()->activateWindow();
        return;
    }
    noteRecentArchive(archivePath);
    auto controller = std::make_unique<ArchiveWindowController>(archivePath);
    QMainWindow *window = controller->window();
    if (decorateWindow)
        decorateWindow(window);
    QPointer<AppCoordinator> self(this);
    // Released once the close has been handled, not inside the window's own close event.
    connect(controller.get(), &ArchiveWindowController::closing, this, [self, archivePath] {
        if (!self)
            return;
        QMetaObject::invokeMethod(
            self, [self, archivePath] {
                if (!self)
                    return;
                // release() takes the controller away from the map's unique_ptr, so the erase()
                // below drops an empty entry instead of deleting the object a second time.
                if (auto it = self->archiveWindows_.find(archivePath); it != self->archiveWindows_.end())
                    it->second.release()->deleteLater();
                self->archiveWindows_.erase(archivePath);
            },
            Qt::QueuedConnection);
    });
    // Gathered before the new controller joins the map, so its own window is not among the taken
    // positions.
    std::vector<QPoint> taken;
    for (const auto &[path, other] : archiveWindows_)
        if (other->window() && other->window()->isVisible())
            taken.push_back(other->window()->pos());
    archiveWindows_.emplace(archivePath, std::move(controller));
    window->show();
    if (QScreen *screen = window->screen()) {
        const QRect area = screen->availableGeometry();
        // The difference of the two centres is the top-left corner that centres the window: an
        // area centred on (960, 540) and a window rect centred on (400, 300) give (560, 240).
        window->move(cascadedPosition(area.center() - window->rect().center(), taken, area, window->size()));
    }
    window->raise();
    window->activateWindow();
}


void AppCoordinator::reactivate()
{
    // "隐藏 Varnel" minimised the windows; a new launch brings them back.
    bool anyVisible = false;
    for (QWidget *w : QApplication::topLevelWidgets()) {
        // A minimised window still counts as visible in Qt, so it passes this test and is restored
        // below, while a hidden one stays hidden.
        if (!w->isWindow() || !w->isVisible() || w->windowType() == Qt::Popup || w->windowType() == Qt::ToolTip)
            continue;
        anyVisible = true;
        if (w->isMinimized())
            w->setWindowState((w->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
        w->show();
        w->raise();
        w->activateWindow();
    }
    if (!anyVisible)
        showDropWindow();
}
