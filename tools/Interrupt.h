#pragma once

#include <termios.h>

namespace kestrum::tool {

// Ctrl-C for a process whose work may sit inside a library call that never returns (libarchive
// can loop forever on a hostile archive). The first Ctrl-C asks the operation to stop at its
// next progress call; the process ends at once with `status` on a second Ctrl-C, on the first
// while no progress call can answer (a password prompt), or when none has answered
// within a second.
void installInterruptHandling(int status);

// True once Ctrl-C was pressed; asking counts as the operation's answer.
bool stopRequested();

// While one lives, progress calls are made and can answer a stop.
class AnsweringProgress {
public:
    AnsweringProgress();
    ~AnsweringProgress();
    AnsweringProgress(const AnsweringProgress &) = delete;
    AnsweringProgress &operator=(const AnsweringProgress &) = delete;
};

// Terminal settings to put back when ending at once (echo is off during a password prompt).
void restoreTerminalOnExit(const termios *saved);

} // namespace kestrum::tool
