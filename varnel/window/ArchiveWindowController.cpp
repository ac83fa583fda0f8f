#include "window/ArchiveWindowController.h"

#include "platform/FileChooser.h"
#include "platform/MemberFiles.h"
#include "platform/PasswordBook.h"
#include "platform/Reveal.h"
#include "sheets/PasswordPrompt.h"
#include "sheets/ProgressSheet.h"
#include "shell/Work.h"
#include "texts/Formatting.h"
#include "widgets/Widgets.h"
#include "window/ArchiveTreeModel.h"
#include "window/MemberTreeView.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QFormLayout>
#include <QMenu>
#include <QToolButton>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QDrag>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QSettings>
#include <QShortcut>
#include <QThreadPool>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

#include <filesystem>
#include <set>

using namespace kestrum;

namespace {

const QString kGeometryKey = QStringLiteral("ArchiveWindow/geometry");
const QString kSortColumnKey = QStringLiteral("ArchiveWindow/sortColumn");
const QString kSortOrderKey = QStringLiteral("ArchiveWindow/sortOrder");

// What an extraction of `selection` (all when none) writes, by the sizes the listing declares.
std::int64_t bytesToWrite(const ArchiveListing &listing, const std::optional<PathSet> &selection)
{
    std::int64_t total = 0;
    for (const ArchiveEntry &entry : listing.entries)
        if (!entry.isDirectory && (!selection || selection->count(entry.path)))
            total += entry.size;
    return total;
}

bool isPasswordError(const ArchiveError &e)
{
    return e.kind() == ArchiveError::Kind::needsPassword || e.kind() == ArchiveError::Kind::wrongPassword;
}

// The file-system cause behind a failed extraction into `destination`, when there is one.
int extractionCause(const ArchiveError &e, const QString &archive, const QString &destination)
{
    if (e.kind() == ArchiveError::Kind::writeFailed)
        return Work::writeProblem(destination);
    if (e.kind() == ArchiveError::Kind::cannotOpen || e.kind() == ArchiveError::Kind::readFailed)
        return Work::readProblem(archive);
    return 0;
}

} // namespace

ArchiveWindowController::ArchiveWindowController(const QString &archivePath, QObject *parent)
    : QObject(parent), archiveURL_(archivePath), workspace_(std::make_unique<MemberWorkspace>())
{
    window_ = new QMainWindow;
    window_->setObjectName(QStringLiteral("archiveWindow"));
    window_->resize(760, 520);
    window_->setMinimumSize(560, 360);
    // A split set is known by its first volume, whichever volume was opened.
    window_->setWindowTitle(NativePath::display(Texts::fileName(Work::firstVolume(archivePath))));
    window_->setWindowFilePath(NativePath::display(archivePath));
    window_->restoreGeometry(QSettings().value(kGeometryKey).toByteArray());
    window_->installEventFilter(this);

    model_ = new ArchiveTreeModel(this);
    buildLayout();
    // The tree takes the first focus: on the encoding pop-up an arrow key would switch encodings.
    outlineView_->setFocus();
    reload();
}

ArchiveWindowController::~ArchiveWindowController()
{
    if (listingStop_)
        listingStop_->store(true);
    delete window_.data();
}

QString ArchiveWindowController::workspaceFolder() const
{
    return workspace_->root();
}

