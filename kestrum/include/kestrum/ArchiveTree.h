#pragma once

#include <kestrum/ArchiveEntry.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace kestrum {

// One node of the member tree. A node owns its children; its parent is a weak reference that
// reads absent once the tree's root has been released. A node keeps its own name, not its
// path, so a tree costs memory in proportion to the listing however deep its paths go.
class ArchiveNode : public std::enable_shared_from_this<ArchiveNode> {
public:
    using Ptr = std::shared_ptr<ArchiveNode>;

    ArchiveNode(std::string name, bool isDirectory, std::optional<ArchiveEntry> entry);
    // Releases the subtree without recursion, so depth costs no thread stack.
    ~ArchiveNode();
    ArchiveNode(const ArchiveNode &) = delete;
    ArchiveNode &operator=(const ArchiveNode &) = delete;

    // The member's path for a listed member; for an implied folder, built from the names above
    // it while the tree is alive (costs its depth).
    std::string path() const;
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
    friend struct ArchiveTree; // builds and sorts the children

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
};

} // namespace kestrum
