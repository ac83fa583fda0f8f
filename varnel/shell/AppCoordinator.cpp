#include "shell/AppCoordinator.h"

#include "platform/Reveal.h"
#include "sheets/CompressSheet.h"
#include "sheets/ProgressSheet.h"
#include "shell/DropWindowController.h"
#include "shell/Work.h"
#include "texts/AlertTexts.h"
#include "texts/Format.h"
#include "texts/ProgressTexts.h"
#include "widgets/Widgets.h"
#include "window/ArchiveWindowController.h"

#include <kestrum/ArchiveReader.h>

#include <QApplication>
#include <QEventLoopLocker>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QSet>
#include <QThreadPool>

#include <algorithm>
#include <sys/stat.h>


using namespace kestrum;

using namespace Work;

AppCoordinator &AppCoordinator::shared()
{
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
                if (auto it = self->archiveWindows_.find(archivePath); it != self->archiveWindows_.end())
                    it->second.release()->deleteLater();
                self->archiveWindows_.erase(archivePath);
            },
            Qt::QueuedConnection);
    });
    std::vector<QPoint> taken;
    for (const auto &[path, other] : archiveWindows_)
        if (other->window() && other->window()->isVisible())
            taken.push_back(other->window()->pos());
    archiveWindows_.emplace(archivePath, std::move(controller));
    window->show();
    if (QScreen *screen = window->screen()) {
        const QRect area = screen->availableGeometry();
        window->move(cascadedPosition(area.center() - window->rect().center(), taken, area, window->size()));
    }
    window->raise();
    window->activateWindow();
}

QPoint cascadedPosition(QPoint centred, const std::vector<QPoint> &taken, const QRect &area, const QSize &size)
{
    // Each window that already sits there pushes the new one down and right by a title bar,
    // back to the top left of the area when it would leave the screen.
    constexpr int step = 28;
    QPoint at = centred;
    for (std::size_t tries = 0; tries <= taken.size(); ++tries) {
        const bool occupied = std::any_of(taken.begin(), taken.end(),
                                          [&](const QPoint &p) { return (p - at).manhattanLength() < step / 2; });
        if (!occupied)
            return at;
        at += QPoint(step, step);
        if (at.x() + size.width() > area.right() || at.y() + size.height() > area.bottom())
            at = area.topLeft() + QPoint(step, step) * int(tries % 4);
    }
    return at;
}

