/*
 * Shows the start window, whose one view takes files dropped on it or picked with its button. Both
 * ways end in onDrop, which the controller points at the coordinator's handle(), so the view does
 * not decide what becomes of the files. During a drag isTargeted_ links the drag handlers to the
 * painting: each handler that sets it also calls update(), and paintEvent() draws the dashed frame
 * only while it is true.
 */
#include "shell/DropWindowController.h"

#include "platform/FileChooser.h"
#include "platform/NativePath.h"
#include "shell/AppCoordinator.h"
#include "widgets/Icons.h"
#include "widgets/Widgets.h"

#include <QDragEnterEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QUrl>
#include <QVBoxLayout>

DropView::DropView(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("dropView"));
    setAcceptDrops(true);
    buildLabels();
}

void DropView::buildLabels()
{
    auto *icon = new QLabel;
    icon->setObjectName(QStringLiteral("icon"));
    icon->setPixmap(Icons::archive(secondaryTextColor(this)).pixmap(44, 44));

    auto *title = new QLabel(QStringLiteral("把文件拖到这里"));
    title->setObjectName(QStringLiteral("titleLabel"));
    title->setAlignment(Qt::AlignCenter);
    styleLabel(title, 17, true, 0);

    auto *hint = new QLabel(QStringList{QStringLiteral("压缩包 → 打开看里面有什么"),
                                        QStringLiteral("文件或文件夹 → 打包成 zip / 7z"), QString(),
                                        QStringLiteral("支持 7z、rar、zip、tar.*、iso、cab 等")}
                                .join(QLatin1Char('\n')));
    hint->setObjectName(QStringLiteral("hintLabel"));
    hint->setAlignment(Qt::AlignCenter);
    styleLabel(hint, 12, false, 1);

    auto *button = new QPushButton(QStringLiteral("选择文件…"));
    button->setObjectName(QStringLiteral("chooseButton"));
    button->setMinimumHeight(32);
    connect(button, &QPushButton::clicked, this, &DropView::chooseFiles);

    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(24, 0, 24, 0);
    stack->setSpacing(12);
    stack->addStretch(1);
    // The labels and the button are created without a parent; adding them to the layout makes them
    // children of this view. The equal stretches before and after keep the group vertically
    // centred.
    for (QWidget *w : {static_cast<QWidget *>(icon), static_cast<QWidget *>(title), static_cast<QWidget *>(hint),
                       static_cast<QWidget *>(button)})
        stack->addWidget(w, 0, Qt::AlignHCenter);
    stack->addStretch(1);
}

// Keeps local files only, so a drag of one file and one web link yields one path. Callers treat an
// empty result as a reason to refuse the drag.
QStringList DropView::urls(const QMimeData *mime)
{
    QStringList paths;
    if (!mime || !mime->hasUrls())
        return paths;
    for (const QUrl &url : mime->urls())
        if (url.isLocalFile())
            paths << NativePath::fromUrl(url);
    return paths;
}

// Serves enter and move events alike, so the answer and the highlight are worked out afresh on
// each move.
void DropView::answerDrag(QDragMoveEvent *event)
{
    // A drag that started in one of our own windows (members dragged out of an archive) has a
    // source here; dropping it back would only pack our own temporary copies.
    isTargeted_ = !event->source() && !urls(event->mimeData()).isEmpty();
    update();
    if (isTargeted_) {
        // Copy is named explicitly because a source that is told its files were moved may delete
        // the originals.
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

void DropView::dragEnterEvent(QDragEnterEvent *event)
{
    answerDrag(event);
}

void DropView::dragMoveEvent(QDragMoveEvent *event)
{
    answerDrag(event);
}

void DropView::dragLeaveEvent(QDragLeaveEvent *)
{
    isTargeted_ = false;
    update();
}

void DropView::dropEvent(QDropEvent *event)
{
    // A drop is not followed by a leave event, so the highlight has to be cleared here as well.
    isTargeted_ = false;
    update();
    // Repeats both conditions of answerDrag(): a drag from one of our own windows counts as having
    // no paths and is refused.
    const QStringList paths = event->source() ? QStringList() : urls(event->mimeData());
    if (paths.isEmpty()) {
        event->ignore();
        return;
    }
    event->setDropAction(Qt::CopyAction);
    event->accept();
    if (onDrop)
        onDrop(paths);
}

void DropView::paintEvent(QPaintEvent *event)
{
    QPainter p(this);
    p.fillRect(event->rect(), palette().color(QPalette::Window));
    if (!isTargeted_)
        return;
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(palette().color(QPalette::Highlight), 2);
    // With a pen 2 wide, 7.0 / 2 = 3.5 widths stands for a dash of 7 and 5.0 / 2 = 2.5 widths for
    // a gap of 5.
    pen.setDashPattern({7.0 / 2, 5.0 / 2}); // Qt measures dashes in pen widths
    p.setPen(pen);
    // The inset of 12 on each side turns the 460 by 320 view into a frame of 436 by 296.
    p.drawRoundedRect(QRectF(rect()).adjusted(12, 12, -12, -12), 14, 14);
}

void DropView::chooseFiles()
{
    const QStringList chosen = FileChooser::filesAndFolders(QStringLiteral("选择文件"));
    if (!chosen.isEmpty() && onDrop)
        onDrop(chosen);
}

DropWindowController::DropWindowController(QObject *parent) : QObject(parent)
{
    window_ = new QMainWindow;
    window_->setObjectName(QStringLiteral("dropWindow"));
    window_->setWindowTitle(QStringLiteral("Varnel"));
    window_->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint);
    view_ = new DropView;
    view_->setFixedSize(460, 320);
    view_->onDrop = [](const QStringList &paths) { AppCoordinator::shared().handle(paths); };
    window_->setCentralWidget(view_);
    // Ties the window to its layout's size hint, so the fixed view plus the menu bar set the size
    // and the user cannot change it.
    window_->layout()->setSizeConstraint(QLayout::SetFixedSize);
}

DropWindowController::~DropWindowController()
{
    // The window was created without a parent, so no other widget deletes it and that falls to the
    // controller.
    delete window_.data();
}

void DropWindowController::showWindow()
{
    if (!window_)
        return;
    // Only a window coming out of hiding is centred; one already visible, even if minimised, keeps
    // the place the user gave it. adjustSize() goes first because the centring uses the resulting
    // size.
    if (!window_->isVisible()) {
        window_->adjustSize();
        if (QScreen *screen = QGuiApplication::primaryScreen())
            window_->move(screen->availableGeometry().center() - window_->rect().center());
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
}
