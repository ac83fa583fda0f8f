#include "ArchiveTreeModel.h"

#include "Formatting.h"
#include "Icons.h"

#include <QApplication>
#include <QPalette>

using kestrum::ArchiveNode;

ArchiveTreeModel::ArchiveTreeModel(QObject *parent) : QAbstractItemModel(parent)
{
    setRoot(kestrum::ArchiveTree::build({}));
}

void ArchiveTreeModel::setRoot(ArchiveNode::Ptr root)
{
    beginResetModel();
    root_ = std::move(root);
    places_.clear();
    folderSizes_.clear();
    recordPlaces(*root_);
    endResetModel();
}

void ArchiveTreeModel::recordPlaces(const ArchiveNode &root)
{
    // Iterative, like the tree's own walks: depth costs heap, not stack.
    std::vector<const ArchiveNode *> pending{&root};
    while (!pending.empty()) {
        const ArchiveNode *node = pending.back();
        pending.pop_back();
        const auto &children = node->children();
        for (int row = 0; row < static_cast<int>(children.size()); ++row) {
            places_.emplace(children[row].get(), Place{node, row});
            pending.push_back(children[row].get());
        }
    }
}

const ArchiveNode *ArchiveTreeModel::node(const QModelIndex &index) const
{
    return index.isValid() ? static_cast<const ArchiveNode *>(index.internalPointer()) : root_.get();
}

QModelIndex ArchiveTreeModel::index(int row, int column, const QModelIndex &parent) const
{
    if (column < 0 || column >= ColumnCount || (parent.isValid() && parent.column() != 0))
        return {};
    const ArchiveNode *p = node(parent);
    if (row < 0 || row >= static_cast<int>(p->children().size()))
        return {};
    return createIndex(row, column, p->children()[row].get());
}

QModelIndex ArchiveTreeModel::parent(const QModelIndex &child) const
{
    if (!child.isValid())
        return {};
    const auto place = places_.find(node(child));
    if (place == places_.end() || place->second.parent == root_.get())
        return {};
    const auto grand = places_.find(place->second.parent);
    return createIndex(grand->second.row, 0, const_cast<ArchiveNode *>(place->second.parent));
}

int ArchiveTreeModel::rowCount(const QModelIndex &parent) const
{
    if (parent.column() > 0)
        return 0;
    return static_cast<int>(node(parent)->children().size());
}

int ArchiveTreeModel::columnCount(const QModelIndex &) const
{
    return ColumnCount;
}

bool ArchiveTreeModel::hasChildren(const QModelIndex &parent) const
{
    if (parent.column() > 0)
        return false;
    const ArchiveNode *n = node(parent);
    return n->isDirectory() && !n->children().empty();
}

QVariant ArchiveTreeModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid())
        return {};
    const ArchiveNode &n = *node(index);
    switch (role) {
    case Qt::DisplayRole:
        switch (index.column()) {
        case NameColumn: return Texts::nameCell(n);
        case SizeColumn:
            if (n.isDirectory()) {
                auto cached = folderSizes_.find(&n);
                if (cached == folderSizes_.end())
                    cached = folderSizes_.emplace(&n, Texts::sizeCell(n)).first;
                return cached->second;
            }
            return Texts::sizeCell(n);
        default: return Texts::dateCell(n);
        }
    case Qt::DecorationRole:
        if (index.column() == NameColumn)
            return n.isDirectory() ? Icons::folder() : Icons::file();
        return {};
    case Qt::ForegroundRole:
        if (index.column() != NameColumn)
            return QApplication::palette().color(QPalette::PlaceholderText);
        return {};
    case Qt::ToolTipRole:
        return index.column() == NameColumn ? QString::fromStdString(n.path()) : QVariant();
    default:
        return {};
    }
}

QVariant ArchiveTreeModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case NameColumn: return QStringLiteral("名称");
    case SizeColumn: return QStringLiteral("大小");
    case DateColumn: return QStringLiteral("修改时间");
    }
    return {};
}
