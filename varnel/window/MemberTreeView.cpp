#include "window/MemberTreeView.h"

#include "platform/NativePath.h"

#include <QDrag>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QMimeData>
#include <QUrl>

namespace {

// Only files from elsewhere (a file manager) are taken, never this tree's own rows.
QStringList localFiles(const QMimeData *data)
{
    QStringList files;
    if (data)
        for (const QUrl &url : data->urls())
            if (url.isLocalFile())
                files << NativePath::fromUrl(url);
    return files;
}

} // namespace

void MemberTreeView::startDrag(Qt::DropActions)
{
    const QModelIndexList rows = selectionModel()->selectedRows();
    if (rows.isEmpty() || !makeDragData)
        return;
    QMimeData *data = makeDragData(rows);
    if (!data)
        return;
    auto *drag = new QDrag(this);
    drag->setMimeData(data);
    drag->exec(Qt::CopyAction, Qt::CopyAction);
}

void MemberTreeView::dragEnterEvent(QDragEnterEvent *event)
{
    if (acceptsFiles && event->source() != this && !localFiles(event->mimeData()).isEmpty())
        event->acceptProposedAction();
    else
        event->ignore();
}

void MemberTreeView::dragMoveEvent(QDragMoveEvent *event)
{
    if (acceptsFiles && event->source() != this)
        event->acceptProposedAction();
    else
        event->ignore();
}

void MemberTreeView::dropEvent(QDropEvent *event)
{
    const QStringList files = localFiles(event->mimeData());
    if (!acceptsFiles || event->source() == this || files.isEmpty() || !onDropFiles) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    onDropFiles(files, indexAt(event->position().toPoint()));
}

void MemberTreeView::keyPressEvent(QKeyEvent *event)
{
    // "*" opens everything below; the view lays that out recursively, and a path thousands
    // of folders deep would overflow the stack.
    if (event->key() == Qt::Key_Asterisk) {
        expandRecursively(currentIndex(), 64);
        return;
    }
    // Return belongs to the tree alone: a window-wide shortcut would also fire from the
    // encoding pop-up and the filter box.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && onReturn
        && !(event->modifiers() & ~Qt::KeypadModifier)) {
        onReturn();
        return;
    }
    QTreeView::keyPressEvent(event);
}
