// kestrum-seccomp-export: writes the worker's seccomp programs, as libseccomp makes them of
// SeccompRules.cpp, into a header the worker is compiled with. Run at build time only: building
// the filter at each start took the worker 1.2 ms, and the worker then links no libseccomp.
#include "SeccompRules.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/filter.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// The program for `defaultAction`, as a C++ array named `name`; empty on failure.
std::string exported(const char *name, std::uint32_t defaultAction)
{
    scmp_filter_ctx filter = kestrum::detail::worker::buildSeccompRules(defaultAction);
    if (!filter)
        return {};
    // A binary tree by call number rather than one long chain: the kernel's JIT settles its short
    // jumps in a few passes (0.2 ms to load against 0.8 ms for the chain, each start), and a call
    // is judged in a handful of comparisons.
    std::string bytes;
    const int fd = ::memfd_create("seccomp-program", MFD_CLOEXEC);
    if (fd >= 0 && seccomp_attr_set(filter, SCMP_FLTATR_CTL_OPTIMIZE, 2) == 0 && seccomp_export_bpf(filter, fd) == 0 && ::lseek(fd, 0, SEEK_SET) == 0) {
        char buffer[4096];
        for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
            bytes.append(buffer, std::size_t(got));
    }
    if (fd >= 0)
        ::close(fd);
    seccomp_release(filter);
    if (bytes.empty() || bytes.size() % sizeof(sock_filter) != 0 || bytes.size() / sizeof(sock_filter) > BPF_MAXINSNS)
        return {};
    std::string text = std::string("constexpr sock_filter ") + name + "[] = {\n";
    for (std::size_t at = 0; at < bytes.size(); at += sizeof(sock_filter)) {
        sock_filter insn;
        std::memcpy(&insn, bytes.data() + at, sizeof insn);
        char line[64];
        std::snprintf(line, sizeof line, "    {0x%04x, %u, %u, 0x%08x},\n", insn.code, insn.jt, insn.jf, insn.k);
        text += line;
    }
    return text + "};\n";
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: kestrum-seccomp-export OUTPUT\n");
        return 2;
    }
    // The kernel this builds on is not asked what it offers (a build container may hide
    // seccomp): the programs take the kill action of kernel 4.14, and the worker checks that its
    // own kernel has it before it loads one.
    seccomp_api_set(3);
    const std::string kill = exported("kKillingProgram", SCMP_ACT_KILL_PROCESS);
    const std::string trap = exported("kTrappingProgram", SCMP_ACT_TRAP);
    if (kill.empty() || trap.empty()) {
        std::fprintf(stderr, "kestrum-seccomp-export: libseccomp made no program\n");
        return 1;
    }
    const std::string part = std::string(argv[1]) + ".part";
    std::FILE *out = std::fopen(part.c_str(), "w");
    if (!out) {
        std::fprintf(stderr, "kestrum-seccomp-export: %s: %s\n", part.c_str(), std::strerror(errno));
        return 1;
    }
    const std::string text = "// Made at build time by kestrum-seccomp-export from SeccompRules.cpp.\n" + kill + trap;
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    if (std::fclose(out) != 0 || !written || std::rename(part.c_str(), argv[1]) != 0) {
        std::fprintf(stderr, "kestrum-seccomp-export: cannot write %s\n", argv[1]);
        std::remove(part.c_str());
        return 1;
    }
    return 0;
}
