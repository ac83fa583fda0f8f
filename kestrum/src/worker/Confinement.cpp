#include "Confinement.h"

#include "common/Threads.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kestrum::detail::worker {

namespace {

#include "worker/SeccompPrograms.inc"

// Rights newer than the kernel headers this builds on.
constexpr std::uint64_t kTruncate = 1ULL << 14;  // ABI 3
constexpr std::uint64_t kIoctlDev = 1ULL << 15;  // ABI 5
constexpr std::uint64_t kBindTcp = 1ULL << 0;    // ABI 4, network
constexpr std::uint64_t kConnectTcp = 1ULL << 1; // ABI 4, network
constexpr std::uint64_t kScopeAbstractUnix = 1ULL << 0; // ABI 6
constexpr std::uint64_t kScopeSignal = 1ULL << 1;       // ABI 6
constexpr long kFuseMagic = 0x65735546;

struct RulesetAttr {
    std::uint64_t handledFs;
    std::uint64_t handledNet;
    std::uint64_t scoped;
};

struct PathBeneath {
    std::uint64_t allowed;
    std::int32_t parentFd;
} __attribute__((packed));

std::uint64_t fsRights(int abi)
{
    std::uint64_t rights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE
        | LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE
        | LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG
        | LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK
        | LANDLOCK_ACCESS_FS_MAKE_SYM;
    if (abi >= 2)
        rights |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3)
        rights |= kTruncate;
    if (abi >= 5)
        rights |= kIoctlDev;
    return rights;
}

// Adds `rights` below `path`; a path that is not there is skipped.
void allow(int ruleset, const std::string &path, std::uint64_t rights, std::uint64_t handled)
{
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode))
        rights &= LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE | kTruncate;
    PathBeneath rule{rights & handled, fd};
    ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
    ::close(fd);
}

int restrictWithLandlock(const Sandbox &sandbox)
{
    const int abi = landlockAbi();
    if (abi <= 0)
        return 0;
    RulesetAttr attr{fsRights(abi), kBindTcp | kConnectTcp, kScopeAbstractUnix | kScopeSignal};
    std::size_t size = sizeof attr.handledFs;
    if (abi >= 4)
        size += sizeof attr.handledNet;
    if (abi >= 6)
        size += sizeof attr.scoped;
    const int ruleset = int(::syscall(SYS_landlock_create_ruleset, &attr, size, 0));
    if (ruleset < 0)
        return 0;
    const std::uint64_t read = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
    // Shared libraries' data (iconv modules, locales, ICU, word lists) and the CPU count.
    for (const char *system : {"/usr", "/lib", "/lib64", "/sys/devices/system/cpu", "/proc/self"})
        allow(ruleset, system, read, attr.handledFs);
    // Owner and group names of ACLs.
    for (const char *names : {"/etc/nsswitch.conf", "/etc/passwd", "/etc/group"})
        allow(ruleset, names, LANDLOCK_ACCESS_FS_READ_FILE, attr.handledFs);
    for (const auto &folder : sandbox.listableFolders)
        allow(ruleset, folder, LANDLOCK_ACCESS_FS_READ_DIR, attr.handledFs);
    for (const auto &file : sandbox.readableFiles)
        allow(ruleset, file, LANDLOCK_ACCESS_FS_READ_FILE, attr.handledFs);
    for (const auto &tree : sandbox.readableTrees)
        allow(ruleset, tree, read, attr.handledFs);
    if (!sandbox.writableFolder.empty()) {
        const std::uint64_t write = read | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR
            | LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG
            | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_SYM | LANDLOCK_ACCESS_FS_REFER | kTruncate;
        // On FUSE (lowntfs-3g measured) a rule on a folder made just before stops making folders
        // in it (mkdir answers ENOENT); one on the folder above does not.
        struct statfs fs {};
        const bool fuse = ::statfs(sandbox.writableFolder.c_str(), &fs) == 0 && fs.f_type == kFuseMagic;
        allow(ruleset, fuse ? sandbox.writableFolder + "/.." : sandbox.writableFolder, write, attr.handledFs);
    }
    const bool done = ::syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
    ::close(ruleset);
    return done ? abi : 0;
}

// Asked to, a worker that meets a call outside the list says which before it dies (finding a
// call a new code path needs); otherwise the kernel kills it outright.
void reportBlockedCall(int, siginfo_t *info, void *)
{
    char text[64];
    int n = 0;
    const char prefix[] = "kestrum-worker: blocked system call ";
    (void)!::write(STDERR_FILENO, prefix, sizeof prefix - 1);
    unsigned value = unsigned(info->si_syscall);
    char digits[16];
    do {
        digits[n++] = char('0' + value % 10);
        value /= 10;
    } while (value && n < 16);
    for (int i = 0; i < n; ++i)
        text[i] = digits[n - 1 - i];
    text[n++] = '\n';
    (void)!::write(STDERR_FILENO, text, std::size_t(n));
    ::signal(SIGSYS, SIG_DFL);
    ::raise(SIGSYS);
}

bool restrictWithSeccomp()
{
    // As libseccomp would: no filter on a kernel without the action that ends the whole process
    // (before 4.14), where a blocked call would end one thread and leave the rest waiting.
    std::uint32_t killProcess = SECCOMP_RET_KILL_PROCESS;
    if (::syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &killProcess) != 0)
        return false;
    const bool report = std::getenv("KESTRUM_WORKER_REPORT_BLOCKED") != nullptr;
    if (report) {
        struct sigaction action {};
        action.sa_sigaction = reportBlockedCall;
        action.sa_flags = SA_SIGINFO;
        sigaction(SIGSYS, &action, nullptr);
    }
    // Made at build time from SeccompRules.cpp by libseccomp (FilterExport.cpp).
    const std::span<const sock_filter> program = report ? std::span(kTrappingProgram) : std::span(kKillingProgram);
    sock_fprog loaded{static_cast<unsigned short>(program.size()), const_cast<sock_filter *>(program.data())};
    // Kernels before 5.16 turn the speculative-store-bypass mitigation on for every filtered
    // process, slowing all its memory work; it guards against a process reading its own memory,
    // which the worker may anyway. Kernels before 4.17 know no such flag.
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_SPEC_ALLOW, &loaded) == 0)
        return true;
    return errno == EINVAL && ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &loaded) == 0;
}

} // namespace

int landlockAbi()
{
    const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return abi < 0 ? 0 : int(abi);
}

Confined confine(const Sandbox &sandbox)
{
    ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
#if !defined(__SANITIZE_ADDRESS__)
    // The dictionaries and models a member may ask for are checked against the budget; this
    // stops whatever slips past those checks. Thread stacks and arenas are address space too.
    if (const std::uint64_t budget = memoryBudget(); budget > 0) {
        const rlim_t limit = rlim_t(budget * 2 + (std::uint64_t(2) << 30));
        const rlimit space{limit, limit};
        ::setrlimit(RLIMIT_AS, &space);
    }
#endif
    Confined confined;
    confined.landlockAbi = restrictWithLandlock(sandbox);
    confined.seccomp = restrictWithSeccomp();
    return confined;
}

} // namespace kestrum::detail::worker
