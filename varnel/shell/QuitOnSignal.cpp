/*
 * Turns SIGTERM and SIGINT into an orderly exit of the Qt event loop. The handler only writes the
 * signal number into a socket pair; a QSocketNotifier on the other end reads it inside the loop
 * and calls QCoreApplication::exit, so SIGTERM (15) ends with status 143.
 */
#include "shell/QuitOnSignal.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The handler writes to [0] and the notifier reads from [1]; a non-negative [0] also marks the
// set-up as done, so a repeated call returns early.
int signalPipe[2] = {-1, -1};

// Only async-signal-safe calls: the byte wakes the event loop, which does the rest.
void onSignal(int signal)
{
    // The handler may interrupt code between a failing call and its look at errno.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[0], &byte, 1);
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigaction(signal, &fallback, nullptr);
    errno = saved;
}

} // namespace

void quitOnTerminationSignals()
{
    if (signalPipe[0] >= 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return;
    auto *notifier = new QSocketNotifier(signalPipe[1], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
        unsigned char byte = 0;
        if (::read(signalPipe[1], &byte, 1) == 1)
            QCoreApplication::exit(128 + byte);
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT})
        ::sigaction(signal, &action, nullptr);
}
