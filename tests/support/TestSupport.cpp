/*
 * Builds what archive tests work on: throwaway folders, archives made with libarchive's writer,
 * hand-edited zip end records, repeatable byte streams and comparable text pictures of a folder.
 * writeArchive turns a list of members into a file, setZipComment rewrites such a file through
 * readFile and writeFile, and snapshotOf describes the paths treeOf found. Several small types
 * change state in their constructor and put it back in their destructor, so the order and nesting
 * of scopes matter. The rest wraps a body of code or a command and turns the way it ended into a
 * value a test can compare.
 */
#include "TestSupport.h"

#include <kestrum/Isolation.h>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <locale.h>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <kestrum/ArchiveError.h>

namespace testsupport {

TempDir::TempDir()
{
    std::random_device rd;
    const fs::path base = fs::temp_directory_path();
    for (;;) {
        path_ = base / ("varnel-test-" + std::to_string(rd()));
        // False means the name was already taken, so another number is drawn; the folder is
        // therefore always new and belongs to this object alone. Any other failure throws.
        if (fs::create_directory(path_))
            break;
    }
    // Resolves links in the temporary directory's own path, so tests can compare with resolved
    // paths. It needs the folder to exist, hence after the loop.
    path_ = fs::canonical(path_);
}

void removeTree(const fs::path &root)
{
    std::error_code ec;
    // Looks at the link itself: a root that is a link to a folder must not have its target's
    // permissions changed.
    if (fs::is_directory(fs::symlink_status(root, ec)))
        fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
    // The iterator opens a folder only when it is incremented past it, so the permissions added in
    // the body come in time for the descent.
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // is_directory follows links; without the second test a link would change a folder outside
        // the tree.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    // The error is not read here: what counts is whether root is still there afterwards, so a root
    // that never existed is a success.
    fs::remove_all(root, ec);
    if (fs::exists(fs::symlink_status(root, ec)))
        throw std::runtime_error("cannot remove " + root.string());
}

TempDir::~TempDir()
{
    try {
        removeTree(path_);
    } catch (const std::exception &) {
        // A destructor does not throw; a leftover folder in the temporary directory is all it costs.
    }
}

namespace {
// Gives the calling thread a UTF-8 locale for one scope; uselocale leaves other threads alone.
// `utf8` must stay declared before `previous`, whose initialiser uses it.
struct LocaleScope {
    LocaleScope() : utf8(newlocale(LC_ALL_MASK, "C.UTF-8", locale_t(nullptr))), previous(uselocale(utf8)) {}
    ~LocaleScope()
    {
        // Switch back first: a locale still in use must not be freed.
        uselocale(previous);
        freelocale(utf8);
    }
    locale_t utf8;
    locale_t previous;
};
} // namespace

void writeArchive(const fs::path &file, const std::string &format, const std::vector<Member> &members,
                  const std::string &options, const std::string &passphrase, const std::string &filter)
{
    // libarchive converts names through the current locale, so non-ASCII paths need this whatever
    // locale the test started in. Declared before the archive, it also outlives it.
    LocaleScope locale;
    std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
    if (archive_write_set_format_by_name(a.get(), format.c_str()) != ARCHIVE_OK)
        throw std::runtime_error("format " + format);
    if (!filter.empty() && archive_write_add_filter_by_name(a.get(), filter.c_str()) != ARCHIVE_OK)
        throw std::runtime_error("filter " + filter);
    // Options are addressed to the format and filter, which must be set by now. libarchive's codes
    // fall as they get worse, so this lets a mere warning pass.
    if (!options.empty() && archive_write_set_options(a.get(), options.c_str()) < ARCHIVE_WARN)
        throw std::runtime_error(std::string("options: ") + archive_error_string(a.get()));
    if (!passphrase.empty())
        archive_write_set_passphrase(a.get(), passphrase.c_str());
    if (archive_write_open_filename(a.get(), file.c_str()) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(a.get()));
    for (const Member &m : members) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), archive_entry_free);
        if (m.rawPath) {
            // The tar writers store a multibyte name unconverted in the C locale.
            locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
            locale_t prev = uselocale(c);
            archive_entry_set_pathname(e.get(), m.path.c_str());
            uselocale(prev);
            freelocale(c);
        } else {
            archive_entry_set_pathname_utf8(e.get(), m.path.c_str());
        }
        archive_entry_set_mtime(e.get(), m.mtime, 0);
        archive_entry_set_perm(e.get(), m.perm);
        switch (m.type) {
        case MemberType::file:
            archive_entry_set_filetype(e.get(), AE_IFREG);
            // The header carries the size, so it has to be known before any data is written.
            archive_entry_set_size(e.get(), static_cast<la_int64_t>(m.data.size()));
            break;
        case MemberType::directory:
            archive_entry_set_filetype(e.get(), AE_IFDIR);
            break;
        case MemberType::symlink:
            archive_entry_set_filetype(e.get(), AE_IFLNK);
            archive_entry_set_symlink_utf8(e.get(), m.linkTarget.c_str());
            break;
        case MemberType::hardlink:
            archive_entry_set_filetype(e.get(), AE_IFREG);
            archive_entry_set_hardlink_utf8(e.get(), m.linkTarget.c_str());
            // Zero for a plain link; otherwise the header announces the data that follows it.
            archive_entry_set_size(e.get(), static_cast<la_int64_t>(m.data.size()));
            break;
        case MemberType::characterDevice:
        case MemberType::blockDevice:
            archive_entry_set_filetype(e.get(), m.type == MemberType::characterDevice ? AE_IFCHR : AE_IFBLK);
            archive_entry_set_rdevmajor(e.get(), 1);
            archive_entry_set_rdevminor(e.get(), 3);
            break;
        case MemberType::fifo:
            archive_entry_set_filetype(e.get(), AE_IFIFO);
            break;
        }
        if (archive_write_header(a.get(), e.get()) < ARCHIVE_WARN)
            throw std::runtime_error(std::string("header: ") + archive_error_string(a.get()));
        if ((m.type == MemberType::file || m.type == MemberType::hardlink) && !m.data.empty())
            archive_write_data(a.get(), m.data.data(), m.data.size());
    }
    // Closing writes what ends the archive, such as a zip's central directory. Done by hand
    // because the deleter would drop an error.
    if (archive_write_close(a.get()) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(a.get()));
}

