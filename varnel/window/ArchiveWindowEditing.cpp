/*
 * Edits the open archive from its window: adding files, making folders, renaming and deleting.
 * Each command turns the tree's selection, a drop or a typed name into a list of ArchiveEditor
 * changes and hands it to applyChanges, which runs them on the worker pool and comes back to the
 * GUI thread. A success stores the tree's view state and reloads; a password failure asks and
 * applies the same changes again. buildEditActions has to run before attachEditing, which puts the
 * collected actions on the tree, and those stay disabled until setEditable(true).
 */
#include "window/ArchiveWindowController.h"

#include "platform/FileChooser.h"
#include "sheets/ProgressSheet.h"
#include "shell/Work.h"
#include "texts/AlertTexts.h"
#include "texts/Format.h"
#include "texts/PromptTexts.h"
#include "window/ArchiveTreeModel.h"
#include "window/Failures.h"
#include "window/MemberTreeView.h"

#include <QAction>
#include <QItemSelectionModel>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QThreadPool>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>

#include <filesystem>
#include <set>

using namespace kestrum;

// A button with its menu at the top of the window, the same actions in the tree's own menu,
// Delete and F2 on the tree.
QToolButton *ArchiveWindowController::buildEditActions()
{
    // Besides being returned, the action is collected in editActions_, so that setEditable can
    // switch all of them together and attachEditing can put them on the tree. The window is the
    // parent and frees them.
    const auto makeAction = [this](const QString &text, const char *name, void (ArchiveWindowController::*slot)()) {
        auto *a = new QAction(text, window_);
        a->setObjectName(QString::fromLatin1(name));
        connect(a, &QAction::triggered, this, slot);
        editActions_ << a;
        return a;
    };
    QAction *addFilesAction = makeAction(QStringLiteral("添加文件…"), "addFilesAction", &ArchiveWindowController::addFiles);
    QAction *addFolderAction = makeAction(QStringLiteral("添加文件夹…"), "addFolderAction", &ArchiveWindowController::addFolder);
    QAction *newFolderAction = makeAction(QStringLiteral("新建文件夹"), "newFolderAction", &ArchiveWindowController::newFolder);
    QAction *renameAction = makeAction(QStringLiteral("重命名"), "renameAction", &ArchiveWindowController::renameCurrent);
    renameAction->setShortcut(QKeySequence(Qt::Key_F2));
    QAction *deleteAction = makeAction(QStringLiteral("删除"), "deleteAction", &ArchiveWindowController::deleteSelected);
    deleteAction->setShortcut(QKeySequence::Delete);
    // With the default window-wide context, Delete or F2 pressed in another widget would act on
    // the archive; this way the tree or a child of it must have the focus.
    for (QAction *a : {renameAction, deleteAction})
        a->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    auto *addButton = new QToolButton;
    addButton->setObjectName(QStringLiteral("addButton"));
    addButton->setText(QStringLiteral("添加"));
    addButton->setPopupMode(QToolButton::InstantPopup);
    auto *addMenu = new QMenu(addButton);
    addMenu->addActions({addFilesAction, addFolderAction, newFolderAction});
    addButton->setMenu(addMenu);
    // The button is not in editActions_, so setEditable does not reach it. It reads editable_ when
    // listingApplied arrives, so the flag has to be set before that signal goes out.
    connect(this, &ArchiveWindowController::listingApplied, addButton, [this, addButton] { addButton->setEnabled(editable_); });
    addButton->setEnabled(false);
    return addButton;
}

void ArchiveWindowController::attachEditing(MemberTreeView *view)
{
    view->onDropFiles = [this](const QStringList &files, const QModelIndex &at) {
        // Dropped on a file row: into that file's folder.
        const QModelIndex row = at.siblingAtColumn(0);
        // A drop on empty space gives an invalid index and leaves folder empty, which means the
        // top level. The grandparent test does the same for a top-level file: its parent is the
        // root, which has no parent.
        const ArchiveNode *node = row.isValid() ? model_->node(row) : nullptr;
        std::string folder;
        if (node && node->isDirectory())
            folder = node->path();
        else if (node && node->parent() && node->parent()->parent())
            folder = node->parent()->path();
        addInto(files, folder);
    };
    outlineView_->addActions(editActions_);
    outlineView_->setContextMenuPolicy(Qt::ActionsContextMenu);
    for (QAction *a : editActions_)
        a->setEnabled(false);
    model_->onRename = [this](const ArchiveNode *node, const QString &name) {
        // A slash in the typed name would turn the rename into a move to another folder, so such a
        // name is ignored and the archive stays as it is.
        if (name.contains(QLatin1Char('/')))
            return;
        const std::string from = node->path();
        // A folder's path may end in a slash, so the search starts before the last character: in
        // "a/b/" it finds index 1, and the new name "c" gives "a/c". A top-level "b/" has no
        // earlier slash, so the name alone is the new path.
        const std::size_t slash = from.find_last_of('/', from.size() > 1 ? from.size() - 2 : 0);
        std::string to = slash == std::string::npos ? std::string() : from.substr(0, slash + 1);
        to += name.toStdString();
        applyChanges({ArchiveEditor::Change::rename(from, to)}, ArchiveEditor::Collision::skip);
    };
}