bool ArchiveWindowController::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == window_ && event->type() == QEvent::Close) {
        QSettings().setValue(kGeometryKey, window_->saveGeometry());
        workspace_->remove();
        emit closing();
    } else if (watched == window_ && event->type() == QEvent::Show) {
        // The menu bar sits inside the window here: the minimum grows by what the content needs,
        // so the bottom margin survives at the smallest size.
        window_->setMinimumSize(window_->minimumSizeHint().expandedTo(QSize(560, 360)));
    } else if (watched == filterField_ && event->type() == QEvent::KeyPress
               && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape && !filterField_->text().isEmpty()) {
        filterField_->clear();
        applyFilter();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void ArchiveWindowController::buildLayout()
{
    auto *container = new QWidget;
    auto *column = new QVBoxLayout(container);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);

    summaryLabel_ = new ElidedLabel;
    summaryLabel_->setObjectName(QStringLiteral("summaryLabel"));
    styleLabel(summaryLabel_, 12, false, 1);

    encodingPopUp_ = new QComboBox;
    encodingPopUp_->setObjectName(QStringLiteral("encodingPopUp"));
    encodingPopUp_->addItem(Texts::encodingItem(std::nullopt), QVariant());
    for (ArchiveTextEncoding e : ArchiveTextEncoding::allCases())
        encodingPopUp_->addItem(Texts::encodingItem(e), int(e.value()));
    encodingPopUp_->setCurrentIndex(0);
    encodingPopUp_->setToolTip(QStringLiteral("老的 Windows 压缩包不写编码标记，中文名可能要手动选 GBK"));
    encodingPopUp_->setFocusPolicy(Qt::StrongFocus);
    connect(encodingPopUp_, &QComboBox::activated, this, &ArchiveWindowController::encodingChanged);

    filterField_ = new QLineEdit;
    filterField_->setObjectName(QStringLiteral("filterField"));
    filterField_->setPlaceholderText(QStringLiteral("筛选文件名"));
    filterField_->setClearButtonEnabled(true);
    filterField_->setFixedWidth(180);
    filterField_->installEventFilter(this);
    filterTimer_ = new QTimer(this);
    filterTimer_->setSingleShot(true);
    filterTimer_->setInterval(150);
    connect(filterTimer_, &QTimer::timeout, this, &ArchiveWindowController::applyFilter);
    connect(filterField_, &QLineEdit::textChanged, filterTimer_, qOverload<>(&QTimer::start));
    connect(filterField_, &QLineEdit::returnPressed, this, &ArchiveWindowController::goToFirstMatch);

    // Changing the archive: a button with its menu at the top, the same actions in the tree's
    // own menu, Delete and F2 on the tree.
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
    for (QAction *a : {renameAction, deleteAction})
        a->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    auto *addButton = new QToolButton;
    addButton->setObjectName(QStringLiteral("addButton"));
    addButton->setText(QStringLiteral("添加"));
    addButton->setPopupMode(QToolButton::InstantPopup);
    auto *addMenu = new QMenu(addButton);
    addMenu->addActions({addFilesAction, addFolderAction, newFolderAction});
    addButton->setMenu(addMenu);
    connect(this, &ArchiveWindowController::listingApplied, addButton, [this, addButton] { addButton->setEnabled(editable_); });
    addButton->setEnabled(false);

    auto *top = new QHBoxLayout;
    top->setSpacing(12);
    top->addWidget(summaryLabel_, 1);
    top->addWidget(addButton, 0, Qt::AlignVCenter);
    top->addStretch(0);
    top->addWidget(filterField_, 0, Qt::AlignVCenter);
    top->addWidget(encodingPopUp_, 0, Qt::AlignVCenter);
    column->addLayout(top);

    // One line under the summary; the whole comment shows in the tooltip when it is cut short.
    commentLabel_ = new ElidedLabel;
    commentLabel_->setObjectName(QStringLiteral("commentLabel"));
    commentLabel_->setTextFormat(Qt::PlainText);
    commentLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    styleLabel(commentLabel_, 12, false, 1);
    commentLabel_->hide();
    column->addWidget(commentLabel_);

    auto *view = new MemberTreeView;
    view->makeDragData = [this](const QModelIndexList &rows) { return dragData(rows); };
    view->onReturn = [this] { activateDefault(); };
    view->onDropFiles = [this](const QStringList &files, const QModelIndex &at) {
        // Dropped on a file row: into that file's folder.
        const QModelIndex row = at.siblingAtColumn(0);
        const ArchiveNode *node = row.isValid() ? model_->node(row) : nullptr;
        std::string folder;
        if (node && node->isDirectory())
            folder = node->path();
        else if (node && node->parent() && node->parent()->parent())
            folder = node->parent()->path();
        addInto(files, folder);
    };
    outlineView_ = view;
    outlineView_->setObjectName(QStringLiteral("outlineView"));
    outlineView_->setMinimumHeight(260);
    configureOutlineView();
    outlineView_->addActions(editActions_);
    outlineView_->setContextMenuPolicy(Qt::ActionsContextMenu);
    for (QAction *a : editActions_)
        a->setEnabled(false);
    model_->onRename = [this](const ArchiveNode *node, const QString &name) {
        if (name.contains(QLatin1Char('/')))
            return;
        const std::string from = node->path();
        const std::size_t slash = from.find_last_of('/', from.size() > 1 ? from.size() - 2 : 0);
        std::string to = slash == std::string::npos ? std::string() : from.substr(0, slash + 1);
        to += name.toStdString();
        applyChanges({ArchiveEditor::Change::rename(from, to)}, ArchiveEditor::Collision::skip);
    };
    column->addWidget(outlineView_, 1);

    statusLabel_ = new ElidedLabel;
    statusLabel_->setObjectName(QStringLiteral("statusLabel"));
    styleLabel(statusLabel_, 11, false, 2);

    extractSelectedButton_ = new QPushButton(QStringLiteral("解压选中"));
    extractSelectedButton_->setObjectName(QStringLiteral("extractSelectedButton"));
    extractSelectedButton_->setEnabled(false);
    extractSelectedButton_->setAutoDefault(false);
    connect(extractSelectedButton_, &QPushButton::clicked, this, &ArchiveWindowController::extractSelected);

    auto *extractAllButton = new QPushButton(QStringLiteral("全部解压…"));
    extractAllButton->setObjectName(QStringLiteral("extractAllButton"));
    extractAllButton->setDefault(true);
    connect(extractAllButton, &QPushButton::clicked, this, &ArchiveWindowController::extractAll);

    auto *testButton = new QPushButton(QStringLiteral("测试压缩包"));
    testButton->setObjectName(QStringLiteral("testButton"));
    testButton->setAutoDefault(false);
    connect(testButton, &QPushButton::clicked, this, &ArchiveWindowController::testArchive);

    auto *bottom = new QHBoxLayout;
    bottom->setSpacing(10);
    bottom->addWidget(statusLabel_, 1);
    bottom->addWidget(testButton);
    bottom->addWidget(extractSelectedButton_);
    bottom->addWidget(extractAllButton);
    column->addLayout(bottom);

    window_->setCentralWidget(container);
}

