#include "Client.h"

#include "Channel.h"
#include "Server.h"
#include "SharedState.h"
#include "../extract/DataBlocks.h"
#include "../extract/Destination.h"
#include "write/TemporaryFile.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <utility>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace kestrum {

namespace {
std::atomic<Isolation> current{Isolation::worker};
}

void setIsolation(Isolation isolation)
{
    current = isolation;
}

Isolation isolation()
{
    return current.load();
}

namespace detail::worker {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A stop asked for is answered by the worker or, after this, by killing it.
constexpr auto kCancelGrace = std::chrono::milliseconds(300);
// Progress handlers are asked this often even while the worker says nothing (a read stuck
// inside a library), so a stop reaches it.
constexpr auto kAskEvery = std::chrono::milliseconds(50);

thread_local int lastStatus = 0;

// KESTRUM_WORKER, looked at each time: tests switch workers.
const char *namedWorker()
{
    const char *named = std::getenv("KESTRUM_WORKER");
    return named && *named ? named : nullptr;
}

// The named worker, else the one installed beside us.
std::optional<std::string> workerProgram()
{
    if (const char *named = namedWorker())
        return std::string(named);
    static const std::optional<std::string> beside = []() -> std::optional<std::string> {
        std::error_code ec;
        const fs::path self = fs::read_symlink("/proc/self/exe", ec);
        if (ec)
            return std::nullopt;
        const fs::path program = self.parent_path().parent_path() / "lib" / "varnel" / "kestrum-worker";
        if (::access(program.c_str(), X_OK) == 0)
            return program.string();
        return std::nullopt;
    }();
    return beside;
}

struct OwnedFd {
    int fd = -1;
    OwnedFd() = default;
    explicit OwnedFd(int f) : fd(f) {}
    OwnedFd(OwnedFd &&other) noexcept : fd(std::exchange(other.fd, -1)) {}
    OwnedFd(const OwnedFd &) = delete;
    OwnedFd &operator=(const OwnedFd &) = delete;
    ~OwnedFd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

struct Mapping {
    void *base = MAP_FAILED;
    std::size_t size = 0;
    ~Mapping()
    {
        if (base != MAP_FAILED)
            ::munmap(base, size);
    }
};

// One worker process, from start to reaping.
class Session {
public:
    // `handOver`: descriptors the worker gets as fd 5, 6… (an edit's files); -1 for none.
    explicit Session(const Request &request, std::vector<int> handOver = {})
    {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            throw ArchiveError::readFailed(std::string("socketpair: ") + std::strerror(errno));
        socket_.fd = pair[0];
        OwnedFd theirs(pair[1]);
        // Without the page (a file-size limit below it, say) a crash just names no member.
        OwnedFd shared(::memfd_create("kestrum-worker-state", MFD_CLOEXEC));
        if (shared.fd >= 0 && ::ftruncate(shared.fd, off_t(sharedStateSize())) == 0) {
            page_.size = sharedStateSize();
            page_.base = ::mmap(nullptr, page_.size, PROT_READ, MAP_SHARED, shared.fd, 0);
        }

        // Every descriptor handed over is moved above the numbers it goes to first: a dup2 to 3
        // must not replace a descriptor still to be handed over as 5.
        std::vector<OwnedFd> high;
        const auto above = [&](int fd) {
            if (fd < 0)
                return -1;
            high.emplace_back(::fcntl(fd, F_DUPFD_CLOEXEC, 16));
            if (high.back().fd < 0)
                throw ArchiveError::readFailed(std::string("dup: ") + std::strerror(errno));
            return high.back().fd;
        };
        high.reserve(2 + handOver.size());
        const int socketFd = above(theirs.fd);
        const int pageFd = page_.base != MAP_FAILED ? above(shared.fd) : -1;
        for (int &fd : handOver)
            fd = above(fd);
        if (forkable())
            pid_ = startForked(socketFd, pageFd, handOver);
        else
            pid_ = startProgram(socketFd, pageFd, handOver);

        Encoder out;
        encode(out, request);
        sendFrame(socket_.fd, Message::request, out.bytes());
    }

    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    ~Session() { reap(); }

