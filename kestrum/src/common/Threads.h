#pragma once

#include <cstdint>

namespace kestrum::detail {

// How many worker threads one parallel stage may run: the cores this process may use (its CPU
// affinity, so `taskset` is honoured), capped so that `memoryPerWorker` times the count stays
// within a quarter of physical memory. KESTRUM_THREADS, when set to a positive number, replaces
// the core count (tests and benchmarks). Never less than 1; 1 means the single-threaded path.
unsigned workerThreads(std::uint64_t memoryPerWorker = 0);

// A quarter of physical memory: what one decoder's dictionary or model may take. 0 when
// unknown. KESTRUM_MEMORY_BUDGET, a positive number of MiB, replaces it (tests and benchmarks).
std::uint64_t memoryBudget();

} // namespace kestrum::detail
