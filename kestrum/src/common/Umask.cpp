#include "Umask.h"

#include <sys/stat.h>

namespace kestrum::detail {

std::mutex &umaskLock()
{
    static std::mutex lock;
    return lock;
}

mode_t userUmask()
{
    static const mode_t mask = [] {
        std::lock_guard lock(umaskLock());
        const mode_t m = ::umask(0);
        ::umask(m);
        return m;
    }();
    return mask;
}

} // namespace kestrum::detail
