/*
 * Serves an archive's node tree to Qt views from one of two sources. With no filter and ascending
 * name order, rows are read straight from the nodes' children and places_; otherwise they come
 * from shownChildren_ and shownPlaces_. setRoot, setFilter and sort all rebuild that second source
 * through applyFilter, which ends in sortShown, and they do so inside a model reset or a layout
 * change. An index carries the raw node pointer, so it is good only while root_ holds the same
 * tree.
 */
#include "window/ArchiveTreeModel.h"

#include "texts/MemberTexts.h"
#include "widgets/Icons.h"
#include "widgets/Widgets.h"

#include <QApplication>
#include <QPalette>

#include <algorithm>
#include <climits>

using kestrum::ArchiveNode;

namespace {
// Depth counts from 0 for top-level folders, so depths 0 to 63 may be listed for opening.
constexpr int kMaxOpenDepth = 64;
}

ArchiveTreeModel::ArchiveTreeModel(QObject *parent) : QAbstractItemModel(parent)
{
    // node() and childCount() use root_ without a null check, so an empty tree fills it until a
    // real one is set.
    setRoot(kestrum::ArchiveTree::build({}));
}

void ArchiveTreeModel::setRoot(ArchiveNode::Ptr root)
{
    beginResetModel();
    root_ = std::move(root);
    // These caches are keyed by node address. Entries of the old tree would dangle, and a new node
    // at a reused address would pick up a stale value. The filter text and sort order are kept and
    // applied to the new tree.
    places_.clear();
    folderSizes_.clear();
    foldedNames_.clear();
    totals_.clear();
    recordPlaces(*root_);
    applyFilter();
    endResetModel();
}

void ArchiveTreeModel::setFilter(const QString &text)
{
    const QString trimmed = text.trimmed();
    // Returning early avoids a needless reset, which would make the view forget its open folders
    // and selection. Adding a trailing space, for example, changes nothing.
    if (trimmed == filter_)
        return;
    beginResetModel();
    filter_ = trimmed;
    applyFilter();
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
            // The root itself gets no entry. Later lookups rely on that: a node missing from
            // places_ is the root and has no parent to pass sums to.
            places_.emplace(children[row].get(), Place{node, row});
            pending.push_back(children[row].get());
        }
    }
}

