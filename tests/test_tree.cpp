/*
 * Builds archive trees from hand-written entry lists and checks their shape, order, totals, parent
 * links and cost. Most shape tests turn the tree into indented text and compare it with the
 * expected lines, so one comparison covers nesting, order and whether each folder was listed or
 * implied. The query tests walk the nodes directly, because sizes, counts and path sets do not
 * show in that text. The last test runs in a child process, since it lowers a resource limit and
 * may crash.
 */
#include <kestrum/ArchiveTree.h>

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <clocale>
#include <unicode/locid.h>

using namespace kestrum;
using Paths = std::unordered_set<std::string>;

namespace {

// The default size of 1 lets a forgotten file show up in a total. Apart from that default, only
// the fourth value differs from the folder helper: it is the directory flag.
ArchiveEntry f(std::string path, std::int64_t size = 1) { return {std::move(path), size, std::nullopt, false, false, false}; }
ArchiveEntry d(std::string path, std::int64_t size = 0) { return {std::move(path), size, std::nullopt, true, false, false}; }

// The tree as indented lines: "name" for members, "name*" for implied folders.
void print(const ArchiveNode &node, int depth, std::vector<std::string> &out)
{
    for (const auto &child : node.children()) {
        out.push_back(std::string(depth * 2, ' ') + child->name() + (child->entry() ? "" : "*") + (child->isDirectory() ? "/" : ""));
        // One call per level, which is fine for the small trees here; the 60,000-level test walks
        // with a loop instead.
        print(*child, depth + 1, out);
    }
}

// The root itself is not printed, so its children stand at depth 0 without indentation.
std::vector<std::string> lines(const ArchiveNode::Ptr &root)
{
    std::vector<std::string> out;
    print(*root, 0, out);
    return out;
}

using Lines = std::vector<std::string>;

} // namespace

TEST(ArchiveTree, EmptyListingGivesABareRoot)
{
    const auto root = ArchiveTree::build({});
    EXPECT_TRUE(root->children().empty());
    EXPECT_TRUE(root->isDirectory());
    EXPECT_EQ(root->totalSize(), 0);
    EXPECT_EQ(root->fileCount(), 0);
    EXPECT_TRUE(root->allPaths().empty());
}

