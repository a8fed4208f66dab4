// Deterministic fan-out of independent evaluations (ranging nodes, Herget's
// grid) over a few threads.
//
// Every index writes only its own output slot and the caller merges the slots
// in index order afterwards, so results are bit-identical for every thread
// count. Indices are cut into contiguous blocks, one per thread; the calling
// thread takes the first block. A fault on a worker is carried back and
// rethrown on the caller (the one of the lowest block wins).
#pragma once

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
  std::vector<std::exception_ptr> faults(threads);
  auto run_block = [&](std::size_t b) {
    const std::size_t begin = count * b / threads;
    const std::size_t end = count * (b + 1) / threads;
    try {
      for (std::size_t i = begin; i < end; ++i) fn(i);
    } catch (...) {
      faults[b] = std::current_exception();
    }
  };
  std::vector<std::thread> workers;
  workers.reserve(threads - 1);
  for (std::size_t b = 1; b < threads; ++b) workers.emplace_back(run_block, b);
  run_block(0);
  for (auto& w : workers) w.join();
  for (auto& f : faults)
    if (f) std::rethrow_exception(f);
}

}  // namespace korvanis::iod
