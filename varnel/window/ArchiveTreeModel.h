#pragma once

#include <kestrum/ArchiveTree.h>

#include <QAbstractItemModel>

#include <functional>
#include <unordered_map>
#include <vector>

// The member tree behind the archive window's outline: three columns (name, size, date).
// Rows are the ArchiveNode children as ArchiveTree ordered them; nothing is copied per row,
// so even a huge archive costs only what the view asks for. A filter narrows the rows to
// names containing a text, with their folders and, below a matching folder, its contents.
// Sorting by a column keeps folders first in either order; rows are then copied per folder.
class ArchiveTreeModel : public QAbstractItemModel {
    Q_OBJECT
public:
    enum Column { NameColumn, SizeColumn, DateColumn, ColumnCount };
    // The member path of a row (Qt::UserRole).
    static constexpr int PathRole = Qt::UserRole;

    explicit ArchiveTreeModel(QObject *parent = nullptr);

    void setRoot(kestrum::ArchiveNode::Ptr root);
    const kestrum::ArchiveNode::Ptr &root() const { return root_; }
    const kestrum::ArchiveNode *node(const QModelIndex &index) const;

    // Case-insensitive, anywhere in the name; empty shows everything.
    void setFilter(const QString &text);
    const QString &filter() const { return filter_; }
    // With a filter: the folders that hold a match below them, to be shown expanded (the
    // first 64 levels only).
    QModelIndexList foldersWithMatches() const;
    // With a filter: the first row, top to bottom, whose own name matches; invalid without one.
    QModelIndex firstMatch() const;
    // With a filter: how many members below a folder match (0 without a filter).
    int matchesBelow(const kestrum::ArchiveNode *folder) const;

    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;
    int sortColumn() const { return sortColumn_; }
    Qt::SortOrder sortOrder() const { return sortOrder_; }

    QModelIndex index(int row, int column, const QModelIndex &parent = {}) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    bool hasChildren(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    // A name edited in place is handed to onRename (the tree changes only when the archive does).
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    // Names can be edited in place: the archive can be changed.
    bool editable = false;
    std::function<void(const kestrum::ArchiveNode *, const QString &)> onRename;

private:
    struct Place {
        const kestrum::ArchiveNode *parent;
        int row;
    };
    void recordPlaces(const kestrum::ArchiveNode &node);
    void applyFilter();
    bool isDefaultOrder() const { return sortColumn_ == NameColumn && sortOrder_ == Qt::AscendingOrder; }
    // Rows come from shownChildren_ rather than the tree itself.
    bool materialized() const { return !filter_.isEmpty() || !isDefaultOrder(); }
    void sortShown();
    int childCount(const kestrum::ArchiveNode *node) const;
    const kestrum::ArchiveNode *child(const kestrum::ArchiveNode *node, int row) const;
    QModelIndex indexOf(const kestrum::ArchiveNode *node) const;

    kestrum::ArchiveNode::Ptr root_;
    // Where each node sits, so parent() needs no search among siblings.
    std::unordered_map<const kestrum::ArchiveNode *, Place> places_;
    // A folder's "N 项" walks its subtree; the tree never changes, so remember it.
    mutable std::unordered_map<const kestrum::ArchiveNode *, QString> folderSizes_;

    QString filter_;
    // Case-folded names, made at the first filter of a tree.
    std::unordered_map<const kestrum::ArchiveNode *, QString> foldedNames_;
    // With a filter: the shown children of each shown folder, where each shown node sits, and
    // the folders with a match below.
    std::unordered_map<const kestrum::ArchiveNode *, std::vector<const kestrum::ArchiveNode *>> shownChildren_;
    std::unordered_map<const kestrum::ArchiveNode *, Place> shownPlaces_;
    std::vector<const kestrum::ArchiveNode *> openFolders_;
    std::vector<const kestrum::ArchiveNode *> firstMatches_;
    std::unordered_map<const kestrum::ArchiveNode *, int> matchCounts_;

    int sortColumn_ = NameColumn;
    Qt::SortOrder sortOrder_ = Qt::AscendingOrder;
    // Subtree byte totals, made at the first sort by size of a tree.
    std::unordered_map<const kestrum::ArchiveNode *, std::int64_t> totals_;
};
