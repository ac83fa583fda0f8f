// Multi-block xz decoded on several threads, single-block xz on libarchive's own decoder.
#include <kestrum/ArchiveReader.h>

#include "TestSupport.h"
#include "xz/XzSource.h"

#include <archive.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <chrono>
#include <random>
#include <sys/resource.h>
#include <thread>

using namespace kestrum;
using namespace testsupport;

namespace {

// Random bytes with a little structure: xz codes them with LZMA (slow to decode), where it
// stores plain random bytes as they are.
std::string almostRandom(std::size_t n, std::uint32_t seed)
{
    std::string bytes = randomBytes(n, seed);
    for (std::size_t i = 0; i + 3 <= bytes.size(); i += 32)
        bytes.replace(i, 3, "abc");
    return bytes;
}

class Xz : public ::testing::Test {
protected:
    TempDir tmp;
    std::vector<Member> members{dir("d"), file("d/big.bin", almostRandom(3 << 20, 1)), file("d/small.txt", "hello"),
                                file("tail.bin", almostRandom(700000, 2))};

    // A tar compressed by the xz tool: blocks of 64 KiB with -T4, one block without.
    fs::path make(const std::string &name, bool multiBlock, const std::vector<Member> &content)
    {
        const fs::path tar = tmp / (name + ".tar");
        writeArchive(tar, "pax", content);
        const std::string flags = multiBlock ? "-T4 --block-size=65536" : "-T1";
        EXPECT_EQ(run("xz -q -k -0 " + flags + " '" + tar.string() + "'"), 0);
        return tar.string() + ".xz";
    }
};

struct ThreadsOverride {
    explicit ThreadsOverride(const char *count) { setenv("KESTRUM_THREADS", count, 1); }
    ~ThreadsOverride() { unsetenv("KESTRUM_THREADS"); }
};

} // namespace

TEST_F(Xz, BlockCountComesFromTheIndex)
{
    EXPECT_GT(detail::xzBlockCount(make("multi", true, members)), 10U);
    EXPECT_EQ(detail::xzBlockCount(make("single", false, members)), 1U);
    writeArchive(tmp / "plain.tar", "pax", members);
    EXPECT_EQ(detail::xzBlockCount(tmp / "plain.tar"), 0U);
    writeFile(tmp / "short.xz", std::string("\xFD" "7zXZ", 6));
    EXPECT_EQ(detail::xzBlockCount(tmp / "short.xz"), 0U);
}

TEST_F(Xz, OnlyMultiBlockFilesTakeTheThreadedDecoder)
{
    const ThreadsOverride four("4");
    struct Row {
        fs::path file;
        bool threaded;
    };
    // Incompressible data: xz stores its chunks, which one thread copies out faster.
    const std::vector<Row> rows{{make("multi", true, members), true},
                                {make("single", false, members), false},
                                {make("stored", true, {file("noise", randomBytes(2 << 20, 8))}), false}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.file.filename().string());
        std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
        archive_read_support_filter_all(a.get());
        archive_read_support_format_all(a.get());
        int opened = ARCHIVE_FATAL;
        ASSERT_EQ(detail::openMultiBlockXz(a.get(), row.file, opened), row.threaded);
        if (!row.threaded)
            continue;
        ASSERT_EQ(opened, ARCHIVE_OK);
        archive_entry *entry = nullptr;
        ASSERT_EQ(archive_read_next_header(a.get(), &entry), ARCHIVE_OK);
        // libarchive sees the decoded tar: no xz filter of its own in the chain.
        EXPECT_EQ(archive_filter_count(a.get()), 1);
        EXPECT_EQ(archive_format(a.get()) & ARCHIVE_FORMAT_BASE_MASK, ARCHIVE_FORMAT_TAR);
        // Progress counts the file's bytes, not the decoded ones libarchive sees.
        while (archive_read_next_header(a.get(), &entry) == ARCHIVE_OK)
            ASSERT_EQ(archive_read_data_skip(a.get()), ARCHIVE_OK);
        EXPECT_EQ(detail::archiveBytesRead(a.get()), static_cast<long long>(fs::file_size(row.file)));
        EXPECT_GT(archive_filter_bytes(a.get(), -1), 3 << 20);
    }
    const ThreadsOverride one("1");
    int opened = ARCHIVE_FATAL;
    std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
    EXPECT_FALSE(detail::openMultiBlockXz(a.get(), make("again", true, members), opened));
}

