/*
 * Writes archive members to disk, into a folder the user picks or into a workspace folder for a
 * drag. For a pick, extractAll or extractSelected decides the set, run asks for the place, and
 * performExtraction fills a reserved folder on the worker pool, then reveals the result or removes
 * the folder on the GUI thread. When a damaged member stops it, showDamagedMember offers to start
 * over without it, which calls performExtraction again with a longer skipped list. dragData
 * extracts on the calling thread, since its URLs must point at finished files.
 */
#include "window/ArchiveWindowController.h"

#include "platform/MemberFiles.h"
#include "platform/Reveal.h"
#include "sheets/ProgressSheet.h"
#include "shell/Work.h"
#include "texts/AlertTexts.h"
#include "texts/Format.h"
#include "texts/MemberTexts.h"
#include "texts/ProgressTexts.h"
#include "texts/PromptTexts.h"
#include "widgets/Widgets.h"
#include "window/ArchiveTreeModel.h"
#include "window/Failures.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QItemSelectionModel>
#include <QMainWindow>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QThreadPool>
#include <QTreeView>
#include <QUrl>

#include <algorithm>
#include <filesystem>
#include <set>

using namespace kestrum;

namespace {

// What an extraction of `selection` (all when none) writes, by the sizes the listing declares.
std::int64_t bytesToWrite(const ArchiveListing &listing, const std::optional<PathSet> &selection)
{
    // Folder entries add nothing, and a file counts only if the set holds its own path. With files
    // of 300 and 200 bytes and a set naming the second, the sum is 200.
    std::int64_t total = 0;
    for (const ArchiveEntry &entry : listing.entries)
        if (!entry.isDirectory && (!selection || selection->count(entry.path)))
            total += entry.size;
    return total;
}

} // namespace

void ArchiveWindowController::extractAll()
{
    // A file cut short: "all" is what the listing found whole before the cut.
    if (listing_ && listing_->truncated) {
        PathSet whole;
        for (const ArchiveEntry &entry : listing_->entries)
            whole.insert(entry.path);
        run(std::move(whole), QStringLiteral("全部解压"));
        return;
    }
    run(std::nullopt, QStringLiteral("全部解压"));
}

void ArchiveWindowController::extractSelected()
{
    PathSet paths;
    for (const QModelIndex &row : outlineView_->selectionModel()->selectedRows())
        paths.merge(model_->node(row)->allPaths());
    // An empty set is not the same as no set: nullopt stands for everything, so an empty selection
    // has to stop here.
    if (paths.empty())
        return;
    // Made before the call because the set is moved away in it.
    const QString label = Texts::selectionLabel(paths.size());
    run(std::move(paths), label);
}

void ArchiveWindowController::run(const std::optional<PathSet> &selection, const QString &label)
{
    if (!window_)
        return;
    // open() below does not block: fileSelected carries on later with its own copy of the
    // selection. A dismissed chooser writes nothing and sends no extractionFinished.
    auto *chooser = new QFileDialog(window_);
    chooser->setObjectName(QStringLiteral("folderChooser"));
    // The check box below needs a layout made of Qt widgets, which a native dialog does not offer.
    chooser->setOption(QFileDialog::DontUseNativeDialog);
    chooser->setOption(QFileDialog::ShowDirsOnly);
    chooser->setFileMode(QFileDialog::Directory);
    chooser->setAcceptMode(QFileDialog::AcceptOpen);
    chooser->setLabelText(QFileDialog::Accept, QStringLiteral("解压到这里"));
    // Qt's chooser has no message line; its title carries the message.
    chooser->setWindowTitle(Texts::chooserMessage(label));
    chooser->setDirectory(NativePath::display(QFileInfo(archiveURL_).absolutePath()));
    chooser->setAttribute(Qt::WA_DeleteOnClose);
    chooser->setWindowModality(Qt::WindowModal);
    // Qt's own chooser lays out in a grid: the box goes on a row of its own under it.
    auto *unwrap = new QCheckBox(QStringLiteral("只有一个文件夹时不再套一层"), chooser);
    unwrap->setObjectName(QStringLiteral("unwrapSingleItem"));
    unwrap->setChecked(Work::unwrapsSingleItem());
    // The setting is stored at the click, even if the chooser is then cancelled. performExtraction
    // reads it back from Work and gets no argument for it.
    connect(unwrap, &QCheckBox::toggled, this, [](bool on) { Work::setUnwrapsSingleItem(on); });
    // rowCount() is one past the last row index: with 4 rows the box goes into row 4, under the
    // others, and spans the full width.
    if (auto *grid = qobject_cast<QGridLayout *>(chooser->layout()))
        grid->addWidget(unwrap, grid->rowCount(), 0, 1, grid->columnCount());
    QPointer<ArchiveWindowController> self(this);
    connect(chooser, &QFileDialog::fileSelected, this, [self, selection](const QString &folder) {
        if (self)
            self->performExtraction(NativePath::resolveLossy(folder), selection);
    });
    chooser->open();
}

