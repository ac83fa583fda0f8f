#include <kestrum/ArchiveTree.h>

#include "common/PathPieces.h"

#include <unicode/brkiter.h>
#include <unicode/coll.h>
#include <unicode/utext.h>

#include <algorithm>
#include <numeric>
#include <unordered_map>

namespace kestrum {

namespace {

// ICU's collator for the user's locale with numeric ordering on and case ignored: the order a
// desktop file manager shows. Under the C/POSIX locale ICU picks en_US_POSIX, whose tailoring
// sorts every capital before every small letter, so that locale falls back to plain en_US.
class NameOrder {
public:
    NameOrder()
    {
        icu::Locale locale = icu::Locale::getDefault();
        if (std::string_view(locale.getVariant()) == "POSIX" || std::string_view(locale.getLanguage()).empty())
            locale = icu::Locale::getUS();
        UErrorCode status = U_ZERO_ERROR;
        collator_.reset(icu::Collator::createInstance(locale, status));
        if (U_FAILURE(status) || !collator_) {
            status = U_ZERO_ERROR;
            collator_.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
        }
        if (collator_) {
            collator_->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
            collator_->setStrength(icu::Collator::SECONDARY);
        }
    }

    bool less(const std::string &a, const std::string &b) const
    {
        if (!collator_)
            return a < b;
        UErrorCode status = U_ZERO_ERROR;
        return collator_->compareUTF8(a, b, status) == UCOL_LESS;
    }

private:
    std::unique_ptr<icu::Collator> collator_;
};

// Length in user-perceived characters (extended grapheme clusters).
class GraphemeCounter {
public:
    GraphemeCounter()
    {
        UErrorCode status = U_ZERO_ERROR;
        iterator_.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status))
            iterator_.reset();
    }

    std::size_t count(const std::string &text)
    {
        const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
        if (ascii || !iterator_) {
            // In ASCII only CR LF forms a cluster of two.
            std::size_t n = text.size();
            for (std::size_t i = 1; i < text.size(); ++i)
                n -= text[i - 1] == '\r' && text[i] == '\n';
            return n;
        }
        UErrorCode status = U_ZERO_ERROR;
        UText *ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
        iterator_->setText(ut, status);
        std::size_t n = 0;
        for (int32_t p = iterator_->first(); (p = iterator_->next()) != icu::BreakIterator::DONE;)
            ++n;
        utext_close(ut);
        return n;
    }

private:
    std::unique_ptr<icu::BreakIterator> iterator_;
};

// The walks below use an explicit stack rather than recursion, so nesting depth costs heap,
// not thread stack.
// A file node can have children (a file "a" listed after "a/x"); its size and count are its
// own, so `intoFiles` false stops there, while its paths still include everything below it.
template <typename Visit>
void walk(const ArchiveNode &from, bool intoFiles, Visit visit)
{
    std::vector<const ArchiveNode *> pending{&from};
    while (!pending.empty()) {
        const ArchiveNode *node = pending.back();
        pending.pop_back();
        visit(*node);
        if (node->isDirectory() || intoFiles)
            for (const auto &child : node->children())
                pending.push_back(child.get());
    }
}

// Children by name, all in one table keyed by (parent, name): finding a path costs the length
// of the path, never the paths above it.
class Children {
public:
    ArchiveNode *find(const ArchiveNode *parent, std::string_view name) const
    {
        const auto found = table_.find(Key{parent, name});
        return found == table_.end() ? nullptr : found->second;
    }
    // The name is viewed in the child's own name, which lives as long as the tree.
    void add(const ArchiveNode *parent, ArchiveNode *child) { table_[Key{parent, child->name()}] = child; }
    void reserve(std::size_t count) { table_.reserve(count); }

private:
    using Key = std::pair<const ArchiveNode *, std::string_view>;
    struct Hash {
        std::size_t operator()(const Key &key) const noexcept
        {
            return std::hash<std::string_view>()(key.second) * 31 + std::hash<const void *>()(key.first);
        }
    };
    std::unordered_map<Key, ArchiveNode *, Hash> table_;
};

} // namespace

ArchiveNode::ArchiveNode(std::string name, bool isDirectory, std::optional<ArchiveEntry> entry)
    : name_(std::move(name)), isDirectory_(isDirectory), entry_(std::move(entry))
{
}

