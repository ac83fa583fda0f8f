// How creation finds its sources: the walk that plans them and the thread that reads small
// files ahead of the encoders.

#include <kestrum/ArchiveReader.h>
#include <kestrum/ArchiveWriter.h>

#include "TestSupport.h"
#include "write/ReadAhead.h"
#include "write/Walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <map>
#include <thread>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kestrum;
using namespace testsupport;
using F = ArchiveFormat;
using Strings = std::vector<std::string>;

namespace {

// One planned item as text: what a writer takes from the plan.
std::string describe(const ArchiveWriter::PlannedItem &item, const detail::SourceAttributes &a)
{
    return item.archivePath + " <- " + item.source.string() + (item.isDirectory ? " dir" : "") + (item.isSymlink ? " link" : "")
           + " mode " + std::to_string(a.mode) + " perm " + std::to_string(a.perm) + " size " + std::to_string(a.size)
           + " mtime " + std::to_string(a.mtime) + "." + std::to_string(a.mtimeNanoseconds) + " -> " + a.linkTarget;
}

// What the walk must give, from the standard library's directory order and lstat by full path.
Strings expectedPlan(const fs::path &source)
{
    struct stat st {};
    EXPECT_EQ(::stat(source.c_str(), &st), 0);
    const std::string base = source.filename().string();
    Strings out{describe({source, base, true, false}, detail::attributesFrom(st))};
    for (const auto &entry : fs::recursive_directory_iterator(source)) {
        EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0);
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
            continue;
        detail::SourceAttributes a = detail::attributesFrom(st);
        if (S_ISLNK(st.st_mode)) {
            a.linkTarget = fs::read_symlink(entry.path()).string();
            a.size = std::int64_t(a.linkTarget.size());
        }
        const std::string archivePath = base + "/" + entry.path().lexically_relative(source).generic_string();
        out.push_back(describe({entry.path(), archivePath, S_ISDIR(st.st_mode), S_ISLNK(st.st_mode)}, a));
    }
    return out;
}

class Sources : public ::testing::Test {
protected:
    TempDir tmp;
};

} // namespace

// The walk looks at each entry relative to its folder; what it finds, and in which order, must
// be what a stat by full path in directory order finds.
TEST_F(Sources, TheWalkSeesWhatAStatByPathSees)
{
    const fs::path src = tmp / "src";
    fs::create_directories(src / "a/b/c");
    fs::create_directories(src / "empty");
    writeFile(src / ".hidden", "h");
    writeFile(src / "a/b/c/deep.txt", "deep");
    writeFile(src / "a/private", "p");
    fs::permissions(src / "a/private", fs::perms(0600));
    writeFile(src / "zero", "");
    for (int i = 0; i < 40; ++i)
        writeFile(src / "a" / ("f" + std::to_string(i)), std::string(std::size_t(i * 11), 'x'));
    fs::create_symlink("a/b/c/deep.txt", src / "to-file");
    fs::create_directory_symlink("a", src / "to-folder");
    fs::create_symlink("nowhere", src / "dangling");
    ASSERT_EQ(mkfifo((src / "a/pipe").c_str(), 0644), 0);
    const timespec times[2] = {{1600000000, 123456789}, {1600000000, 123456789}};
    ASSERT_EQ(utimensat(AT_FDCWD, (src / "a/private").c_str(), times, 0), 0);

    Strings skipped;
    const detail::Plan plan = detail::walk({src}, &skipped);
    ASSERT_EQ(plan.items.size(), plan.attributes.size());
    Strings walked;
    for (std::size_t i = 0; i < plan.items.size(); ++i)
        walked.push_back(describe(plan.items[i], plan.attributes[i]));
    EXPECT_EQ(walked, expectedPlan(src));
    EXPECT_EQ(skipped, Strings{"src/a/pipe"});
    EXPECT_EQ(ArchiveWriter::plan({src}).size(), plan.items.size());
}

