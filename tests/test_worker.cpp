// Reads in the confined worker: what a crash, a stop, a hostile archive and a compromised parser
// come to.
#include <kestrum/ArchiveEditor.h>
#include <kestrum/ArchiveReader.h>
#include <kestrum/ArchiveWriter.h>
#include <kestrum/Isolation.h>

#include "TestSupport.h"
#include "worker/Client.h"
#include "worker/Confinement.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace kestrum;
using namespace testsupport;
using Kind = ArchiveError::Kind;

namespace {

// The test build's worker: hooks that crash it, try forbidden calls or switch the name checks off.
struct HookedWorker {
    // The environment is how the hooks reach the worker: KESTRUM_WORKER picks the program and each
    // pair adds one variable. The pairs are kept so that the destructor can clear the same names.
    explicit HookedWorker(std::vector<std::pair<std::string, std::string>> hooks) : hooks_(std::move(hooks))
    {
        setenv("KESTRUM_WORKER", KESTRUM_TEST_WORKER, 1);
        for (const auto &[name, value] : hooks_)
            setenv(name.c_str(), value.c_str(), 1);
    }
    // Variables are unset, not put back to earlier values. Two of these therefore must not overlap
    // in time: the first to end would take KESTRUM_WORKER away from the other.
    ~HookedWorker()
    {
        unsetenv("KESTRUM_WORKER");
        for (const auto &[name, value] : hooks_)
            unsetenv(name.c_str());
    }
    // A copy would clear the variables in its destructor while the first object still counts on
    // them.
    HookedWorker(const HookedWorker &) = delete;
    HookedWorker &operator=(const HookedWorker &) = delete;

private:
    std::vector<std::pair<std::string, std::string>> hooks_;
};

class Worker : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so a missing worker shows up as
    // this one message and not as a string of odd read errors.
    void SetUp() override { ASSERT_TRUE(detail::worker::enabled()) << "no kestrum-worker beside the tests"; }
    TempDir tmp;
};

} // namespace

TEST_F(Worker, ACrashWhileWritingNamesTheMemberAndLeavesNothingHalfWritten)
{
    // 8 << 20 is 8,388,608 bytes, against 5 and 6 for the other two members, so there is a long
    // stretch of writing for the crash to fall into.
    const std::string big(8 << 20, 'b');
    for (const std::string format : {"pax", "zip"}) {
        SCOPED_TRACE(format);
        const fs::path archive = tmp / ("crash." + format);
        // "big" last: with writers in parallel a crash names one of the files being written.
        writeArchive(archive, format, {file("a", "first"), file("c", "before"), file("big", big)});
        const fs::path out = tmp / ("out-" + format);
        // The hook's value is the name of the member during whose writing the worker is to crash,
        // so it has to match an entry of the archive above.
        HookedWorker hooked(std::vector<std::pair<std::string, std::string>>{{"KESTRUM_TEST_CRASH_WHILE_WRITING", "big"}});
        for (const int threads : {1, 4}) {
            ThreadCount scope(threads);
            // Without this the second pass would find the first pass's "a" and "c" and its tree
            // check could succeed on old files.
            removeTree(out);
            try {
                ArchiveReader(archive).extract(out);
                ADD_FAILURE() << "the crash went unnoticed";
            } catch (const ArchiveError &e) {
                EXPECT_EQ(e.kind(), Kind::readFailed);
                EXPECT_EQ(e.member(), "big");
                EXPECT_EQ(e.errorDescription(), "读取失败：big：读取时出错，已停下");
            }
            // This is a status as waitpid gives it, so WIFSIGNALED has to be tested before
            // WTERMSIG means anything. SIGSEGV shows that the failure came from the crash asked
            // for and not from an ordinary read error.
            const int status = detail::worker::lastWaitStatus();
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
            // What was whole stays, as after any failure; the half-written member is gone.
            EXPECT_EQ(treeOf(out), (std::vector<std::string>{"a", "c"}));
        }
    }
}