void ArchiveWindowController::performExtraction(const QString &folder, const std::optional<PathSet> &selection,
                                                const std::vector<std::string> &skipped)
{
    if (!window_)
        return;
    int mkdirError = 0;
    // The folder is reserved before any work starts, so a failure here leaves no sheet to close
    // and no registered work to finish.
    const auto [destination, created] = Work::reserveDirectory(Format::baseName(archiveURL_), folder, &mkdirError);
    if (!created) {
        showFailure(Texts::cannotCreateFolder(destination, mkdirError), Texts::Failed::extracting);
        emit extractionFinished(false);
        return;
    }
    // Measured before anything is written, so a full disk can say how much was missing.
    const std::int64_t needed = listing_ ? bytesToWrite(*listing_, selection) : 0;
    const std::int64_t available = Work::freeSpace(folder);
    auto sheet = std::make_shared<ProgressSheet>(NativePath::display(Texts::extractingTitle(archiveURL_)));
    sheet->begin(window_);
    // The aliasing shared_ptr points at the sheet's flag but owns the sheet, so the flag stays
    // valid for as long as the registered work holds it. The matching finish(token) comes after
    // success and failure alike.
    const quint64 token = Work::begin({Work::Kind::extraction, std::shared_ptr<std::atomic<bool>>(sheet, &sheet->isCancelled),
                                       destination});

    const QString archive = archiveURL_;
    // The listing shown is handed over, so the archive is read once, in its encoding.
    const std::shared_ptr<const ArchiveListing> listing = listing_ ? std::make_shared<const ArchiveListing>(*listing_) : nullptr;
    QPointer<ArchiveWindowController> self(this);
    const bool unwrap = Work::unwrapsSingleItem();
    const ArchiveReader reader = promptingReader(QStringLiteral("解压"), sheet);
    // destination is a structured binding; the init-capture gives the lambda an ordinary copy of
    // it.
    Work::pool().start([=, destination = destination] {
        std::optional<ArchiveError> error;
        QString fileSystemError;
        QString result = destination;
        int cause = 0;
        try {
            const auto onProgress = [sheet](const ArchiveReader::Progress &p) {
                return Work::reportBytes(sheet, p.completedBytes, p.totalBytes, p.currentPath);
            };
            reader.extract(Work::nativePath(destination), {selection, std::nullopt, listing, onProgress});
            // The settled path can differ from destination, so the reveal uses result while the
            // clean-up uses destination.
            result = Work::settleExtraction(destination, Format::baseName(archive), unwrap);
        } catch (const ArchiveError &e) {
            error = e;
            cause = Failures::extractionCause(e, archive, destination);
        } catch (const std::filesystem::filesystem_error &e) {
            fileSystemError = Texts::cannotCreateFolder(NativePath::decode(QByteArray::fromStdString(e.path1().string())),
                                                        e.code().value());
        }
        // With 700 bytes needed and 500 free the shortfall is 200. A negative available counts as
        // unknown and gives 0; so does a missing listing, for which needed is 0.
        const std::int64_t shortfall = available >= 0 && needed > available ? needed - available : 0;
        Work::onGuiThread([=] {
            sheet->end();
            Work::finish(token);
            if (!error && fileSystemError.isEmpty()) {
                // The result is revealed even if the controller has gone by now; only the notice
                // and the signal need it.
                Reveal::reveal(result);
                if (self && !skipped.empty())
                    self->showNotice(QStringLiteral("其余文件已解压"), Texts::skippedDamaged(skipped), true);
                if (self)
                    emit self->extractionFinished(true);
                return;
            }
            // Comes before the test of self, so that a half-written folder goes even when the
            // window was closed meanwhile.
            Work::removeQuietly(destination);
            if (!self)
                return;
            if (error && Failures::isPasswordError(*error)) {
                // The reading asked while it ran (zip names stay readable when the data is
                // encrypted, so the listing never did) and was told "取消".
                emit self->extractionFinished(false);
                return;
            }
            // One damaged member need not cost the others: offered once per member, never
            // for the same member twice (its damage would then not be its own).
            if (error && !error->member().empty() && self->listing_
                && std::find(skipped.begin(), skipped.end(), error->member()) == skipped.end()) {
                // Say the first run stops at a.bin and the offer is taken: the second run skips
                // it, stops at b.bin and offers again. If a run still blames a.bin, the plain
                // failure alert follows. The list grows by one each time, so the offers come to an
                // end.
                const std::string damaged = error->member();
                self->showDamagedMember(Texts::failureDescription(*error, cause), [self, folder, selection, skipped, damaged] {
                    if (!self || !self->listing_)
                        return;
                    std::vector<std::string> leftOut = skipped;
                    leftOut.push_back(damaged);
                    // The set has to name members one by one so that erase can take out the
                    // damaged path. Without a selection it is built from the listing's entries,
                    // because nullopt cannot leave anything out.
                    PathSet rest = selection ? ArchiveReader::expandSelection(*selection, self->listing_->entries) : PathSet();
                    if (!selection)
                        for (const ArchiveEntry &entry : self->listing_->entries)
                            rest.insert(entry.path);
                    for (const std::string &path : leftOut)
                        rest.erase(path);
                    // This starts from nothing: the earlier folder is already removed, so a new
                    // one is reserved and the remaining members are all written again.
                    self->performExtraction(folder, rest, leftOut);
                });
                // Sent while the question is still open, so one request can give several signals:
                // false here, then another from the retry.
                emit self->extractionFinished(false);
                return;
            }
            // A filesystem error arrives with error unset and is shown by its own text. A cancel
            // gets no alert, but the signal still follows.
            if (!error || error->kind() != ArchiveError::Kind::cancelled)
                self->showFailure(error ? Texts::failureDescription(*error, cause, shortfall) : fileSystemError,
                                  Texts::Failed::extracting);
            emit self->extractionFinished(false);
        });
    });
}