void ArchiveWindowController::configureOutlineView()
{
    outlineView_->setModel(model_);
    outlineView_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    outlineView_->setSelectionBehavior(QAbstractItemView::SelectRows);
    outlineView_->setAlternatingRowColors(true);
    outlineView_->setUniformRowHeights(true);
    // Folders stay first in every order; the user's last choice holds for every window.
    const QSettings settings;
    outlineView_->header()->setSortIndicator(settings.value(kSortColumnKey, int(ArchiveTreeModel::NameColumn)).toInt(),
                                             settings.value(kSortOrderKey, int(Qt::AscendingOrder)).toInt() == int(Qt::DescendingOrder)
                                                 ? Qt::DescendingOrder
                                                 : Qt::AscendingOrder);
    outlineView_->setSortingEnabled(true);
    connect(outlineView_->header(), &QHeaderView::sortIndicatorChanged, this, [](int column, Qt::SortOrder order) {
        QSettings().setValue(kSortColumnKey, column);
        QSettings().setValue(kSortOrderKey, int(order));
    });
    outlineView_->setExpandsOnDoubleClick(false);
    outlineView_->setIconSize(QSize(16, 16));
    outlineView_->setTextElideMode(Qt::ElideMiddle);
    outlineView_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    outlineView_->setDragEnabled(true);
    outlineView_->setDragDropMode(QAbstractItemView::DragDrop);
    outlineView_->setDefaultDropAction(Qt::CopyAction);
    outlineView_->setEditTriggers(QAbstractItemView::EditKeyPressed);
    QHeaderView *header = outlineView_->header();
    header->setStretchLastSection(true);
    header->setMinimumSectionSize(60);
    outlineView_->setColumnWidth(ArchiveTreeModel::NameColumn, 380);
    outlineView_->setColumnWidth(ArchiveTreeModel::SizeColumn, 90);
    outlineView_->setColumnWidth(ArchiveTreeModel::DateColumn, 140);
    header->setSectionResizeMode(ArchiveTreeModel::NameColumn, QHeaderView::Interactive);
    connect(outlineView_, &QTreeView::doubleClicked, this, &ArchiveWindowController::openMember);
    connect(outlineView_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { extractSelectedButton_->setEnabled(outlineView_->selectionModel()->hasSelection()); });
    // The name column keeps at least 180 pixels when the user narrows it.
    connect(header, &QHeaderView::sectionResized, this, [this](int section, int, int size) {
        if (section == ArchiveTreeModel::NameColumn && size < 180)
            outlineView_->setColumnWidth(section, 180);
    });
}

void ArchiveWindowController::reload()
{
    // After a change the old tree stays up until the new one is there: no flash of "正在读取…".
    if (!keptView_)
        statusLabel_->setText(QStringLiteral("正在读取…"));
    const QString archive = archiveURL_;
    const auto passphrase = passphrase_;
    const auto encoding = forcedEncoding_;
    const quint64 generation = ++generation_;
    // A newer reload, or the window going, stops this listing at its next progress call.
    if (listingStop_)
        listingStop_->store(true);
    listingStop_ = std::make_shared<std::atomic<bool>>(false);
    const std::shared_ptr<std::atomic<bool>> stop = listingStop_;
    QPointer<ArchiveWindowController> self(this);
    Work::pool().start([=] {
        // The tree is built here too: a deep or huge listing must not freeze the window.
        std::shared_ptr<Outcome> outcome;
        try {
            Listed listed{ArchiveReader(Work::nativePath(archive), passphrase)
                              .list(encoding, [stop](const ArchiveReader::Progress &) { return !stop->load(); }),
                          {}};
            listed.tree = ArchiveTree::build(listed.listing.entries);
            listed.editable = ArchiveEditor::canChange(Work::nativePath(archive));
            outcome = std::make_shared<Outcome>(std::move(listed));
        } catch (const ArchiveError &e) {
            const bool readProblem = e.kind() == ArchiveError::Kind::cannotOpen || e.kind() == ArchiveError::Kind::readFailed;
            outcome = std::make_shared<Outcome>(Failed{e, readProblem ? Work::readProblem(archive) : 0, passphrase.has_value()});
        }
        Work::onGuiThread([self, outcome, generation] {
            if (self && generation == self->generation_)
                self->apply(*outcome);
        });
    });
}

void ArchiveWindowController::expandTopFolders()
{
    for (int row = 0; row < model_->rowCount(); ++row) {
        const QModelIndex index = model_->index(row, 0);
        if (model_->node(index)->isDirectory())
            outlineView_->expand(index);
    }
}