// Every item comes out in plan order with the file's bytes, on any number of readers, also when the
// small files together hold more than the read-ahead may keep.
TEST_F(Sources, ReadAheadDeliversEveryItemInOrder)
{
    const fs::path src = tmp / "src";
    fs::create_directories(src / "sub");
    std::map<std::string, std::string> bytes;
    const std::size_t whole = std::size_t(detail::kReadWhole);
    // 100 files read whole of 128 KiB: more than the 8 MiB it may hold.
    for (int i = 0; i < 300; ++i) {
        const std::size_t sizes[] = {0, 1, 4000, whole, whole, whole + 1};
        const std::string name = (i % 2 ? "sub/f" : "f") + std::to_string(i);
        bytes[name] = randomBytes(sizes[i % 6], std::uint32_t(i));
        writeFile(src / name, bytes[name]);
    }
    fs::create_symlink("f0", src / "link");
    const detail::Plan plan = detail::walk({src}, nullptr);
    for (const unsigned readers : {0u, 1u, 3u}) {
        SCOPED_TRACE(std::to_string(readers) + " readers");
        detail::ReadAhead ahead(plan.items, &plan.attributes, readers);
        // Lets the reader fill what it may hold and wait for room.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (std::size_t i = 0; i < plan.items.size(); ++i) {
            const auto &item = plan.items[i];
            const detail::PreparedItem p = ahead.next();
            SCOPED_TRACE(item.archivePath);
            EXPECT_EQ(p.attributes.size, plan.attributes[i].size);
            const std::string name = item.source.lexically_relative(src).generic_string();
            if (item.isDirectory || item.isSymlink || bytes[name].size() > whole) {
                EXPECT_EQ(p.contents, nullptr);
            } else {
                ASSERT_NE(p.contents, nullptr);
                EXPECT_TRUE(std::string(p.contents->begin(), p.contents->end()) == bytes[name]);
            }
        }
    }
    // Without the plan's attributes each item is looked at on the way.
    detail::ReadAhead looking(plan.items, nullptr, 2);
    for (std::size_t i = 0; i < plan.items.size(); ++i)
        EXPECT_EQ(looking.next().attributes.mode, plan.attributes[i].mode) << plan.items[i].archivePath;
}

// A small file that changed since it was planned fails at its own turn, naming it; the items
// before it come out as they are.
TEST_F(Sources, ASmallFileChangedSinceThePlanFailsAtItsTurn)
{
    struct Row {
        const char *change;
        std::function<void(const fs::path &)> apply;
        ArchiveError expected;
    };
    const std::vector<Row> rows{
        {"shrinks", [](const fs::path &p) { fs::resize_file(p, 2); }, ArchiveError::sourceChanged("src/b")},
        {"grows", [](const fs::path &p) { writeFile(p, "bbbb and more"); }, ArchiveError::sourceChanged("src/b")},
        {"is removed", [](const fs::path &p) { fs::remove(p); }, ArchiveError::cannotOpen("b")},
        {"becomes a FIFO", [](const fs::path &p) { fs::remove(p), mkfifo(p.c_str(), 0644); }, ArchiveError::sourceChanged("src/b")},
        {"becomes a folder", [](const fs::path &p) { fs::remove(p), fs::create_directory(p); }, ArchiveError::sourceChanged("src/b")},
    };
    for (const Row &row : rows)
        for (const unsigned readers : {0u, 1u, 3u}) {
            SCOPED_TRACE(std::string(row.change) + " " + std::to_string(readers) + " readers");
            removeTree(tmp / "src");
            fs::create_directories(tmp / "src");
            writeFile(tmp / "src/a", "aaaa");
            writeFile(tmp / "src/b", "bbbb");
            const detail::Plan plan = detail::walk({tmp / "src/a", tmp / "src/b", tmp / "src/a"}, nullptr);
            row.apply(tmp / "src/b");
            // Named as a member below a folder would be.
            std::vector<ArchiveWriter::PlannedItem> items = plan.items;
            items[1].archivePath = "src/b";
            detail::ReadAhead ahead(items, &plan.attributes, readers);
            const auto first = ahead.next().contents;
            ASSERT_NE(first, nullptr);
            EXPECT_EQ(std::string(first->begin(), first->end()), "aaaa");
            try {
                ahead.next();
                ADD_FAILURE() << "no error";
            } catch (const ArchiveError &e) {
                EXPECT_EQ(e, row.expected);
            }
            EXPECT_NE(ahead.next().contents, nullptr);
        }
}

