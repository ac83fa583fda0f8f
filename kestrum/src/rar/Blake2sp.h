#pragma once

// BLAKE2sp (RAR5's checksum) from libb2, which is opened on first use rather than linked:
// Debian's libb2 brings libgomp, whose start-up costs every process (a listing of a small
// archive, the window) about half a millisecond that only RAR5 members' checksums need.

#include "Archive.h"

#include <blake2.h>

#include <cstddef>
#include <cstdint>

namespace kestrum::detail::rar {

class Blake2sp {
public:
    // Throws readFailed when libb2 cannot be loaded.
    Blake2sp();
    void update(const std::uint8_t *data, std::size_t size);
    Digest final();

private:
    blake2sp_state state_{};
};

// Loads libb2 now if it is not loaded yet (before confinement forbids it); false on failure.
bool loadBlake2sp();

} // namespace kestrum::detail::rar
