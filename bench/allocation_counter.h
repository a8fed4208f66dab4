// Counts global allocations so a benchmark can show that a hot path allocates
// nothing. Include it in exactly one file of a benchmark program: it replaces
// the global operator new and delete.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

#include <benchmark/benchmark.h>

namespace korvanis::bench {

inline std::atomic<long> g_allocations{0};

// Reports the allocations made since `before` per iteration as the counter "allocs".
inline void report_allocations(benchmark::State& state, long before) {
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(g_allocations.load() - before),
                                                benchmark::Counter::kAvgIterations);
}

}  // namespace korvanis::bench

// GCC pairs the replaced operators' malloc and free across inlining and warns
// of a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  korvanis::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
