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
  constexpr double gm_sun = 0.00029591220828411956;
  const double a = 0.922, e = 0.191, i = 3.34 * deg, node = 204.0 * deg, peri = 126.7 * deg, m = 60.0 * deg;
  double ea = m;
  for (int k = 0; k < 50; ++k) ea = ea - (ea - e * std::sin(ea) - m) / (1.0 - e * std::cos(ea));
  const double n = std::sqrt(gm_sun / (a * a * a));
  const double b = a * std::sqrt(1.0 - e * e), edot = n / (1.0 - e * std::cos(ea));
  const double px = a * (std::cos(ea) - e), py = b * std::sin(ea);
  const double vx = -a * std::sin(ea) * edot, vy = b * std::cos(ea) * edot;
  const double cn = std::cos(node), sn = std::sin(node), cw = std::cos(peri), sw = std::sin(peri);
  const double ci = std::cos(i), si = std::sin(i);
  const std::array<double, 3> p{cn * cw - sn * sw * ci, sn * cw + cn * sw * ci, sw * si};
  const std::array<double, 3> q{-cn * sw - sn * cw * ci, -sn * sw + cn * cw * ci, cw * si};
  std::array<double, 3> r, v;
  for (int k = 0; k < 3; ++k) r[k] = px * p[k] + py * q[k], v[k] = vx * p[k] + vy * q[k];
  const double ce = coords::kCosObliquity, se = coords::kSinObliquity;
  coords::Coordinate c;
  c.representation = coords::Representation::Cartesian;
  c.t = time::Epoch::tdb(60400.0);
  c.origin = coords::Origin::Sun;
  c.frame = coords::Frame::ICRF;
  c.elements = {r[0], ce * r[1] - se * r[2], se * r[1] + ce * r[2], v[0], ce * v[1] - se * v[2], se * v[1] + ce * v[2]};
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