    // Runs to the worker's last message, handing each to `onFrame`, which answers true for the
    // last one. `keepGoing` is asked after each progress message and every kAskEvery; false
    // stops the worker. Throws cancelled, the worker's own error, or readFailed for a worker
    // that died; `destination` is cleaned of the files it left open.
    void run(const std::function<bool(Message, Decoder &)> &onFrame, const std::function<bool()> &keepGoing,
             const fs::path *destination = nullptr)
    {
        FrameReader in;
        std::optional<Clock::time_point> killAt;
        auto nextAsk = Clock::now() + kAskEvery;
        bool ended = false;
        const auto stop = [&] {
            if (!killAt) {
                sendFrame(socket_.fd, Message::cancel, {});
                killAt = Clock::now() + kCancelGrace;
            }
        };
        while (!ended) {
            auto wakeAt = killAt ? std::min(*killAt, nextAsk) : nextAsk;
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - Clock::now()).count();
            pollfd p{socket_.fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, int(std::max<long long>(0, wait)));
            if (ready < 0 && errno != EINTR)
                break;
            if (ready > 0) {
                if (!in.fill(socket_.fd))
                    break;
                while (auto frame = in.next()) {
                    Decoder decoder(frame->second);
                    if (frame->first == Message::error) {
                        ArchiveError error = decodeError(decoder);
                        reap();
                        throw error;
                    }
                    if (frame->first == Message::progress) {
                        progress = decodeProgress(decoder);
                        const bool go = !killAt && (!keepGoing || keepGoing());
                        sendFrame(socket_.fd, Message::answer, std::string(1, go ? '\1' : '\0'));
                        if (!go && !killAt)
                            killAt = Clock::now() + kCancelGrace;
                        continue;
                    }
                    if (frame->first == Message::passwordNeeded) {
                        const bool afterWrong = decoder.boolean();
                        std::optional<std::string> answer;
                        if (prompt && !killAt)
                            answer = prompt(afterWrong);
                        Encoder out;
                        encodePassword(out, answer);
                        sendFrame(socket_.fd, Message::password, out.bytes());
                        // However long the prompt took, the worker gets its time again.
                        nextAsk = Clock::now() + kAskEvery;
                        continue;
                    }
                    if (onFrame(frame->first, decoder)) {
                        ended = true;
                        break;
                    }
                }
            }
            const auto now = Clock::now();
            if (killAt && now >= *killAt)
                break;
            if (now >= nextAsk) {
                nextAsk = now + kAskEvery;
                if (keepGoing && !killAt && !keepGoing())
                    stop();
            }
        }
        if (ended) {
            reap();
            // The handler said stop to the last report, sent just before the answer: a stop it
            // is, as in process (an edit is then not committed).
            if (killAt)
                throw ArchiveError::cancelled();
            return;
        }
        // The worker is gone, or is taking too long to stop: what it left half-written goes.
        std::string member;
        std::vector<std::string> open;
        if (page_.base != MAP_FAILED) {
            const SharedStateView view(page_.base);
            open = view.openFiles();
            // A file half-written is what it was on; the last header read may be ahead of it.
            member = open.empty() ? view.member() : open.front();
        }
        reap();
        if (destination) {
            try {
                const Destination to(*destination);
                for (const auto &key : open)
                    to.remove(key);
            } catch (const ArchiveError &) {
            }
        }
        if (killAt)
            throw ArchiveError::cancelled();
        if (member.empty())
            throw ArchiveError::readFailed("读取时出错，已停下");
        throw ArchiveError::damagedMember(member, "读取时出错，已停下");
    }

    ArchiveReader::Progress progress;
    ArchiveReader::PasswordPrompt prompt;

private:
    static pid_t startProgram(int socketFd, int pageFd, const std::vector<int> &handOver)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // No terminal to read keystrokes from or write to; stderr stays for sanitizers' reports.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, socketFd, 3);
        if (pageFd >= 0)
            posix_spawn_file_actions_adddup2(&actions, pageFd, 4);
        else
            posix_spawn_file_actions_addclose(&actions, 4);
        for (std::size_t i = 0; i < handOver.size(); ++i)
            if (handOver[i] >= 0)
                posix_spawn_file_actions_adddup2(&actions, handOver[i], kOutputFd + int(i));
            else
                posix_spawn_file_actions_addclose(&actions, kOutputFd + int(i));
        // Nothing else of ours reaches it, not even a descriptor someone opened without CLOEXEC
        // (a pipe a caller waits on would stay open while the worker lives).
        posix_spawn_file_actions_addclosefrom_np(&actions, kOutputFd + int(handOver.size()));
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // Its own process group: a Ctrl-C in the terminal is the parent's to answer.
        posix_spawnattr_setpgroup(&attributes, 0);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigfillset(&defaults);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        const std::string program = workerProgram().value_or("kestrum-worker");
        char *argv[] = {const_cast<char *>("kestrum-worker"), nullptr};
        pid_t pid = -1;
        const int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (spawned != 0)
            throw ArchiveError::readFailed(program + ": " + std::strerror(spawned));
        return pid;
    }

