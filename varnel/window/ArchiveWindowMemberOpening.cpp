/*
 * Opens a single member by extracting a copy into a temporary folder and handing that copy to the
 * desktop. openMember() does the extraction on a pool thread and comes back to the GUI thread to
 * open the copy. If no program takes it, offerExtractionOf() suggests extracting it instead. If
 * one does and the archive can be changed, watchOpenedCopy() records the copy's modification time,
 * and openedCopyChanged() offers to put a later save back into the archive.
 */
#include "window/ArchiveWindowController.h"

#include "platform/MemberFiles.h"
#include "sheets/ProgressSheet.h"
#include "shell/Work.h"
#include "texts/AlertTexts.h"
#include "texts/MemberTexts.h"
#include "texts/PromptTexts.h"
#include "widgets/Widgets.h"
#include "window/ArchiveTreeModel.h"
#include "window/Failures.h"

#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QMainWindow>
#include <QMessageBox>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QPushButton>
#include <QThreadPool>
#include <QTimer>

#include <filesystem>

using namespace kestrum;

void ArchiveWindowController::openMember(const QModelIndex &index)
{
    if (!index.isValid() || !window_)
        return;
    // The index may come from any column of the row, and the node is looked up through column 0.
    const ArchiveNode *node = model_->node(index.siblingAtColumn(0));
    if (node->isDirectory()) {
        toggleExpansion(index);
        return;
    }
    // A link would hand the desktop whatever it points at, inside the archive or not.
    if (!node->entry() || node->entry()->isSymlink)
        return;
    int error = 0;
    const QString folder = workspace_->freshFolder(&error);
    if (folder.isEmpty()) {
        showFailure(Texts::cannotCreateFolder(QStringLiteral("varnel"), error));
        emit memberOpened(false);
        return;
    }
    // Path and name are copied out of the node now, since a reload can replace the tree before the
    // extraction ends.
    const std::string member = node->path();
    // Invalidated if a new listing replaces the tree meanwhile.
    const QPersistentModelIndex row(index.siblingAtColumn(0));
    const QString memberName = QString::fromStdString(node->name());
    const QString archive = archiveURL_;
    // The extraction gets its own copy, because apply() may overwrite listing_ while the pool
    // thread is still using it.
    const std::shared_ptr<const ArchiveListing> listing = listing_ ? std::make_shared<const ArchiveListing>(*listing_) : nullptr;
    auto sheet = std::make_shared<ProgressSheet>(QStringLiteral("正在打开 ") + memberName);
    // Most members come out at once: the sheet shows only when one takes a while.
    QPointer<QMainWindow> host(window_);
    // Read by the timer and set by the final step, both on the GUI thread, so a plain bool is
    // enough. A member that is out after 100 ms sets it, and the timer at 400 ms then leaves the
    // sheet alone.
    auto done = std::make_shared<bool>(false);
    QTimer::singleShot(400, window_, [sheet, host, done] {
        if (!*done && host)
            sheet->begin(host);
    });
    // Asked while the member is read; the sheet, shown or not yet, waits behind the prompt.
    const ArchiveReader reader = promptingReader(QStringLiteral("打开"), sheet);
    QPointer<ArchiveWindowController> self(this);
    Work::pool().start([=] {
        std::optional<ArchiveError> failure;
        int cause = 0;
        try {
            const auto onProgress = [sheet](const ArchiveReader::Progress &p) {
                return Work::reportBytes(sheet, p.completedBytes, p.totalBytes, p.currentPath);
            };
            reader.extract(Work::nativePath(folder), {PathSet{member}, std::nullopt, listing, onProgress});
            // The desktop opens this copy only to show it: an executable bit from the archive
            // would let a launcher or a script run instead.
            const std::filesystem::path copy = std::filesystem::path(Work::nativePath(folder)) / member;
            std::error_code ignored;
            // symlink_status() does not follow links, so a link is not taken for a regular file
            // and the permissions of its target stay as they are.
            if (std::filesystem::is_regular_file(std::filesystem::symlink_status(copy, ignored)))
                std::filesystem::permissions(copy,
                                             std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec
                                                 | std::filesystem::perms::others_exec,
                                             std::filesystem::perm_options::remove, ignored);
        } catch (const ArchiveError &e) {
            failure = e;
            cause = Failures::extractionCause(e, archive, folder);
        } catch (const std::filesystem::filesystem_error &e) {
            // Turned into a write failure, so the GUI step has a single error type to deal with.
            failure = ArchiveError::writeFailed(e.path1().string());
            cause = e.code().value();
        }
        Work::onGuiThread([=] {
            *done = true;
            sheet->end();
            if (!failure) {
                // The member keeps its path below the folder: "docs/a.txt" extracted into "/tmp/x"
                // is opened as "/tmp/x/docs/a.txt".
                const QString copy = folder + QLatin1Char('/') + NativePath::decode(QByteArray::fromStdString(member));
                // The copy is opened even if the controller has gone meanwhile. Only the steps
                // after this need self.
                const bool opened = MemberOpener::open(copy);
                if (!self)
                    return;
                if (opened)
                    self->watchOpenedCopy(copy, member);
                if (!opened)
                    self->offerExtractionOf(member, memberName);
                emit self->memberOpened(opened);
                return;
            }
            // Done only after a failure. After a success the folder has to stay, as the other
            // program and the watcher work on the copy inside it.
            Work::removeQuietly(folder);
            if (!self)
                return;
            // A password failure is the prompt's "取消": nothing more to say.
            if (failure->kind() != ArchiveError::Kind::cancelled && !Failures::isPasswordError(*failure))
                self->showFailure(Texts::failureDescription(*failure, cause));
            emit self->memberOpened(false);
        });
    });
}

