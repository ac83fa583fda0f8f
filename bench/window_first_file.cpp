// Times "全部解压…" in a real archive window (offscreen) against `bsdtar -xf`: wall time from the
// click (or from bsdtar's start) to the first regular file under the destination, and to the end.
// Usage: varnel_window_bench ARCHIVE OUT_FOLDER [RUNS]; run by bench/window_first_file.py.

#include "window/ArchiveWindowController.h"
#include "platform/Reveal.h"

#include <QApplication>
#include <QEventLoop>
#include <QFileDialog>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardPaths>
#include <QTimer>

#include <sys/resource.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

extern char **environ;

namespace {

double seconds(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// Scans `root` every millisecond until a regular file shows up below it (or it is told to stop).
class FirstFileWatch {
public:
    explicit FirstFileWatch(fs::path root) : root_(std::move(root)), thread_([this] { loop(); }) {}
    ~FirstFileWatch() { stop(); }
    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    std::optional<Clock::time_point> seen() const { return seen_; }

private:
    void loop()
    {
        while (!stop_) {
            std::error_code ec;
            for (fs::recursive_directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec))
                if (it->is_regular_file(ec)) {
                    seen_ = Clock::now();
                    return;
                }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    fs::path root_;
    std::atomic<bool> stop_{false};
    std::optional<Clock::time_point> seen_;
    std::thread thread_;
};

struct Result {
    double first = 0, total = 0;
    double listing = 0;          // ours: opening the window until the listing is shown
    double barMoved = -1;        // ours: click until the progress bar first leaves 0
    int relisted = 0;            // ours: listings applied after the click
    long rssMiB = 0;             // ours: peak of the whole process so far (Qt, listing and extraction)
};

Result runOurs(const fs::path &archive, const fs::path &parent)
{
    Result r;
    const auto opened = Clock::now();
    ArchiveWindowController c(QString::fromStdString(archive.string()));
    {
        QEventLoop loop;
        QObject::connect(&c, &ArchiveWindowController::listingApplied, &loop, &QEventLoop::quit);
        c.window()->show();
        loop.exec();
    }
    r.listing = seconds(opened, Clock::now());
    QObject::connect(&c, &ArchiveWindowController::listingApplied, [&] { ++r.relisted; });

    bool succeeded = false;
    QEventLoop done;
    QObject::connect(&c, &ArchiveWindowController::extractionFinished, &done, [&](bool ok) {
        succeeded = ok;
        done.quit();
    });
    Clock::time_point clicked;
    QTimer bar;
    bar.setInterval(5);
    QObject::connect(&bar, &QTimer::timeout, [&] {
        auto *sheet = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        if (auto *b = sheet ? sheet->findChild<QProgressBar *>() : nullptr; b && b->value() > b->minimum()) {
            r.barMoved = seconds(clicked, Clock::now());
            bar.stop();
        }
    });

    FirstFileWatch watch(parent);
    clicked = Clock::now();
    c.window()->findChild<QPushButton *>("extractAllButton")->click();
    auto *chooser = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
    if (!chooser)
        qFatal("no folder chooser");
    chooser->setDirectory(QString::fromStdString(parent.string()));
    QMetaObject::invokeMethod(chooser, "accept");
    bar.start();
    done.exec();
    const auto finished = Clock::now();
    watch.stop();
    if (!succeeded || !watch.seen())
        qFatal("extraction failed");
    r.first = seconds(clicked, *watch.seen());
    r.total = seconds(clicked, finished);
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    r.rssMiB = u.ru_maxrss / 1024;
    c.window()->close();
    return r;
}

Result runBsdtar(const fs::path &archive, const fs::path &parent)
{
    Result r;
    const std::string a = archive.string(), d = parent.string();
    std::vector<char *> argv{const_cast<char *>("bsdtar"), const_cast<char *>("-xf"), const_cast<char *>(a.c_str()),
                             const_cast<char *>("-C"), const_cast<char *>(d.c_str()), nullptr};
    FirstFileWatch watch(parent);
    const auto started = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "bsdtar", nullptr, nullptr, argv.data(), environ) != 0)
        qFatal("cannot start bsdtar");
    int status = 0;
    waitpid(pid, &status, 0);
    const auto finished = Clock::now();
    watch.stop();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !watch.seen())
        qFatal("bsdtar failed");
    r.first = seconds(started, *watch.seen());
    r.total = seconds(started, finished);
    return r;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string load()
{
    double l[3] = {};
    getloadavg(l, 3);
    char s[32];
    std::snprintf(s, sizeof s, "%.1f", l[0]);
    return s;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s ARCHIVE OUT_FOLDER [RUNS]\n", argv[0]);
        return 2;
    }
    QStandardPaths::setTestModeEnabled(true);
    Reveal::setHandler([](const QString &) {});
    const fs::path archive = fs::absolute(argv[1]);
    const fs::path out = fs::absolute(argv[2]);
    const int runs = argc > 3 ? std::atoi(argv[3]) : 3;

    std::vector<Result> ours, peer;
    int n = 0;
    auto fresh = [&] {
        fs::remove_all(out);
        ::sync();
        const fs::path p = out / std::to_string(n++);
        fs::create_directories(p);
        return p;
    };
    for (int i = 0; i <= runs; ++i) {
        Result a = runOurs(archive, fresh());
        Result b = runBsdtar(archive, fresh());
        std::printf("%s run %d: varnel first %.3f s, done %.2f s (listing %.2f s, bar moved %.3f s, relisted %d) | "
                    "bsdtar first %.3f s, done %.2f s | load %s\n",
                    i == 0 ? "warm-up" : "", i, a.first, a.total, a.listing, a.barMoved, a.relisted, b.first, b.total,
                    load().c_str());
        std::fflush(stdout);
        if (i == 0)
            continue;
        ours.push_back(a);
        peer.push_back(b);
    }
    fs::remove_all(out);
    auto col = [](const std::vector<Result> &v, double Result::*m) {
        std::vector<double> x;
        for (const Result &r : v)
            x.push_back(r.*m);
        return median(x);
    };
    // A spawned child's peak would include this process's (the kernel carries it over exec), so
    // bsdtar's memory is left to bench.py.
    long ourRss = 0;
    for (const Result &r : ours)
        ourRss = std::max(ourRss, r.rssMiB);
    std::printf("| %s | %.2f | %.3f | %.3f | %.2f | %.2f | %.2f | %.3f | %ld | %s |\n",
                archive.filename().c_str(), col(ours, &Result::listing), col(ours, &Result::first),
                col(peer, &Result::first), col(ours, &Result::total), col(peer, &Result::total),
                col(ours, &Result::total) / col(peer, &Result::total), col(ours, &Result::barMoved), ourRss,
                load().c_str());
    return 0;
}
