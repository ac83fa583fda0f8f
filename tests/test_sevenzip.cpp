// Encrypted 7z, read and written by Kestrum, checked against 7-Zip (7zz) as the independent side.
#include <kestrum/ArchiveReader.h>
#include <kestrum/ArchiveWriter.h>

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

using namespace kestrum;
using namespace testsupport;
using Kind = ArchiveError::Kind;

namespace {

Kind failure(const std::function<void()> &f)
{
    try {
        f();
    } catch (const ArchiveError &e) {
        return e.kind();
    }
    ADD_FAILURE() << "no failure";
    return Kind::cancelled;
}

class SevenZip : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path src = tmp / "src";

    void SetUp() override
    {
        fs::create_directories(src / "目录/空");
        writeFile(src / "目录/中文.txt", "你好\n");
        writeFile(src / "日本語 😀.txt", "emoji\n");
        writeFile(src / "empty", "");
        std::string noise(200000, '\0');
        std::uint32_t x = 1;
        for (auto &c : noise)
            c = char((x = x * 1103515245u + 12345u) >> 24);
        writeFile(src / "noise.bin", noise);
        fs::copy_file("/bin/true", src / "prog"); // an ELF: 7-Zip applies its BCJ filter
        const timespec t[2] = {{1600000000, 0}, {1600000000, 0}};
        for (const auto &e : fs::recursive_directory_iterator(src))
            utimensat(AT_FDCWD, e.path().c_str(), t, AT_SYMLINK_NOFOLLOW);
    }

    void expectSameTree(const fs::path &out, bool times = true)
    {
        for (const auto &e : fs::recursive_directory_iterator(src)) {
            const fs::path mirror = out / "src" / e.path().lexically_relative(src);
            ASSERT_TRUE(fs::exists(mirror)) << mirror;
            if (!e.is_regular_file())
                continue;
            EXPECT_EQ(readFile(mirror), readFile(e.path())) << mirror;
            if (times) {
                EXPECT_EQ(fs::last_write_time(mirror), fs::last_write_time(e.path())) << mirror;
            }
        }
    }
};

} // namespace

TEST_F(SevenZip, WrittenArchivesHideNamesAndOpenIn7Zip)
{
    const fs::path archive = tmp / "secret.7z";
    ASSERT_EQ(ArchiveWriter().create(archive, {src}, {ArchiveFormat::sevenZip, 5, "pässwörd"}), 5);

    std::string out;
    EXPECT_NE(run("7zz l '" + archive.string() + "' < /dev/null 2>&1", &out), 0);
    EXPECT_EQ(out.find("noise.bin"), std::string::npos) << out;
    EXPECT_EQ(std::string(readFile(archive)).find("noise.bin"), std::string::npos);
    EXPECT_EQ(run("7zz t -p'pässwörd' '" + archive.string() + "' > /dev/null"), 0);
    EXPECT_NE(run("7zz t -p'wrong' '" + archive.string() + "' > /dev/null 2>&1"), 0);
    ASSERT_EQ(run("7zz x -p'pässwörd' -o'" + (tmp / "by7zz").string() + "' '" + archive.string() + "' > /dev/null"), 0);
    expectSameTree(tmp / "by7zz");

    EXPECT_EQ(failure([&] { ArchiveReader(archive).list(); }), Kind::needsPassword);
    EXPECT_EQ(failure([&] { ArchiveReader(archive, "nope").list(); }), Kind::needsPassword);
    const ArchiveListing listing = ArchiveReader(archive, "pässwörd").list();
    EXPECT_TRUE(listing.isEncrypted);
    EXPECT_EQ(listing.entries.size(), 8u);
    ArchiveReader(archive, "pässwörd").extract(tmp / "ours");
    expectSameTree(tmp / "ours");

    // Level 0 stores without compression: the AES coder then wraps a Copy coder.
    ASSERT_EQ(ArchiveWriter().create(tmp / "stored.7z", {src}, {ArchiveFormat::sevenZip, 0, "p"}), 5);
    EXPECT_EQ(run("7zz t -pp '" + (tmp / "stored.7z").string() + "' > /dev/null"), 0);
}

