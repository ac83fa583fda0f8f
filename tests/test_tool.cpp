// The kestrum command-line tool, run as a user would run it.
#include <kestrum/ArchiveReader.h>

#include "TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace kestrum;
using namespace testsupport;

namespace {

class Tool : public ::testing::Test {
protected:
    TempDir tmp;

    // Runs the tool with `args` (already shell-quoted), stdin from `input`; returns the exit status.
    int kestrum(const std::string &args, std::string *out = nullptr, const std::string &input = "")
    {
        writeFile(tmp / "stdin", input);
        return run(std::string(KESTRUM_TOOL) + " " + args + " < '" + (tmp / "stdin").string() + "' 2>/dev/null", out);
    }

    std::string q(const fs::path &p) const { return "'" + p.string() + "'"; }
};

} // namespace

TEST_F(Tool, ExitStatuses)
{
    writeArchive(tmp / "ok.zip", "zip", {file("a")});
    writeFile(tmp / "text.txt", "not an archive");
    writeArchive(tmp / "secret.zip", "zip", {file("s", "secret")}, "zip:encryption=aes256", "pw");
    struct Row {
        std::string args;
        int status;
    };
    for (const Row &row : std::vector<Row>{
             {"version", 0},
             {"list " + q(tmp / "ok.zip"), 0},
             {"list " + q(tmp / "text.txt"), 1},
             {"list --bogus " + q(tmp / "ok.zip"), 2},
             {"list --encoding=latin1 " + q(tmp / "ok.zip"), 2},
             {"create --level=12 " + q(tmp / "x.zip") + " " + q(tmp / "text.txt"), 2},
             {"list", 2},
             {"frobnicate x", 2},
             {"extract " + q(tmp / "secret.zip") + " " + q(tmp / "out"), 3},
         }) {
        EXPECT_EQ(kestrum(row.args), row.status) << row.args;
    }
}

TEST_F(Tool, JsonMatchesTheLibrarysListing)
{
    const fs::path zip = tmp / "gbk.zip";
    writeArchive(zip, "zip", {dir("目录/"), file("目录/文件.txt", "12345"), file("简体.txt")}, "zip:hdrcharset=CP936");
    for (const auto &[flag, encoding] : std::vector<std::pair<std::string, std::optional<ArchiveTextEncoding>>>{
             {"", std::nullopt}, {"--encoding=gbk", ArchiveTextEncoding::gbk}, {"--encoding=big5", ArchiveTextEncoding::big5}}) {
        SCOPED_TRACE(flag);
        std::string out;
        ASSERT_EQ(kestrum("list --json " + flag + " " + q(zip), &out), 0);
        const auto json = nlohmann::json::parse(out);
        const ArchiveListing listing = ArchiveReader(zip).list(encoding);
        static const char *names[] = {"utf8", "gbk", "big5", "shiftJIS", "cp949"};
        EXPECT_EQ(json["encoding"], names[listing.usedEncoding->value()]);
        EXPECT_EQ(json["format"], listing.formatName);
        EXPECT_EQ(json["encrypted"], false);
        ASSERT_EQ(json["entries"].size(), listing.entries.size());
        for (std::size_t i = 0; i < listing.entries.size(); ++i) {
            const auto &e = listing.entries[i];
            const auto &j = json["entries"][i];
            EXPECT_EQ(j["path"], e.path);
            EXPECT_EQ(j["size"], e.size);
            EXPECT_EQ(j["modified"], e.modified->time_since_epoch().count());
            EXPECT_EQ(j["directory"], e.isDirectory);
            EXPECT_EQ(j["symlink"], e.isSymlink);
        }
    }
}

TEST_F(Tool, ExtractWithPasswordAndMembers)
{
    writeArchive(tmp / "secret.zip", "zip", {file("s", "secret")}, "zip:encryption=aes256", "pw");
    EXPECT_EQ(kestrum("extract --password-stdin " + q(tmp / "secret.zip") + " " + q(tmp / "o1"), nullptr, "wrong\n"), 3);
    EXPECT_EQ(kestrum("extract --password-stdin " + q(tmp / "secret.zip") + " " + q(tmp / "o1"), nullptr, "pw\n"), 0);
    EXPECT_EQ(readFile(tmp / "o1/s"), "secret");

    writeArchive(tmp / "tree.tar", "pax", {dir("docs"), file("docs/a"), file("docs/sub/b"), file("docs2/c"), file("top")});
    EXPECT_EQ(kestrum("extract --member=docs --member=top " + q(tmp / "tree.tar") + " " + q(tmp / "o2")), 0);
    EXPECT_EQ(treeOf(tmp / "o2"), (std::vector<std::string>{"docs", "docs/a", "docs/sub", "docs/sub/b", "top"}));
}

TEST_F(Tool, CreateRoundTripsThroughList)
{
    fs::create_directories(tmp / "src/子目录");
    writeFile(tmp / "src/子目录/f.txt", "f");
    writeFile(tmp / "src/g", "g");
    for (const char *format : {"zip", "7z", "tar.gz", "tar.xz"}) {
        SCOPED_TRACE(format);
        const fs::path out = tmp / (std::string("out.") + format);
        ASSERT_EQ(kestrum(std::string("create --format=") + format + " --level=3 " + q(out) + " " + q(tmp / "src")), 0);
        std::string listed;
        ASSERT_EQ(kestrum("list " + q(out), &listed), 0);
        std::vector<std::string> lines;
        for (std::size_t s = 0, e; (e = listed.find('\n', s)) != std::string::npos; s = e + 1)
            lines.push_back(listed.substr(s, e - s));
        std::sort(lines.begin(), lines.end());
        EXPECT_EQ(lines, (std::vector<std::string>{"src", "src/g", "src/子目录", "src/子目录/f.txt"}));
    }
    EXPECT_EQ(kestrum("create --format=7z --password-stdin " + q(tmp / "p.7z") + " " + q(tmp / "src"), nullptr, "pw\n"), 0);
    EXPECT_EQ(kestrum("list " + q(tmp / "p.7z")), 3) << "the names are encrypted too";
    EXPECT_EQ(kestrum("list --password-stdin " + q(tmp / "p.7z"), nullptr, "pw\n"), 0);
}