void ArchiveWindowController::showDamagedMember(const QString &description, std::function<void()> keepTheRest)
{
    if (!window_)
        return;
    auto *alert = new QMessageBox(QMessageBox::Warning, QStringLiteral("Varnel"),
                                  NativePath::display(Texts::failureTitle(archiveURL_, Texts::Failed::extracting)),
                                  QMessageBox::NoButton, window_);
    alert->setObjectName(QStringLiteral("failureAlert"));
    alert->setInformativeText(NativePath::display(description));
    auto *keep = alert->addButton(QStringLiteral("保留其余文件"), QMessageBox::ActionRole);
    // "好" stays the default: the folder goes, as after any failure.
    alert->setDefaultButton(alert->addButton(QStringLiteral("好"), QMessageBox::AcceptRole));
    widenAlert(alert);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    connect(alert, &QMessageBox::finished, this, [alert, keep, keepTheRest = std::move(keepTheRest)] {
        // Any other way of closing the alert leaves things as they are: the partial folder was
        // removed before it opened.
        if (alert->clickedButton() == keep)
            keepTheRest();
    });
    alert->open();
}

QMimeData *ArchiveWindowController::dragData(const QModelIndexList &rows)
{
    // Rows inside another dragged folder come along with it.
    std::set<std::string> tops;
    for (const QModelIndex &row : rows)
        tops.insert(model_->node(row.siblingAtColumn(0))->path());
    for (auto it = tops.begin(); it != tops.end();) {
        bool inside = false;
        for (const std::string &other : tops)
            inside = inside || (other != *it && it->starts_with(other + '/'));
        it = inside ? tops.erase(it) : std::next(it);
    }
    // A null result means there is nothing to drag; the failures below return it too.
    if (tops.empty())
        return nullptr;
    // members holds the contents to extract, while tops decides which URLs are offered. A path
    // that comes in twice, from two columns of a row or from nested rows, is held once.
    PathSet members;
    for (const QModelIndex &row : rows)
        members.merge(model_->node(row.siblingAtColumn(0))->allPaths());

    int error = 0;
    // On success this folder is left in place, since the drop target reads the files after the
    // method has returned.
    const QString folder = workspace_->freshFolder(&error);
    if (folder.isEmpty()) {
        showFailure(Texts::cannotCreateFolder(QStringLiteral("varnel"), error));
        return nullptr;
    }
    try {
        // Runs on the calling thread with an empty progress callback, so the window waits until
        // the files are written. The shown listing is handed over here as well.
        ArchiveReader(Work::nativePath(archiveURL_), passphrase_)
            .extract(Work::nativePath(folder),
                     {members, std::nullopt, listing_ ? std::make_shared<const ArchiveListing>(*listing_) : nullptr, {}});
    } catch (const ArchiveError &e) {
        Work::removeQuietly(folder);
        if (Failures::isPasswordError(e)) {
            // A drag cannot wait for a prompt: take the password now, the next drag uses it.
            askPassword(passphrase_.has_value(), [this](std::optional<QString> password) {
                // A dismissed prompt gives no value and leaves the earlier passphrase_ in place.
                // This drag ends with null either way.
                if (password)
                    passphrase_ = password->toStdString();
            });
        } else {
            showFailure(Texts::failureDescription(e, Failures::extractionCause(e, archiveURL_, folder)), Texts::Failed::extracting);
        }
        return nullptr;
    } catch (const std::filesystem::filesystem_error &e) {
        Work::removeQuietly(folder);
        showFailure(Texts::cannotCreateFolder(folder, e.code().value()));
        return nullptr;
    }
    QList<QUrl> urls;
    // A dragged folder gives one URL and its contents come with it on disk, so the target receives
    // a folder and not loose files.
    for (const std::string &top : tops)
        urls << NativePath::toUrl(folder + QLatin1Char('/') + NativePath::decode(QByteArray::fromStdString(top)));
    auto *data = new QMimeData;
    data->setUrls(urls);
    return data;
}