TEST_F(Worker, WithTheNameChecksOffTheKernelStillKeepsWritesInside)
{
    // Each archive would write outside `dest` if only the names were trusted.
    const fs::path outside = tmp / "outside";
    struct Row {
        const char *what;
        std::vector<Member> members;
    };
    const std::vector<Row> rows{
        {"dot-dot", {file("../outside/escaped", "E")}},
        {"deep dot-dot", {dir("a"), file("a/../../outside/escaped", "E")}},
        {"through a link", {symlinkTo("link", outside.string()), file("link/escaped", "E")}},
        {"through a relative link", {symlinkTo("up", "../outside"), file("up/escaped", "E")}},
        {"a hard link out", {hardlinkTo("h", "../outside/kept")}},
    };
    // One set of hooks serves all rows, since each read takes the variables from the environment
    // as it stands.
    HookedWorker hooked(std::vector<std::pair<std::string, std::string>>{{"KESTRUM_TEST_NO_PATH_CHECKS", "1"}});
    for (const Row &row : rows) {
        for (const std::string format : {"pax", "zip"}) {
            // The zip format has no entry type for hard links, so this row runs as pax alone.
            if (format == "zip" && std::string(row.what) == "a hard link out")
                continue;
            SCOPED_TRACE(std::string(row.what) + " / " + format);
            // Both trees are built afresh for each case, so that what one case leaves behind can't
            // fail or satisfy the checks of the next.
            removeTree(tmp / "work");
            removeTree(outside);
            fs::create_directories(outside);
            writeFile(outside / "kept", "keep");
            const fs::path archive = tmp / ("hostile." + format);
            writeArchive(archive, format, row.members);
            try {
                ArchiveReader(archive).extract(tmp / "work/dest");
                ADD_FAILURE() << "nothing refused";
            } catch (const ArchiveError &e) {
                // The refusal must come as unsafeEntry even with the name checks off; a plain
                // readFailed would hide from the caller that the archive itself is at fault.
                EXPECT_EQ(e.kind(), Kind::unsafeEntry) << e.errorDescription();
            }
            EXPECT_EQ(treeOf(outside), std::vector<std::string>{"kept"});
            EXPECT_EQ(readFile(outside / "kept"), "keep");
            // A hard link made to "kept" would change neither the names in `outside` nor the
            // file's bytes. It would raise the link count from 1 to 2, which is what this catches.
            EXPECT_EQ(fs::hard_link_count(outside / "kept"), 1u);
        }
    }
}

TEST_F(Worker, ExecAndSocketsKillIt)
{
    const fs::path archive = tmp / "a.zip";
    writeArchive(archive, "zip", {file("a")});
    if (detail::worker::landlockAbi() == 0)
        GTEST_SKIP() << "no Landlock: the filter is still loaded, but this kernel may lack seccomp too";
    // The first attempt ends its worker, so each one gets a read of its own.
    for (const char *attempt : {"exec", "socket"}) {
        SCOPED_TRACE(attempt);
        HookedWorker hooked(std::vector<std::pair<std::string, std::string>>{{"KESTRUM_TEST_ATTEMPT", attempt}});
        try {
            ArchiveReader(archive).list();
            ADD_FAILURE() << "the worker went on";
        } catch (const ArchiveError &e) {
            EXPECT_EQ(e.kind(), Kind::readFailed);
        }
        const int status = detail::worker::lastWaitStatus();
        // SIGSYS is what the kernel sends when a seccomp filter stops a process. Another signal,
        // or a normal exit, would mean that the worker ended for a different reason.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) << status;
    }
}

// The trapping program, loaded on request, names the call before the worker dies of it; the
// killing one, the default, says nothing.
TEST_F(Worker, AskedToItNamesTheBlockedCall)
{
    const fs::path archive = tmp / "a.zip";
    writeArchive(archive, "zip", {file("a")});
    if (detail::worker::landlockAbi() == 0)
        GTEST_SKIP() << "no Landlock: the filter is still loaded, but this kernel may lack seccomp too";
    // The second round is the control: the same forbidden call without the request must end the
    // worker just as surely but leave no message.
    for (const bool reported : {true, false}) {
        SCOPED_TRACE(reported ? "reported" : "killed outright");
        std::vector<std::pair<std::string, std::string>> hooks{{"KESTRUM_TEST_ATTEMPT", "exec"}};
        if (reported)
            hooks.emplace_back("KESTRUM_WORKER_REPORT_BLOCKED", "1");
        const HookedWorker hooked(hooks);
        // The worker writes to the stderr it inherits.
        const fs::path log = tmp / "stderr";
        // The worker's stderr is redirected by swapping this process's own descriptor 2, so the
        // old one is kept aside to be put back after the read.
        const int saved = ::dup(STDERR_FILENO);
        // O_TRUNC empties the log between rounds, or the message of the first would be found in
        // the second. O_CLOEXEC applies to `to` alone: the copy dup2 makes at descriptor 2 does
        // not carry it and so survives an exec.
        const int to = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // Checked before stderr is swapped, because an ASSERT returns from the test at once and
        // would otherwise leave it redirected.
        ASSERT_GE(to, 0);
        ::dup2(to, STDERR_FILENO);
        ::close(to);
        // EXPECT and not ASSERT, so that stderr is restored even when nothing is thrown.
        EXPECT_THROW(ArchiveReader(archive).list(), ArchiveError);
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
        const int status = detail::worker::lastWaitStatus();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) << status;
        const std::string said = readFile(log);
        // The number of execve depends on the architecture. On x86-64 it is 59, so the line looked
        // for ends in "call 59".
        const std::string named = "kestrum-worker: blocked system call " + std::to_string(SYS_execve) + "\n";
        // Compared with `reported`, not just tested for true: the line must be there in the first
        // round and absent in the second.
        EXPECT_EQ(said.find(named) != std::string::npos, reported) << said;
    }
}