void ArchiveWindowController::apply(const Outcome &outcome)
{
    if (const auto *failed = std::get_if<Failed>(&outcome)) {
        if (isPasswordError(failed->error)) {
            listingNeededPassword_ = true;
            askPassword(failed->hadPassword, [this](std::optional<QString> password) {
                if (!password) {
                    if (window_)
                        window_->close();
                    return;
                }
                passphrase_ = password->toStdString();
                reload();
            });
        } else {
            summaryLabel_->setText(QString());
            commentLabel_->setText(QString());
            commentLabel_->hide();
            statusLabel_->setText(QString());
            showFailure(Texts::failureDescription(failed->error, failed->cause));
        }
        emit listingApplied();
        return;
    }
    const Listed &listed = std::get<Listed>(outcome);
    listing_ = listed.listing;
    editable_ = listed.editable;
    model_->editable = editable_;
    for (QAction *a : editActions_)
        a->setEnabled(editable_);
    auto *view = static_cast<MemberTreeView *>(outlineView_);
    view->acceptsFiles = editable_;
    model_->setRoot(listed.tree);
    const std::optional<KeptView> kept = std::exchange(keptView_, std::nullopt);
    if (kept) {
        for (const std::string &path : kept->expanded)
            if (const QModelIndex i = indexForPath(path); i.isValid())
                outlineView_->expand(i);
        for (const std::string &path : kept->selected)
            if (const QModelIndex i = indexForPath(path); i.isValid())
                outlineView_->selectionModel()->select(i, QItemSelectionModel::Select | QItemSelectionModel::Rows);
        if (const QModelIndex i = indexForPath(kept->current); i.isValid())
            outlineView_->selectionModel()->setCurrentIndex(i, QItemSelectionModel::NoUpdate);
    } else if (model_->filter().isEmpty()) {
        expandTopFolders();
    } else {
        for (const QModelIndex &folder : model_->foldersWithMatches())
            outlineView_->expand(folder);
    }
    summaryLabel_->setText(Texts::summary(*listing_));
    commentLabel_->setText(Texts::commentLine(listing_->comment));
    commentLabel_->setVisible(!commentLabel_->text().isEmpty());
    statusLabel_->setText(Texts::status(*listing_, forcedEncoding_));
    extractSelectedButton_->setEnabled(outlineView_->selectionModel()->hasSelection());
    emit listingApplied();
    if (kept)
        emit archiveChanged(true);
}

QModelIndex ArchiveWindowController::indexForPath(const std::string &path) const
{
    QModelIndex at;
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string piece = path.substr(start, end - start);
        start = end + 1;
        if (piece.empty())
            continue;
        QModelIndex found;
        for (int r = 0; r < model_->rowCount(at) && !found.isValid(); ++r)
            if (model_->node(model_->index(r, 0, at))->name() == piece)
                found = model_->index(r, 0, at);
        if (!found.isValid())
            return {};
        at = found;
    }
    return at;
}

void ArchiveWindowController::applyFilter()
{
    filterTimer_->stop();
    model_->setFilter(filterField_->text());
    if (model_->filter().isEmpty()) {
        expandTopFolders();
        return;
    }
    for (const QModelIndex &folder : model_->foldersWithMatches())
        outlineView_->expand(folder);
}

void ArchiveWindowController::askPassword(bool afterWrongPassword, std::function<void(std::optional<QString>)> answer,
                                          const QString &action)
{
    if (!window_)
        return;
    // The book is tried once per window, before the first prompt.
    if (!afterWrongPassword && !passwordBookTried_) {
        passwordBookTried_ = true;
        const QStringList candidates = PasswordBook::passwords();
        if (!candidates.isEmpty()) {
            tryPasswordBook(candidates, [self = QPointer<ArchiveWindowController>(this), answer, action](std::optional<QString> found) {
                if (!self)
                    return;
                if (found)
                    answer(found);
                else
                    self->askPassword(false, answer, action);
            });
            return;
        }
    }
    auto *prompt = new PasswordPrompt(NativePath::display(Texts::fileName(archiveURL_)), afterWrongPassword, action, window_);
    prompt->setAttribute(Qt::WA_DeleteOnClose);
    prompt->setWindowModality(Qt::WindowModal);
    QPointer<ArchiveWindowController> self(this);
    const QString archive = archiveURL_;
    connect(prompt, &QDialog::finished, this, [self, prompt, archive, answer = std::move(answer)](int result) {
        const QString text = prompt->field->text();
        if (!self)
            return;
        const bool accepted = result == QDialog::Accepted && !text.isEmpty();
        // Only a password that opens the archive goes into the book.
        if (accepted && !prompt->remember->isHidden() && prompt->remember->isChecked())
            Work::pool().start([archive, text] {
                bool opens = false;
                try {
                    opens = ArchiveReader(Work::nativePath(archive), text.toStdString()).acceptsPassword();
                } catch (const ArchiveError &) {
                }
                if (opens)
                    Work::onGuiThread([text] { PasswordBook::remember(text); });
            });
        answer(accepted ? std::optional<QString>(text) : std::nullopt);
    });
    prompt->open();
    prompt->field->setFocus();
}