// Thousands of tiny members with long names: zip hands them to its workers in batches and the
// 7z header spans several LZMA2 blocks. Each archive is the same on one thread and on six, and
// gives back every file.
TEST_F(Sources, ManyTinyFilesPackTheSameOnAnyThreadCount)
{
    const std::string longName(180, 'n');
    const fs::path src = tmp / std::string(120, 's');
    fs::create_directories(src / "d0");
    fs::create_directories(src / "d1");
    for (int i = 0; i < 3000; ++i)
        writeFile(src / ("d" + std::to_string(i % 2)) / (longName + std::to_string(i)), std::string(std::size_t(i % 40), char('a' + i % 26)));
    for (F format : {F::zip, F::sevenZip, F::tarGz}) {
        SCOPED_TRACE(std::string(format.rawValue()));
        std::string bytes[2];
        for (int run = 0; run < 2; ++run) {
            const ThreadCount threads(run == 0 ? 1 : 6);
            const fs::path archive = tmp / ("t" + std::to_string(run) + "." + std::string(format.fileExtension()));
            EXPECT_EQ(ArchiveWriter().create(archive, {src}, {format, 6, {}}).files, 3000);
            bytes[run] = readFile(archive);
        }
        EXPECT_EQ(bytes[0].size(), bytes[1].size());
        EXPECT_TRUE(bytes[0] == bytes[1]);
        const fs::path archive = tmp / ("t1." + std::string(format.fileExtension()));
        EXPECT_EQ(run("7zz t '" + archive.string() + "' >/dev/null"), 0);
        const fs::path out = tmp / "out";
        removeTree(out);
        EXPECT_EQ(ArchiveReader(archive).extract(out), 3003);
        EXPECT_EQ(treeOf(out / src.filename()), treeOf(src));
        for (int i : {0, 1, 39, 2999}) {
            const fs::path name = fs::path("d" + std::to_string(i % 2)) / (longName + std::to_string(i));
            EXPECT_EQ(readFile(out / src.filename() / name), readFile(src / name)) << i;
        }
    }
}

// A folder we may not list is stored empty and the walk goes on; one that fails for another
// reason (here: no descriptors left, deep down) fails the plan instead of leaving the rest out
// unsaid.
TEST_F(Sources, AFolderThatCannotBeListed)
{
    // Root lists everything, so the first case runs as the unprivileged "nobody" in a child.
    fs::permissions(tmp.path(), fs::perms::all);
    fs::create_directories(tmp / "src/locked");
    writeFile(tmp / "src/locked/inside", "x");
    writeFile(tmp / "src/after", "a");
    fs::permissions(tmp / "src", fs::perms(0755));
    fs::permissions(tmp / "src/locked", fs::perms::none);
    EXPECT_EQ(inChild(
                  [&] {
                      Strings planned;
                      for (const auto &item : ArchiveWriter::plan({tmp / "src"}))
                          planned.push_back(item.archivePath);
                      std::sort(planned.begin(), planned.end());
                      if (planned != Strings{"src", "src/after", "src/locked"})
                          throw ArchiveError::writeFailed("planned wrong");
                  },
                  true),
              0);

    fs::path deep = tmp / "deep";
    for (int i = 0; i < 40; ++i)
        deep /= "d";
    fs::create_directories(deep);
    writeFile(deep / "bottom", "b");
    EXPECT_EQ(inChild([&] {
                  // One thread: every level's folder stays open while the walk is below it.
                  setenv("KESTRUM_THREADS", "1", 1);
                  const rlimit few{24, 24};
                  setrlimit(RLIMIT_NOFILE, &few);
                  ArchiveWriter::plan({tmp / "deep"});
              }),
              exitFor(int(ArchiveError::Kind::cannotOpen)));
}