    // The installed worker is this library's own serve(): a process with one thread can fork
    // into it and skip the exec, whose loading of libarchive's 16 libraries is 5 ms of a small
    // listing. Forked, it sets itself up as startProgram's would be: the same descriptors, its
    // own process group, default signals, and the same confinement before the first byte.
    static bool forkable()
    {
        return !namedWorker() && singleThreaded();
    }

    static bool singleThreaded()
    {
        // The 20th field of /proc/self/stat, counted after the name's closing parenthesis.
        const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        char text[1024];
        const ssize_t n = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        if (n <= 0)
            return false;
        const std::string_view stat(text, std::size_t(n));
        const std::size_t name = stat.rfind(')');
        if (name == std::string_view::npos)
            return false;
        std::size_t at = name + 1;
        for (int field = 3; field < 20; ++field) {
            at = stat.find(' ', at + 1);
            if (at == std::string_view::npos)
                return false;
        }
        return stat.substr(at + 1, 2) == "1 ";
    }

    static pid_t startForked(int socketFd, int pageFd, const std::vector<int> &handOver)
    {
        const pid_t parent = ::getpid();
        // As posix_spawn does: no handler of ours (the tool's Ctrl-C clean-up) may run in the
        // child before its signals are back at their defaults.
        sigset_t all, before;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &before);
        const pid_t pid = ::fork();
        if (pid != 0) {
            const int error = errno;
            ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
            if (pid < 0)
                throw ArchiveError::readFailed(std::string("fork: ") + std::strerror(error));
            return pid;
        }
        // The child: only calls that are safe after fork until serve(); _exit on any failure.
        const int in = ::open("/dev/null", O_RDONLY), out = ::open("/dev/null", O_WRONLY);
        if (in < 0 || out < 0 || ::dup2(in, 0) != 0 || ::dup2(out, 1) != 1)
            ::_exit(2);
        if (::dup2(socketFd, 3) != 3 || (pageFd >= 0 ? ::dup2(pageFd, 4) != 4 : (::close(4), false)))
            ::_exit(2);
        for (std::size_t i = 0; i < handOver.size(); ++i)
            if (handOver[i] >= 0 ? ::dup2(handOver[i], kOutputFd + int(i)) < 0 : (::close(kOutputFd + int(i)), false))
                ::_exit(2);
        ::close_range(unsigned(kOutputFd + int(handOver.size())), ~0U, 0);
        ::setpgid(0, 0);
        for (int signal = 1; signal < NSIG; ++signal)
            ::signal(signal, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::prctl(PR_SET_NAME, "kestrum-worker");
        prepareProcess(parent);
        serve(3, nullptr);
    }

    void reap()
    {
        if (pid_ <= 0)
            return;
        // Its answer is in; whatever it still does is of no use.
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        lastStatus = status;
        pid_ = -1;
    }

    OwnedFd socket_;
    Mapping page_;
    pid_t pid_ = -1;
};

Request baseRequest(Operation operation, const fs::path &archive, const std::optional<std::string> &password)
{
    Request request;
    request.operation = operation;
    request.archive = archive.string();
    request.password = password;
    // The set's volumes, found here by name; a missing one fails as it would when opened.
    for (const auto &volume : ArchiveReader::volumesOf(archive))
        request.readable.push_back(volume.string());
    const fs::path folder = archive.parent_path();
    request.archiveFolder = folder.empty() ? "." : folder.string();
    return request;
}

// A request for the file `archive` alone, which is no split set (canChange, an edit).
Request singleFileRequest(Operation operation, const fs::path &archive)
{
    Request request;
    request.operation = operation;
    request.archive = archive.string();
    request.readable.push_back(archive.string());
    request.archiveFolder = archive.parent_path().empty() ? "." : archive.parent_path().string();
    return request;
}

Request baseRequest(Operation operation, const ArchiveReader &reader)
{
    Request request = baseRequest(operation, reader.url(), reader.passphrase());
    request.asksPassword = bool(reader.passwordPrompt());
    return request;
}

std::int64_t fileSize(const fs::path &path)
{
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : std::int64_t(size);
}

bool expectOnly(Message got, Message wanted)
{
    if (got != wanted && got != Message::confined)
        throw ArchiveError::readFailed("worker sent a malformed message");
    return got == wanted;
}

