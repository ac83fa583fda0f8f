// libFuzzer target: any bytes are listed, then extracted into a fresh folder; whatever the bytes
// say, nothing may appear beside that folder. A 7z is also read with a password, which takes
// the decrypted-view path, and a RAR with the passwords of its fixtures.
#include <kestrum/ArchiveReader.h>
#include <kestrum/Isolation.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <csignal>
#include <system_error>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using kestrum::ArchiveError;
using kestrum::ArchiveReader;

namespace {

void removeAll(const fs::path &path);

// One work folder per process, removed at exit: base/input is the archive, base/box/dest the
// destination.
class WorkFolder {
public:
    WorkFolder()
    {
        std::string pattern = (fs::temp_directory_path() / "kestrum-fuzz-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            std::abort();
        path_ = pattern;
    }
    ~WorkFolder() { removeAll(path_); }
    WorkFolder(const WorkFolder &) = delete;
    WorkFolder &operator=(const WorkFolder &) = delete;
    const fs::path &path() const { return path_; }

private:
    fs::path path_;
};

const fs::path &base()
{
    static const WorkFolder folder;
    return folder.path();
}

// Archives may leave folders without write or search permission; make them removable first.
void removeAll(const fs::path &path)
{
    std::error_code ignored;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow, ignored);
    if (fs::is_directory(fs::symlink_status(path, ignored)))
        for (const auto &child : fs::directory_iterator(path, ignored))
            removeAll(child.path());
    fs::remove(path, ignored);
}

void expectOnly(const fs::path &folder, const std::string &name)
{
    std::error_code ignored;
    for (const auto &child : fs::directory_iterator(folder, ignored)) {
        if (child.path().filename() != name) {
            std::fprintf(stderr, "written outside the destination: %s\n", child.path().c_str());
            std::abort();
        }
    }
}

void readAndExtract(const fs::path &input, const std::optional<std::string> &password)
{
    const fs::path box = base() / "box";
    removeAll(box);
    fs::create_directory(box);
    const ArchiveReader reader(input, password);
    try {
        reader.list();
    } catch (const ArchiveError &) {
    }
    try {
        reader.extract(box / "dest");
    } catch (const ArchiveError &) {
    }
    expectOnly(box, "dest");
    std::error_code ignored;
    for (const auto &child : fs::directory_iterator(base(), ignored)) {
        if (child.path().filename() != "input" && child.path().filename() != "box") {
            std::fprintf(stderr, "written outside the destination: %s\n", child.path().c_str());
            std::abort();
        }
    }
    removeAll(box);
}

// libarchive 3.6 loops forever on some xar link tables (a known fault we cannot patch), and a
// hang would end the run. xar input is read in a child given two seconds: a hang is that fault
// and is let go; a crash or sanitizer report in the child is a finding here. (The child's
// coverage does not reach the fuzzer.)
void readInChild(const fs::path &input)
{
    const pid_t child = fork();
    if (child < 0)
        std::abort();
    if (child == 0) {
        // libFuzzer's own SIGALRM handler (its -timeout) would let the alarm pass.
        std::signal(SIGALRM, SIG_DFL);
        alarm(2);
        readAndExtract(input, std::nullopt);
        _exit(0);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
        return;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "reading xar input failed in the child (status %d)\n", status);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // The parser itself is what is fuzzed, not the process around it.
    kestrum::setIsolation(kestrum::Isolation::inProcess);
    const fs::path input = base() / "input";
    {
        std::ofstream out(input, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
    }
    if (size >= 4 && std::memcmp(data, "xar!", 4) == 0) {
        readInChild(input);
        return 0;
    }
    readAndExtract(input, std::nullopt);
    static constexpr std::uint8_t sevenZip[] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
    if (size >= sizeof sevenZip && std::memcmp(data, sevenZip, sizeof sevenZip) == 0)
        readAndExtract(input, std::string("password"));
    // RAR with the fixtures' passwords: the key derivation, check values, decryption and
    // encrypted headers of the container layer.
    if (size >= 7 && std::memcmp(data, "Rar!\x1a\x07", 6) == 0) {
        readAndExtract(input, std::string("密码"));
        readAndExtract(input, std::string("12345678"));
    }
    return 0;
}