TEST(ArchiveTree, ShapesForTheCasesThatMatter)
{
    struct Row {
        const char *name;
        std::vector<ArchiveEntry> entries;
        Lines expected;
    };
    // Duplicates are kept, and a later member hangs below the last match: with "d" listed twice,
    // "d/1" and "d/2" both go under the second. In the same way "a/in" lands under the file "a"
    // listed after the folder "a". A listed "/etc" does not serve as parent for "/etc/passwd",
    // which gets an implied "etc" instead.
    const std::vector<Row> rows{
        {"implied chain", {f("a/b/c.txt")}, {"a*/", "  b*/", "    c.txt"}},
        {"listed folder after its child", {f("a/x"), d("a")}, {"a/", "  x"}},
        {"natural order", {f("b.txt"), d("A"), f("a.txt"), f("file10"), f("file2")}, {"A/", "a.txt", "b.txt", "file2", "file10"}},
        {"duplicate files", {f("x.txt"), f("x.txt")}, {"x.txt", "x.txt"}},
        {"duplicate folders", {d("d"), d("d"), f("d/1"), f("d/2")}, {"d/", "d/", "  1", "  2"}},
        {"file and folder of one name", {d("a"), f("a"), f("a/in")}, {"a/", "a", "  in"}},
        {"absolute next to implied", {d("/etc"), f("/etc/passwd")}, {"etc/", "etc*/", "  passwd"}},
        {"listed folder below an implied one", {f("p/q/r"), d("p/q")}, {"p*/", "  q/", "    r"}},
        {"numbers in Chinese names", {f("文件10"), f("文件2"), f("File1")}, {"File1", "文件2", "文件10"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(lines(ArchiveTree::build(row.entries)), row.expected);
    }
}

TEST(ArchiveTree, QueriesWalkTheSubtree)
{
    const auto root = ArchiveTree::build({d("a", 4096), f("a/x", 10), f("a/b/c", 5), f("top", 7), f("top", 7)});
    // 10 + 5 + 7 + 7 = 29; the 4096 of the folder "a" stays out.
    EXPECT_EQ(root->totalSize(), 29);
    EXPECT_EQ(root->fileCount(), 4);
    // The set folds the two "top" files into one path, while fileCount still counts both. The
    // implied "a/b" has no entry and so is absent.
    EXPECT_EQ(root->allPaths(), (Paths{"a", "a/x", "a/b/c", "top"}));
    const auto &a = root->children()[0];
    EXPECT_EQ(a->path(), "a");
    EXPECT_EQ(a->totalSize(), 15) << "a listed folder's own size is not added";
    EXPECT_EQ(a->allPaths(), (Paths{"a", "a/x", "a/b/c"}));
    // The implied folder b sorts ahead of the file x, hence index 0.
    const auto &implied = a->children()[0];
    EXPECT_EQ(implied->path(), "a/b");
    EXPECT_FALSE(implied->entry());
    EXPECT_EQ(implied->allPaths(), Paths{"a/b/c"});
    EXPECT_EQ(implied->parent(), a);
    EXPECT_EQ(a->parent(), root);
    EXPECT_EQ(root->parent(), nullptr);
}

TEST(ArchiveTree, AFileWithMembersBelowItCountsOnlyItself)
{
    const auto root = ArchiveTree::build({d("a"), f("a", 3), f("a/in", 5)});
    ASSERT_EQ(lines(root), (Lines{"a/", "a", "  in"}));
    const auto &file = root->children()[1];
    // The sum stops at a file: its own 3 counts and the 5 of "a/in" below does not, so the root
    // also reports 3 and one file. allPaths still goes on down and returns both.
    EXPECT_EQ(file->totalSize(), 3);
    EXPECT_EQ(file->fileCount(), 1);
    EXPECT_EQ(file->allPaths(), (Paths{"a", "a/in"}));
    EXPECT_EQ(root->totalSize(), 3);
    EXPECT_EQ(root->fileCount(), 1);
}

TEST(ArchiveTree, ParentReadsAbsentOnceTheRootIsGone)
{
    auto root = ArchiveTree::build({f("a/b")});
    // Copies of the shared pointers, not references: a reference would point into the children of
    // a node that the reset below may destroy.
    const auto leaf = root->children()[0]->children()[0];
    const auto folder = root->children()[0];
    ASSERT_EQ(leaf->parent(), folder);
    root.reset();
    EXPECT_EQ(folder->parent(), nullptr);
    EXPECT_EQ(leaf->parent(), folder) << "held by the caller, so still alive";
}

TEST(ArchiveTree, LengthIsCountedInUserPerceivedCharacters)
{
    // "e\u0301" is one character in two code points; as bytes or code points the folder
    // would look longer than its child and be implied first.
    const auto root = ArchiveTree::build({f("e\u0301e\u0301e\u0301/x"), d("e\u0301e\u0301e\u0301"), f("abcd")});
    // No star on the folder means its listed entry was used, although it comes after its child in
    // the input. It also stands before "abcd", as folders precede files.
    EXPECT_EQ(lines(root), (Lines{"e\u0301e\u0301e\u0301/", "  x", "abcd"}));
}

TEST(ArchiveTree, NaturalOrderHoldsInCAndChineseLocales)
{
    const std::vector<ArchiveEntry> entries{f("file10"), f("b.txt"), f("file2"), f("a.txt"), f("B"), f("中文"), f("阿")};
    // ICU's default locale belongs to the whole process, so it is put back at the end for the
    // tests that follow. The EXPECT checks between do not leave the test when they fail, so the
    // restore is still reached.
    const icu::Locale before = icu::Locale::getDefault();
    UErrorCode status = U_ZERO_ERROR;

    icu::Locale::setDefault(icu::Locale("en_US_POSIX"), status);
    EXPECT_EQ(lines(ArchiveTree::build(entries)), (Lines{"a.txt", "B", "b.txt", "file2", "file10", "中文", "阿"}));

    icu::Locale::setDefault(icu::Locale("zh_CN"), status);
    const Lines zh = lines(ArchiveTree::build(entries));
    EXPECT_EQ(zh.front(), "阿") << "pinyin order puts Han first under zh_CN";
    EXPECT_LT(std::find(zh.begin(), zh.end(), "file2"), std::find(zh.begin(), zh.end(), "file10"));

    icu::Locale::setDefault(before, status);
}

TEST(ArchiveTree, DepthCostsLinearMemoryAndNoStack)
{
    // 60,000 levels in one 120 KB path: paths kept per node would need 3.6 GB, and a recursive
    // release would overflow the stack. Run in a child under an address-space limit (none
    // under the sanitizer, which reserves terabytes of shadow memory).
    constexpr int depth = 60000;
    // The limit and any crash stay in the child; a thrown exception reaches the parent as a status
    // other than 0.
    const int status = testsupport::inChild([] {
#if !defined(__SANITIZE_ADDRESS__)
        const rlimit limit{1ULL << 30, 1ULL << 30};
        setrlimit(RLIMIT_AS, &limit);
#endif
        std::string path;
        for (int i = 0; i < depth; ++i)
            path += "d/";
        path += "leaf";
        // The listed "d/d" falls on the second level of the chain, so one real entry sits among
        // implied folders.
        auto root = ArchiveTree::build({f(path, 9), d("d/d")});
        const ArchiveNode *node = root.get();
        int levels = 0;
        // Ends at the leaf after 60,000 folders and one file, which is 60,001 steps or depth + 1.
        while (!node->children().empty()) {
            node = node->children().front().get();
            ++levels;
        }
        if (levels != depth + 1 || node->path() != path || root->totalSize() != 9 || root->fileCount() != 1)
            throw std::runtime_error("wrong tree");
        if (!root->children().front()->children().front()->entry())
            throw std::runtime_error("the listed folder d/d lost its entry");
        if (root->children().front()->children().front()->children().front()->path() != "d/d/d")
            throw std::runtime_error("implied path below a listed one");
        // Releasing the chain here keeps the destructor's stack use inside what the child's status
        // reports.
        root.reset();
    });
    EXPECT_EQ(status, 0);
}