void ArchiveTreeModel::applyFilter()
{
    // Cleared before the early return, so going back to the plain tree leaves no old matches,
    // counts or folders to open.
    shownChildren_.clear();
    shownPlaces_.clear();
    openFolders_.clear();
    firstMatches_.clear();
    matchCounts_.clear();
    if (!materialized())
        return;
    const QString needle = filter_.toCaseFolded();
    // Folding happens once per tree: later filters reuse the names, and setRoot empties the map to
    // force a new pass.
    if (!filter_.isEmpty() && foldedNames_.empty()) {
        foldedNames_.reserve(places_.size());
        for (const auto &[node, place] : places_)
            foldedNames_.emplace(node, QString::fromStdString(node->name()).toCaseFolded());
    }

    // Pre-order list (parents before children), then a backward pass marks matches below.
    std::vector<const ArchiveNode *> order;
    order.reserve(places_.size() + 1);
    std::vector<const ArchiveNode *> pending{root_.get()};
    while (!pending.empty()) {
        const ArchiveNode *n = pending.back();
        pending.pop_back();
        order.push_back(n);
        // Children are pushed last to first so that they pop first to last. The rows gathered
        // below therefore keep the tree's order, which stands when no sort follows.
        for (auto it = n->children().rbegin(); it != n->children().rend(); ++it)
            pending.push_back(it->get());
    }
    std::unordered_map<const ArchiveNode *, bool> matches;
    if (!filter_.isEmpty()) {
        matches.reserve(order.size());
        // Going backwards, a node is reached after everything below it, so its count is complete
        // when passed up. With the filter "doc", a folder "docs" holding "doc1" and "doc2" has a
        // count of 2 and adds 3 to its parent, itself included.
        for (auto it = order.rbegin(); it != order.rend(); ++it) {
            const ArchiveNode *n = *it;
            // The root is not a row, so its own name must not count as a match.
            const bool self = n != root_.get() && foldedNames_[n].contains(needle);
            matches[n] = self;
            const int below = matchCounts_[n] + (self ? 1 : 0);
            if (below > 0)
                if (const auto place = places_.find(n); place != places_.end())
                    matchCounts_[place->second.parent] += below;
        }
    }
    // A node shows when it matches, holds a match, or lies inside a matching folder.
    std::unordered_map<const ArchiveNode *, bool> insideMatch;
    std::unordered_map<const ArchiveNode *, int> depth;
    // Going forwards, the parent's depth and insideMatch are already set when a child reads them.
    for (const ArchiveNode *n : order) {
        if (n == root_.get())
            continue;
        const ArchiveNode *parent = places_.at(n).parent;
        depth[n] = parent == root_.get() ? 0 : depth[parent] + 1;
        // The flag passes down level by level. If "docs" matches, "docs/img" inherits from the
        // match and "docs/img/a.png" inherits from img's flag, though neither name matches.
        const bool inherited = insideMatch[parent] || (parent != root_.get() && matches[parent]);
        insideMatch[n] = inherited;
        const bool holdsMatch = matchCounts_.count(n) && matchCounts_[n] > 0;
        // A node skipped here has no match below and lies in no matching folder, so its
        // descendants are skipped too. Hence the parent of a shown node is itself shown or is the
        // root, which firstMatch needs for its walk upwards.
        if (!filter_.isEmpty() && !(matches[n] || holdsMatch || inherited))
            continue;
        shownChildren_[parent].push_back(n);
        if (matches[n])
            firstMatches_.push_back(n);
        // QTreeView lays out expanded rows recursively: thousands of nested open folders
        // overflow its stack, so matches deeper than this stay inside a closed folder.
        if (holdsMatch && depth[n] < kMaxOpenDepth)
            openFolders_.push_back(n);
    }
    sortShown();
}

void ArchiveTreeModel::sortShown()
{
    // In the default order the rows already stand as the tree has them, so a filter alone needs no
    // sorting.
    if (!isDefaultOrder()) {
        // Totals cover the whole tree, not just the shown rows, so they survive filter changes and
        // a folder sorts by its full size even when some contents are hidden.
        if (sortColumn_ == SizeColumn && totals_.empty()) {
            // One backward pass over a pre-order list sums every folder.
            std::vector<const ArchiveNode *> order;
            std::vector<const ArchiveNode *> pending{root_.get()};
            while (!pending.empty()) {
                const ArchiveNode *n = pending.back();
                pending.pop_back();
                order.push_back(n);
                for (const auto &c : n->children())
                    pending.push_back(c.get());
            }
            for (auto it = order.rbegin(); it != order.rend(); ++it) {
                const ArchiveNode *n = *it;
                // Only a file's own size is added; folders and nodes without an entry start at 0.
                // The children came earlier in this backward pass, so files of 300 and 200 bytes
                // give their folder 500, which then goes up to its parent.
                totals_[n] += n->entry() && !n->isDirectory() ? n->entry()->size : 0;
                if (const auto place = places_.find(n); place != places_.end())
                    totals_[place->second.parent] += totals_[n];
            }
        }
        const bool descending = sortOrder_ == Qt::DescendingOrder;
        // Undated members get the smallest key, so within their group they come first ascending
        // and last descending. For the name column the key is the row in the tree, so descending
        // simply reverses the tree's order.
        const auto key = [this](const ArchiveNode *n) -> std::int64_t {
            switch (sortColumn_) {
            case SizeColumn: return totals_[n];
            case DateColumn:
                return n->entry() && n->entry()->modified ? n->entry()->modified->time_since_epoch().count() : INT64_MIN;
            default: return places_.at(n).row;
            }
        };
        for (auto &[parent, rows] : shownChildren_) {
            // Stable, so equal keys keep the tree's name order.
            std::stable_sort(rows.begin(), rows.end(), [&](const ArchiveNode *a, const ArchiveNode *b) {
                // Compared before the direction is applied, which keeps folders on top in
                // descending order as well.
                if (a->isDirectory() != b->isDirectory())
                    return a->isDirectory();
                const std::int64_t ka = key(a), kb = key(b);
                return descending ? ka > kb : ka < kb;
            });
        }
    }
    // Rows are numbered after sorting, because parent() and indexOf() must report the final
    // positions. This also runs for a filter in default order.
    for (const auto &[parent, rows] : shownChildren_)
        for (int row = 0; row < static_cast<int>(rows.size()); ++row)
            shownPlaces_[rows[row]] = Place{parent, row};
}

