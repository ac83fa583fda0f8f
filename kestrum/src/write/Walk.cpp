#include "Walk.h"

#include "BlockPipeline.h"
#include "common/Threads.h"

#include <kestrum/ArchiveError.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrum::detail {

namespace fs = std::filesystem;

namespace {

// "src/" and "src//" name the folder "src": without this the base would be empty and every
// member path would start with "/".
fs::path withoutTrailingSlashes(const fs::path &source)
{
    std::string text = source.native();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

bool isSpecial(unsigned char type)
{
    return type == DT_FIFO || type == DT_SOCK || type == DT_CHR || type == DT_BLK;
}

std::string linkTarget(int at, const char *name, const struct stat &st)
{
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlinkat(at, name, target.data(), target.size());
    target.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return target;
}

struct CloseFolder {
    void operator()(DIR *d) const { ::closedir(d); }
};

// An open folder waiting for its walk; closed by whoever drops it.
struct FolderFd {
    explicit FolderFd(int f) : fd(f) {}
    ~FolderFd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    FolderFd(const FolderFd &) = delete;
    FolderFd &operator=(const FolderFd &) = delete;
    int release() { return std::exchange(fd, -1); }
    int fd;
};

// One folder's entries in directory order; a subfolder's own entries hang below it, so the
// plan is the same pre-order whichever thread walked which folder.
struct Node;
struct Entry {
    ArchiveWriter::PlannedItem item;
    SourceAttributes attributes;
    std::string skipped; // a FIFO, socket or device left out: no item
    std::unique_ptr<Node> contents;
};
struct Node {
    std::vector<Entry> entries;
};

class Walker {
public:
    explicit Walker(unsigned threads)
    {
        if (threads > 1)
            pool_.emplace(threads);
    }
    ~Walker()
    {
        // Tasks may still be running when an exception leaves the caller: they must finish
        // before the nodes they fill go.
        waitForAll();
    }

    // Walks the folder open at `fd` into `into`, now or on the pool.
    void walk(std::unique_ptr<FolderFd> fd, fs::path path, std::string archivePath, Node &into)
    {
        if (!pool_ || openFolders_.load(std::memory_order_relaxed) >= kMaxOpenFolders) {
            folder(fd->release(), path, archivePath, into);
            return;
        }
        openFolders_.fetch_add(1, std::memory_order_relaxed);
        {
            std::lock_guard lock(mutex_);
            ++pending_;
        }
        std::shared_ptr<FolderFd> shared(std::move(fd));
        pool_->post([this, shared, path = std::move(path), archivePath = std::move(archivePath), &into] {
            openFolders_.fetch_sub(1, std::memory_order_relaxed);
            try {
                folder(shared->release(), path, archivePath, into);
            } catch (...) {
                std::lock_guard lock(mutex_);
                if (!error_)
                    error_ = std::current_exception();
            }
            std::lock_guard lock(mutex_);
            if (--pending_ == 0)
                done_.notify_all();
        });
    }

    void finish()
    {
        waitForAll();
        if (error_)
            std::rethrow_exception(error_);
    }

private:
    // Folders opened and queued at once; past this a folder is walked where it is found.
    static constexpr int kMaxOpenFolders = 256;

    void waitForAll()
    {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return pending_ == 0; });
    }