// Session::run for an operation whose answer is a count.
std::int64_t runToCount(Session &session, const std::function<bool()> &keepGoing)
{
    std::int64_t count = 0;
    session.run(
        [&](Message type, Decoder &in) {
            if (!expectOnly(type, Message::count))
                return false;
            count = in.i64();
            return true;
        },
        keepGoing);
    return count;
}

} // namespace

bool enabled()
{
    return isolation() == Isolation::worker && workerProgram().has_value();
}

ArchiveListing list(const ArchiveReader &reader, std::optional<ArchiveTextEncoding> encoding,
                    const ArchiveReader::ProgressHandler &onProgress, const ArchiveReader::EntriesHandler *onEntries)
{
    Request request = baseRequest(Operation::list, reader);
    request.encoding = encoding;
    request.reportsProgress = bool(onProgress);
    Session session(request);
    session.prompt = reader.passwordPrompt();
    session.progress.totalBytes = fileSize(reader.url());
    ArchiveListing listing;
    // Batches come while the worker still reads (as soon as their names are settled), so they
    // are decoded here meanwhile. Handed on, one batch's entries serve them all, their strings'
    // room kept.
    std::vector<ArchiveEntry> batch;
    session.run(
        [&](Message type, Decoder &in) {
            if (type == Message::entries) {
                const std::uint32_t n = in.u32();
                if (!onEntries) {
                    for (std::uint32_t i = 0; i < n; ++i)
                        listing.entries.push_back(decodeEntry(in));
                    return false;
                }
                std::size_t used = 0;
                for (std::uint32_t i = 0; i < n; ++i, ++used) {
                    if (used == batch.size())
                        batch.emplace_back();
                    decodeEntry(in, batch[used]);
                }
                (*onEntries)(std::span<const ArchiveEntry>(batch).first(used));
                return false;
            }
            if (!expectOnly(type, Message::listing))
                return false;
            decodeListingHead(in, listing);
            return true;
        },
        onProgress ? std::function<bool()>([&] { return onProgress(session.progress); }) : std::function<bool()>());
    return listing;
}

ArchiveReader::ExtractSummary extract(const ArchiveReader &reader, const fs::path &to, const ArchiveReader::ExtractOptions &options)
{
    // Made here, so its errors are the caller's as before, and the sandbox has a folder to allow.
    fs::create_directories(to);
    const fs::path &archive = reader.url();
    Request request = baseRequest(Operation::extract, reader);
    request.destination = fs::absolute(to).string();
    request.encoding = options.encoding;
    request.selection = options.selection;
    if (options.listing)
        request.listing = *options.listing;
    request.reportsProgress = bool(options.onProgress);
    Session session(request);
    session.prompt = reader.passwordPrompt();
    if (options.listing) {
        for (const auto &entry : options.listing->entries) {
            session.progress.totalBytes = saturatingAdd(session.progress.totalBytes, std::max<std::int64_t>(0, entry.size));
            session.progress.totalFiles += entry.isDirectory ? 0 : 1;
        }
    } else {
        session.progress.totalBytes = fileSize(archive);
    }
    ArchiveReader::ExtractSummary summary;
    const fs::path destination = request.destination;
    session.run(
        [&](Message type, Decoder &in) {
            if (!expectOnly(type, Message::summary))
                return false;
            summary = decodeSummary(in);
            return true;
        },
        options.onProgress ? std::function<bool()>([&] { return options.onProgress(session.progress); })
                           : std::function<bool()>(),
        &destination);
    return summary;
}

std::int64_t test(const ArchiveReader &reader, std::optional<ArchiveTextEncoding> encoding,
                  const ArchiveReader::ProgressHandler &onProgress)
{
    Request request = baseRequest(Operation::test, reader);
    request.encoding = encoding;
    request.reportsProgress = bool(onProgress);
    Session session(request);
    session.prompt = reader.passwordPrompt();
    return runToCount(session, onProgress ? std::function<bool()>([&] { return onProgress(session.progress); })
                                          : std::function<bool()>());
}

bool acceptsPassword(const fs::path &archive, const std::optional<std::string> &password,
                     const std::function<bool()> &stopRequested)
{
    if (stopRequested && stopRequested())
        throw ArchiveError::cancelled();
    Session session(baseRequest(Operation::acceptsPassword, archive, password));
    return runToCount(session, stopRequested ? std::function<bool()>([&] { return !stopRequested(); }) : std::function<bool()>()) != 0;
}

