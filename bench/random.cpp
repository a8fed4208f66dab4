// The Monte Carlo random stream: standard normal deviates per second (the
// "items_per_second" column), and the raw ChaCha12 words they are made from.
#include <benchmark/benchmark.h>

#include "math/random.h"

namespace {

using korvanis::math::ChaCha12;

void BM_StandardNormal(benchmark::State& state) {
  ChaCha12 rng = ChaCha12::from_seed(1);
  for (auto _ : state) benchmark::DoNotOptimize(korvanis::math::standard_normal(rng));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StandardNormal);

void BM_ChaCha12Next64(benchmark::State& state) {
  ChaCha12 rng = ChaCha12::from_seed(1);
  for (auto _ : state) benchmark::DoNotOptimize(rng.next_u64());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChaCha12Next64);

}  // namespace
