// "解压到这里": each archive beside itself, in a folder of its own, with no window.

#include "shell/AppCoordinator.h"

#include "platform/Reveal.h"
#include "shell/Work.h"
#include "texts/AlertTexts.h"
#include "texts/Format.h"

#include <kestrum/ArchiveReader.h>

#include <QEventLoopLocker>
#include <QFileInfo>
#include <QPointer>
#include <QThreadPool>

#include <atomic>
#include <filesystem>
#include <optional>

using namespace kestrum;

using namespace Work;

// Works in three stages: the GUI thread reserves a folder and registers the work, a pool thread
// extracts and turns exceptions into plain values, and a last step back on the GUI thread cleans
// up and reports. The loop does not wait for one archive's extraction before it queues the next.
void AppCoordinator::extractInPlace(const QStringList &chosen)
{
    // Every volume of a set may be among the files chosen: the set is extracted once.
    QStringList archives;
    // Order of first appearance is kept: choosing x.7z.002, b.zip and x.7z.001 gives x.7z.001,
    // b.zip.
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
        // A folder that cannot be made ends this archive alone. Nothing is registered with Work
        // yet, so there is no token to finish, and the loop goes on once the alert is dismissed.
        if (!created) {
            presentStandaloneError(NativePath::display(Texts::failureTitle(archive, Texts::Failed::extracting)),
                                   NativePath::display(Texts::cannotCreateFolder(destination, mkdirError)));
            emit inPlaceFinished(archive, false);
            continue;
        }
        // Keeps the application running until this item is done, windows or not.
        auto running = std::make_shared<QEventLoopLocker>();
        // Shared between the entry in Work and the worker's progress callback, which returns false
        // once the flag is set and so asks extract() to stop.
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        const quint64 token = Work::begin({Work::Kind::extraction, cancel, destination});
        const bool unwrap = unwrapsSingleItem();
        // The copy "destination = destination" is needed because destination is a structured
        // binding, which a lambda cannot capture directly before C++20.
        pool().start([self, archive, destination = destination, running, cancel, token, unwrap] {
            std::optional<ArchiveError> error;
            QString otherError;
            // Only a successful run uses result, which may differ from the reserved folder after
            // settleExtraction(); clean-up goes by destination.
            QString result = destination;
            int cause = 0;
            try {
                ArchiveReader(nativePath(archive)).extract(nativePath(destination), std::nullopt, std::nullopt,
                                                           [cancel](const ArchiveReader::Progress &) { return !*cancel; });
                result = settleExtraction(destination, Format::baseName(archive), unwrap);
            } catch (const ArchiveError &e) {
                error = e;
                // The cause is looked up here, while the destination folder still exists; the GUI
                // step below removes it. Kinds that are not probed leave cause at 0.
                if (e.kind() == ArchiveError::Kind::writeFailed)
                    cause = writeProblem(destination);
                else if (e.kind() == ArchiveError::Kind::cannotOpen || e.kind() == ArchiveError::Kind::readFailed)
                    cause = readProblem(archive);
            } catch (const std::filesystem::filesystem_error &e) {
                // filesystem_error derives from std::exception, so this handler has to stand
                // before the general one, or the path and error code would be lost.
                otherError = Texts::cannotCreateFolder(NativePath::decode(QByteArray::fromStdString(e.path1().string())),
                                                       e.code().value());
            } catch (const std::exception &e) {
                otherError = QString::fromLocal8Bit(e.what());
            }
            // Capturing running here as well keeps the application alive until the outcome has
            // been shown, not merely until the worker returns.
            onGuiThread([self, archive, destination, result, running, error, otherError, cause, token] {
                // Comes before any alert, since the alert blocks in exec() and the item would
                // otherwise stay registered as work for as long as it is open.
                Work::finish(token);
                const bool succeeded = !error && otherError.isEmpty();
                if (succeeded) {
                    Reveal::reveal(result);
                } else {
                    removeQuietly(destination);
                    // Failures end in one of three ways: a password problem opens the archive's
                    // window instead of an alert, a cancel stays silent, and the rest, including
                    // an otherError without any ArchiveError, is shown in an alert.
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