void ArchiveWindowController::retryWithPassword(bool afterWrongPassword, const QString &action, std::function<void()> retry,
                                                std::function<void()> giveUp)
{
    QPointer<ArchiveWindowController> self(this);
    askPassword(
        afterWrongPassword,
        [self, retry = std::move(retry), giveUp = std::move(giveUp)](std::optional<QString> password) {
            if (!self)
                return;
            if (!password) {
                giveUp();
                return;
            }
            self->passphrase_ = password->toStdString();
            retry();
        },
        action);
}

void ArchiveWindowController::tryPasswordBook(const QStringList &candidates, std::function<void(std::optional<QString>)> done)
{
    auto sheet = std::make_shared<ProgressSheet>(QStringLiteral("正在试密码本里的密码…"));
    // Most books answer at once: the sheet, with its "取消", shows only past half a second.
    auto finished = std::make_shared<bool>(false);
    QPointer<QMainWindow> host(window_);
    QTimer::singleShot(500, window_, [sheet, host, finished] {
        if (!*finished && host)
            sheet->begin(host);
    });
    const QString archive = archiveURL_;
    QPointer<ArchiveWindowController> self(this);
    Work::pool().start([=] {
        const std::optional<QString> found = PasswordBook::firstThatOpens(archive, candidates, sheet->isCancelled);
        Work::onGuiThread([=] {
            *finished = true;
            sheet->end();
            if (self)
                done(found);
        });
    });
}

void ArchiveWindowController::showFailure(const QString &description, Texts::Failed what)
{
    if (!window_)
        return;
    auto *alert = new QMessageBox(QMessageBox::Warning, QStringLiteral("Varnel"),
                                  NativePath::display(Texts::failureTitle(archiveURL_, what)), QMessageBox::NoButton, window_);
    alert->setObjectName(QStringLiteral("failureAlert"));
    alert->setInformativeText(NativePath::display(description));
    alert->addButton(QStringLiteral("好"), QMessageBox::AcceptRole);
    widenAlert(alert);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    alert->open();
}

void ArchiveWindowController::encodingChanged()
{
    const QVariant value = encodingPopUp_->currentData();
    forcedEncoding_.reset();
    if (value.isValid())
        forcedEncoding_ = ArchiveTextEncoding(static_cast<ArchiveTextEncoding::Case>(value.toInt()));
    reload();
}

void ArchiveWindowController::toggleExpansion(const QModelIndex &index)
{
    if (!index.isValid())
        return;
    const QModelIndex first = index.siblingAtColumn(0);
    if (!model_->node(first)->isDirectory())
        return;
    outlineView_->setExpanded(first, !outlineView_->isExpanded(first));
}

void ArchiveWindowController::activateDefault()
{
    if (!outlineView_->selectionModel()->hasSelection()) {
        extractAll();
        return;
    }
    const QModelIndex current = outlineView_->currentIndex().siblingAtColumn(0);
    if (!current.isValid() || !outlineView_->selectionModel()->isRowSelected(current.row(), current.parent()))
        return;
    if (model_->node(current)->isDirectory())
        toggleExpansion(current);
    else
        openMember(current);
}

void ArchiveWindowController::goToFirstMatch()
{
    applyFilter();
    const QModelIndex first = model_->firstMatch();
    if (!first.isValid())
        return;
    outlineView_->setFocus();
    outlineView_->setCurrentIndex(first);
    outlineView_->scrollTo(first);
}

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
    if (paths.empty())
        return;
    const QString label = Texts::selectionLabel(paths.size());
    run(std::move(paths), label);
}

