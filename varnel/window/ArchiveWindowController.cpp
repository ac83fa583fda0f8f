/*
 * Builds the archive window and keeps its member tree in step with the filter box, the sort header
 * and the keyboard. The constructor creates the window, then the model, then the widgets, and
 * calls reload last, since the other steps provide what a listing is shown in. Typed filter text
 * reaches the model through a short timer and applyFilter, which also opens the folders worth
 * seeing. Window geometry and sort choice are kept in QSettings and so carry over to later
 * windows.
 */
#include "window/ArchiveWindowController.h"

#include "platform/MemberFiles.h"
#include "shell/Work.h"
#include "texts/Format.h"
#include "texts/ListingTexts.h"
#include "widgets/Widgets.h"
#include "window/ArchiveTreeModel.h"
#include "window/MemberTreeView.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

using namespace kestrum;

namespace {

const QString kGeometryKey = QStringLiteral("ArchiveWindow/geometry");
const QString kSortColumnKey = QStringLiteral("ArchiveWindow/sortColumn");
const QString kSortOrderKey = QStringLiteral("ArchiveWindow/sortOrder");

} // namespace

ArchiveWindowController::ArchiveWindowController(const QString &archivePath, QObject *parent)
    : QObject(parent), archiveURL_(archivePath), workspace_(std::make_unique<MemberWorkspace>())
{
    // The window has no parent, so the destructor has to delete it.
    window_ = new QMainWindow;
    window_->setObjectName(QStringLiteral("archiveWindow"));
    window_->resize(760, 520);
    window_->setMinimumSize(560, 360);
    // A split set is known by its first volume, whichever volume was opened.
    window_->setWindowTitle(NativePath::display(Texts::fileName(Work::firstVolume(archivePath))));
    window_->setWindowFilePath(NativePath::display(archivePath));
    // Comes after resize so that a saved geometry wins. With nothing saved the byte array is
    // empty, the call fails and 760 by 520 stays.
    window_->restoreGeometry(QSettings().value(kGeometryKey).toByteArray());
    window_->installEventFilter(this);

    // Needed before buildLayout, where configureOutlineView attaches the model to the view.
    model_ = new ArchiveTreeModel(this);
    buildLayout();
    // The tree takes the first focus: on the encoding pop-up an arrow key would switch encodings.
    outlineView_->setFocus();
    reload();
}

ArchiveWindowController::~ArchiveWindowController()
{
    // The flag is shared with the listing's worker, so it stays alive for that worker after this
    // object is gone.
    if (listingStop_)
        listingStop_->store(true);
    // The QPointer is null if the window was already deleted, and deleting null does nothing.
    delete window_.data();
}

QString ArchiveWindowController::workspaceFolder() const
{
    return workspace_->root();
}

