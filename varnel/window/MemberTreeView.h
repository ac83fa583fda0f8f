#pragma once

#include <QTreeView>

#include <functional>

class QMimeData;

// The archive window's member tree. Drags hand over real files, extracted when the drag starts;
// files dropped from a file manager are handed on; Return and "*" are its own keys.
class MemberTreeView : public QTreeView {
public:
    using QTreeView::QTreeView;

    std::function<QMimeData *(const QModelIndexList &)> makeDragData;
    std::function<void()> onReturn;
    // Files dropped from outside onto the tree: the folder under the drop ("" for the top).
    std::function<void(const QStringList &, const QModelIndex &)> onDropFiles;
    bool acceptsFiles = false;

protected:
    void startDrag(Qt::DropActions) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
};
