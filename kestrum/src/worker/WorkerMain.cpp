// kestrum-worker: parses one archive for the program that started it, confined (see Server.h).
// fd 3 is the socket to the parent, fd 4 the page shared with it, 5 and 6 an edit's files.

#include "Server.h"

#include <csignal>
#include <cstdlib>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifdef KESTRUM_WORKER_TEST_HOOKS
#include "../extract/PathChecks.h"
#include "SharedState.h"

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
    ::syscall(SYS_close_range, 7U, ~0U, 0U);
    kestrum::detail::worker::prepareProcess(0);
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
