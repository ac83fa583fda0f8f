// kestrum-worker: parses one archive for the program that started it, confined (see Server.h).
// fd 3 is the socket to the parent, fd 4 the page shared with it, 5 and 6 an edit's files.

#include "Server.h"
#include "SharedState.h"

#include <kestrum/Kestrum.h>

#include <csignal>
#include <cstdlib>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifdef KESTRUM_WORKER_TEST_HOOKS
#include "../extract/PathChecks.h"

#include <string>
#include <sys/socket.h>
#include <netinet/in.h>

namespace {

const char *crashAt = nullptr;

void crashWhileWriting(const std::string &member)
{
    // Past any handler a sanitizer installed: the death itself is what is tested.
    if (crashAt && member == crashAt) {
        ::signal(SIGSEGV, SIG_DFL);
        ::raise(SIGSEGV);
    }
}

// What a compromised parser would try first: both must end the process.
void attemptForbidden()
{
    const char *attempt = std::getenv("KESTRUM_TEST_ATTEMPT");
    if (!attempt)
        return;
    if (std::string(attempt) == "exec") {
        char *argv[] = {const_cast<char *>("/bin/true"), nullptr};
        ::execv("/bin/true", argv);
    } else if (std::string(attempt) == "socket") {
        ::socket(AF_INET, SOCK_STREAM, 0);
    }
}

} // namespace
#endif

int main()
{
    // Gone with its parent, whatever it is doing.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() == 1)
        return 2;
    ::syscall(SYS_close_range, 7U, ~0U, 0U);
    ::signal(SIGPIPE, SIG_IGN);
    // A file-size limit fails the write (EFBIG), as a full disk does, instead of ending us.
    ::signal(SIGXFSZ, SIG_IGN);
    kestrum::Kestrum::pinLocalTimeZone();
    kestrum::Kestrum::userUmask();
    kestrum::detail::worker::attachSharedState(4);
    void (*afterConfined)() = nullptr;
#ifdef KESTRUM_WORKER_TEST_HOOKS
    if (std::getenv("KESTRUM_TEST_NO_PATH_CHECKS"))
        kestrum::detail::switchOffPathChecks();
    crashAt = std::getenv("KESTRUM_TEST_CRASH_WHILE_WRITING");
    kestrum::detail::worker::setWriteHook(crashWhileWriting);
    afterConfined = attemptForbidden;
#endif
    kestrum::detail::worker::serve(3, afterConfined);
}
