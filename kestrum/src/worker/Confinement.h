#pragma once

#include "Protocol.h"

#include <string>
#include <vector>

namespace kestrum::detail::worker {

// What a worker may touch once confined.
struct Sandbox {
    std::vector<std::string> readableFiles;   // the archive's volumes
    std::vector<std::string> listableFolders; // where the volumes are looked for
    std::vector<std::string> readableTrees;   // what an edit adds, with everything below
    std::string writableFolder;               // an extraction's destination, an edit's work folder
};

// Confines this process for good, before it reads any archive: no new privileges, no core
// files, an address-space limit, Landlock (reading the system's libraries and data and the
// sandbox's files, writing only below its folder) and a seccomp allow-list that kills the
// process on exec, sockets, ptrace, mount, namespaces, io_uring and every call it does not
// need. What the kernel lacks is left out; the answer says what took hold.
Confined confine(const Sandbox &sandbox);

// The highest Landlock ABI this kernel offers; 0 without Landlock.
int landlockAbi();

} // namespace kestrum::detail::worker
