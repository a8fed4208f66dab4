// Monte Carlo propagation of one near-Earth orbit (elements near Apophis's, as
// in bench_propagation) over ten years at the Standard tier on the sample data,
// through the batch driver: the nominal run, then every sample as a job of the
// process-wide pool. Argument: the number of samples (10⁴ is the reference
// case). Counters: "samples_per_s" samples per second of wall time, and
// "per_core" that divided by the pool's thread count.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "coords/frame.h"
#include "data/context.h"
#include "kepler_state.h"
#include "orbits/orbits.h"
#include "parallel/pool.h"
#include "propagation/batch.h"
#include "sample_system.h"

namespace {

using namespace korvanis;

using bench::standard_system;

// Heliocentric ecliptic elements (AU, degrees) at MJD TDB 60400 turned into a
// heliocentric ICRF state.
coords::Coordinate near_earth() {
  constexpr double deg = M_PI / 180.0;
  const auto y = bench::heliocentric_icrf(0.922, 0.191, 3.34 * deg, 204.0 * deg, 126.7 * deg, 60.0 * deg);
  coords::Coordinate c;
  c.representation = coords::Representation::Cartesian;
  c.t = time::Epoch::tdb(60400.0);
  c.origin = coords::Origin::Sun;
  c.frame = coords::Frame::ICRF;
  c.elements = y;
  std::array<double, 36> cov{};
  for (int k = 0; k < 3; ++k) cov[k * 7] = 1e-14, cov[(k + 3) * 7] = 1e-18;
  c.covariance = cov;
  return c;
}

void BM_MonteCarloNearEarthTenYears(benchmark::State& st) {
  const auto samples = static_cast<std::uint64_t>(st.range(0));
  auto orbits = orbits::Orbits::new_({"neo"}, {near_earth()});
  if (!orbits) std::abort();
  propagation::PropagationConfig config;
  config.uncertainty_method = propagation::MonteCarlo{samples, 42};
  config.events.close_approaches = true;
  config.events.possible_impacts = true;
  const std::vector<time::Epoch> epochs{time::Epoch::tdb(60400.0 + 3652.5)};
  const auto& system = standard_system();
  for (auto _ : st) {
    auto r = propagation::propagate_orbits_with_events(*orbits, epochs, system, config);
    if (!r) std::abort();
    benchmark::DoNotOptimize(r->states);
  }
  const double n = static_cast<double>(st.iterations() * samples);
  const double threads = static_cast<double>(parallel::global_pool().thread_count());
  st.counters["samples_per_s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
  st.counters["per_core"] = benchmark::Counter(n / threads, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_MonteCarloNearEarthTenYears)->Arg(256)->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
