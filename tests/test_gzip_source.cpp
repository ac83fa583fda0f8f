// gzip inflated on a thread of its own: the same members, bytes and errors as libarchive's own
// gzip filter (one thread), every member's trailer checked, no thread left behind.
#include <kestrum/ArchiveReader.h>
#include <kestrum/ArchiveWriter.h>

#include "TestSupport.h"
#include "xz/XzSource.h"
#include "gzip/GzipSource.h"

#include <archive.h>
#include <gtest/gtest.h>

#include <cstdlib>

using namespace kestrum;
using namespace testsupport;

namespace {

struct Threads {
    explicit Threads(const char *count) { setenv("KESTRUM_THREADS", count, 1); }
    ~Threads() { unsetenv("KESTRUM_THREADS"); }
};

std::size_t threadsRunning()
{
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

std::string textOf(std::size_t n)
{
    std::string s;
    for (std::size_t i = 0; s.size() < n; ++i)
        s += "line " + std::to_string(i * 7919 % 100003) + " of some compressible text\n";
    s.resize(n);
    return s;
}

// What a reading of `file` gives: the listing (paths and sizes), the extracted tree and what
// testing says, each an error description where it failed.
struct Outcome {
    std::string listing, tree, tested;
    bool operator==(const Outcome &) const = default;
};
std::ostream &operator<<(std::ostream &out, const Outcome &o)
{
    return out << "listing: " << o.listing << "\ntree: " << o.tree << "\ntested: " << o.tested;
}

class GzipSource : public ::testing::Test {
protected:
    TempDir tmp;
    // Members crossing the decoder's 1 MiB chunks and libarchive's 64 KiB blocks.
    std::vector<Member> members{dir("d"),
                                file("d/text.txt", textOf(3 << 20)),
                                file("d/noise.bin", randomBytes((3 << 19) + 333, 7)),
                                file("中文名.txt", "你好"),
                                file("empty", "")};

    fs::path tarOf(const std::string &name)
    {
        const fs::path tar = tmp / (name + ".tar");
        writeArchive(tar, "pax", members);
        return tar;
    }

    Outcome read(const fs::path &file, const char *threads)
    {
        const Threads count(threads);
        Outcome o;
        const auto describe = [](const std::function<std::string()> &body) {
            try {
                return body();
            } catch (const ArchiveError &e) {
                return "error " + std::to_string(int(e.kind()));
            }
        };
        o.listing = describe([&] {
            std::string s;
            for (const ArchiveEntry &e : ArchiveReader(file).list().entries)
                s += e.path + ":" + std::to_string(e.size) + " ";
            return s;
        });
        const fs::path out = tmp / ("out-" + file.filename().string() + "-" + threads);
        o.tree = describe([&] {
            ArchiveReader(file).extract(out);
            std::string s;
            for (const std::string &line : snapshotOf(out))
                s += line + "\n";
            return s;
        });
        removeTree(out);
        o.tested = describe([&] { return std::to_string(ArchiveReader(file).test()); });
        return o;
    }
};

} // namespace

TEST_F(GzipSource, ReadsLikeLibarchivesOwnDecoder)
{
    fs::create_directories(tmp / "src/d");
    for (const Member &m : members)
        if (m.type == MemberType::file)
            writeFile(tmp / "src" / m.path, m.data);
    ArchiveWriter().create(tmp / "ours.tar.gz", {tmp / "src/d", tmp / "src/中文名.txt", tmp / "src/empty"},
                           {ArchiveFormat::tarGz, 6, std::nullopt});
    ASSERT_EQ(run("cd '" + (tmp / "src").string() + "' && bsdtar -czf ../bsdtar.tar.gz d 中文名.txt empty"), 0);

    // pigz and cat make streams of several members; some writers pad the file with zeros.
    const std::string tar = readFile(tarOf("cut"));
    writeFile(tmp / "head", tar.substr(0, (1 << 20) + 7));
    writeFile(tmp / "tail", tar.substr((1 << 20) + 7));
    ASSERT_EQ(run("cd '" + tmp.path().string() + "' && gzip -c head > concat.tar.gz && gzip -1 -c tail >> concat.tar.gz"
                  " && cp concat.tar.gz padded.tar.gz && head -c 1024 /dev/zero >> padded.tar.gz"),
              0);
    // A gzip file that is no archive: refused alike.
    writeFile(tmp / "noise", randomBytes(200000, 3));
    ASSERT_EQ(run("gzip -c '" + (tmp / "noise").string() + "' > '" + (tmp / "noise.gz").string() + "'"), 0);

    for (const char *name : {"ours.tar.gz", "bsdtar.tar.gz", "concat.tar.gz", "padded.tar.gz", "noise.gz"}) {
        SCOPED_TRACE(name);
        const Outcome one = read(tmp / name, "1");
        EXPECT_EQ(read(tmp / name, "4"), one);
        if (std::string(name) != "noise.gz") {
            EXPECT_EQ(one.tested, "4");
            EXPECT_NE(one.listing.find("d/noise.bin:" + std::to_string((3 << 19) + 333)), std::string::npos) << one.listing;
        }
    }

    // The handle really read through the source, and libarchive saw a tar without a filter.
    const Threads four("4");
    std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
    archive_read_support_filter_all(a.get());
    archive_read_support_format_all(a.get());
    int opened = ARCHIVE_FATAL;
    ASSERT_TRUE(detail::openGzipSource(a.get(), tmp / "concat.tar.gz", true, opened));
    ASSERT_EQ(opened, ARCHIVE_OK);
    archive_entry *entry = nullptr;
    while (archive_read_next_header(a.get(), &entry) == ARCHIVE_OK)
        ASSERT_EQ(archive_read_data_skip(a.get()), ARCHIVE_OK);
    EXPECT_EQ(archive_filter_count(a.get()), 1);
    EXPECT_TRUE(detail::finishGzipSource(a.get(), {}));
    // Progress counts the file's bytes, not the decoded ones libarchive sees.
    EXPECT_EQ(detail::archiveBytesRead(a.get()), static_cast<long long>(fs::file_size(tmp / "concat.tar.gz")));
    EXPECT_GT(archive_filter_bytes(a.get(), -1), 4 << 20);
}

TEST_F(GzipSource, OnlyGzipOnSeveralThreadsTakesTheSource)
{
    const fs::path tar = tarOf("plain");
    ASSERT_EQ(run("gzip -k '" + tar.string() + "'"), 0);
    struct Row {
        fs::path file;
        const char *threads;
        bool taken;
    };
    for (const Row &row : {Row{tar.string() + ".gz", "4", true}, Row{tar.string() + ".gz", "1", false}, Row{tar, "4", false}}) {
        SCOPED_TRACE(row.file.filename().string() + " " + row.threads);
        const Threads count(row.threads);
        std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
        archive_read_support_format_all(a.get());
        int opened = ARCHIVE_FATAL;
        EXPECT_EQ(detail::openGzipSource(a.get(), row.file, false, opened), row.taken);
        if (!row.taken) {
            EXPECT_FALSE(detail::finishGzipSource(a.get(), {}));
        }
    }
}

TEST_F(GzipSource, DamageFailsAsWithOneThread)
{
    const std::string tar = readFile(tarOf("t"));
    const auto gzip = [&](const std::string &bytes, const std::string &name) {
        writeFile(tmp / "raw", bytes);
        EXPECT_EQ(run("gzip -c '" + (tmp / "raw").string() + "' > '" + (tmp / name).string() + "'"), 0);
        return readFile(tmp / name);
    };
    const std::string good = gzip(tar, "good.gz");
    // Two members, the first of them damaged in its trailer.
    const std::string first = gzip(tar.substr(0, 1 << 20), "first.gz"), second = gzip(tar.substr(1 << 20), "second.gz");
    const auto with = [](std::string bytes, std::size_t at, char x) {
        bytes[at] ^= x;
        return bytes;
    };
    const std::string failed = "error " + std::to_string(int(ArchiveError::Kind::readFailed));
    // libarchive checks no trailer, nor do listing and extraction here, so a bad CRC or length
    // lists and extracts as with one thread and only testing finds it; damage both decoders
    // meet fails all three. Cut streams fail to read here wherever the cut is; one thread says
    // "unrecognised format" for some cuts, where libarchive's error comes without words.
    struct Row {
        const char *name;
        std::string bytes;
        bool readsAsWithOneThread;
    };
    const std::vector<Row> rows{
        {"crc.tar.gz", with(good, good.size() - 8, 1), true},
        {"isize.tar.gz", with(good, good.size() - 2, 1), true},
        {"flipped.tar.gz", with(good, good.size() / 2, 0x10), true}, // inside stored data
        {"cut-middle.tar.gz", good.substr(0, good.size() / 2), true},
        {"inner-crc.tar.gz", with(first, first.size() - 6, 1) + second, true}, // not only the last member
        {"cut-trailer.tar.gz", good.substr(0, good.size() - 3), false},
        {"cut-header.tar.gz", good.substr(0, 12), false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        writeFile(tmp / row.name, row.bytes);
        const Outcome four = read(tmp / row.name, "4");
        EXPECT_EQ(four.tested, failed);
        if (row.readsAsWithOneThread) {
            const Outcome one = read(tmp / row.name, "1");
            EXPECT_EQ(four, one);
        } else {
            EXPECT_EQ(four.listing, failed);
            EXPECT_EQ(four.tree, failed);
        }
    }
}

TEST_F(GzipSource, StopsLeaveNoThreadBehind)
{
    const Threads four("4");
    // 64 MiB of zeros shrink to 64 KiB: a long member that costs little.
    writeArchive(tmp / "zeros.tar.gz", "pax", {file("first", "1"), file("big", std::string(64 << 20, '\0')), file("after", "2")},
                 {}, {}, "gzip");
    const fs::path archive = tmp / "zeros.tar.gz";
    const std::size_t before = threadsRunning();
    const std::string cancelled = "error " + std::to_string(int(ArchiveError::Kind::cancelled));
    const auto kindOf = [](const std::function<void()> &body) {
        const std::optional<ArchiveError::Kind> kind = failureKind(body);
        return kind ? "error " + std::to_string(int(*kind)) : std::string("done");
    };

    // A listing stops inside the member too: libarchive sees no filter, yet skipping decodes.
    std::vector<std::int64_t> inBig;
    EXPECT_EQ(kindOf([&] {
                  ArchiveReader(archive).list(std::nullopt, [&](const ArchiveReader::Progress &p) {
                      if (p.currentPath == "big")
                          inBig.push_back(p.completedBytes);
                      return inBig.size() < 3;
                  });
              }),
              cancelled);
    EXPECT_EQ(inBig.size(), 3u);
    // The bar counts the file's bytes, never more than the file holds.
    for (std::int64_t done : inBig)
        EXPECT_LE(done, static_cast<std::int64_t>(fs::file_size(archive)));

    int calls = 0;
    ArchiveReader::ExtractOptions options;
    options.onProgress = [&](const ArchiveReader::Progress &p) { return p.currentPath != "big" || ++calls < 2; };
    EXPECT_EQ(kindOf([&] { ArchiveReader(archive).extract(tmp / "out", options); }), cancelled);
    EXPECT_FALSE(fs::exists(tmp / "out/big"));
    EXPECT_EQ(kindOf([&] { ArchiveReader(archive).test(std::nullopt, [](const ArchiveReader::Progress &p) {
                  return p.completedFiles < 1;
              }); }),
              cancelled);
    EXPECT_EQ(threadsRunning(), before);
}

TEST_F(GzipSource, AListingPassingOverLargeMembersTakesTheDecodingOver)
{
    // Skipping costs libarchive nothing, so the reading thread would only wait for the decoder's
    // chunks, woken for each: it inflates itself after a few, and the listing is the same.
    const InProcess inProcess;
    const Threads four("4");
    writeArchive(tmp / "zeros.tar.gz", "pax", {file("first", "1"), file("big", std::string(64 << 20, '\0')), file("after", "2")},
                 {}, {}, "gzip");
    const std::size_t before = threadsRunning();
    // Threads running at each report: its header, then every 16 MiB inside the member.
    std::vector<std::size_t> atFirst, inBig;
    const ArchiveListing listing = ArchiveReader(tmp / "zeros.tar.gz").list(std::nullopt, [&](const ArchiveReader::Progress &p) {
        (p.currentPath == "big" ? inBig : atFirst).push_back(threadsRunning());
        return true;
    });
    ASSERT_EQ(listing.entries.size(), 3u);
    EXPECT_EQ(listing.entries[1].size, 64 << 20);
    EXPECT_EQ(listing.entries[2].path, "after");
    ASSERT_FALSE(atFirst.empty());
    EXPECT_GT(atFirst.front(), before) << "the decoder started on a thread of its own";
    ASSERT_GE(inBig.size(), 3u);
    EXPECT_EQ(inBig.back(), before) << "and stopped there well before the member's end";
}