void AppCoordinator::reactivate()
{
    // "隐藏 Varnel" minimised the windows; a new launch brings them back.
    bool anyVisible = false;
    for (QWidget *w : QApplication::topLevelWidgets()) {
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

void AppCoordinator::compress(const QStringList &sources)
{
    showDropWindow();
    if (!dropWindow_ || !dropWindow_->window())
        return;
    compressSheet_ = std::make_unique<CompressSheet>(sources);
    QPointer<AppCoordinator> self(this);
    compressSheet_->onConfirm = [self, sources](const QString &destination, const ArchiveWriter::Options &options,
                                                std::optional<std::int64_t> volumeSize) {
        if (self)
            self->performCompression(sources, destination, options, volumeSize);
    };
    compressSheet_->begin(dropWindow_->window());
}

void AppCoordinator::extractInPlace(const QStringList &chosen)
{
    // Every volume of a set may be among the files chosen: the set is extracted once.
    QStringList archives;
    for (const QString &path : chosen) {
        const QString first = firstVolume(path);
        if (!archives.contains(first))
            archives << first;
    }
    QPointer<AppCoordinator> self(this);
    for (const QString &archive : archives) {
        // Each destination is created now, before the next is named, so two archives with one
        // base name (a.zip, a.rar) never share a folder and clean-up touches only its own.
        int mkdirError = 0;
        const auto [destination, created] =
            reserveDirectory(Format::baseName(archive), QFileInfo(archive).absolutePath(), &mkdirError);
        if (!created) {
            presentStandaloneError(NativePath::display(Texts::failureTitle(archive, Texts::Failed::extracting)),
                                   NativePath::display(Texts::cannotCreateFolder(destination, mkdirError)));
            emit inPlaceFinished(archive, false);
            continue;
        }
        // Keeps the application running until this item is done, windows or not.
        auto running = std::make_shared<QEventLoopLocker>();
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        const quint64 token = Work::begin({Work::Kind::extraction, cancel, destination});
        const bool unwrap = unwrapsSingleItem();
        pool().start([self, archive, destination = destination, running, cancel, token, unwrap] {
            std::optional<ArchiveError> error;
            QString otherError;
            QString result = destination;
            int cause = 0;
            try {
                ArchiveReader(nativePath(archive)).extract(nativePath(destination), std::nullopt, std::nullopt,
                                                           [cancel](const ArchiveReader::Progress &) { return !*cancel; });
                result = settleExtraction(destination, Format::baseName(archive), unwrap);
            } catch (const ArchiveError &e) {
                error = e;
                if (e.kind() == ArchiveError::Kind::writeFailed)
                    cause = writeProblem(destination);
                else if (e.kind() == ArchiveError::Kind::cannotOpen || e.kind() == ArchiveError::Kind::readFailed)
                    cause = readProblem(archive);
            } catch (const std::filesystem::filesystem_error &e) {
                otherError = Texts::cannotCreateFolder(NativePath::decode(QByteArray::fromStdString(e.path1().string())),
                                                       e.code().value());
            } catch (const std::exception &e) {
                otherError = QString::fromLocal8Bit(e.what());
            }
            onGuiThread([self, archive, destination, result, running, error, otherError, cause, token] {
                Work::finish(token);
                const bool succeeded = !error && otherError.isEmpty();
                if (succeeded) {
                    Reveal::reveal(result);
                } else {
                    removeQuietly(destination);
                    if (error && (error->kind() == ArchiveError::Kind::needsPassword
                                  || error->kind() == ArchiveError::Kind::wrongPassword)) {
                        if (self)
                            self->open(archive);
                    } else if (!error || error->kind() != ArchiveError::Kind::cancelled) {
                        presentStandaloneError(NativePath::display(Texts::failureTitle(archive, Texts::Failed::extracting)),
                                               NativePath::display(error ? Texts::failureDescription(*error, cause) : otherError));
                    }
                }
                if (self)
                    emit self->inPlaceFinished(archive, succeeded);
            });
        });
    }
}

void AppCoordinator::performCompression(const QStringList &sources, const QString &destination,
                                        const ArchiveWriter::Options &options, std::optional<std::int64_t> volumeSize)
{
    if (!dropWindow_ || !dropWindow_->window())
        return;
    auto sheet = std::make_shared<ProgressSheet>(Texts::compressingTitle(destination));
    sheet->begin(dropWindow_->window());
    std::vector<std::filesystem::path> from;
    for (const QString &s : sources)
        from.emplace_back(nativePath(s));
    const std::string at = nativePath(destination);
    struct stat st {};
    const bool existedBefore = ::lstat(at.c_str(), &st) == 0;
    QPointer<AppCoordinator> self(this);
    auto running = std::make_shared<QEventLoopLocker>();
    // The writer renames its temporary file into place only when complete: nothing to remove.
    const quint64 token =
        Work::begin({Work::Kind::compression, std::shared_ptr<std::atomic<bool>>(sheet, &sheet->isCancelled), QString()});
    pool().start([=] {
        std::optional<ArchiveError> error;
        int cause = 0;
        try {
            const auto onProgress = [sheet](const ArchiveWriter::Progress &p) {
                // Bytes, so one big file moves the bar too.
                const double fraction = p.totalBytes > 0 ? double(p.completedBytes) / double(p.totalBytes)
                                        : p.totalFiles > 0 ? double(p.completedFiles) / double(p.totalFiles)
                                                           : 0.0;
                return report(sheet, fraction, p.currentPath, p.totalBytes > 0 ? p.completedBytes : -1);
            };
            if (volumeSize)
                ArchiveWriter().createVolumes(at, from, options, *volumeSize, onProgress);
            else
                ArchiveWriter().create(at, from, options, onProgress);
        } catch (const ArchiveError &e) {
            error = e;
            if (e.kind() == ArchiveError::Kind::writeFailed)
                cause = writeProblem(QFileInfo(destination).absolutePath());
        }
        onGuiThread([=] {
            sheet->end();
            Work::finish(token);
            if (!error) {
                // A split archive is its volumes; the first one stands for the set.
                Reveal::reveal(volumeSize ? destination + QStringLiteral(".001") : destination);
            } else {
                // The writer renames its temporary file into place only when it is done, so
                // after a failure the destination is either absent or the user's own old file.
                if (!existedBefore && !volumeSize)
                    removeQuietly(destination);
                if (error->kind() != ArchiveError::Kind::cancelled)
                    presentStandaloneError(NativePath::display(Texts::failureTitle(destination, Texts::Failed::compressing)),
                                           NativePath::display(Texts::failureDescription(*error, cause)));
            }
            (void)running;
            if (self)
                emit self->compressionFinished(destination, !error);
        });
    });
}

void AppCoordinator::presentStandaloneError(const QString &title, const QString &description)
{
    QMessageBox alert(QMessageBox::Warning, QStringLiteral("Varnel"), title, QMessageBox::NoButton);
    alert.setObjectName(QStringLiteral("standaloneError"));
    alert.setInformativeText(description);
    alert.addButton(QStringLiteral("好"), QMessageBox::AcceptRole);
    widenAlert(&alert);
    alert.setWindowModality(Qt::ApplicationModal);
    alert.exec();
}
