#include "AppCoordinator.h"

#include "ArchiveWindowController.h"
#include "CompressSheet.h"
#include "DropWindowController.h"
#include "Formatting.h"
#include "ProgressSheet.h"
#include "Reveal.h"
#include "Work.h"

#include <kestrum/ArchiveReader.h>

#include <QApplication>
#include <QEventLoopLocker>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QSet>
#include <QThreadPool>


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
    return dot >= 0 && extensions.contains(name.mid(dot + 1).toLower());
}

ArchiveWindowController *AppCoordinator::archiveWindow(const QString &path) const
{
    const auto it = archiveWindows_.find(path);
    return it == archiveWindows_.end() ? nullptr : it->second.get();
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

void AppCoordinator::open(const QString &archivePath)
{
    if (ArchiveWindowController *existing = archiveWindow(archivePath)) {
        existing->window()->raise();
        existing->window()->activateWindow();
        return;
    }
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
    archiveWindows_.emplace(archivePath, std::move(controller));
    window->show();
    if (QScreen *screen = window->screen())
        window->move(screen->availableGeometry().center() - window->rect().center());
    window->raise();
    window->activateWindow();
}

void AppCoordinator::compress(const QStringList &sources)
{
    showDropWindow();
    if (!dropWindow_ || !dropWindow_->window())
        return;
    compressSheet_ = std::make_unique<CompressSheet>(sources);
    QPointer<AppCoordinator> self(this);
    compressSheet_->onConfirm = [self, sources](const QString &destination, const ArchiveWriter::Options &options) {
        if (self)
            self->performCompression(sources, destination, options);
    };
    compressSheet_->begin(dropWindow_->window());
}

void AppCoordinator::extractInPlace(const QStringList &archives)
{
    QPointer<AppCoordinator> self(this);
    for (const QString &archive : archives) {
        // Each destination is created now, before the next is named, so two archives with one
        // base name (a.zip, a.rar) never share a folder and clean-up touches only its own.
        const auto [destination, created] = reserveDirectory(Format::baseName(archive), QFileInfo(archive).absolutePath());
        // Keeps the application running until this item is done, windows or not.
        auto running = std::make_shared<QEventLoopLocker>();
        QThreadPool::globalInstance()->start([self, archive, destination = destination, created = created, running] {
            std::optional<ArchiveError> error;
            std::optional<QString> otherError;
            try {
                ArchiveReader(nativePath(archive)).extract(nativePath(destination));
            } catch (const ArchiveError &e) {
                error = e;
            } catch (const std::exception &e) {
                otherError = QString::fromLocal8Bit(e.what());
            }
            onGuiThread([self, archive, destination, created, running, error, otherError] {
                const bool succeeded = !error && !otherError;
                if (succeeded) {
                    Reveal::reveal(destination);
                } else {
                    if (created)
                        removeQuietly(destination);
                    if (error && error->kind() == ArchiveError::Kind::needsPassword) {
                        if (self)
                            self->open(archive);
                    } else {
                        presentStandaloneError(Texts::fileName(archive),
                                               error ? QString::fromStdString(error->errorDescription()) : *otherError);
                    }
                }
                if (self)
                    emit self->inPlaceFinished(archive, succeeded);
            });
        });
    }
}

void AppCoordinator::performCompression(const QStringList &sources, const QString &destination,
                                        const ArchiveWriter::Options &options)
{
    if (!dropWindow_ || !dropWindow_->window())
        return;
    auto sheet = std::make_shared<ProgressSheet>(Texts::compressingTitle(destination));
    sheet->begin(dropWindow_->window());
    std::vector<std::filesystem::path> from;
    for (const QString &s : sources)
        from.emplace_back(nativePath(s));
    const std::string at = nativePath(destination);
    const bool existedBefore = QFileInfo::exists(destination) || QFileInfo(destination).isSymLink();
    QPointer<AppCoordinator> self(this);
    auto running = std::make_shared<QEventLoopLocker>();
    QThreadPool::globalInstance()->start([=] {
        std::optional<ArchiveError> error;
        try {
            ArchiveWriter().create(at, from, options, [sheet](const ArchiveWriter::Progress &p) {
                // Bytes, so one big file moves the bar too.
                const double fraction = p.totalBytes > 0 ? double(p.completedBytes) / double(p.totalBytes)
                                        : p.totalFiles > 0 ? double(p.completedFiles) / double(p.totalFiles)
                                                           : 0.0;
                return report(sheet, fraction, p.currentPath);
            });
        } catch (const ArchiveError &e) {
            error = e;
        }
        onGuiThread([=] {
            sheet->end();
            if (!error) {
                Reveal::reveal(destination);
            } else {
                // The writer renames its temporary file into place only when it is done, so
                // after a failure the destination is either absent or the user's own old file.
                if (!existedBefore)
                    removeQuietly(destination);
                if (error->kind() != ArchiveError::Kind::cancelled)
                    presentStandaloneError(Texts::fileName(destination), QString::fromStdString(error->errorDescription()));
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
    alert.setWindowModality(Qt::ApplicationModal);
    alert.exec();
}
