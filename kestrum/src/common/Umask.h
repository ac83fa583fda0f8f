#pragma once

#include <mutex>
#include <sys/types.h>

namespace kestrum::detail {

// libarchive sets the process umask to 0 and back, to read it, when it makes a disk writer and
// again in every archive_write_header. Every such call holds this lock, and so does the one read
// of the umask below: a file created meanwhile by another thread would get mode 0666.
std::mutex &umaskLock();

// The process umask, read once under umaskLock. Files are created owner-only and given
// `mode & ~userUmask()` with fchmod, so no mode depends on the umask of the moment.
mode_t userUmask();

} // namespace kestrum::detail
