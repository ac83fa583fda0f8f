#include "Threads.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <thread>
#include <unistd.h>

namespace kestrum::detail {

namespace {

unsigned usableCores()
{
    if (const char *forced = std::getenv("KESTRUM_THREADS"); forced && *forced) {
        unsigned value = 0;
        const auto [end, error] = std::from_chars(forced, forced + std::strlen(forced), value);
        if (error == std::errc{} && *end == '\0' && value > 0)
            return value;
    }
    // hardware_concurrency ignores the affinity mask that taskset and cgroups set.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0)
            return static_cast<unsigned>(count);
    }
    return std::max(1U, std::thread::hardware_concurrency());
}

} // namespace

std::uint64_t memoryBudget()
{
    if (const char *forced = std::getenv("KESTRUM_MEMORY_BUDGET"); forced && *forced) {
        std::uint64_t mib = 0;
        const auto [end, error] = std::from_chars(forced, forced + std::strlen(forced), mib);
        if (error == std::errc{} && *end == '\0' && mib > 0 && mib < (std::uint64_t(1) << 40))
            return mib << 20;
    }
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0)
        return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) / 4;
}

unsigned workerThreads(std::uint64_t memoryPerWorker)
{
    unsigned count = usableCores();
    if (memoryPerWorker > 0) {
        if (const std::uint64_t budget = memoryBudget(); budget > 0)
            count = static_cast<unsigned>(std::min<std::uint64_t>(count, std::max<std::uint64_t>(1, budget / memoryPerWorker)));
    }
    return std::max(1U, count);
}

} // namespace kestrum::detail
