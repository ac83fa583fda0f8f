#pragma once

#include <kestrum/ArchiveWriter.h>

#include <QObject>
#include <QStringList>

#include <functional>
#include <map>
#include <vector>
#include <memory>
#include <optional>

class ArchiveWindowController;
class CompressSheet;
class DropWindowController;
class QMainWindow;
class QWidget;

// The one application-wide object that decides what happens to files reaching Varnel:
// archives open for browsing, anything else is offered for compression, and in-place
// extraction unpacks beside each archive. Lives for the whole run; GUI thread only.
class AppCoordinator : public QObject {
    Q_OBJECT
public:
    static AppCoordinator &shared();

    // A file counts as an archive when its lower-cased last extension is one of these 22, or
    // when it is a volume of a split set ("x.7z.001", "x.part2.rar", "x.r00").
    static bool isArchive(const QString &path);

    void handle(const QStringList &paths);
    void showDropWindow();
    // A launch without files while running: restores and raises every window, or shows the
    // drop window when there is none.
    void reactivate();
    // Any volume of a split set opens (or raises) the one window of its first volume.
    void open(const QString &archivePath);
    // Opens the archive's window and tests the archive there.
    void test(const QString &archivePath);
    void compress(const QStringList &sources);
    void extractInPlace(const QStringList &archives);

    // A warning alert attached to no window, application-modal, with the one button "好".
    static void presentStandaloneError(const QString &title, const QString &description);

    // Called for every new top-level window (the application adds its menus there).
    std::function<void(QMainWindow *)> decorateWindow;

    DropWindowController *dropWindow() const { return dropWindow_.get(); }
    CompressSheet *compressSheet() const { return compressSheet_.get(); }
    ArchiveWindowController *archiveWindow(const QString &path) const;
    // The controller whose window `window` is, if any.
    ArchiveWindowController *archiveWindowOf(const QWidget *window) const;
    std::size_t archiveWindowCount() const { return archiveWindows_.size(); }

signals:
    // After an in-place extraction or a compression has ended and its outcome was shown.
    void inPlaceFinished(const QString &archive, bool succeeded);
    void compressionFinished(const QString &destination, bool succeeded);

private:
    AppCoordinator() = default;
    void performCompression(const QStringList &sources, const QString &destination,
                            const kestrum::ArchiveWriter::Options &options, std::optional<std::int64_t> volumeSize);

    std::map<QString, std::unique_ptr<ArchiveWindowController>> archiveWindows_;
    std::unique_ptr<DropWindowController> dropWindow_;
    std::unique_ptr<CompressSheet> compressSheet_;
};