    // `fd` is the folder, opened without following a link; it is closed here.
    void folder(int fd, const fs::path &path, const std::string &archivePath, Node &into)
    {
        std::unique_ptr<DIR, CloseFolder> dir(::fdopendir(fd));
        if (!dir) {
            ::close(fd);
            throw ArchiveError::cannotOpen(path.filename().string());
        }
        const int at = ::dirfd(dir.get());
        for (;;) {
            errno = 0;
            const dirent *e = ::readdir(dir.get());
            if (!e && errno != 0)
                throw ArchiveError::cannotOpen(path.filename().string());
            if (!e)
                break;
            const std::string_view name = e->d_name;
            if (name == "." || name == "..")
                continue;
            Entry &entry = into.entries.emplace_back();
            std::string childArchivePath = archivePath + "/" + e->d_name;
            if (isSpecial(e->d_type)) {
                entry.skipped = std::move(childArchivePath);
                continue;
            }
            fs::path child = path / e->d_name;
            struct stat st {};
            if (::fstatat(at, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                entry.item = {std::move(child), std::move(childArchivePath), false, false};
                entry.attributes = unknownAttributes();
                continue;
            }
            entry.attributes = attributesFrom(st);
            if (S_ISLNK(st.st_mode)) {
                entry.attributes.linkTarget = linkTarget(at, e->d_name, st);
                entry.attributes.size = std::int64_t(entry.attributes.linkTarget.size());
                entry.item = {std::move(child), std::move(childArchivePath), false, true};
            } else if (S_ISREG(st.st_mode)) {
                entry.item = {std::move(child), std::move(childArchivePath), false, false};
            } else if (S_ISDIR(st.st_mode)) {
                entry.item = {child, childArchivePath, true, false};
                // A folder we may not list is stored empty: it holds nothing we could read. Any
                // other failure (no descriptors left, a folder gone) fails the plan rather than
                // leave files out unsaid.
                const int sub = ::openat(at, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub < 0 && errno != EACCES && errno != EPERM)
                    throw ArchiveError::cannotOpen(e->d_name);
                if (sub >= 0) {
                    entry.contents = std::make_unique<Node>();
                    walk(std::make_unique<FolderFd>(sub), std::move(child), std::move(childArchivePath), *entry.contents);
                }
            } else {
                entry.skipped = std::move(childArchivePath);
            }
        }
    }

    std::atomic<int> openFolders_{0};
    std::mutex mutex_;
    std::condition_variable done_;
    std::size_t pending_ = 0;
    std::exception_ptr error_;
    // Last: its threads are joined before anything they use goes.
    std::optional<WorkerPool> pool_;
};

void flatten(Node &node, Plan &plan, std::vector<std::string> *skipped)
{
    for (Entry &entry : node.entries) {
        if (!entry.skipped.empty()) {
            if (skipped)
                skipped->push_back(std::move(entry.skipped));
            continue;
        }
        plan.items.push_back(std::move(entry.item));
        plan.attributes.push_back(std::move(entry.attributes));
        if (entry.contents)
            flatten(*entry.contents, plan, skipped);
    }
    node.entries.clear();
}

} // namespace

Plan walk(const std::vector<fs::path> &sources, std::vector<std::string> *skipped)
{
    // Every source first: a missing one fails the plan before any folder is walked.
    struct Source {
        fs::path path;
        struct stat st;
    };
    std::vector<Source> given;
    for (const fs::path &source : sources) {
        Source &s = given.emplace_back();
        s.path = withoutTrailingSlashes(source);
        // Followed, as the source itself is: a dangling link is missing.
        if (::stat(s.path.c_str(), &s.st) != 0)
            throw ArchiveError::cannotOpen(s.path.filename().string());
    }
    Node root;
    {
        // Folders are walked side by side: a stat is the kernel's work, which scales with the
        // threads while each folder's entries keep their order.
        Walker walker(std::min(workerThreads(), 4u));
        for (const Source &s : given) {
            const std::string base = s.path.filename().string();
            Entry &entry = root.entries.emplace_back();
            if (S_ISREG(s.st.st_mode)) {
                entry.item = {s.path, base, false, false};
                entry.attributes = attributesFrom(s.st);
            } else if (!S_ISDIR(s.st.st_mode)) {
                entry.skipped = base;
            } else {
                entry.item = {s.path, base, true, false};
                entry.attributes = attributesFrom(s.st);
                // Links below the source are stored as links and never descended into: a link
                // to an ancestor would otherwise make the walk endless.
                const int fd = ::open(s.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (fd < 0 && errno != EACCES && errno != EPERM)
                    throw ArchiveError::cannotOpen(base);
                if (fd >= 0) {
                    entry.contents = std::make_unique<Node>();
                    walker.walk(std::make_unique<FolderFd>(fd), s.path, base, *entry.contents);
                }
            }
        }
        walker.finish();
    }
    Plan plan;
    flatten(root, plan, skipped);
    return plan;
}

} // namespace kestrum::detail
