// Compression from the start window: the compress sheet, then the writer on the work pool.

#include "shell/AppCoordinator.h"

#include "platform/Reveal.h"
#include "sheets/CompressSheet.h"
#include "sheets/ProgressSheet.h"
#include "shell/DropWindowController.h"
#include "shell/Work.h"
#include "texts/AlertTexts.h"
#include "texts/ProgressTexts.h"

#include <QEventLoopLocker>
#include <QFileInfo>
#include <QPointer>
#include <QThreadPool>

#include <atomic>
#include <filesystem>
#include <optional>
#include <sys/stat.h>

using namespace kestrum;

using namespace Work;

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