TEST_F(Xz, ListingAndExtractionAgreeOnEveryPath)
{
    const fs::path multi = make("multi", true, members);
    const fs::path single = make("single", false, members);
    std::vector<std::string> expected;
    for (const auto &m : members)
        expected.push_back(m.path);
    for (const char *threads : {"1", "4"}) {
        const ThreadsOverride count(threads);
        SCOPED_TRACE(threads);
        for (const fs::path &file : {multi, single}) {
            const ArchiveListing listing = ArchiveReader(file).list();
            std::vector<std::string> paths;
            for (const auto &e : listing.entries)
                paths.push_back(e.path);
            EXPECT_EQ(paths, expected);
            EXPECT_EQ(listing.entries[1].size, 3 << 20);
            TempDir out;
            ArchiveReader(file).extract(out.path());
            for (const auto &m : members) {
                if (m.type == MemberType::file) {
                    EXPECT_EQ(readFile(out / m.path), m.data) << m.path;
                }
            }
        }
    }
}

TEST_F(Xz, DamageIsAnErrorNotASilentlyShortListing)
{
    const ThreadsOverride four("4");
    // A flipped byte in a middle block: the block's check fails.
    const fs::path damaged = make("damaged", true, members);
    std::string bytes = readFile(damaged);
    bytes[bytes.size() / 2] ^= 0x55;
    writeFile(damaged, bytes);
    ASSERT_GT(detail::xzBlockCount(damaged), 1U);
    EXPECT_THROW(ArchiveReader(damaged).list(), ArchiveError);
    TempDir out;
    try {
        ArchiveReader(damaged).extract(out.path());
        FAIL() << "extracted a damaged xz";
    } catch (const ArchiveError &e) {
        EXPECT_EQ(e.kind(), ArchiveError::Kind::readFailed) << e.errorDescription();
    }

    // Blocks of something that is no archive: opening fails, and the handle still frees the source.
    const fs::path raw = tmp / "noise.bin";
    writeFile(raw, almostRandom(1 << 20, 3));
    ASSERT_EQ(run("xz -q -k -0 -T4 --block-size=65536 '" + raw.string() + "'"), 0);
    ASSERT_GT(detail::xzBlockCount(raw.string() + ".xz"), 1U);
    try {
        ArchiveReader(raw.string() + ".xz").list();
        FAIL() << "listed noise";
    } catch (const ArchiveError &e) {
        EXPECT_EQ(e.kind(), ArchiveError::Kind::unsupportedFormat) << e.errorDescription();
    }
}

TEST_F(Xz, HugeBlocksFallBackToFewerThreadsUnderOneGiB)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator keeps freed memory, so resident memory says nothing here";
#endif
    // Five blocks of 256 MiB of zeros: the threaded decoder holds a block's whole output per
    // thread, 1.3 GiB on five threads.
    const fs::path zeros = tmp / "zeros.bin";
    ASSERT_EQ(run("truncate -s 1280M '" + zeros.string() + "' && cd '" + tmp.path().string()
                  + "' && tar -cf - zeros.bin | xz -q -0 -T5 --block-size=268435456 > zeros.tar.xz"),
              0);
    fs::remove(zeros);
    const fs::path archive = tmp / "zeros.tar.xz";
    ASSERT_GE(detail::xzBlockCount(archive), 5U);
    const int status = inChild([&] {
        const ThreadsOverride five("5");
        if (ArchiveReader(archive).test() != 1)
            std::exit(2);
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::exit(usage.ru_maxrss < (1 << 20) ? 0 : 3); // KiB
    });
    EXPECT_EQ(status, 0);
}

TEST_F(Xz, ProgressWithoutAListingCountsTheFilesBytes)
{
    InProcess inProcess; // every progress call counts here
    const ThreadsOverride four("4");
    // Zeros shrink a thousandfold: counted as decoded bytes, the bar would be full after "a".
    const fs::path archive = make("zeros", true, {file("a", std::string(8 << 20, '\0')), file("b", randomBytes(200000, 4)),
                                               file("c", randomBytes(200000, 5))});
    std::vector<ArchiveReader::Progress> seen;
    ArchiveReader::ExtractOptions options;
    options.onProgress = [&](const ArchiveReader::Progress &p) {
        seen.push_back(p);
        // Reports inside a member come at most every 20 ms: a slow first few make sure "a" has
        // more than one, however fast the machine.
        if (seen.size() <= 3)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        return true;
    };
    ArchiveReader(archive).extract(tmp / "out", options);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().totalBytes, static_cast<std::int64_t>(fs::file_size(archive)));
    // Within "a" the file offset moves by a few KiB; decoded bytes would pass 32 KiB at its
    // first 64 KiB.
    const auto early = std::count_if(seen.begin(), seen.end(), [&](const ArchiveReader::Progress &p) {
        return p.currentPath == "a" && p.completedBytes < 32 * 1024;
    });
    EXPECT_GE(early, 2) << "the bar is full within the first member";
}