bool ArchiveWindowController::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == window_ && event->type() == QEvent::Close) {
        // The event is not consumed: it falls through to the base class below, so the window still
        // closes after its geometry is stored and the private folder removed.
        QSettings().setValue(kGeometryKey, window_->saveGeometry());
        workspace_->remove();
        emit closing();
    } else if (watched == window_ && event->type() == QEvent::Show) {
        // The menu bar sits inside the window here: the minimum grows by what the content needs,
        // so the bottom margin survives at the smallest size.
        window_->setMinimumSize(window_->minimumSizeHint().expandedTo(QSize(560, 360)));
    } else if (watched == filterField_ && event->type() == QEvent::KeyPress
               && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape && !filterField_->text().isEmpty()) {
        // Escape is consumed only when there is text to clear; in an empty box it goes on to the
        // field. clear() starts the filter timer through textChanged, and applyFilter stops it
        // again and shows the full tree without the delay.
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
    // The first entry carries an invalid QVariant, which tells "no forced encoding" apart from the
    // integer codes of the others.
    encodingPopUp_->addItem(Texts::encodingItem(std::nullopt), QVariant());
    for (ArchiveTextEncoding e : ArchiveTextEncoding::allCases())
        encodingPopUp_->addItem(Texts::encodingItem(e), int(e.value()));
    encodingPopUp_->setCurrentIndex(0);
    encodingPopUp_->setToolTip(QStringLiteral("老的 Windows 压缩包不写编码标记，中文名可能要手动选 GBK"));
    encodingPopUp_->setFocusPolicy(Qt::StrongFocus);
    // activated fires on a choice by the user, not when code sets the index as above.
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
    // A change restarts the single-shot timer, so filtering waits for a pause in typing. Changes
    // at 0, 100 and 200 ms lead to one run at about 350 ms.
    connect(filterField_, &QLineEdit::textChanged, filterTimer_, qOverload<>(&QTimer::start));
    connect(filterField_, &QLineEdit::returnPressed, this, &ArchiveWindowController::goToFirstMatch);

    QToolButton *addButton = buildEditActions();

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
    // The text is shown literally, so markup in a comment is not rendered.
    commentLabel_->setTextFormat(Qt::PlainText);
    commentLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    styleLabel(commentLabel_, 12, false, 1);
    commentLabel_->hide();
    column->addWidget(commentLabel_);

    // The local pointer keeps the MemberTreeView type, because the callbacks and attachEditing
    // need it while outlineView_ is a plain QTreeView.
    auto *view = new MemberTreeView;
    view->makeDragData = [this](const QModelIndexList &rows) { return dragData(rows); };
    view->onReturn = [this] { activateDefault(); };
    outlineView_ = view;
    outlineView_->setObjectName(QStringLiteral("outlineView"));
    outlineView_->setMinimumHeight(260);
    // The selection handler connected in there uses extractSelectedButton_, which is created
    // further down, so no row may be selected before then.
    configureOutlineView();
    attachEditing(view);
    column->addWidget(outlineView_, 1);

    statusLabel_ = new ElidedLabel;
    statusLabel_->setObjectName(QStringLiteral("statusLabel"));
    styleLabel(statusLabel_, 11, false, 2);

    extractSelectedButton_ = new QPushButton(QStringLiteral("解压选中"));
    extractSelectedButton_->setObjectName(QStringLiteral("extractSelectedButton"));
    // Stays disabled until the tree's selection handler sees a selected row.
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
    // Must precede the selection connection below: setModel gives the view a new selection model,
    // and a connection to an earlier one would go unheard.
    outlineView_->setModel(model_);
    outlineView_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    outlineView_->setSelectionBehavior(QAbstractItemView::SelectRows);
    outlineView_->setAlternatingRowColors(true);
    outlineView_->setUniformRowHeights(true);
    // Folders stay first in every order; the user's last choice holds for every window.
    const QSettings settings;
    // Set before the handler that saves changes is connected, so restoring the choice does not
    // write it back. A missing or unknown stored order counts as ascending.
    outlineView_->header()->setSortIndicator(settings.value(kSortColumnKey, int(ArchiveTreeModel::NameColumn)).toInt(),
                                             settings.value(kSortOrderKey, int(Qt::AscendingOrder)).toInt() == int(Qt::DescendingOrder)
                                                 ? Qt::DescendingOrder
                                                 : Qt::AscendingOrder);
    // Enabling this sorts the model at once by the indicator, so the indicator has to be in place
    // already.
    outlineView_->setSortingEnabled(true);
    connect(outlineView_->header(), &QHeaderView::sortIndicatorChanged, this, [](int column, Qt::SortOrder order) {
        QSettings().setValue(kSortColumnKey, column);
        QSettings().setValue(kSortOrderKey, int(order));
    });
    // A double click goes to openMember, which toggles folders itself; expansion by the view as
    // well would cancel that out.
    outlineView_->setExpandsOnDoubleClick(false);
    outlineView_->setIconSize(QSize(16, 16));
    outlineView_->setTextElideMode(Qt::ElideMiddle);
    outlineView_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    outlineView_->setDragEnabled(true);
    outlineView_->setDragDropMode(QAbstractItemView::DragDrop);
    outlineView_->setDefaultDropAction(Qt::CopyAction);
    // Editing starts with the platform's edit key alone, leaving double click free for opening
    // members.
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
        // Setting the width emits sectionResized again, but with 180, which fails this test, so
        // the handler does not loop. Dragging to 150 springs back to 180.
        if (section == ArchiveTreeModel::NameColumn && size < 180)
            outlineView_->setColumnWidth(section, 180);
    });
}

void ArchiveWindowController::expandTopFolders()
{
    // Opens top-level folders without closing deeper ones that are already open.
    for (int row = 0; row < model_->rowCount(); ++row) {
        const QModelIndex index = model_->index(row, 0);
        if (model_->node(index)->isDirectory())
            outlineView_->expand(index);
    }
}

QModelIndex ArchiveWindowController::indexForPath(const std::string &path) const
{
    // Starts at the invalid index, the top level, and goes down one path piece at a time. An empty
    // path therefore returns the same invalid index as a path that is not found.
    QModelIndex at;
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string piece = path.substr(start, end - start);
        // Steps past the slash. For "docs/a.txt" the first piece ends at 4 and the next starts at
        // 5; that one ends at 10, and start becomes 11, which ends the loop.
        start = end + 1;
        // Leading, doubled and trailing slashes give empty pieces, so "docs//a.txt" finds the same
        // row as "docs/a.txt".
        if (piece.empty())
            continue;
        QModelIndex found;
        // The search goes through the model's current rows, so a member hidden by the filter is
        // not found.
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
    // Return and Escape call this directly; a timer still pending would run it a second time.
    filterTimer_->stop();
    model_->setFilter(filterField_->text());
    // Expansion has to follow setFilter, whose reset collapses the tree. The model's trimmed text
    // is tested, so a box holding just spaces counts as no filter.
    if (model_->filter().isEmpty()) {
        expandTopFolders();
        return;
    }
    // This also runs when the text is unchanged, so pressing Return again reopens matching folders
    // the user had closed.
    for (const QModelIndex &folder : model_->foldersWithMatches())
        outlineView_->expand(folder);
}

void ArchiveWindowController::toggleExpansion(const QModelIndex &index)
{
    if (!index.isValid())
        return;
    // Expansion belongs to the index in column 0, while the caller may pass any cell of the row.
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
    // The current row can lie outside the selection, for instance after a Ctrl-click deselects it.
    // Return then does nothing rather than act on a row that is not highlighted.
    if (!current.isValid() || !outlineView_->selectionModel()->isRowSelected(current.row(), current.parent()))
        return;
    if (model_->node(current)->isDirectory())
        toggleExpansion(current);
    else
        openMember(current);
}

void ArchiveWindowController::goToFirstMatch()
{
    // Applies the text now, so Return pressed within the 150 ms delay searches for what is in the
    // box and not for the previous filter.
    applyFilter();
    const QModelIndex first = model_->firstMatch();
    // Without a filter or a match the focus stays in the box, ready for more typing.
    if (!first.isValid())
        return;
    outlineView_->setFocus();
    outlineView_->setCurrentIndex(first);
    outlineView_->scrollTo(first);
}
