#pragma once

// The worker's side: reads one request from `socketFd`, confines itself, does the work and
// answers; ends the process. `afterConfined` (test builds) runs once confinement holds.
namespace kestrum::detail::worker {

[[noreturn]] void serve(int socketFd, void (*afterConfined)());

} // namespace kestrum::detail::worker
