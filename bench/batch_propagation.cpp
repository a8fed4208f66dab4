// Batch propagation on the sample data (Standard tier, ICRF, default
// tolerance): 64 near-Earth orbits for ten years with covariance on 1, 2 and
// every thread of the machine ("per_orbit_year": seconds per orbit-year), a
// batch of 1,000 orbits for one year on 1 and every thread (the scaling of a
// batch large enough that no thread waits for the last orbit), and
// the peak resident memory of 1,000 orbits with covariances to 365 output
// epochs ("peak_rss_mb", the process's high-water mark after the batch;
// "rows": output rows).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "data/context.h"
#include "propagation/batch.h"
#include "sample_orbits.h"
#include "sample_system.h"

namespace {

using namespace korvanis;

using bench::standard_system;

constexpr double kT0 = bench::kSampleEpoch;

// n near-Earth orbits (a near 0.92 AU, e near 0.19), spread in phase.
orbits::Orbits near_earth_orbits(std::size_t n) {
  std::vector<std::string> ids;
  std::vector<coords::Coordinate> coordinates;
  for (std::size_t i = 0; i < n; ++i) {
    const double phase = 6.283185307179586 * static_cast<double>(i) / static_cast<double>(n);
    ids.push_back("neo" + std::to_string(i));
    coordinates.push_back(bench::near_earth_state(phase));
  }
  return std::move(*orbits::Orbits::new_(std::move(ids), std::move(coordinates)));
}

// n near-Earth orbits to one epoch `days` ahead on state.range(0) threads.
void run_batch(benchmark::State& state, std::size_t n, double days) {
  const auto orbits = near_earth_orbits(n);
  const std::vector<time::Epoch> epochs{time::Epoch::tdb(kT0 + days)};
  propagation::PropagationConfig config;
  config.num_threads = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    auto r = propagation::propagate_orbits_with_events(orbits, epochs, standard_system(), config);
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.counters["per_orbit_year"] = benchmark::Counter(static_cast<double>(n) * days / 365.25,
                                                        benchmark::Counter::kIsIterationInvariantRate |
                                                            benchmark::Counter::kInvert);
  state.counters["threads"] = static_cast<double>(state.range(0));
}

void BM_NearEarth64TenYears(benchmark::State& state) { run_batch(state, 64, 3652.5); }
BENCHMARK(BM_NearEarth64TenYears)
    ->Arg(1)
    ->Arg(2)
    ->Arg(static_cast<long>(std::max(1u, std::thread::hardware_concurrency())))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

void BM_Batch1000OrbitsOneYear(benchmark::State& state) { run_batch(state, 1000, 365.25); }
BENCHMARK(BM_Batch1000OrbitsOneYear)
    ->Arg(1)
    ->Arg(static_cast<long>(std::max(1u, std::thread::hardware_concurrency())))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

void BM_PeakMemory1000Orbits365Epochs(benchmark::State& state) {
  const auto orbits = near_earth_orbits(1000);
  std::vector<time::Epoch> epochs;
  for (int d = 1; d <= 365; ++d) epochs.push_back(time::Epoch::tdb(kT0 + d));
  propagation::PropagationConfig config;
  std::size_t rows = 0;
  for (auto _ : state) {
    auto r = propagation::propagate_orbits_with_events(orbits, epochs, standard_system(), config);
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    else rows = r->states.size();
    benchmark::DoNotOptimize(r);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_PeakMemory1000Orbits365Epochs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