void ArchiveWindowController::run(const std::optional<PathSet> &selection, const QString &label)
{
    if (!window_)
        return;
    auto *chooser = new QFileDialog(window_);
    chooser->setObjectName(QStringLiteral("folderChooser"));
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
    connect(unwrap, &QCheckBox::toggled, this, [](bool on) { Work::setUnwrapsSingleItem(on); });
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
    const quint64 token = Work::begin({Work::Kind::extraction, std::shared_ptr<std::atomic<bool>>(sheet, &sheet->isCancelled),
                                       destination});

    const QString archive = archiveURL_;
    const auto passphrase = passphrase_;
    // The listing shown is handed over, so the archive is read once, in its encoding.
    const std::shared_ptr<const ArchiveListing> listing = listing_ ? std::make_shared<const ArchiveListing>(*listing_) : nullptr;
    QPointer<ArchiveWindowController> self(this);
    const bool unwrap = Work::unwrapsSingleItem();
    Work::pool().start([=, destination = destination] {
        std::optional<ArchiveError> error;
        QString fileSystemError;
        QString result = destination;
        int cause = 0;
        try {
            const auto onProgress = [sheet](const ArchiveReader::Progress &p) {
                return Work::reportBytes(sheet, p.completedBytes, p.totalBytes, p.currentPath);
            };
            ArchiveReader(Work::nativePath(archive), passphrase)
                .extract(Work::nativePath(destination), {selection, std::nullopt, listing, onProgress});
            result = Work::settleExtraction(destination, Format::baseName(archive), unwrap);
        } catch (const ArchiveError &e) {
            error = e;
            cause = extractionCause(e, archive, destination);
        } catch (const std::filesystem::filesystem_error &e) {
            fileSystemError = Texts::cannotCreateFolder(NativePath::decode(QByteArray::fromStdString(e.path1().string())),
                                                        e.code().value());
        }
        const std::int64_t shortfall = available >= 0 && needed > available ? needed - available : 0;
        Work::onGuiThread([=] {
            sheet->end();
            Work::finish(token);
            if (!error && fileSystemError.isEmpty()) {
                Reveal::reveal(result);
                if (self && !skipped.empty())
                    self->showNotice(QStringLiteral("其余文件已解压"), Texts::skippedDamaged(skipped), true);
                if (self)
                    emit self->extractionFinished(true);
                return;
            }
            Work::removeQuietly(destination);
            if (!self)
                return;
            if (error && isPasswordError(*error)) {
                // Zip names stay readable when the data is encrypted, so the listing never asked:
                // ask now and run the same request again.
                self->retryWithPassword(
                    passphrase.has_value(), QStringLiteral("解压"), [self, folder, selection] { self->performExtraction(folder, selection); },
                    [self] { emit self->extractionFinished(false); });
                return;
            }
            // One damaged member need not cost the others: offered once per member, never
            // for the same member twice (its damage would then not be its own).
            if (error && !error->member().empty() && self->listing_
                && std::find(skipped.begin(), skipped.end(), error->member()) == skipped.end()) {
                const std::string damaged = error->member();
                self->showDamagedMember(Texts::failureDescription(*error, cause), [self, folder, selection, skipped, damaged] {
                    if (!self || !self->listing_)
                        return;
                    std::vector<std::string> leftOut = skipped;
                    leftOut.push_back(damaged);
                    PathSet rest = selection ? ArchiveReader::expandSelection(*selection, self->listing_->entries) : PathSet();
                    if (!selection)
                        for (const ArchiveEntry &entry : self->listing_->entries)
                            rest.insert(entry.path);
                    for (const std::string &path : leftOut)
                        rest.erase(path);
                    self->performExtraction(folder, rest, leftOut);
                });
                emit self->extractionFinished(false);
                return;
            }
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
        if (alert->clickedButton() == keep)
            keepTheRest();
    });
    alert->open();
}

void ArchiveWindowController::openMember(const QModelIndex &index)
{
    if (!index.isValid() || !window_)
        return;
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
    const std::string member = node->path();
    // Invalidated if a new listing replaces the tree meanwhile.
    const QPersistentModelIndex row(index.siblingAtColumn(0));
    const QString memberName = QString::fromStdString(node->name());
    const QString archive = archiveURL_;
    const auto passphrase = passphrase_;
    const std::shared_ptr<const ArchiveListing> listing = listing_ ? std::make_shared<const ArchiveListing>(*listing_) : nullptr;
    auto sheet = std::make_shared<ProgressSheet>(QStringLiteral("正在打开 ") + memberName);
    // Most members come out at once: the sheet shows only when one takes a while.
    QPointer<QMainWindow> host(window_);
    auto done = std::make_shared<bool>(false);
    QTimer::singleShot(400, window_, [sheet, host, done] {
        if (!*done && host)
            sheet->begin(host);
    });
    QPointer<ArchiveWindowController> self(this);
    Work::pool().start([=] {
        std::optional<ArchiveError> failure;
        int cause = 0;
        try {
            const auto onProgress = [sheet](const ArchiveReader::Progress &p) {
                return Work::reportBytes(sheet, p.completedBytes, p.totalBytes, p.currentPath);
            };
            ArchiveReader(Work::nativePath(archive), passphrase)
                .extract(Work::nativePath(folder), {PathSet{member}, std::nullopt, listing, onProgress});
            // The desktop opens this copy only to show it: an executable bit from the archive
            // would let a launcher or a script run instead.
            const std::filesystem::path copy = std::filesystem::path(Work::nativePath(folder)) / member;
            std::error_code ignored;
            if (std::filesystem::is_regular_file(std::filesystem::symlink_status(copy, ignored)))
                std::filesystem::permissions(copy,
                                             std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec
                                                 | std::filesystem::perms::others_exec,
                                             std::filesystem::perm_options::remove, ignored);
        } catch (const ArchiveError &e) {
            failure = e;
            cause = extractionCause(e, archive, folder);
        } catch (const std::filesystem::filesystem_error &e) {
            failure = ArchiveError::writeFailed(e.path1().string());
            cause = e.code().value();
        }
        Work::onGuiThread([=] {
            *done = true;
            sheet->end();
            if (!failure) {
                const QString copy = folder + QLatin1Char('/') + NativePath::decode(QByteArray::fromStdString(member));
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
            Work::removeQuietly(folder);
            if (!self)
                return;
            if (isPasswordError(*failure)) {
                self->askPassword(passphrase.has_value(), [self, row](std::optional<QString> password) {
                    if (!password || !row.isValid()) {
                        emit self->memberOpened(false);
                        return;
                    }
                    self->passphrase_ = password->toStdString();
                    self->openMember(row);
                });
                return;
            }
            if (failure->kind() != ArchiveError::Kind::cancelled)
                self->showFailure(Texts::failureDescription(*failure, cause));
            emit self->memberOpened(false);
        });
    });
}

void ArchiveWindowController::offerExtractionOf(const std::string &member, const QString &name)
{
    if (!window_)
        return;
    auto *alert = new QMessageBox(QMessageBox::Information, QStringLiteral("Varnel"), Texts::noProgramFor(name),
                                  QMessageBox::NoButton, window_);
    alert->setObjectName(QStringLiteral("noProgramAlert"));
    alert->setInformativeText(QStringLiteral("可以把它解压出来，再用别的程序打开。"));
    auto *extract = alert->addButton(QStringLiteral("解压到…"), QMessageBox::ActionRole);
    alert->setDefaultButton(alert->addButton(QStringLiteral("好"), QMessageBox::AcceptRole));
    widenAlert(alert);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    QPointer<ArchiveWindowController> self(this);
    connect(alert, &QMessageBox::finished, this, [self, alert, extract, member] {
        if (self && alert->clickedButton() == extract)
            self->run(PathSet{member}, Texts::selectionLabel(1));
    });
    alert->open();
}

void ArchiveWindowController::showProperties()
{
    if (!window_ || !listing_)
        return;
    std::int64_t diskBytes = 0;
    int volumes = 1;
    try {
        const auto all = ArchiveReader::volumesOf(Work::nativePath(archiveURL_));
        volumes = int(all.size());
        for (const auto &v : all) {
            std::error_code ignored;
            const auto size = std::filesystem::file_size(v, ignored);
            diskBytes += ignored ? 0 : std::int64_t(size);
        }
    } catch (const ArchiveError &) {
        std::error_code ignored;
        diskBytes = std::int64_t(std::filesystem::file_size(Work::nativePath(archiveURL_), ignored));
    }
    auto *box = new QDialog(window_);
    box->setObjectName(QStringLiteral("propertiesWindow"));
    box->setWindowTitle(QStringLiteral("属性 — ") + window_->windowTitle());
    auto *form = new QFormLayout;
    for (const Texts::PropertyRow &row : Texts::properties(*listing_, diskBytes, volumes, listingNeededPassword_)) {
        auto *value = new QLabel(row.value);
        value->setTextFormat(Qt::PlainText);
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        value->setWordWrap(true);
        form->addRow(row.label + QStringLiteral("："), value);
    }
    auto *buttons = new QDialogButtonBox;
    buttons->addButton(QStringLiteral("好"), QDialogButtonBox::AcceptRole);
    connect(buttons, &QDialogButtonBox::accepted, box, &QDialog::accept);
    auto *column = new QVBoxLayout(box);
    column->addLayout(form);
    column->addWidget(buttons);
    box->setMinimumWidth(380);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->open();
}

void ArchiveWindowController::testArchive()
{
    if (!window_)
        return;
    auto sheet = std::make_shared<ProgressSheet>(NativePath::display(Texts::testingTitle(archiveURL_)));
    sheet->begin(window_);
    const std::string path = Work::nativePath(archiveURL_);
    const auto passphrase = passphrase_;
    const std::optional<ArchiveTextEncoding> encoding = listing_ ? listing_->usedEncoding : forcedEncoding_;
    QPointer<ArchiveWindowController> self(this);
    Work::pool().start([=] {
        std::optional<ArchiveError> error;
        std::int64_t files = 0;
        try {
            files = ArchiveReader(path, passphrase).test(encoding, [sheet](const ArchiveReader::Progress &p) {
                return Work::reportBytes(sheet, p.completedBytes, p.totalBytes, p.currentPath);
            });
        } catch (const ArchiveError &e) {
            error = e;
        }
        Work::onGuiThread([=] {
            sheet->end();
            if (!self)
                return;
            if (error && isPasswordError(*error)) {
                // As extraction does: ask, then run the same test again with the password.
                self->retryWithPassword(
                    passphrase.has_value(), QStringLiteral("测试"), [self] { self->testArchive(); },
                    [self] { emit self->testFinished(false); });
                return;
            }
            if (error && error->kind() == ArchiveError::Kind::cancelled) {
                emit self->testFinished(false);
                return;
            }
            if (error)
                self->showTestResult(NativePath::display(Texts::testFailureTitle(self->archiveURL_)), Texts::failureDescription(*error, 0), false);
            else
                self->showTestResult(Texts::testPassed(files), self->window_->windowTitle(), true);
        });
    });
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
    if (tops.empty())
        return nullptr;
    PathSet members;
    for (const QModelIndex &row : rows)
        members.merge(model_->node(row.siblingAtColumn(0))->allPaths());

    int error = 0;
    const QString folder = workspace_->freshFolder(&error);
    if (folder.isEmpty()) {
        showFailure(Texts::cannotCreateFolder(QStringLiteral("varnel"), error));
        return nullptr;
    }
    try {
        ArchiveReader(Work::nativePath(archiveURL_), passphrase_)
            .extract(Work::nativePath(folder),
                     {members, std::nullopt, listing_ ? std::make_shared<const ArchiveListing>(*listing_) : nullptr, {}});
    } catch (const ArchiveError &e) {
        Work::removeQuietly(folder);
        if (isPasswordError(e)) {
            // A drag cannot wait for a prompt: take the password now, the next drag uses it.
            askPassword(passphrase_.has_value(), [this](std::optional<QString> password) {
                if (password)
                    passphrase_ = password->toStdString();
            });
        } else {
            showFailure(Texts::failureDescription(e, extractionCause(e, archiveURL_, folder)), Texts::Failed::extracting);
        }
        return nullptr;
    } catch (const std::filesystem::filesystem_error &e) {
        Work::removeQuietly(folder);
        showFailure(Texts::cannotCreateFolder(folder, e.code().value()));
        return nullptr;
    }
    QList<QUrl> urls;
    for (const std::string &top : tops)
        urls << NativePath::toUrl(folder + QLatin1Char('/') + NativePath::decode(QByteArray::fromStdString(top)));
    auto *data = new QMimeData;
    data->setUrls(urls);
    return data;
}

void ArchiveWindowController::showTestResult(const QString &title, const QString &description, bool passed)
{
    showNotice(title, description, passed);
    emit testFinished(passed);
}

void ArchiveWindowController::showNotice(const QString &title, const QString &description, bool good)
{
    if (!window_)
        return;
    auto *alert = new QMessageBox(good ? QMessageBox::Information : QMessageBox::Warning, QStringLiteral("Varnel"), title,
                                  QMessageBox::NoButton, window_);
    alert->setObjectName(QStringLiteral("testAlert"));
    alert->setInformativeText(description);
    alert->addButton(QStringLiteral("好"), QMessageBox::AcceptRole);
    widenAlert(alert);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    alert->open();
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
    ask->setDefaultButton(keep);
    ask->setEscapeButton(keep);
    ask->setAttribute(Qt::WA_DeleteOnClose);
    ask->setWindowModality(Qt::WindowModal);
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
        self->applyChanges(std::move(changes), ArchiveEditor::Collision::replace);
    });
    ask->open();
}

void ArchiveWindowController::renameCurrent()
{
    if (!editable_)
        return;
    const QModelIndex current = outlineView_->currentIndex().siblingAtColumn(0);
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
    QTimer::singleShot(400, window_, [sheet, host, finished] {
        if (!*finished && host)
            sheet->begin(host);
    });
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
                self->keepViewForReload();
                self->reload();
                return;
            }
            if (isPasswordError(*error)) {
                self->retryWithPassword(
                    passphrase.has_value(), QStringLiteral("修改"), [self, changes, onCollision] { self->applyChanges(changes, onCollision); },
                    [self] { emit self->archiveChanged(false); });
                return;
            }
            if (error->kind() != ArchiveError::Kind::cancelled)
                self->showFailure(Texts::failureDescription(*error, 0), Texts::Failed::changing);
            emit self->archiveChanged(false);
        });
    });
}