ArchiveNode::~ArchiveNode()
{
    // A chain 60,000 folders deep would otherwise end in 60,000 nested destructor calls. A
    // child someone else still holds keeps its subtree.
    std::vector<Ptr> pending = std::move(children_);
    while (!pending.empty()) {
        Ptr node = std::move(pending.back());
        pending.pop_back();
        if (node.use_count() == 1) {
            for (auto &child : node->children_)
                pending.push_back(std::move(child));
            node->children_.clear();
        }
    }
}

std::string ArchiveNode::path() const
{
    // A listed member's node carries its path as listed; an implied folder has none of its own.
    std::vector<const std::string *> names;
    std::string prefix;
    Ptr holder; // keeps each parent alive while it is read
    for (const ArchiveNode *node = this; node;) {
        if (node->entry_) {
            prefix = node->entry_->path;
            break;
        }
        if (!node->name_.empty()) // the root's is
            names.push_back(&node->name_);
        holder = node->parent_.lock();
        node = holder.get();
    }
    std::string result = std::move(prefix);
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
        if (!result.empty())
            result += '/';
        result += **name;
    }
    return result;
}

std::int64_t ArchiveNode::totalSize() const
{
    // A directory's own entry size is never added; files add their declared size.
    std::int64_t total = 0;
    walk(*this, false, [&](const ArchiveNode &n) {
        if (!n.isDirectory() && n.entry())
            total += n.entry()->size;
    });
    return total;
}

std::int64_t ArchiveNode::fileCount() const
{
    std::int64_t count = 0;
    walk(*this, false, [&](const ArchiveNode &n) { count += n.isDirectory() ? 0 : 1; });
    return count;
}

std::unordered_set<std::string> ArchiveNode::allPaths() const
{
    std::unordered_set<std::string> paths;
    walk(*this, true, [&](const ArchiveNode &n) {
        if (n.entry())
            paths.insert(n.entry()->path);
    });
    return paths;
}

ArchiveNode::Ptr ArchiveTree::build(const std::vector<ArchiveEntry> &entries)
{
    auto root = std::make_shared<ArchiveNode>(std::string(), true, std::nullopt);
    Children children;
    children.reserve(entries.size() * 2 + 1);

    // Shorter paths first, so a listed folder is always processed before anything inside it.
    GraphemeCounter graphemes;
    std::vector<std::size_t> lengths(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        lengths[i] = graphemes.count(entries[i].path);
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return lengths[a] < lengths[b]; });

    for (std::size_t index : order) {
        const ArchiveEntry &entry = entries[index];
        const auto pieces = detail::pathPieces(entry.path);
        // Only a path in plain form ("a/b": no leading, doubled or trailing "/") is the path of
        // the folder its pieces lead to; "/etc" stands beside an implied "etc", not for it.
        std::size_t joined = pieces.empty() ? 0 : pieces.size() - 1;
        for (auto piece : pieces)
            joined += piece.size();
        const bool plain = !pieces.empty() && joined == entry.path.size();

        // Down to the parent, filling in implied folders on the way.
        ArchiveNode *parent = root.get();
        for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
            if (ArchiveNode *found = children.find(parent, pieces[i])) {
                parent = found;
                continue;
            }
            auto implied = std::make_shared<ArchiveNode>(std::string(pieces[i]), true, std::nullopt);
            implied->setParent(parent->shared_from_this());
            parent->children_.push_back(implied);
            children.add(parent, implied.get());
            parent = implied.get();
        }
        if (plain && entry.isDirectory) {
            // A listed folder whose place an implied one already took is that folder.
            if (const ArchiveNode *existing = children.find(parent, pieces.back()); existing && !existing->entry())
                continue;
        }
        auto node = std::make_shared<ArchiveNode>(entry.name(), entry.isDirectory, entry);
        node->setParent(parent->shared_from_this());
        parent->children_.push_back(node);
        if (plain)
            children.add(parent, node.get());
    }
    // Every level: folders first, then the names in order.
    const NameOrder names;
    std::vector<ArchiveNode *> pending{root.get()};
    while (!pending.empty()) {
        ArchiveNode *node = pending.back();
        pending.pop_back();
        std::stable_sort(node->children_.begin(), node->children_.end(), [&](const ArchiveNode::Ptr &a, const ArchiveNode::Ptr &b) {
            if (a->isDirectory_ != b->isDirectory_)
                return a->isDirectory_;
            return names.less(a->name_, b->name_);
        });
        for (const auto &child : node->children_)
            pending.push_back(child.get());
    }
    return root;
}

} // namespace kestrum
