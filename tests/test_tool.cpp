// The kestrum command-line tool, run as a user would run it.
#include <kestrum/ArchiveReader.h>
#include <kestrum/ArchiveWriter.h>

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <random>
#include <cstdlib>
#include <ctime>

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

std::vector<std::string> linesOf(const std::string &text)
{
    std::vector<std::string> lines;
    for (std::size_t s = 0, e; (e = text.find('\n', s)) != std::string::npos; s = e + 1)
        lines.push_back(text.substr(s, e - s));
    return lines;
}

// Starts the tool with `args`, sends it SIGINT `interrupts` times once it is busy, and returns
// its exit status, or -1 when it did not end within five seconds (it is then killed).
int interruptedStatus(const std::vector<std::string> &args, int interrupts)
{
    std::vector<std::string> argv{KESTRUM_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> raw;
    for (auto &a : argv)
        raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2})
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; i < interrupts; ++i) {
        kill(pid, SIGINT);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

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

TEST_F(Tool, HelpAndVersionGoToStandardOutput)
{
    std::string version;
    ASSERT_EQ(kestrum("version", &version), 0);
    EXPECT_TRUE(version.starts_with("kestrum ")) << version;
    // Reads are confined, and it says how.
    EXPECT_NE(version.find("\n隔离："), std::string::npos) << version;
    EXPECT_EQ(version.find("隔离：无"), std::string::npos) << version;
    for (const std::string args : {"--help", "-h", "help", "list --help", "extract -h a b c d"}) {
        std::string out;
        EXPECT_EQ(kestrum(args, &out), 0) << args;
        EXPECT_TRUE(out.starts_with("usage: kestrum list")) << args << ": " << out;
    }
    std::string out;
    EXPECT_EQ(kestrum("--version", &out), 0);
    EXPECT_EQ(out, version);
    // After "--" it is an operand like any other.
    EXPECT_EQ(kestrum("list -- --help", &out), 1);
}

TEST_F(Tool, TheWorkerIsConfinedBeforeItOpensTheArchive)
{
    if (run("command -v strace >/dev/null") != 0)
        GTEST_SKIP() << "no strace";
    writeArchive(tmp / "a.zip", "zip", {file("a")});
    const fs::path log = tmp / "strace.log";
    const fs::path installed = fs::path(KESTRUM_TOOL).parent_path().parent_path() / "lib" / "varnel" / "kestrum-worker";
    // The tool, with one thread, forks its worker; a worker it is told of it starts as a program.
    for (const bool forked : {true, false}) {
        SCOPED_TRACE(forked ? "forked" : "exec'd");
        const std::string named = forked ? "" : "KESTRUM_WORKER=" + q(installed) + " ";
        // LeakSanitizer cannot run under ptrace.
        ASSERT_EQ(run(named + "ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" strace -f -qq "
                      "-e trace=execve,landlock_restrict_self,seccomp,openat,open -o " + q(log) + " " +
                      std::string(KESTRUM_TOOL) + " list " + q(tmp / "a.zip") + " >/dev/null 2>&1"),
                  0);
        // Each process's lines in order; the tool's own pid is the first line's.
        std::istringstream lines(readFile(log));
        std::string line, tool;
        std::map<std::string, std::vector<std::string>> seen;
        bool workerExecd = false;
        while (std::getline(lines, line)) {
            const std::string pid = line.substr(0, line.find(' '));
            if (tool.empty())
                tool = pid;
            if (line.find("execve(") != std::string::npos) {
                workerExecd = workerExecd || line.find("kestrum-worker") != std::string::npos;
                continue;
            }
            if (line.find("landlock_restrict_self(") != std::string::npos && line.find("= 0") != std::string::npos)
                seen[pid].push_back("landlock");
            else if (line.find("seccomp(SECCOMP_SET_MODE_FILTER,") != std::string::npos && line.find("filter=") != std::string::npos
                     && line.ends_with("= 0"))
                seen[pid].push_back("seccomp");
            else if (line.find("a.zip") != std::string::npos && line.find("O_PATH") == std::string::npos)
                seen[pid].push_back("archive");
        }
        EXPECT_EQ(workerExecd, !forked);
        // Nothing of the archive is opened by the tool itself.
        EXPECT_TRUE(seen[tool].empty());
        seen.erase(tool);
        ASSERT_EQ(seen.size(), 1u) << "no worker, or more than one";
        const std::vector<std::string> &worker = seen.begin()->second;
        EXPECT_EQ(worker.back(), "archive");
        const auto archive = std::find(worker.begin(), worker.end(), "archive");
        const auto landlock = std::find(worker.begin(), worker.end(), "landlock");
        const auto seccomp = std::find(worker.begin(), worker.end(), "seccomp");
        EXPECT_LT(seccomp, archive);
        if (landlock != worker.end())
            EXPECT_LT(landlock, seccomp);
        else
            EXPECT_EQ(run("grep -q 'landlock_restrict_self' " + q(log)), 1) << "Landlock was asked for and failed";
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

// Runs the tool on a terminal, answering each "密码：" with the next of `answers` once echo is
// off; returns its exit status (-1 after ten seconds) and `screen`, all it wrote.
int onTerminal(std::vector<std::string> args, const std::vector<std::string> &answers, std::string &screen)
{
    args.insert(args.begin(), KESTRUM_TOOL);
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int terminal = -1;
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    std::size_t answered = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{terminal, POLLIN, 0};
        if (poll(&p, 1, 20) > 0) {
            char buffer[4096];
            const ssize_t n = read(terminal, buffer, sizeof buffer);
            if (n <= 0)
                break;
            screen.append(buffer, std::size_t(n));
        }
        std::size_t prompts = 0;
        for (std::size_t at = 0; (at = screen.find("密码：", at)) != std::string::npos; at += 1)
            ++prompts;
        termios mode{};
        if (prompts > answered && answered < answers.size() && tcgetattr(terminal, &mode) == 0 && !(mode.c_lflag & ECHO)) {
            const std::string line = answers[answered++] + "\n";
            EXPECT_EQ(write(terminal, line.data(), line.size()), ssize_t(line.size()));
        }
    }
    close(terminal);
    // Its terminal closes before it has quite exited (a sanitizer's report at exit, say).
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Tool, OnATerminalItAsksForThePasswordAndReadsOn)
{
    fs::create_directories(tmp / "秘密");
    writeFile(tmp / "秘密" / "a.txt", "alpha");
    const std::vector<fs::path> sources{tmp / "秘密"};
    ArchiveWriter().create(tmp / "locked.7z", sources, {ArchiveFormat::sevenZip, 1, "口令"});
    const std::string archive = (tmp / "locked.7z").string();
    {
        std::string screen;
        EXPECT_EQ(onTerminal({"list", archive}, {"错的", "口令"}, screen), 0) << screen;
        EXPECT_NE(screen.find("这个压缩包有密码"), std::string::npos) << screen;
        EXPECT_NE(screen.find("密码不对"), std::string::npos) << screen;
        EXPECT_NE(screen.find("秘密/a.txt"), std::string::npos) << screen;
    }
    {
        // Given nothing, it stops asking at once.
        std::string screen;
        EXPECT_EQ(onTerminal({"extract", archive, (tmp / "out").string()}, {""}, screen), 3) << screen;
        EXPECT_EQ(screen.find("密码：", screen.find("密码：") + 1), std::string::npos) << screen;
        EXPECT_TRUE(!fs::exists(tmp / "out") || fs::is_empty(tmp / "out"));
    }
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
    // A FIFO is left out with a word on stderr, the archive written all the same.
    ASSERT_EQ(mkfifo((tmp / "src/pipe").c_str(), 0644), 0);
    std::string said;
    EXPECT_EQ(run(std::string(KESTRUM_TOOL) + " create " + q(tmp / "f.zip") + " " + q(tmp / "src") + " 2>&1 </dev/null", &said), 0);
    EXPECT_EQ(said, "已跳过 src/pipe：不是普通文件（管道、套接字或设备文件）\n");
    fs::remove(tmp / "src/pipe");
    EXPECT_EQ(kestrum("create --format=7z --password-stdin " + q(tmp / "p.7z") + " " + q(tmp / "src"), nullptr, "pw\n"), 0);
    EXPECT_EQ(kestrum("list " + q(tmp / "p.7z")), 3) << "the names are encrypted too";
    EXPECT_EQ(kestrum("list --password-stdin " + q(tmp / "p.7z"), nullptr, "pw\n"), 0);
}

TEST_F(Tool, ChangesArchivesInPlace)
{
    writeArchive(tmp / "a.tar.gz", "pax", {dir("docs/"), file("docs/a", "a"), file("b", "b")}, {}, {}, "gzip");
    writeArchive(tmp / "secret.zip", "zip", {file("s", "secret")}, "zip:encryption=aes256", "pw");
    writeArchive(tmp / "a.cpio", "cpio", {file("c")});
    writeFile(tmp / "new.txt", "new");
    const fs::path tgz = tmp / "a.tar.gz";
    struct Row {
        std::string args;
        std::string input;
        int status;
    };
    for (const Row &row : std::vector<Row>{
             {"add --to=docs " + q(tgz) + " " + q(tmp / "new.txt"), "", 0},
             {"add --to=docs --on-conflict=keep-both " + q(tgz) + " " + q(tmp / "new.txt"), "", 0},
             {"rename " + q(tgz) + " docs/a docs/renamed", "", 0},
             {"delete " + q(tgz) + " b", "", 0},
             {"mkdir " + q(tgz) + " empty", "", 0},
             {"delete " + q(tgz) + " b", "", 1},
             {"rename " + q(tgz) + " docs ../out", "", 1},
             {"delete " + q(tmp / "a.cpio") + " c", "", 1},
             {"rename " + q(tgz) + " docs", "", 2},
             {"add --on-conflict=merge " + q(tgz) + " " + q(tmp / "new.txt"), "", 2},
             {"add " + q(tmp / "secret.zip") + " " + q(tmp / "new.txt"), "", 3},
             {"add --password-stdin " + q(tmp / "secret.zip") + " " + q(tmp / "new.txt"), "wrong\n", 3},
             {"add --password-stdin " + q(tmp / "secret.zip") + " " + q(tmp / "new.txt"), "pw\n", 0},
         }) {
        EXPECT_EQ(kestrum(row.args, nullptr, row.input), row.status) << row.args;
    }
    std::string listed;
    ASSERT_EQ(kestrum("list " + q(tgz), &listed), 0);
    EXPECT_EQ(linesOf(listed), (std::vector<std::string>{"docs", "docs/renamed", "docs/new.txt", "docs/new (2).txt", "empty"}));
    EXPECT_EQ(kestrum("extract --password-stdin " + q(tmp / "secret.zip") + " " + q(tmp / "o"), nullptr, "pw\n"), 0);
    EXPECT_EQ(readFile(tmp / "o/new.txt"), "new");
}

TEST_F(Tool, JsonIsTheDocumentNlohmannWouldWrite)
{
    writeArchive(tmp / "mixed.tar", "pax", {dir("目录"), file("目录/文件.txt", "12345"), symlinkTo("link", "目录"),
                                            file("quote\"back\\slash")});
    writeArchive(tmp / "empty.zip", "zip", {});
    for (const fs::path &archive : {tmp / "mixed.tar", tmp / "empty.zip"}) {
        SCOPED_TRACE(archive.filename().string());
        const ArchiveListing listing = ArchiveReader(archive).list();
        nlohmann::json entries = nlohmann::json::array();
        for (const auto &e : listing.entries) {
            entries.push_back({{"path", e.path}, {"size", e.size}, {"modified", e.modified->time_since_epoch().count()},
                               {"directory", e.isDirectory}, {"symlink", e.isSymlink}, {"encrypted", e.isEncrypted},
                               {"nameRepaired", e.nameRepaired}});
        }
        const nlohmann::json document{
            {"format", listing.formatName}, {"encoding", "utf8"}, {"encrypted", false}, {"entries", entries},
            {"unreadableNames", listing.unreadableNames}};
        std::string out;
        ASSERT_EQ(kestrum("list --json " + q(archive), &out), 0);
        EXPECT_EQ(out, document.dump(2) + "\n");
    }
}

TEST_F(Tool, ControlCharactersInNamesNeverReachTheTerminal)
{
    struct Row {
        std::string name;
        std::string shown;
    };
    const std::vector<Row> rows{
        {"esc\x1b[31mred", "esc\\033[31mred"},
        {"cr\rret", "cr\\rret"},
        {"lf\nline", "lf\\nline"},
        {"tab\tx", "tab\\tx"},
        {"bell\x07x", "bell\\ax"},
        {"back\\slash", "back\\\\slash"},
        {"del\x7fx", "del\\177x"},
        {"c1\u009b2J", "c1\\302\\2332J"},
        {"bidi\u202etxt.exe", "bidi\\342\\200\\256txt.exe"},
        {"ls\u2028x", "ls\\342\\200\\250x"},
        {"中文 😀 👨\u200d👩", "中文 😀 👨\u200d👩"},
    };
    std::vector<Member> members;
    for (const auto &row : rows)
        members.push_back(file(row.name));
    writeArchive(tmp / "names.tar", "pax", members);

    std::string plain;
    ASSERT_EQ(kestrum("list " + q(tmp / "names.tar"), &plain), 0);
    const std::vector<std::string> lines = linesOf(plain);
    ASSERT_EQ(lines.size(), rows.size()) << plain;
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(lines[i], rows[i].shown);

    std::string json;
    ASSERT_EQ(kestrum("list --json " + q(tmp / "names.tar"), &json), 0);
    for (const std::string raw : {"\x1b", "\r", "\t", "\x07", "\x7f", "\u009b", "\u202e", "\u2028"})
        EXPECT_EQ(json.find(raw), std::string::npos) << "raw " << nlohmann::json(raw).dump() << " in the JSON";
    const auto parsed = nlohmann::json::parse(json);
    ASSERT_EQ(parsed["entries"].size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(parsed["entries"][i]["path"], rows[i].name);
}

TEST_F(Tool, CtrlCEndsItEvenInsideAnEndlessLibraryLoop)
{
    const std::optional<fs::path> corpus = corpusDir();
    if (!corpus)
        GTEST_SKIP() << "the shared corpus is not beside the project";
    // libarchive 3.6 loops forever reading this archive, so no progress call ever comes.
    const std::string hang = (*corpus / "formats/libarchive/test_read_format_xar_doublelink.xar").string();
    struct Row {
        const char *what;
        std::vector<std::string> args;
        int interrupts;
    };
    for (const Row &row : std::vector<Row>{
             {"list: nothing can answer", {"list", hang}, 1},
             {"extract: no progress call answers in time", {"extract", hang, (tmp / "o1").string()}, 1},
             {"extract: a second Ctrl-C", {"extract", hang, (tmp / "o2").string()}, 2},
         }) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(interruptedStatus(row.args, row.interrupts), 4);
    }
}

TEST_F(Tool, TestReportsGoodDamagedAndLockedArchives)
{
    writeArchive(tmp / "good.zip", "zip", {file("a", "alpha"), file("dir/b", "bravo bravo bravo")}, "zip:compression=store");
    std::string bytes = readFile(tmp / "good.zip");
    bytes[bytes.find("bravo bravo") + 3] ^= 1;
    writeFile(tmp / "bad.zip", bytes);
    writeArchive(tmp / "secret.zip", "zip", {file("s", "secret")}, "zip:encryption=aes256", "pw");

    std::string out;
    EXPECT_EQ(kestrum("test " + q(tmp / "good.zip"), &out), 0);
    EXPECT_EQ(out, "压缩包完好：2 个文件\n");
    EXPECT_EQ(run(std::string(KESTRUM_TOOL) + " test " + q(tmp / "bad.zip") + " 2>&1 >/dev/null", &out), 1);
    EXPECT_NE(out.find("dir/b"), std::string::npos) << out;
    EXPECT_EQ(kestrum("test " + q(tmp / "secret.zip")), 3);
    EXPECT_EQ(kestrum("test --password-stdin " + q(tmp / "secret.zip"), nullptr, "pw\n"), 0);
    EXPECT_EQ(kestrum("test " + q(tmp / "missing.zip")), 1);
}

TEST_F(Tool, CreatesVolumesThatTestAndExtractAsOne)
{
    fs::create_directories(tmp / "src");
    std::string noise(200000, '\0');
    std::mt19937 random(7);
    for (auto &c : noise)
        c = char(random());
    writeFile(tmp / "src/n.bin", noise);
    EXPECT_EQ(kestrum("create --volume-size=1 " + q(tmp / "v.7z") + " " + q(tmp / "src")), 2);
    ASSERT_EQ(kestrum("create --format=7z --volume-size=64k " + q(tmp / "v.7z") + " " + q(tmp / "src")), 0);
    EXPECT_FALSE(fs::exists(tmp / "v.7z"));
    EXPECT_EQ(fs::file_size(tmp / "v.7z.001"), 65536u);
    std::string out;
    EXPECT_EQ(kestrum("test " + q(tmp / "v.7z.002"), &out), 0);
    EXPECT_EQ(out, "压缩包完好：1 个文件\n");
    ASSERT_EQ(kestrum("extract " + q(tmp / "v.7z.001") + " " + q(tmp / "out")), 0);
    EXPECT_EQ(readFile(tmp / "out/src/n.bin"), noise);
    EXPECT_EQ(run("7zz t " + q(tmp / "v.7z.001") + " > /dev/null"), 0);
    fs::remove(tmp / "v.7z.002");
    EXPECT_EQ(run(std::string(KESTRUM_TOOL) + " list " + q(tmp / "v.7z.001") + " 2>&1 >/dev/null", &out), 1);
    EXPECT_EQ(out, "分卷不全，缺少：v.7z.002\n");
}

TEST_F(Tool, InterruptedWhileMakingVolumesLeavesNothing)
{
    // 20 MB stored in 1 KiB volumes: packed at once, then cut for many seconds, which is where
    // the interrupts come. The first is answered by the cutter, the second ends the tool from
    // its signal handler, where no destructor runs.
    fs::create_directories(tmp / "src");
    writeFile(tmp / "src/noise", randomBytes(20'000'000, 3));
    for (int interrupts : {1, 2}) {
        SCOPED_TRACE(interrupts);
        EXPECT_EQ(interruptedStatus({"create", "--level=0", "--volume-size=1k", (tmp / "v.zip").string(), (tmp / "src").string()},
                                    interrupts),
                  4);
        EXPECT_EQ(treeOf(tmp.path()), (std::vector<std::string>{"src", "src/noise"}));
    }
}

TEST_F(Tool, CtrlCStopsAnEncrypted7zCreation)
{
    // Level 9 on noise runs for many seconds on one encoder: the interrupt lands inside it.
    std::string noise(24 << 20, '\0');
    std::uint32_t x = 9;
    for (auto &c : noise)
        c = char((x = x * 1664525u + 1013904223u) >> 24);
    writeFile(tmp / "big.bin", noise);
    writeFile(tmp / "stdin", "pw\n");
    const std::string command = "KESTRUM_THREADS=2 " + std::string(KESTRUM_TOOL) + " create --format=7z --level=9 --password-stdin " +
                                q(tmp / "big.7z") + " " + q(tmp / "big.bin") + " < " + q(tmp / "stdin") +
                                " > /dev/null 2>&1 & pid=$!; sleep 0.5; kill -INT $pid; wait $pid";
    EXPECT_EQ(run(command), 4);
    EXPECT_FALSE(fs::exists(tmp / "big.7z"));
    EXPECT_EQ(treeOf(tmp.path()), (std::vector<std::string>{"big.bin", "stdin"}));
}

TEST_F(Tool, ExtractSummaryCountsSkippedDevices)
{
    writeArchive(tmp / "dev.tar", "pax", {file("a"), {"null", {}, MemberType::characterDevice, {}}});
    std::string out;
    ASSERT_EQ(run(std::string(KESTRUM_TOOL) + " extract " + q(tmp / "dev.tar") + " " + q(tmp / "o") + " 2>&1", &out), 0);
    EXPECT_EQ(out, "已解压 1 项，跳过 1 个设备文件（从不创建设备文件）\n");
    EXPECT_EQ(treeOf(tmp / "o"), std::vector<std::string>{"a"});
    ASSERT_EQ(run(std::string(KESTRUM_TOOL) + " 2>&1", &out), 2);
    EXPECT_NE(out.find("the member being written is removed"), std::string::npos) << out;
}

TEST_F(Tool, ListedTimesFollowTheLocalZoneWhetherTzIsSetOrNot)
{
    // The tool pins the zone at start-up; zip times are local, so the zone shows in them.
    // Only a DOS time (local, no time-zone field): one stored member "a.txt" holding "x".
    const auto le = [](std::string &out, std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    const std::uint32_t dosTime = (12u << 11) | (30u << 5), dosDate = ((2024u - 1980u) << 9) | (6u << 5) | 15u;
    std::string bytes, central;
    for (std::string *part : {&bytes, &central}) {
        const bool isCentral = part == &central;
        le(*part, isCentral ? 0x02014b50 : 0x04034b50, 4);
        if (isCentral)
            le(*part, 20, 2);
        le(*part, 20, 2), le(*part, 0, 2), le(*part, 0, 2), le(*part, dosTime, 2), le(*part, dosDate, 2);
        le(*part, 0x8CDC1683, 4), le(*part, 1, 4), le(*part, 1, 4), le(*part, 5, 2), le(*part, 0, 2);
        if (isCentral)
            le(*part, 0, 2), le(*part, 0, 2), le(*part, 0, 2), le(*part, 0, 4), le(*part, 0, 4);
        *part += "a.txt";
        if (!isCentral)
            *part += "x";
    }
    const auto centralOffset = static_cast<std::uint32_t>(bytes.size());
    bytes += central;
    le(bytes, 0x06054b50, 4), le(bytes, 0, 2), le(bytes, 0, 2), le(bytes, 1, 2), le(bytes, 1, 2);
    le(bytes, static_cast<std::uint32_t>(central.size()), 4), le(bytes, centralOffset, 4), le(bytes, 0, 2);
    const fs::path zip = tmp / "t.zip";
    writeFile(zip, bytes);
    unsetenv("TZ");
    tzset();
    const auto here = ArchiveReader(zip).list().entries.at(0).modified->time_since_epoch().count();
    const auto listed = [&](const std::string &tz) {
        std::string out;
        EXPECT_EQ(run(tz + " " + std::string(KESTRUM_TOOL) + " list --json " + q(zip), &out), 0);
        return nlohmann::json::parse(out)["entries"][0]["modified"].get<long long>();
    };
    EXPECT_EQ(listed("env -u TZ"), here);
    EXPECT_EQ(listed("env TZ=UTC0") - listed("env TZ=CST-8"), 8 * 3600);
}

TEST_F(Tool, NamesThatDoNotReadAreShownCountedAndExtracted)
{
    fs::create_directories(tmp / "s");
    for (const char *name : {"\xd6\xd0\xce\xc4.txt", "\xfe.txt", "\xff.txt"})
        writeFile(tmp / "s" / name, name);
    ASSERT_EQ(run("cd '" + tmp.path().string() + "' && 7zz a -bd -bso0 peer.zip s"), 0);
    const std::string tool = std::string(KESTRUM_TOOL) + " ";
    std::string out, err;
    ASSERT_EQ(run(tool + "list " + q(tmp / "peer.zip") + " 2>" + q(tmp / "err") + " </dev/null", &out), 0);
    std::vector<std::string> lines = linesOf(out);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"s", "s/中文.txt", "s/\uFFFD.txt", "s/\uFFFD.txt"}));
    EXPECT_EQ(readFile(tmp / "err"), "有 2 个名字解不出来，已用替代字符\n");
    ASSERT_EQ(kestrum("test " + q(tmp / "peer.zip"), &out), 0);
    EXPECT_EQ(out, "压缩包完好：3 个文件\n");
    ASSERT_EQ(run(tool + "extract " + q(tmp / "peer.zip") + " " + q(tmp / "x") + " 2>&1 </dev/null", &err), 0);
    EXPECT_EQ(err, "已解压 4 项\n有 2 个名字解不出来，解不出的字节写成了 %XX\n");
    EXPECT_EQ(readFile(tmp / "x/s/%FE.txt"), "\xfe.txt");
    EXPECT_EQ(readFile(tmp / "x/s/%FF.txt"), "\xff.txt");
}
