#pragma once

#include <kestrum/ArchiveEntry.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kestrum {

// One node of the member tree. A node owns its children; its parent is a weak reference that
// reads absent once the tree's root has been released.
class ArchiveNode {
public:
    using Ptr = std::shared_ptr<ArchiveNode>;

    ArchiveNode(std::string path, std::string name, bool isDirectory, std::optional<ArchiveEntry> entry);

    const std::string &path() const { return path_; }
    const std::string &name() const { return name_; }
    bool isDirectory() const { return isDirectory_; }
    const std::optional<ArchiveEntry> &entry() const { return entry_; }
    const std::vector<Ptr> &children() const { return children_; }
    Ptr parent() const { return parent_.lock(); }
    void setParent(const Ptr &parent) { parent_ = parent; }

    // Computed on every read by walking the subtree.
    std::int64_t totalSize() const;
    std::int64_t fileCount() const;
    // The member paths of this node and everything below it that stand for listed members.
    std::unordered_set<std::string> allPaths() const;

private:
    friend struct ArchiveTree;
    class NameOrder;
    void sortRecursively(const NameOrder &order);
    template <typename Visit>
    void walk(bool intoFiles, Visit visit) const;

    std::string path_;
    std::string name_;
    bool isDirectory_;
    std::optional<ArchiveEntry> entry_;
    std::vector<Ptr> children_;
    std::weak_ptr<ArchiveNode> parent_;
};

struct ArchiveTree {
    // The tree of a listing: implied folders filled in, every level sorted folders first, then
    // by name in the desktop's natural order (locale-aware, case-insensitive, numbers by value).
    static ArchiveNode::Ptr build(const std::vector<ArchiveEntry> &entries);

private:
    using NodeMap = std::unordered_map<std::string, ArchiveNode::Ptr>;
    static ArchiveNode::Ptr ensureParent(const std::string &path, NodeMap &nodes, const ArchiveNode::Ptr &root);
};

} // namespace kestrum
