#include "Walk.h"

#include <kestrum/ArchiveError.h>

#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrum::detail {

namespace fs = std::filesystem;

namespace {

struct CloseFolder {
    void operator()(DIR *d) const { ::closedir(d); }
};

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

class Walker {
public:
    Walker(Plan &plan, std::vector<std::string> *skipped) : plan_(plan), skipped_(skipped) {}

    void skip(std::string archivePath)
    {
        if (skipped_)
            skipped_->push_back(std::move(archivePath));
    }

    void add(fs::path source, std::string archivePath, bool isDirectory, bool isSymlink, SourceAttributes attributes)
    {
        plan_.items.push_back({std::move(source), std::move(archivePath), isDirectory, isSymlink});
        plan_.attributes.push_back(std::move(attributes));
    }

    // Pre-order, in directory order: a folder before its contents, as the items are written.
    // `fd` is the folder, opened without following a link; it is closed here.
    void folder(int fd, const fs::path &path, const std::string &archivePath)
    {
        std::unique_ptr<DIR, CloseFolder> dir(::fdopendir(fd));
        if (!dir) {
            ::close(fd);
            return;
        }
        const int at = ::dirfd(dir.get());
        while (const dirent *e = ::readdir(dir.get())) {
            const std::string_view name = e->d_name;
            if (name == "." || name == "..")
                continue;
            std::string childArchivePath = archivePath + "/" + e->d_name;
            if (isSpecial(e->d_type)) {
                skip(std::move(childArchivePath));
                continue;
            }
            fs::path child = path / e->d_name;
            struct stat st {};
            if (::fstatat(at, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                add(std::move(child), std::move(childArchivePath), false, false, unknownAttributes());
                continue;
            }
            SourceAttributes attributes = attributesFrom(st);
            if (S_ISLNK(st.st_mode)) {
                attributes.linkTarget = linkTarget(at, e->d_name, st);
                attributes.size = std::int64_t(attributes.linkTarget.size());
                add(std::move(child), std::move(childArchivePath), false, true, std::move(attributes));
            } else if (S_ISREG(st.st_mode)) {
                add(std::move(child), std::move(childArchivePath), false, false, std::move(attributes));
            } else if (S_ISDIR(st.st_mode)) {
                add(child, childArchivePath, true, false, std::move(attributes));
                // Unreadable: stored empty, as a folder we may not list holds nothing we could pack.
                const int sub = ::openat(at, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub >= 0)
                    folder(sub, child, childArchivePath);
            } else {
                skip(std::move(childArchivePath));
            }
        }
    }

private:
    static std::string linkTarget(int at, const char *name, const struct stat &st)
    {
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        const ssize_t n = ::readlinkat(at, name, target.data(), target.size());
        target.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return target;
    }

    Plan &plan_;
    std::vector<std::string> *skipped_;
};

} // namespace

Plan walk(const std::vector<fs::path> &sources, std::vector<std::string> *skipped)
{
    Plan plan;
    Walker walker(plan, skipped);
    for (const fs::path &given : sources) {
        const fs::path source = withoutTrailingSlashes(given);
        const std::string base = source.filename().string();
        // Followed, as the source itself is: a dangling link is missing.
        struct stat st {};
        if (::stat(source.c_str(), &st) != 0)
            throw ArchiveError::cannotOpen(base);
        if (S_ISREG(st.st_mode)) {
            walker.add(source, base, false, false, attributesFrom(st));
        } else if (!S_ISDIR(st.st_mode)) {
            walker.skip(base);
        } else {
            walker.add(source, base, true, false, attributesFrom(st));
            // Links below the source are stored as links and never descended into: a link to
            // an ancestor would otherwise make the walk endless.
            const int fd = ::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd >= 0)
                walker.folder(fd, source, base);
        }
    }
    return plan;
}

} // namespace kestrum::detail