void ArchiveTreeModel::sort(int column, Qt::SortOrder order)
{
    // Besides unknown columns, this drops a repeat of the current order, which would rebuild all
    // rows for nothing.
    if (column < 0 || column >= ColumnCount || (column == sortColumn_ && order == sortOrder_))
        return;
    emit layoutAboutToBeChanged();
    const QModelIndexList before = persistentIndexList();
    // Persistent indexes hold row numbers that the rebuild makes stale, so their nodes are noted
    // first and looked up again afterwards. This is how the view keeps its selection and open
    // folders across a sort.
    std::vector<const ArchiveNode *> nodes;
    nodes.reserve(before.size());
    for (const QModelIndex &index : before)
        nodes.push_back(node(index));
    sortColumn_ = column;
    sortOrder_ = order;
    applyFilter();
    QModelIndexList after;
    after.reserve(before.size());
    for (int i = 0; i < before.size(); ++i) {
        const QModelIndex moved = indexOf(nodes[i]);
        // indexOf answers in column 0, so the original column is put back.
        after << (moved.isValid() ? moved.siblingAtColumn(before[i].column()) : QModelIndex());
    }
    changePersistentIndexList(before, after);
    emit layoutChanged();
}

QModelIndex ArchiveTreeModel::firstMatch() const
{
    // The first in pre-order among the matches is the first row on screen, whatever the order.
    const ArchiveNode *best = nullptr;
    // A path lists the row numbers from the top level down, and vectors compare element by
    // element: {0, 3} comes before {1}, and a folder {1} before its own content {1, 0}.
    std::vector<int> bestPath;
    for (const ArchiveNode *n : firstMatches_) {
        std::vector<int> path;
        for (const ArchiveNode *at = n; at != root_.get();) {
            const Place &place = shownPlaces_.at(at);
            path.push_back(place.row);
            at = place.parent;
        }
        std::reverse(path.begin(), path.end());
        if (!best || path < bestPath) {
            best = n;
            bestPath = std::move(path);
        }
    }
    return best ? indexOf(best) : QModelIndex();
}

int ArchiveTreeModel::matchesBelow(const ArchiveNode *folder) const
{
    // The folder's own name is not part of its count.
    const auto found = matchCounts_.find(folder);
    return found == matchCounts_.end() ? 0 : found->second;
}

QModelIndexList ArchiveTreeModel::foldersWithMatches() const
{
    // Parents come before the folders inside them, as openFolders_ was filled in pre-order.
    QModelIndexList folders;
    for (const ArchiveNode *n : openFolders_)
        folders << indexOf(n);
    return folders;
}

int ArchiveTreeModel::childCount(const ArchiveNode *node) const
{
    if (!materialized())
        return static_cast<int>(node->children().size());
    // A folder without shown children has no entry, which means 0 rows.
    const auto shown = shownChildren_.find(node);
    return shown == shownChildren_.end() ? 0 : static_cast<int>(shown->second.size());
}