TEST_F(Worker, AStopEndsAnEndlessLibraryLoop)
{
    const std::optional<fs::path> corpus = corpusDir();
    if (!corpus)
        GTEST_SKIP() << "the shared corpus is not beside the project";
    // libarchive 3.6 loops forever in this archive's headers: no progress call ever comes from there.
    const fs::path hang = *corpus / "formats/libarchive/test_read_format_xar_doublelink.xar";
    for (const bool extracting : {false, true}) {
        SCOPED_TRACE(extracting ? "extract" : "list");
        const auto start = std::chrono::steady_clock::now();
        const auto stopAfter = start + std::chrono::milliseconds(200);
        // Turns false 200 ms after the start, whatever the progress says. As the library makes no
        // progress call here, the stop can work only if this is also asked while the worker is
        // silent.
        const auto keepGoing = [&](const ArchiveReader::Progress &) { return std::chrono::steady_clock::now() < stopAfter; };
        try {
            if (extracting)
                ArchiveReader(hang).extract(tmp / "out", {{}, {}, nullptr, keepGoing});
            else
                ArchiveReader(hang).list(std::nullopt, keepGoing);
            ADD_FAILURE() << "it finished";
        } catch (const ArchiveError &e) {
            // Ending a stuck worker must not look like a crash to the caller, hence cancelled and
            // not readFailed.
            EXPECT_EQ(e.kind(), Kind::cancelled);
        }
        // The stop is answered within 0.5 s; the bound here only says it came at all.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
        // The loop is in the headers, before there is a member to write, so even the extraction
        // must not have made its folder.
        EXPECT_FALSE(fs::exists(tmp / "out"));
    }
}

TEST_F(Worker, ItSaysWhatConfinesIt)
{
    const Confinement confinement = probeConfinement();
    EXPECT_TRUE(confinement.separateProcess);
    EXPECT_EQ(confinement.landlockAbi, detail::worker::landlockAbi());
    EXPECT_TRUE(confinement.seccomp);
    {
        // Reading is switched to this process for the inner scope only, and the probe has to
        // follow the switch at once.
        InProcess here;
        EXPECT_FALSE(probeConfinement().separateProcess);
    }
    struct Row {
        Confinement confinement;
        const char *line;
    };
    // The rows cover the combinations of a separate process: both mechanisms, each one alone, and
    // neither. ABI 0 stands for no Landlock, so {true, 0, true} names seccomp alone. With both
    // missing, the separate process is still mentioned.
    for (const Row &row : std::vector<Row>{
             {{true, 2, true}, "隔离：Landlock ABI 2 + seccomp"},
             {{true, 6, false}, "隔离：Landlock ABI 6"},
             {{true, 0, true}, "隔离：seccomp"},
             {{true, 0, false}, "隔离：独立进程（内核不支持 Landlock 和 seccomp）"},
             {{false, 0, false}, "隔离：无（在本进程内读取）"},
         })
        EXPECT_EQ(describeConfinement(row.confinement), row.line);
}