void ArchiveWindowController::setEditable(bool editable)
{
    // The flag is copied to the model, the actions and the view because each takes input on its
    // own: inline edits, commands and drops. The cast below needs outlineView_ to be a
    // MemberTreeView.
    editable_ = editable;
    model_->editable = editable_;
    for (QAction *a : editActions_)
        a->setEnabled(editable_);
    static_cast<MemberTreeView *>(outlineView_)->acceptsFiles = editable_;
}

void ArchiveWindowController::addFiles()
{
    if (!editable_ || !window_)
        return;
    const QStringList files = FileChooser::files(QStringLiteral("添加文件"));
    if (!files.isEmpty())
        addInto(files, currentFolder());
}

void ArchiveWindowController::addFolder()
{
    if (!editable_ || !window_)
        return;
    const QStringList chosen = FileChooser::filesAndFolders(QStringLiteral("添加文件夹"));
    if (!chosen.isEmpty())
        addInto(chosen, currentFolder());
}

std::string ArchiveWindowController::currentFolder() const
{
    const QModelIndex current = outlineView_->currentIndex().siblingAtColumn(0);
    // The current index can outlive the selection, so both are tested; otherwise files would land
    // in a folder that no longer looks chosen. An empty result means the top level.
    if (!current.isValid() || !outlineView_->selectionModel()->isRowSelected(current.row(), current.parent()))
        return {};
    const ArchiveNode *node = model_->node(current);
    if (node->isDirectory())
        return node->path();
    const auto parent = node->parent();
    return parent && parent->parent() ? parent->path() : std::string();
}

void ArchiveWindowController::addInto(const QStringList &sources, const std::string &folder)
{
    if (!editable_ || sources.isEmpty())
        return;
    std::vector<std::filesystem::path> paths;
    for (const QString &s : sources)
        paths.emplace_back(Work::nativePath(s));
    std::string into = folder;
    // The editor gets the target without trailing slashes, "docs/" as "docs".
    while (!into.empty() && into.back() == '/')
        into.pop_back();
    applyChanges({ArchiveEditor::Change::add(std::move(paths), into)}, ArchiveEditor::Collision::keepBoth);
}

void ArchiveWindowController::deleteSelected()
{
    if (!editable_ || !window_)
        return;
    // A row inside a selected folder goes with it.
    std::set<std::string> tops;
    for (const QModelIndex &row : outlineView_->selectionModel()->selectedRows())
        tops.insert(model_->node(row)->path());
    // The added slash keeps siblings apart: "docs/a.txt" starts with "docs/" and is taken out,
    // "docs2" does not and stays. Erasing during the pass does not upset later tests, since what
    // lies under an erased folder also lies under the selected folder that covered it.
    for (auto it = tops.begin(); it != tops.end();) {
        const std::string folder = it->back() == '/' ? *it : *it + '/';
        bool inside = false;
        for (const std::string &other : tops) {
            const std::string otherFolder = other.back() == '/' ? other : other + '/';
            inside = inside || (other != *it && it->starts_with(otherFolder));
        }
        (void)folder;
        it = inside ? tops.erase(it) : std::next(it);
    }
    if (tops.empty())
        return;
    auto *ask = new QMessageBox(QMessageBox::Question, QStringLiteral("Varnel"), Texts::deleteQuestion(tops.size()),
                                QMessageBox::NoButton, window_);
    ask->setObjectName(QStringLiteral("deleteQuestion"));
    auto *remove = ask->addButton(QStringLiteral("删除"), QMessageBox::DestructiveRole);
    auto *keep = ask->addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
    // Enter and Escape both land on "取消", so deleting takes a deliberate choice.
    ask->setDefaultButton(keep);
    ask->setEscapeButton(keep);
    ask->setAttribute(Qt::WA_DeleteOnClose);
    ask->setWindowModality(Qt::WindowModal);
    // Copied before the question opens, because open() returns at once: the answer applies to the
    // rows selected when it was asked, whatever the selection is by then.
    const std::vector<std::string> members(tops.begin(), tops.end());
    QPointer<ArchiveWindowController> self(this);
    connect(ask, &QMessageBox::finished, this, [self, ask, remove, members] {
        if (!self || ask->clickedButton() != remove)
            return;
        std::vector<ArchiveEditor::Change> changes;
        for (const std::string &m : members) {
            std::string path = m;
            while (!path.empty() && path.back() == '/')
                path.pop_back();
            changes.push_back(ArchiveEditor::Change::remove(path));
        }
        // The removals go in one list, so the archive is changed in one pass and one reload
        // follows.
        self->applyChanges(std::move(changes), ArchiveEditor::Collision::replace);
    });
    ask->open();
}

