#pragma once

// The worker's side: reads one request from `socketFd`, confines itself, does the work and
// answers; ends the process. `afterConfined` (test builds) runs once confinement holds.
namespace kestrum::detail::worker {

[[noreturn]] void serve(int socketFd, void (*afterConfined)());

// What a worker does first, exec'd or forked: it ends with `parent` (0: whoever started it),
// ignores SIGPIPE and SIGXFSZ, and maps the page shared with the parent from fd 4.
void prepareProcess(int parent);

} // namespace kestrum::detail::worker