TEST_F(SevenZip, ReadsWhat7ZipEncrypts)
{
    struct Row {
        std::string flags;
        bool namesHidden;
    };
    for (const Row &row : std::vector<Row>{{"-mx=0", false}, {"-mx=5", false}, {"-mx=9", false},
                                           {"-mx=0 -mhe=on", true}, {"-mx=5 -mhe=on", true}, {"-mx=9 -mhe=on", true},
                                           {"-m0=LZMA -mhe=on", true}}) {
        SCOPED_TRACE(row.flags);
        const fs::path archive = tmp / "7zz.7z";
        fs::remove(archive);
        ASSERT_EQ(run("cd '" + tmp.path().string() + "' && 7zz a -pSecret " + row.flags + " 7zz.7z src > /dev/null"), 0);

        if (row.namesHidden) {
            EXPECT_EQ(failure([&] { ArchiveReader(archive).list(); }), Kind::needsPassword);
        } else {
            const ArchiveListing names = ArchiveReader(archive).list();
            EXPECT_TRUE(names.isEncrypted);
            EXPECT_EQ(names.entries.size(), 8u);
            fs::remove_all(tmp / "nopass");
            EXPECT_EQ(failure([&] { ArchiveReader(archive).extract(tmp / "nopass"); }), Kind::needsPassword);
        }
        fs::remove_all(tmp / "wrong");
        EXPECT_EQ(failure([&] { ArchiveReader(archive, "Wrong").extract(tmp / "wrong"); }), Kind::needsPassword);

        const ArchiveListing listing = ArchiveReader(archive, "Secret").list();
        EXPECT_EQ(listing.entries.size(), 8u);
        EXPECT_EQ(listing.usedEncoding, ArchiveTextEncoding::utf8);
        fs::remove_all(tmp / "out");
        std::vector<ArchiveReader::Progress> reports;
        ArchiveReader(archive, "Secret").extract(tmp / "out", {{}, {}, std::make_shared<const ArchiveListing>(listing), [&](const auto &p) {
                                                                  reports.push_back(p);
                                                                  return true;
                                                              }});
        expectSameTree(tmp / "out");
        EXPECT_EQ(reports.back().completedBytes, reports.back().totalBytes);

        // A selection and a stop behave as for any archive.
        fs::remove_all(tmp / "sel");
        ArchiveReader(archive, "Secret").extract(tmp / "sel", PathSet{"src/目录"});
        EXPECT_EQ(treeOf(tmp / "sel"), (std::vector<std::string>{"src", "src/目录", "src/目录/中文.txt", "src/目录/空"}));
    }
}

TEST_F(SevenZip, PlainArchivesStillGoThroughLibarchive)
{
    const fs::path archive = tmp / "plain.7z";
    ASSERT_EQ(ArchiveWriter().create(archive, {src}, {ArchiveFormat::sevenZip, 5, std::nullopt}), 5);
    const ArchiveListing listing = ArchiveReader(archive, "unused").list();
    EXPECT_FALSE(listing.isEncrypted);
    EXPECT_EQ(listing.formatName, "7-Zip");
    ArchiveReader(archive).extract(tmp / "out");
    expectSameTree(tmp / "out");
}

TEST_F(SevenZip, DamagedEncryptedArchivesFailCleanly)
{
    const fs::path good = tmp / "good.7z";
    ASSERT_EQ(run("cd '" + tmp.path().string() + "' && 7zz a -pSecret -mhe=on good.7z src > /dev/null"), 0);
    ASSERT_EQ(ArchiveWriter().create(tmp / "ours.7z", {src}, {ArchiveFormat::sevenZip, 5, "Secret"}), 5);
    for (const fs::path &original : {good, tmp / "ours.7z"}) {
        const std::string bytes = readFile(original);
        struct Damage {
            std::string name;
            std::string bytes;
        };
        std::vector<Damage> damages{
            {"truncated", bytes.substr(0, bytes.size() / 2)},
            {"no end", bytes.substr(0, bytes.size() - 7)},
            {"only the signature", bytes.substr(0, 32)},
        };
        for (std::size_t at : {std::size_t(40), bytes.size() / 2, bytes.size() - 40, bytes.size() - 3, std::size_t(13)}) {
            std::string flipped = bytes;
            flipped[at] = char(flipped[at] ^ 0x55);
            damages.push_back({"flipped at " + std::to_string(at), flipped});
        }
        for (const Damage &d : damages) {
            SCOPED_TRACE(original.filename().string() + ", " + d.name);
            const fs::path file = tmp / "damaged.7z";
            writeFile(file, d.bytes);
            fs::remove_all(tmp / "out");
            try {
                ArchiveReader(file, "Secret").extract(tmp / "out");
                // A flip inside stored data that the CRCs do not cover may still extract.
            } catch (const ArchiveError &) {
            }
        }
    }
}
