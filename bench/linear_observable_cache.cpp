// Cost of serving a trial step of a fit from the linear observable cache: the
// values of 1,000 observations at widths 6, 9 and 17. "allocs" is the heap
// allocations per serve, which must be 1 (the served list).
#include "allocation_counter.h"
#include <benchmark/benchmark.h>

#include <vector>

#include "propagation/linear_observable_cache.h"

namespace {

using namespace korvanis;

void BM_LinearCacheServe(benchmark::State& state) {
  const auto width = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t n = 1000;
  std::vector<propagation::LinearizedRow> rows(n);
  std::vector<propagation::ObservationGeometry> geometries;
  for (std::size_t i = 0; i < n; ++i) {
    auto& r = rows[i];
    r.nominal = {1.0 + 1e-3 * static_cast<double>(i), -0.5};
    for (std::size_t k = 0; k < width; ++k) {
      r.jacobian_a[k] = 0.1 * static_cast<double>(k + 1);
      r.jacobian_b[k] = -0.2 * static_cast<double>(k + i % 7);
    }
    r.width = width;
    integrators::RadarRequest geometry;
    geometry.t_rx = 60000.0 + 0.01 * static_cast<double>(i);
    geometry.light_time = 0.001;
    r.epoch = geometry.t_rx - geometry.light_time;
    geometries.push_back(geometry);
  }
  const std::vector<double> params(width - 6, 0.0);
  const auto cache = propagation::LinearObservableCache::build(rows, geometries, coords::Coordinate{}, 1.0, params);
  if (!cache) {
    state.SkipWithError(cache.error().to_string().c_str());
    return;
  }
  std::vector<double> step(width, 1e-4);
  const long before = bench::g_allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(step.data());
    auto served = cache->serve(step);
    benchmark::DoNotOptimize(served);
  }
  bench::report_allocations(state, before);
}
BENCHMARK(BM_LinearCacheServe)->Arg(6)->Arg(9)->Arg(17);

}  // namespace
