// Deterministic fan-out of independent evaluations (ranging nodes, Herget's
// grid) on the engine's worker pools.
//
// Every index writes only its own output slot and the caller merges the slots
// in index order afterwards, so results are bit-identical for every thread
// count. A fault is rethrown on the caller.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "parallel/pool.h"

namespace korvanis::iod {

template <class Fn>
void parallel_for_index(std::size_t count, std::size_t threads, Fn&& fn) {
  threads = std::min<std::size_t>(std::min(threads, count), 65535);
  auto pool = threads > 1 ? parallel::batch_pool(threads) : std::unexpected(std::string());
  if (!pool) {
    // One thread, or no pool of that size: the same results, on the caller.
    for (std::size_t i = 0; i < count; ++i) fn(i);
    return;
  }
  pool->get().map(count, [&](std::size_t i) {
    fn(i);
    return true;
  });
}

}  // namespace korvanis::iod