void ArchiveWindowController::renameCurrent()
{
    if (!editable_)
        return;
    const QModelIndex current = outlineView_->currentIndex().siblingAtColumn(0);
    // Only the inline editor opens here; the change is made later by the onRename callback that
    // attachEditing sets on the model.
    if (current.isValid())
        outlineView_->edit(current);
}

void ArchiveWindowController::newFolder()
{
    if (!editable_)
        return;
    const std::string parent = currentFolder();
    std::set<std::string> taken;
    const QModelIndex at = indexForPath(parent);
    for (int r = 0; r < model_->rowCount(at); ++r)
        taken.insert(model_->node(model_->index(r, 0, at))->name());
    std::string name = "新建文件夹";
    // Counting starts at 2: with the plain name and "(2)" taken, the loop stops at "(3)". Files
    // and folders both count as taken.
    for (int n = 2; taken.count(name); ++n)
        name = "新建文件夹 (" + std::to_string(n) + ")";
    std::string path = parent;
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    applyChanges({ArchiveEditor::Change::makeFolder(path.empty() ? name : path + '/' + name)}, ArchiveEditor::Collision::skip);
}

void ArchiveWindowController::applyChanges(std::vector<ArchiveEditor::Change> changes, ArchiveEditor::Collision onCollision)
{
    if (!window_)
        return;
    auto sheet = std::make_shared<ProgressSheet>(QStringLiteral("正在修改 ") + NativePath::display(Texts::fileName(archiveURL_)));
    // Small changes are done at once: the sheet, with its "取消", shows only when one takes a while.
    auto finished = std::make_shared<bool>(false);
    QPointer<QMainWindow> host(window_);
    // Timer and completion both run on the GUI thread, so the plain bool needs no lock. An edit
    // done in 150 ms sets it before the 400 ms are up and no sheet appears; one of 3 s shows the
    // sheet from 0.4 s on.
    QTimer::singleShot(400, window_, [sheet, host, finished] {
        if (!*finished && host)
            sheet->begin(host);
    });
    // The worker gets copies of the path, the password and the changes, so the window may close or
    // the members change while it runs. self is tested only back on the GUI thread.
    const QString archive = archiveURL_;
    const auto passphrase = passphrase_;
    QPointer<ArchiveWindowController> self(this);
    Work::pool().start([=] {
        std::optional<ArchiveError> error;
        try {
            ArchiveEditor::Options options;
            options.onCollision = onCollision;
            options.password = passphrase;
            ArchiveEditor().apply(Work::nativePath(archive), changes, options, [sheet](const ArchiveWriter::Progress &p) {
                return Work::reportBytes(sheet, p.completedBytes, p.totalBytes, p.currentPath);
            });
        } catch (const ArchiveError &e) {
            error = e;
        }
        Work::onGuiThread([=] {
            *finished = true;
            sheet->end();
            if (!self)
                return;
            if (!error) {
                // The view is stored before reload(), while the rows it is read from are still
                // there.
                self->keepViewForReload();
                self->reload();
                return;
            }
            if (Failures::isPasswordError(*error)) {
                // The changes are captured by value so that the whole list can be applied again
                // with the new password. The first argument tells whether one had already been
                // tried.
                self->retryWithPassword(
                    passphrase.has_value(), QStringLiteral("修改"), [self, changes, onCollision] { self->applyChanges(changes, onCollision); },
                    [self] { emit self->archiveChanged(false); });
                return;
            }
            // A cancel is the user's own doing and gets no alert, but listeners still receive
            // archiveChanged(false).
            if (error->kind() != ArchiveError::Kind::cancelled)
                self->showFailure(Texts::failureDescription(*error, 0), Texts::Failed::changing);
            emit self->archiveChanged(false);
        });
    });
}

void ArchiveWindowController::keepViewForReload()
{
    // Rows are kept as paths, since model indexes do not survive a reload.
    KeptView kept;
    std::vector<QModelIndex> pending;
    for (int r = 0; r < model_->rowCount(); ++r)
        pending.push_back(model_->index(r, 0));
    while (!pending.empty()) {
        const QModelIndex i = pending.back();
        pending.pop_back();
        // pending works as a stack, and a collapsed folder ends the descent: folders left open
        // beneath it are not recorded. A recorded parent comes before its children.
        if (!outlineView_->isExpanded(i))
            continue;
        kept.expanded.push_back(model_->node(i)->path());
        for (int r = 0; r < model_->rowCount(i); ++r)
            pending.push_back(model_->index(r, 0, i));
    }
    for (const QModelIndex &row : outlineView_->selectionModel()->selectedRows())
        kept.selected.push_back(model_->node(row)->path());
    if (const QModelIndex current = outlineView_->currentIndex(); current.isValid())
        kept.current = model_->node(current.siblingAtColumn(0))->path();
    keptView_ = std::move(kept);
}
