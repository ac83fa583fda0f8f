#include "SeccompRules.h"

#include <cerrno>
#include <linux/sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>

namespace kestrum::detail::worker {

namespace {
// SCMP_A0 without its C compound literal, which C++ compilers warn about.
scmp_arg_cmp firstArgument(scmp_compare op, scmp_datum_t a, scmp_datum_t b = 0)
{
    return scmp_arg_cmp{0, op, a, b};
}
} // namespace

scmp_filter_ctx buildSeccompRules(std::uint32_t defaultAction)
{
    scmp_filter_ctx filter = seccomp_init(defaultAction);
    if (!filter)
        return nullptr;
    static const char *const allowed[] = {
        // files, by descriptor and below folders the sandbox opens
        "read", "write", "readv", "writev", "pread64", "pwrite64", "preadv", "pwritev", "preadv2", "pwritev2",
        "lseek", "close", "close_range", "fstat", "newfstatat", "statx", "stat", "lstat", "openat", "openat2",
        "open", "getdents64", "mkdirat", "unlinkat", "symlinkat", "linkat", "renameat", "renameat2", "fchmod",
        "fchmodat", "fchown", "fchownat", "utimensat", "mknodat", "ftruncate", "fallocate", "fsync", "fdatasync",
        "fadvise64", "copy_file_range", "sendfile", "readlink", "readlinkat", "faccessat", "faccessat2", "access",
        "fcntl", "dup", "dup2", "dup3", "pipe", "pipe2", "fstatfs", "statfs", "getcwd", "umask", "flock", "fgetxattr", "flistxattr",
        "fsetxattr", "lgetxattr", "llistxattr", "setxattr", "lsetxattr", "getxattr", "listxattr", "removexattr",
        "lremovexattr", "fremovexattr", "unlink", "rmdir", "mkdir", "rename", "symlink", "link", "chmod",
        "chown", "lchown", "utimes", "utime", "futimesat", "truncate", "mknod",
        // memory and threads
        "mmap", "munmap", "mremap", "mprotect", "madvise", "brk", "futex", "set_robust_list", "get_robust_list",
        "rseq", "set_tid_address", "membarrier", "sched_yield", "sched_getaffinity", "getrandom",
        // signals, time, identity, limits, the end
        "rt_sigaction", "rt_sigprocmask", "rt_sigreturn", "sigaltstack", "tgkill", "tkill", "gettid", "getpid",
        "getppid", "getuid", "geteuid", "getgid", "getegid", "clock_gettime", "clock_getres", "clock_nanosleep",
        "nanosleep", "gettimeofday", "time", "getrlimit", "prlimit64", "getrusage", "sysinfo", "uname", "exit",
        "exit_group", "restart_syscall",
        // the parent's socket, already open
        "poll", "ppoll", "select", "pselect6", "sendmsg", "recvmsg", "sendto", "recvfrom", "shutdown",
    };
    bool ok = true;
    for (const char *name : allowed) {
        const int number = seccomp_syscall_resolve_name(name);
        if (number != __NR_SCMP_ERROR)
            ok = ok && seccomp_rule_add(filter, SCMP_ACT_ALLOW, number, 0) == 0;
    }
    // Threads only: a clone without CLONE_THREAD would be a new process. glibc falls back to
    // clone from clone3, whose flags a filter cannot see.
    ok = ok && seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
                                firstArgument(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD)) == 0;
    ok = ok && seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0;
    // Harmless questions answered no: a terminal check, thread names.
    ok = ok && seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOTTY), SCMP_SYS(ioctl), 0) == 0;
    // Other prctl questions (capabilities, around ACLs) are answered no.
    ok = ok && seccomp_rule_add(filter, SCMP_ACT_ERRNO(EINVAL), SCMP_SYS(prctl), 1, firstArgument(SCMP_CMP_NE, PR_SET_NAME)) == 0;
    ok = ok && seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(prctl), 1, firstArgument(SCMP_CMP_EQ, PR_SET_NAME)) == 0;
    // Name lookups (an ACL's user) try nscd's or userdb's local socket first: refused, they read
    // the files. Any other socket is an attack.
    ok = ok && seccomp_rule_add(filter, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socket), 1, firstArgument(SCMP_CMP_EQ, AF_UNIX)) == 0;
    if (!ok) {
        seccomp_release(filter);
        return nullptr;
    }
    return filter;
}

} // namespace kestrum::detail::worker