// Returns as soon as the alert is up; the choice arrives through finished().
void ArchiveWindowController::offerExtractionOf(const std::string &member, const QString &name)
{
    if (!window_)
        return;
    auto *alert = new QMessageBox(QMessageBox::Information, QStringLiteral("Varnel"), Texts::noProgramFor(name),
                                  QMessageBox::NoButton, window_);
    alert->setObjectName(QStringLiteral("noProgramAlert"));
    alert->setInformativeText(QStringLiteral("可以把它解压出来，再用别的程序打开。"));
    auto *extract = alert->addButton(QStringLiteral("解压到…"), QMessageBox::ActionRole);
    // "好" is the default, so pressing Return dismisses the alert without extracting anything.
    alert->setDefaultButton(alert->addButton(QStringLiteral("好"), QMessageBox::AcceptRole));
    widenAlert(alert);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    QPointer<ArchiveWindowController> self(this);
    // WA_DeleteOnClose deletes the alert later, from the event loop, so the alert and its buttons
    // still exist when this runs.
    connect(alert, &QMessageBox::finished, this, [self, alert, extract, member] {
        if (self && alert->clickedButton() == extract)
            self->run(PathSet{member}, Texts::selectionLabel(1));
    });
    alert->open();
}

// Does nothing for an archive that cannot be changed, since a saved copy could not be put back.
void ArchiveWindowController::watchOpenedCopy(const QString &copy, const std::string &member)
{
    if (!editable_)
        return;
    // Created with the first copy and then shared by all of them, so the signals are connected
    // once.
    if (!copyWatcher_) {
        copyWatcher_ = new QFileSystemWatcher(this);
        // Editors often save by writing a new file and renaming it over the old one, which ends
        // a watch on the file: its folder is watched too.
        connect(copyWatcher_, &QFileSystemWatcher::fileChanged, this, &ArchiveWindowController::openedCopyChanged);
        connect(copyWatcher_, &QFileSystemWatcher::directoryChanged, this, [this](const QString &folder) {
            // A folder signal does not say which file changed, so each copy directly inside that
            // folder is checked. openedCopyChanged() must not add or remove entries of
            // openedCopies_, because this loop is walking the map.
            for (const auto &[copy, opened] : openedCopies_)
                if (QFileInfo(copy).absolutePath() == folder)
                    openedCopyChanged(copy);
        });
    }
    // The time at opening is the baseline that later signals are compared with.
    openedCopies_[copy] = {member, QFileInfo(copy).lastModified().toMSecsSinceEpoch()};
    copyWatcher_->addPath(copy);
    copyWatcher_->addPath(QFileInfo(copy).absolutePath());
}

void ArchiveWindowController::openedCopyChanged(const QString &copy)
{
    const auto found = openedCopies_.find(copy);
    if (found == openedCopies_.end() || !window_ || !editable_)
        return;
    const QFileInfo info(copy);
    // A save by renaming can leave the path empty for a moment. The folder's watch reports again
    // when the new file is in place.
    if (!info.exists() || !info.isFile())
        return;
    const qint64 modified = info.lastModified().toMSecsSinceEpoch();
    // One save can be reported by both the file's and the folder's watch. With 1000 stored and a
    // save at 2500, the first signal stores 2500 and asks; the second finds 2500 and stops here.
    if (modified == found->second.modified)
        return;
    // Stored before asking, so the same save does not bring up the question again, even after
    // "不更新".
    found->second.modified = modified;
    // The watch ends when the file is replaced by a rename, so the path is added again for the
    // next save.
    if (!copyWatcher_->files().contains(copy))
        copyWatcher_->addPath(copy);
    const std::string member = found->second.member;
    auto *ask = new QMessageBox(QMessageBox::Question, QStringLiteral("Varnel"), Texts::updateQuestion(info.fileName()),
                                QMessageBox::NoButton, window_);
    ask->setObjectName(QStringLiteral("updateQuestion"));
    auto *update = ask->addButton(QStringLiteral("更新"), QMessageBox::AcceptRole);
    ask->setDefaultButton(update);
    ask->addButton(QStringLiteral("不更新"), QMessageBox::RejectRole);
    ask->setAttribute(Qt::WA_DeleteOnClose);
    ask->setWindowModality(Qt::WindowModal);
    QPointer<ArchiveWindowController> self(this);
    connect(ask, &QMessageBox::finished, this, [self, ask, update, copy, member] {
        if (!self || ask->clickedButton() != update)
            return;
        // "docs/img/a.png" gives the folder "docs/img"; "a.png" has no slash and gives "", the top
        // of the archive.
        const std::size_t slash = member.find_last_of('/');
        const std::string folder = slash == std::string::npos ? std::string() : member.substr(0, slash);
        // The copy has the member's own file name, so adding it to the same folder with replace
        // puts it in the old member's place.
        self->applyChanges({ArchiveEditor::Change::add({std::filesystem::path(Work::nativePath(copy))}, folder)},
                           ArchiveEditor::Collision::replace);
    });
    ask->open();
}
