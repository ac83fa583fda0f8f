#pragma once

#include <string>

namespace kestrum {

// Where archives are parsed.
enum class Isolation {
    // Each read (list, extract, test, acceptsPassword) in a confined child process, where
    // `kestrum-worker` is installed in `../lib/varnel/` beside the program (KESTRUM_WORKER names
    // another): that program, or a fork of this process while it has one thread. In this
    // process when there is none.
    worker,
    // In this process: fuzzing, and tests that look inside a read.
    inProcess,
};

// Process-wide; set it before reads start.
void setIsolation(Isolation isolation);
Isolation isolation();

// How reads are confined on this machine.
struct Confinement {
    bool separateProcess = false;
    int landlockAbi = 0; // 0: no Landlock
    bool seccomp = false;
};

// Starts a worker and asks what took hold; separateProcess is false when reads run here.
Confinement probeConfinement();

// The line `kestrum version` prints, e.g. "隔离：Landlock ABI 2 + seccomp".
std::string describeConfinement(const Confinement &confinement);

} // namespace kestrum