TEST_F(Worker, ForkedOrExecdItHasNoTerminal)
{
    const fs::path archive = tmp / "a.zip";
    writeArchive(archive, "zip", {file("a", "alpha"), file("b", "bravo")});
    // With the error code given, a link that can't be read yields an empty string and no
    // exception, so a worker that is already gone fails the comparisons below.
    const auto link = [](const std::string &path) {
        std::error_code ec;
        return fs::read_symlink(path, ec).string();
    };
    // A forked worker still runs the test binary, so its exe link equals this one; that is how a
    // fork is told from an exec.
    const std::string self = link("/proc/self/exe");
    // Looked up from the folder above the binary's own: for /b/bin/t it is
    // /b/lib/varnel/kestrum-worker. canonical throws if there is no such file, which fails the
    // test here.
    const std::string installed = fs::canonical(fs::path(self).parent_path().parent_path() / "lib/varnel/kestrum-worker").string();
    // A process with one thread forks its worker; one with threads may not, and starts the
    // installed program, as it does one that is named.
    struct Row {
        const char *what;
        bool threaded, named;
        std::string program;
    };
    for (const Row &row : std::vector<Row>{
             {"one thread", false, false, self},
             {"threads", true, false, installed},
             {"named", false, true, KESTRUM_TEST_WORKER},
         }) {
        SCOPED_TRACE(row.what);
        // Lives for one round, so KESTRUM_WORKER is gone again before the next. It is given no
        // hooks, since here only the choice of program counts.
        std::optional<HookedWorker> named;
        if (row.named)
            named.emplace(std::vector<std::pair<std::string, std::string>>{});
        // Holds the second thread in its wait until the extraction is over, so that the process
        // surely has two threads when the worker starts.
        std::promise<void> done;
        std::thread other;
        if (row.threaded)
            other = std::thread([future = done.get_future()] { future.wait(); });
        // A handler of ours does not reach the worker, nor does a blocked signal.
        struct sigaction ours {}, before {};
        // A fork copies handlers, while an exec resets caught signals by itself. The forked row is
        // therefore the one where the worker's side has to undo this.
        ours.sa_handler = [](int) {};
        sigaction(SIGUSR1, &ours, &before);
        sigset_t usr2, blocked;
        sigemptyset(&usr2);
        sigaddset(&usr2, SIGUSR2);
        // A blocked signal stays blocked across both fork and exec, so each row depends on the
        // mask being cleared for the worker. The previous mask goes to `blocked` for the restore.
        pthread_sigmask(SIG_BLOCK, &usr2, &blocked);
        std::string exe, in, out, status;
        ArchiveReader::ExtractOptions options;
        // An extraction's reports wait for the answer: the worker is there to be looked at.
        options.onProgress = [&](const ArchiveReader::Progress &) {
            // Lists the children of the calling thread alone, so this relies on the report
            // arriving on the thread that started the worker.
            std::ifstream children("/proc/thread-self/children");
            // Only the first report that finds a child is used; once `exe` is filled, later ones
            // pass straight through.
            if (std::string pid; exe.empty() && children >> pid) {
                exe = link("/proc/" + pid + "/exe");
                in = link("/proc/" + pid + "/fd/0");
                out = link("/proc/" + pid + "/fd/1");
                status = readFile("/proc/" + pid + "/status");
            }
            return true;
        };
        ArchiveReader(archive).extract(tmp / row.what, options);
        // Handler and mask are put back before the checks, so the next round starts from the
        // process's own settings.
        sigaction(SIGUSR1, &before, nullptr);
        pthread_sigmask(SIG_SETMASK, &blocked, nullptr);
        // Must come before the join, as the other thread waits for it and the join would never
        // return. With one thread nobody is waiting and it has no effect.
        done.set_value();
        if (other.joinable())
            other.join();
        EXPECT_EQ(exe, fs::canonical(row.program).string());
        EXPECT_EQ(in, "/dev/null");
        EXPECT_EQ(out, "/dev/null");
        // The main thread's masks, as hexadecimal sets of signals (bit n-1 for signal n).
        const auto mask = [&](const std::string &field) {
            const std::size_t at = status.find(field + ":\t");
            // Skips the name, the colon and the tab (6 + 2 = 8 characters for SigCgt) and reads 16
            // hexadecimal digits, 64 signals. A missing field gives all bits set, so an empty
            // status fails both checks below.
            return at == std::string::npos ? ~0ULL : std::stoull(status.substr(at + field.size() + 2, 16), nullptr, 16);
        };
        // Tests one bit, as the worker may catch other signals. Where SIGUSR1 is 10, that is bit
        // 9, or 0x200.
        EXPECT_EQ(mask("SigCgt") & (1ULL << (SIGUSR1 - 1)), 0u) << status;
        EXPECT_EQ(mask("SigBlk"), 0u) << status;
    }
}

