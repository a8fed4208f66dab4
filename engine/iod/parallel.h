// Deterministic fan-out of independent evaluations (ranging nodes, Herget's
// grid) over a few threads.
//
// Every index writes only its own output slot and the caller merges the slots
// in index order afterwards, so results are bit-identical for every thread
// count. Threads take the next short run of indices from a shared counter (node costs vary
// widely across a grid); the calling thread works too. A fault is carried
// back and rethrown on the caller (the one of the lowest index wins); the
// other indices still run.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace korvanis::iod {

template <class Fn>
void parallel_for_index(std::size_t count, std::size_t threads, Fn&& fn) {
  if (threads > count) threads = count;
  if (threads <= 1) {
    for (std::size_t i = 0; i < count; ++i) fn(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::vector<std::exception_ptr> faults(count);
  // Runs of consecutive indices keep neighbouring output slots on one thread.
  const std::size_t run = std::max<std::size_t>(1, std::min<std::size_t>(16, count / (threads * 8)));
  auto work = [&] {
    for (std::size_t begin = next.fetch_add(run, std::memory_order_relaxed); begin < count;
         begin = next.fetch_add(run, std::memory_order_relaxed)) {
      const std::size_t end = std::min(count, begin + run);
      for (std::size_t i = begin; i < end; ++i) {
        try {
          fn(i);
        } catch (...) {
          faults[i] = std::current_exception();
        }
      }
    }
  };
  std::vector<std::thread> workers;
  workers.reserve(threads - 1);
  for (std::size_t b = 1; b < threads; ++b) workers.emplace_back(work);
  work();
  for (auto& w : workers) w.join();
  for (auto& f : faults)
    if (f) std::rethrow_exception(f);
}

}  // namespace korvanis::iod