void ArchiveWindowController::keepViewForReload()
{
    KeptView kept;
    std::vector<QModelIndex> pending;
    for (int r = 0; r < model_->rowCount(); ++r)
        pending.push_back(model_->index(r, 0));
    while (!pending.empty()) {
        const QModelIndex i = pending.back();
        pending.pop_back();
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

void ArchiveWindowController::watchOpenedCopy(const QString &copy, const std::string &member)
{
    if (!editable_)
        return;
    if (!copyWatcher_) {
        copyWatcher_ = new QFileSystemWatcher(this);
        // Editors often save by writing a new file and renaming it over the old one, which ends
        // a watch on the file: its folder is watched too.
        connect(copyWatcher_, &QFileSystemWatcher::fileChanged, this, &ArchiveWindowController::openedCopyChanged);
        connect(copyWatcher_, &QFileSystemWatcher::directoryChanged, this, [this](const QString &folder) {
            for (const auto &[copy, opened] : openedCopies_)
                if (QFileInfo(copy).absolutePath() == folder)
                    openedCopyChanged(copy);
        });
    }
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
    if (!info.exists() || !info.isFile())
        return;
    const qint64 modified = info.lastModified().toMSecsSinceEpoch();
    if (modified == found->second.modified)
        return;
    found->second.modified = modified;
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
        const std::size_t slash = member.find_last_of('/');
        const std::string folder = slash == std::string::npos ? std::string() : member.substr(0, slash);
        self->applyChanges({ArchiveEditor::Change::add({std::filesystem::path(Work::nativePath(copy))}, folder)},
                           ArchiveEditor::Collision::replace);
    });
    ask->open();
}
