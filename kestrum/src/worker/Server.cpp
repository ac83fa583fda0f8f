#include "Server.h"

#include "Channel.h"
#include "Confinement.h"
#include "SharedState.h"
#include "../edit/Workspace.h"
#include "../rar/Blake2sp.h"

#include <kestrum/ArchiveEditor.h>
#include <kestrum/ArchiveReader.h>
#include <kestrum/Isolation.h>
#include <kestrum/Kestrum.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <sys/prctl.h>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <unistd.h>

namespace kestrum::detail::worker {

namespace {

constexpr std::size_t kBatch = 8192;
// At most 50 progress messages a second.
constexpr auto kProgressEvery = std::chrono::milliseconds(20);

std::atomic<bool> stopAsked{false};

// Each progress message waits for the parent's answer, so a stop lands where it would in
// process: before the next member, inside a key derivation.
std::mutex answerLock;
std::condition_variable answered;
std::uint64_t answers = 0;
bool parentGone = false;
// The parent's answers to passwordNeeded, under the same lock.
std::uint64_t passwordAnswers = 0;
std::optional<std::string> passwordAnswer;

struct Reporter;
Reporter *reporter = nullptr;
void flushProgress();

[[noreturn]] void finish(int fd, Message type, std::string_view payload)
{
    flushProgress();
    sendFrame(fd, type, payload);
    // Nothing left to do: no destructor needs to run, and the parent waits for this.
    ::_exit(0);
}

// Sends progress at most every kProgressEvery, and the last record before the answer.
struct Reporter {
    int fd;
    bool enabled;
    // A listing's reports go on without waiting: its batches queue ahead of each report, and
    // waiting for the parent to take them all stalls the reading; a stop lands a few members
    // later, on a listing that is thrown away anyway.
    bool awaitsAnswers = true;
    std::chrono::steady_clock::time_point last{};
    std::optional<ArchiveReader::Progress> unsent;

    bool operator()(const ArchiveReader::Progress &progress)
    {
        if (stopAsked.load(std::memory_order_relaxed))
            return false;
        if (!enabled)
            return true;
        // Asked after every header of a listing: the coarse clock costs no clock read.
        timespec coarse{};
        ::clock_gettime(CLOCK_MONOTONIC_COARSE, &coarse);
        const std::chrono::steady_clock::time_point now(std::chrono::seconds(coarse.tv_sec) + std::chrono::nanoseconds(coarse.tv_nsec));
        if (now - last >= kProgressEvery) {
            last = now;
            send(progress);
            unsent.reset();
        } else {
            unsent = progress;
        }
        return !stopAsked.load(std::memory_order_relaxed);
    }