TEST_F(Worker, AMissingWorkerProgramIsAReadFailure)
{
    const fs::path archive = tmp / "a.zip";
    writeArchive(archive, "zip", {file("a")});
    // A program named here is the one used, so a path that does not exist leaves the read without
    // a worker. The test expects an error, not a quiet read inside this process.
    setenv("KESTRUM_WORKER", (tmp / "no-such-worker").c_str(), 1);
    try {
        ArchiveReader(archive).list();
        ADD_FAILURE() << "listed without a worker";
    } catch (const ArchiveError &e) {
        EXPECT_EQ(e.kind(), Kind::readFailed);
    }
    // Whether it can be changed is the worker's to find out too.
    EXPECT_FALSE(ArchiveEditor::canChange(archive));
    // The second answer differs from the first by this variable alone, which shows that the false
    // came from the missing worker and not from the archive.
    unsetenv("KESTRUM_WORKER");
    EXPECT_TRUE(ArchiveEditor::canChange(archive));
}

TEST_F(Worker, AnEditWhoseWorkerDiesLeavesTheArchiveAsItWas)
{
    if (detail::worker::landlockAbi() == 0)
        GTEST_SKIP() << "no Landlock: the filter is still loaded, but this kernel may lack seccomp too";
    // The archive gets a folder to itself, with the file to be added kept outside, so that
    // anything an edit leaves beside the archive shows in the tree check.
    fs::create_directories(tmp / "box");
    writeFile(tmp / "new.txt", "new");
    for (const std::string format : {"zip", "pax", "7zip"}) {
        SCOPED_TRACE(format);
        const fs::path archive = tmp / "box" / ("a." + format);
        writeArchive(archive, format, {file("a", "old")});
        const std::string before = readFile(archive);
        {
            // The inner block ends the hooks before the ordinary edit further down, which needs a
            // worker that survives.
            HookedWorker hooked(std::vector<std::pair<std::string, std::string>>{{"KESTRUM_TEST_ATTEMPT", "exec"}});
            try {
                ArchiveEditor().apply(archive, {ArchiveEditor::Change::add({tmp / "new.txt"})}, {});
                ADD_FAILURE() << "the edit went on";
            } catch (const ArchiveError &e) {
                EXPECT_EQ(e.kind(), Kind::readFailed);
            }
        }
        // Compared byte for byte: an archive rewritten with the same members would still count as
        // touched.
        EXPECT_EQ(readFile(archive), before);
        // No temporary file, no work folder.
        EXPECT_EQ(treeOf(tmp / "box"), std::vector<std::string>{"a." + format});
        // The same edit through the ordinary worker goes through.
        EXPECT_EQ(ArchiveEditor().apply(archive, {ArchiveEditor::Change::add({tmp / "new.txt"})}, {}).added, 1);
        const ArchiveListing listing = ArchiveReader(archive).list();
        // The old "a" and the added new.txt.
        EXPECT_EQ(listing.entries.size(), 2u);
        // The next format shares the folder, and its tree check expects its own archive and
        // nothing else.
        fs::remove(archive);
    }
}

namespace {

// A prompt that answers from a list (none once it runs out), noting each time it is asked and
// whether the reading waited on it in a worker process of this thread.
struct Answers {
    explicit Answers(std::vector<std::optional<std::string>> answers = {}) : given(std::move(answers)) {}
    std::vector<std::optional<std::string>> given;
    std::vector<bool> asked; // afterWrongPassword, each time
    std::vector<bool> workerWaiting;
    // Run while the reading stands still at the question, before the answer is given; left empty,
    // it is skipped.
    std::function<void()> whileAsked;

    // The function returned holds a pointer to this object, so the object must stay in place and
    // outlive the reader that uses it.
    ArchiveReader::PasswordPrompt prompt()
    {
        return [this](bool afterWrongPassword) {
            // Noted before the answer is looked up, so the size is the number of this call: the
            // first takes given[0]. With one answer listed, a second call has size 2 and gets
            // none.
            asked.push_back(afterWrongPassword);
            std::ifstream children("/proc/thread-self/children");
            std::string pid;
            // Reading a pid succeeds only if this thread has a child, so the entry is false when
            // the archive is read in process.
            workerWaiting.push_back(bool(children >> pid));
            if (whileAsked)
                whileAsked();
            return asked.size() <= given.size() ? given[asked.size() - 1] : std::nullopt;
        };
    }
};

// The reader keeps a reference to `answers` through its prompt, so the caller's object has to live
// as long as the reader returned.
ArchiveReader prompting(const fs::path &archive, Answers &answers)
{
    ArchiveReader reader(archive);
    reader.setPasswordPrompt(answers.prompt());
    return reader;
}

} // namespace

