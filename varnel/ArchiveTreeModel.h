#pragma once

#include <kestrum/ArchiveTree.h>

#include <QAbstractItemModel>

#include <unordered_map>

// The member tree behind the archive window's outline: three columns (name, size, date).
// Rows are the ArchiveNode children as ArchiveTree ordered them; nothing is copied per row,
// so even a huge archive costs only what the view asks for.
class ArchiveTreeModel : public QAbstractItemModel {
    Q_OBJECT
public:
    enum Column { NameColumn, SizeColumn, DateColumn, ColumnCount };

    explicit ArchiveTreeModel(QObject *parent = nullptr);

    void setRoot(kestrum::ArchiveNode::Ptr root);
    const kestrum::ArchiveNode::Ptr &root() const { return root_; }
    const kestrum::ArchiveNode *node(const QModelIndex &index) const;

    QModelIndex index(int row, int column, const QModelIndex &parent = {}) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    bool hasChildren(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    struct Place {
        const kestrum::ArchiveNode *parent;
        int row;
    };
    void recordPlaces(const kestrum::ArchiveNode &node);

    kestrum::ArchiveNode::Ptr root_;
    // Where each node sits, so parent() needs no search among siblings.
    std::unordered_map<const kestrum::ArchiveNode *, Place> places_;
    // A folder's "N 项" walks its subtree; the tree never changes, so remember it.
    mutable std::unordered_map<const kestrum::ArchiveNode *, QString> folderSizes_;
};