    void flush()
    {
        if (unsent)
            send(*unsent);
        unsent.reset();
    }

private:
    void send(const ArchiveReader::Progress &progress)
    {
        Encoder out;
        encode(out, progress);
        std::unique_lock lock(answerLock);
        const std::uint64_t awaited = answers + 1;
        if (!sendFrame(fd, Message::progress, out.bytes())) {
            stopAsked = true;
            return;
        }
        if (awaitsAnswers)
            answered.wait(lock, [&] { return answers >= awaited || parentGone; });
    }
};

void flushProgress()
{
    if (reporter)
        reporter->flush();
}

// Reads the parent's cancel while the work runs; the parent going away counts as one.
void listenForCancel(int fd)
{
    FrameReader in;
    while (in.fill(fd)) {
        try {
            while (auto frame = in.next()) {
                if (frame->first == Message::cancel)
                    stopAsked = true;
                if (frame->first == Message::password) {
                    Decoder decoder(frame->second);
                    std::optional<std::string> password = decodePassword(decoder);
                    const std::lock_guard lock(answerLock);
                    passwordAnswer = std::move(password);
                    ++passwordAnswers;
                    answered.notify_all();
                }
                if (frame->first == Message::answer) {
                    if (frame->second != std::string(1, '\1'))
                        stopAsked = true;
                    const std::lock_guard lock(answerLock);
                    ++answers;
                    answered.notify_all();
                }
            }
        } catch (const ArchiveError &) {
            break;
        }
    }
    stopAsked = true;
    const std::lock_guard lock(answerLock);
    parentGone = true;
    answered.notify_all();
}

// The reader's prompt in a worker: the parent asks whoever it asks, and this waits.
std::optional<std::string> askParent(int fd, bool afterWrongPassword)
{
    flushProgress();
    std::unique_lock lock(answerLock);
    const std::uint64_t awaited = passwordAnswers + 1;
    Encoder out;
    out.boolean(afterWrongPassword);
    if (!sendFrame(fd, Message::passwordNeeded, out.bytes()))
        return std::nullopt;
    answered.wait(lock, [&] { return passwordAnswers >= awaited || parentGone; });
    if (parentGone)
        throw ArchiveError::cancelled();
    return std::exchange(passwordAnswer, std::nullopt);
}

Request readRequest(int fd)
{
    FrameReader in;
    for (;;) {
        if (auto frame = in.next()) {
            if (frame->first != Message::request)
                ::_exit(2);
            Decoder decoder(frame->second);
            return decodeRequest(decoder);
        }
        if (!in.fill(fd))
            ::_exit(2);
    }
}

// By name only: nothing of the archive is read before confinement. Others (a self-extracting
// .exe) load the library when first needed, which the loader still finds below /usr.
bool namedAsRar(const std::string &archive)
{
    std::string name = std::filesystem::path(archive).filename().string();
    for (char &c : name)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return name.ends_with(".rar") || (name.size() > 4 && name[name.size() - 4] == '.' && name[name.size() - 3] == 'r'
                                      && std::isdigit(static_cast<unsigned char>(name[name.size() - 2]))
                                      && std::isdigit(static_cast<unsigned char>(name.back())));
}

} // namespace

void prepareProcess(int parent)
{
    // Gone with its parent, whatever it is doing.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const pid_t now = ::getppid();
    if (parent != 0 ? now != parent : now == 1)
        ::_exit(2);
    ::signal(SIGPIPE, SIG_IGN);
    // A file-size limit fails the write (EFBIG), as a full disk does, instead of ending us.
    ::signal(SIGXFSZ, SIG_IGN);
    Kestrum::pinLocalTimeZone();
    Kestrum::userUmask();
    attachSharedState(4);
}

void serve(int fd, void (*afterConfined)())
{
    setIsolation(Isolation::inProcess);
    Request request;
    try {
        request = readRequest(fd);
    } catch (const ArchiveError &) {
        ::_exit(2);
    }
    // Read while the files are still reachable: TZ=":/etc/localtime" loads it once, and the
    // BLAKE2sp library RAR5 checksums use is opened on first use otherwise.
    ::tzset();
    if (namedAsRar(request.archive))
        rar::loadBlake2sp();

    Sandbox sandbox;
    sandbox.readableFiles = request.readable;
    sandbox.readableFiles.push_back("/etc/localtime");
    sandbox.listableFolders.push_back(request.archiveFolder);
    sandbox.readableTrees = request.readableTrees;
    if (request.operation == Operation::extract)
        sandbox.writableFolder = request.destination;
    if (request.operation == Operation::edit)
        sandbox.writableFolder = request.workFolder;
    const Confined confined = confine(sandbox);
    {
        Encoder out;
        encode(out, confined);
        if (!sendFrame(fd, Message::confined, out.bytes()))
            ::_exit(2);
    }
    if (request.operation == Operation::probe)
        ::_exit(0);
    if (afterConfined)
        afterConfined();

    std::thread(listenForCancel, fd).detach();
    Reporter report{fd, request.reportsProgress, request.operation != Operation::list, {}, {}};
    reporter = &report;
    ArchiveReader reader(request.archive, request.password);
    if (request.asksPassword)
        reader.setPasswordPrompt([fd](bool afterWrongPassword) { return askParent(fd, afterWrongPassword); });
    try {
        Encoder out;
        switch (request.operation) {
        case Operation::list: {
            // Members go out as the listing hands them over, most while it still reads: the
            // parent decodes them meanwhile, and neither side holds the listing twice.
            Encoder batch; // one buffer for every batch
            const auto send = [&](std::span<const ArchiveEntry> entries) {
                for (std::size_t at = 0; at < entries.size(); at += kBatch) {
                    batch.bytes().clear();
                    const std::size_t end = std::min(entries.size(), at + kBatch);
                    batch.u32(std::uint32_t(end - at));
                    for (std::size_t i = at; i < end; ++i)
                        encode(batch, entries[i]);
                    if (!sendFrame(fd, Message::entries, batch.bytes()))
                        ::_exit(2);
                }
            };
            // The member being read is the one a crash is blamed on.
            const ArchiveListing listing = reader.list(
                request.encoding,
                [&](const ArchiveReader::Progress &p) {
                    noteMember(p.currentPath);
                    return report(p);
                },
                send);
            encodeListingHead(out, listing);
            finish(fd, Message::listing, out.bytes());
        }
        case Operation::extract: {
            ArchiveReader::ExtractOptions options;
            options.selection = std::move(request.selection);
            options.encoding = request.encoding;
            if (request.listing)
                options.listing = std::make_shared<const ArchiveListing>(std::move(*request.listing));
            options.onProgress = std::ref(report);
            encode(out, reader.extract(request.destination, options));
            finish(fd, Message::summary, out.bytes());
        }
        case Operation::test:
            out.i64(reader.test(request.encoding, std::ref(report)));
            finish(fd, Message::count, out.bytes());
        case Operation::acceptsPassword:
            out.i64(reader.acceptsPassword([] { return stopAsked.load(); }) ? 1 : 0);
            finish(fd, Message::count, out.bytes());
        case Operation::edit: {
            const auto given = [](int fd) { return ::fcntl(fd, F_GETFD) >= 0 ? fd : -1; };
            edit::setWorkspace({given(kOutputFd), given(kScratchFd), request.workFolder});
            const ArchiveEditor::Summary summary =
                ArchiveEditor().apply(request.archive, request.changes, request.editOptions, [&](const ArchiveEditor::Progress &p) {
                    return report(ArchiveReader::Progress{p.currentPath, p.completedBytes, p.totalBytes, p.completedFiles, p.totalFiles});
                });
            encode(out, summary);
            finish(fd, Message::edited, out.bytes());
        }
        case Operation::canChange:
            out.i64(ArchiveEditor::canChange(request.archive) ? 1 : 0);
            finish(fd, Message::count, out.bytes());
        case Operation::probe:
            break;
        }
    } catch (const ArchiveError &e) {
        Encoder out;
        encode(out, e);
        finish(fd, Message::error, out.bytes());
    } catch (const std::exception &e) {
        Encoder out;
        encode(out, ArchiveError::readFailed(e.what()));
        finish(fd, Message::error, out.bytes());
    }
    ::_exit(0);
}

} // namespace kestrum::detail::worker