TEST_F(Worker, APasswordIsAskedForWhenNeededAndTheReadGoesOn)
{
    const fs::path rar = fs::path(VARNEL_TEST_DATA) / "rar";
    const std::string password = "密码";
    fs::create_directories(tmp / "src");
    writeFile(tmp / "src" / "a.txt", "alpha");
    writeFile(tmp / "src" / "b.txt", "beta");
    const std::vector<fs::path> sources{tmp / "src"};
    ArchiveWriter().create(tmp / "secret.7z", sources, {ArchiveFormat::sevenZip, 1, password});
    ArchiveWriter().create(tmp / "secret.zip", sources, {ArchiveFormat::zip, 6, password});
    // Counted with the right password given up front, as the yardstick for the prompted test
    // further down.
    const std::int64_t sevenZipFiles = ArchiveReader(tmp / "secret.7z", password).test();

    // Both ways of reading must ask the same questions in the same order; only whether a worker
    // waits may differ.
    for (const bool confined : {true, false}) {
        SCOPED_TRACE(confined ? "worker" : "in process");
        std::optional<InProcess> here;
        if (!confined)
            here.emplace();
        {
            SCOPED_TRACE("encrypted names: a wrong guess, then the password");
            Answers answers({"wrong", password});
            EXPECT_EQ(prompting(rar / "tree-hp.rar", answers).list().entries.size(), 8u);
            EXPECT_EQ(answers.asked, (std::vector<bool>{false, true}));
            EXPECT_EQ(answers.workerWaiting, (std::vector<bool>{confined, confined}));
        }
        {
            SCOPED_TRACE("the prompt gives up");
            Answers answers;
            // Giving no answer ends the read with needsPassword, and the single entry in `asked`
            // shows that the question isn't put again.
            EXPECT_EQ(failureKind([&] { prompting(rar / "tree-hp.rar", answers).list(); }), Kind::needsPassword);
            EXPECT_EQ(answers.asked, (std::vector<bool>{false}));
        }
        {
            SCOPED_TRACE("with the listing at hand it asks before writing anything");
            ArchiveReader::ExtractOptions options;
            // This reader has neither password nor prompt: the names in the zip can be listed
            // without one, and only the contents need it.
            options.listing = std::make_shared<const ArchiveListing>(ArchiveReader(tmp / "secret.zip").list());
            // Each way of reading gets its own folder, or the second would find the first one's
            // files when it checks that nothing is written yet.
            const fs::path out = tmp / (confined ? "zip-w" : "zip-p");
            Answers answers({password});
            answers.whileAsked = [&] { EXPECT_TRUE(treeOf(out).empty()); };
            // The three are the folder src and its two files.
            EXPECT_EQ(prompting(tmp / "secret.zip", answers).extract(out, options).written, 3);
            EXPECT_EQ(readFile(out / "src" / "b.txt"), "beta");
            EXPECT_EQ(answers.asked, (std::vector<bool>{false}));
        }
        {
            SCOPED_TRACE("a wrong password given: asked again, as wrong");
            const fs::path out = tmp / (confined ? "rar-w" : "rar-p");
            Answers answers({password});
            // A password handed to the reader counts as the first try, so the very first question
            // already comes with afterWrongPassword true.
            ArchiveReader reader(rar / "tree-p.rar", "wrong");
            reader.setPasswordPrompt(answers.prompt());
            EXPECT_EQ(reader.extract(out), 8);
            EXPECT_EQ(answers.asked, (std::vector<bool>{true}));
            EXPECT_EQ(answers.workerWaiting, (std::vector<bool>{confined}));
        }
        {
            SCOPED_TRACE("test of an encrypted 7z");
            Answers answers({"nope", password});
            EXPECT_EQ(prompting(tmp / "secret.7z", answers).test(), sevenZipFiles);
            EXPECT_EQ(answers.asked, (std::vector<bool>{false, true}));
        }
    }
}