bool canChange(const fs::path &archive)
{
    Session session(singleFileRequest(Operation::canChange, archive));
    return runToCount(session, {}) != 0;
}

namespace {

// Where the worker may create what an edit needs besides the new archive (a 7z's unpacked
// members, a tar's orphaned link data): a private folder beside the archive, on its file system.
fs::path workFolderFor(const fs::path &archive)
{
    const fs::path folder = archive.parent_path().empty() ? "." : archive.parent_path();
    std::string name = (folder / ("." + archive.filename().string() + ".work-XXXXXX")).string();
    if (!::mkdtemp(name.data()))
        throw ArchiveError::writeFailed(archive.filename().string());
    return fs::path(name);
}

struct RemovedFolder {
    std::optional<fs::path> path;
    ~RemovedFolder()
    {
        if (!path)
            return;
        std::error_code ec;
        // Unpacked read-only folders would stop the removal.
        for (auto it = fs::recursive_directory_iterator(*path, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            if (it->is_directory(ec) && !it->is_symlink(ec))
                ::chmod(it->path().c_str(), 0700);
        fs::remove_all(*path, ec);
    }
};

} // namespace

ArchiveEditor::Summary apply(const fs::path &archive, const std::vector<ArchiveEditor::Change> &changes,
                             const ArchiveEditor::Options &options, const ArchiveEditor::ProgressHandler &onProgress)
{
    const std::string displayName = archive.filename().string();
    std::error_code ec;
    if (!fs::is_regular_file(archive, ec))
        throw ArchiveError::cannotOpen(displayName);
    if (ArchiveReader::isVolumeName(archive))
        throw ArchiveError::readOnlyVolumes(displayName);
    Request request = singleFileRequest(Operation::edit, archive);
    request.password = options.password;
    request.changes = changes;
    request.editOptions = options;
    request.reportsProgress = bool(onProgress);
    for (const auto &change : changes)
        for (const auto &source : change.sources)
            request.readableTrees.push_back(fs::absolute(source).string());

    TemporaryFile output(archive);
    const RemovedFolder work{workFolderFor(archive)};
    request.workFolder = work.path->string();
    OwnedFd scratch(::open(request.archiveFolder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (scratch.fd < 0) {
        // No O_TMPFILE here: a named file, unlinked at once.
        std::string name = (fs::path(request.archiveFolder) / ("." + displayName + ".XXXXXX")).string();
        scratch.fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (scratch.fd >= 0)
            ::unlink(name.c_str());
    }
    Session session(request, {output.fd(), scratch.fd});
    ArchiveEditor::Summary summary;
    session.run(
        [&](Message type, Decoder &in) {
            if (!expectOnly(type, Message::edited))
                return false;
            summary = decodeEditSummary(in);
            return true;
        },
        onProgress ? std::function<bool()>([&] {
            const ArchiveReader::Progress &p = session.progress;
            return onProgress(ArchiveEditor::Progress{p.currentPath, p.completedFiles, p.totalFiles, p.completedBytes, p.totalBytes});
        })
                   : std::function<bool()>());
    output.commit();
    return summary;
}

int lastWaitStatus()
{
    return lastStatus;
}

} // namespace detail::worker

Confinement probeConfinement()
{
    Confinement confinement;
    if (!detail::worker::enabled())
        return confinement;
    detail::worker::Request request;
    request.operation = detail::worker::Operation::probe;
    request.archiveFolder = ".";
    detail::worker::Session session(request);
    try {
        session.run(
            [&](detail::worker::Message type, detail::worker::Decoder &in) {
                if (type != detail::worker::Message::confined)
                    return false;
                const detail::worker::Confined confined = detail::worker::decodeConfined(in);
                confinement.separateProcess = true;
                confinement.landlockAbi = confined.landlockAbi;
                confinement.seccomp = confined.seccomp;
                return true;
            },
            {});
    } catch (const ArchiveError &) {
    }
    return confinement;
}

std::string describeConfinement(const Confinement &c)
{
    if (!c.separateProcess)
        return "隔离：无（在本进程内读取）";
    std::string parts;
    if (c.landlockAbi > 0)
        parts = "Landlock ABI " + std::to_string(c.landlockAbi);
    if (c.seccomp)
        parts += parts.empty() ? "seccomp" : " + seccomp";
    if (parts.empty())
        return "隔离：独立进程（内核不支持 Landlock 和 seccomp）";
    return "隔离：" + parts;
}

} // namespace kestrum