const ArchiveNode *ArchiveTreeModel::child(const ArchiveNode *node, int row) const
{
    // The row is not checked here; index() tests it against childCount first.
    if (!materialized())
        return node->children()[row].get();
    return shownChildren_.at(node)[row];
}

QModelIndex ArchiveTreeModel::indexOf(const ArchiveNode *node) const
{
    // The root is in neither map, so it yields the invalid index that Qt uses for the top level.
    const auto &places = materialized() ? shownPlaces_ : places_;
    const auto place = places.find(node);
    if (place == places.end())
        return {};
    return createIndex(place->second.row, 0, const_cast<ArchiveNode *>(node));
}

const ArchiveNode *ArchiveTreeModel::node(const QModelIndex &index) const
{
    // The invalid index stands for the root, which lets rowCount and index treat the top level
    // like any folder.
    return index.isValid() ? static_cast<const ArchiveNode *>(index.internalPointer()) : root_.get();
}

QModelIndex ArchiveTreeModel::index(int row, int column, const QModelIndex &parent) const
{
    if (column < 0 || column >= ColumnCount || (parent.isValid() && parent.column() != 0))
        return {};
    const ArchiveNode *p = node(parent);
    if (row < 0 || row >= childCount(p))
        return {};
    return createIndex(row, column, const_cast<ArchiveNode *>(child(p, row)));
}

QModelIndex ArchiveTreeModel::parent(const QModelIndex &child) const
{
    if (!child.isValid())
        return {};
    const auto &places = materialized() ? shownPlaces_ : places_;
    const auto place = places.find(node(child));
    if (place == places.end() || place->second.parent == root_.get())
        return {};
    return indexOf(place->second.parent);
}

int ArchiveTreeModel::rowCount(const QModelIndex &parent) const
{
    // Children hang off column 0. The invalid index has column -1 and passes this test.
    if (parent.column() > 0)
        return 0;
    return childCount(node(parent));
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
    // A folder with no rows to show gets no expander.
    return n->isDirectory() && childCount(n) > 0;
}

Qt::ItemFlags ArchiveTreeModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    const Qt::ItemFlags base = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled;
    return editable && index.column() == NameColumn ? base | Qt::ItemIsEditable | Qt::ItemIsDropEnabled : base;
}

bool ArchiveTreeModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (!index.isValid() || role != Qt::EditRole || index.column() != NameColumn || !onRename)
        return false;
    const ArchiveNode *n = node(index);
    const QString name = value.toString().trimmed();
    if (name.isEmpty() || name == QString::fromStdString(n->name()))
        return false;
    onRename(n, name);
    // False even after the hand-over: the node still has its old name, so the cell must not count
    // as changed.
    return false;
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
            // While a filter finds something below a folder, its size cell shows the number of
            // matches instead.
            if (n.isDirectory() && matchesBelow(&n) > 0)
                return Texts::matchCount(matchesBelow(&n));
            if (n.isDirectory()) {
                auto cached = folderSizes_.find(&n);
                if (cached == folderSizes_.end())
                    cached = folderSizes_.emplace(&n, Texts::sizeCell(n)).first;
                return cached->second;
            }
            return Texts::sizeCell(n);
        default: return Texts::dateCell(n);
        }
    case Qt::EditRole:
        return index.column() == NameColumn ? QVariant(QString::fromStdString(n.name())) : QVariant();
    case Qt::DecorationRole:
        if (index.column() == NameColumn)
            return n.isDirectory() ? Icons::folder() : Icons::file();
        return {};
    case Qt::ForegroundRole:
        if (index.column() != NameColumn)
            return QApplication::palette().color(QPalette::PlaceholderText);
        return {};
    case Qt::ToolTipRole:
        return plainToolTip(Texts::memberToolTip(n));
    case PathRole:
        return QString::fromStdString(n.path());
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