void writeFile(const fs::path &file, const std::string &bytes)
{
    std::ofstream out(file, std::ios::binary);
    out << bytes;
}

std::string readFile(const fs::path &file)
{
    // A file that cannot be opened reads as an empty string, which setZipComment then rejects as
    // too short.
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void setZipComment(const fs::path &zip, const std::string &bytes, bool markZip64Offsets)
{
    std::string data = readFile(zip);
    // Without a comment the end record is exactly the last 22 bytes, and its final two, at 20 and
    // 21, hold the comment's length, which must be zero here.
    const std::size_t at = data.size() < 22 ? 0 : data.size() - 22;
    if (data.size() < 22 || data.compare(at, 4, "PK\x05\x06") != 0 || data[at + 20] || data[at + 21])
        throw std::runtime_error("no comment-less end record at the end of " + zip.string());
    if (markZip64Offsets)
        data.replace(at + 12, 8, std::string(8, '\xFF'));
    // Low byte first: a comment of 300 bytes (0x012C) gives 0x2C, then 0x01. Two bytes hold at
    // most 65535.
    data[at + 20] = char(bytes.size() & 0xFF);
    data[at + 21] = char(bytes.size() >> 8);
    writeFile(zip, data + bytes);
}

std::vector<std::string> treeOf(const fs::path &root)
{
    std::vector<std::string> paths;
    std::error_code ec;
    // Links to folders are listed but not entered. An error ends the walk, so a missing root gives
    // an empty list.
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        paths.push_back(it->path().lexically_relative(root).generic_string());
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::vector<std::string> snapshotOf(const fs::path &root)
{
    std::vector<std::string> lines;
    for (const std::string &relative : treeOf(root)) {
        const fs::path path = root / relative;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0)
            continue;
        std::ostringstream line;
        // The mode is octal and includes the type bits: a plain 0644 file shows as mode=100644.
        line << relative << " mode=" << std::oct << st.st_mode << std::dec << " size=" << st.st_size
             << " links=" << st.st_nlink;
        // A member without a time gets the time of writing, which differs from run to run.
        if (!S_ISDIR(st.st_mode) && std::abs(std::time(nullptr) - st.st_mtime) > 3600)
            line << " mtime=" << st.st_mtime;
        // std::hash promises equal results only within one run of the program, so compare
        // snapshots there and do not store them.
        if (S_ISREG(st.st_mode))
            line << " bytes=" << std::hash<std::string>{}(readFile(path));
        if (S_ISLNK(st.st_mode))
            line << " target=" << fs::read_symlink(path).string();
        lines.push_back(line.str());
    }
    return lines;
}

int run(const std::string &command, std::string *output)
{
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return -1;
    std::array<char, 4096> buffer{};
    std::string captured;
    size_t n;
    // Read to the end even when nobody wants the output, or a talkative command could block on a
    // full pipe.
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        captured.append(buffer.data(), n);
    const int status = pclose(pipe);
    if (output)
        *output = captured;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<Member> withFiller(std::vector<Member> members, const std::string &where)
{
    std::vector<Member> all;
    // Sizes run from 100 to 199 bytes; number 27, for instance, is 127 times 'b'.
    for (int i = 0; i < 100; ++i)
        all.push_back(file(where + "/" + std::to_string(i), std::string(std::size_t(100 + i), char('a' + i % 26))));
    all.insert(all.end(), members.begin(), members.end());
    return all;
}

InProcess::InProcess()
{
    kestrum::setIsolation(kestrum::Isolation::inProcess);
}

InProcess::~InProcess()
{
    // Sets the worker, not whatever was in force before, so an inner scope of this type would end
    // the outer one's effect too.
    kestrum::setIsolation(kestrum::Isolation::worker);
}

ThreadCount::ThreadCount(int n)
{
    setenv("KESTRUM_THREADS", std::to_string(n).c_str(), 1);
}

ThreadCount::~ThreadCount()
{
    // Removes the variable instead of restoring an earlier value; scopes of this type do not nest
    // either.
    unsetenv("KESTRUM_THREADS");
}

// A gtest failure recorded inside `body` stays in the child's memory and still ends in 0; `body`
// has to throw to be noticed.
int inChild(const std::function<void()> &body, bool asNobody)
{
    const pid_t child = fork();
    if (child == 0) {
        // Exit status 99 means root could not be given up, and `body` did not run.
        if (asNobody && geteuid() == 0 && setuid(65534) != 0)
            _exit(99);
        try {
            body();
        } catch (const kestrum::ArchiveError &e) {
            // _exit skips the exit handlers and the buffered output inherited from the parent,
            // which would otherwise run or appear twice.
            _exit(exitFor(static_cast<int>(e.kind())));
        } catch (...) {
            // Exceptions of other types end in 98; -1 is left for a child that did not exit by
            // itself, such as one killed by a signal.
            _exit(98);
        }
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string randomBytes(std::size_t n, std::uint32_t seed)
{
    std::string s(n, '\0');
    for (auto &c : s)
        c = char((seed = seed * 1664525u + 1013904223u) >> 24);
    return s;
}

std::string compressibleText(std::size_t n, std::uint32_t seed)
{
    std::string s;
    // The last line may run past n, by less than 64 bytes since a line has at most 28; resize then
    // cuts it off.
    s.reserve(n + 64);
    while (s.size() < n) {
        seed = seed * 1664525u + 1013904223u;
        s += "line " + std::to_string(seed % 100000) + " of the file " + std::to_string(seed >> 20) + "\n";
    }
    s.resize(n);
    return s;
}

std::optional<kestrum::ArchiveError::Kind> failureKind(const std::function<void()> &body)
{
    // Exceptions of other types pass through and fail the calling test.
    try {
        body();
    } catch (const kestrum::ArchiveError &e) {
        return e.kind();
    }
    return std::nullopt;
}

std::optional<fs::path> corpusDir()
{
    // The folder beside the project wins over one inside it; with neither, callers get nothing and
    // can skip.
    for (fs::path p : {fs::path(VARNEL_SOURCE_DIR) / "../shared/corpus", fs::path(VARNEL_SOURCE_DIR) / "shared/corpus"})
        if (fs::is_directory(p))
            return fs::canonical(p);
    return std::nullopt;
}

} // namespace testsupport
