// Radar echoes on the sample data (Standard tier, ICRF), one core after the
// propagation: the delay and Doppler shift of one echo with their partials by
// the six initial-state components (both light-time legs, the final station
// states with the transmitter's acceleration, the Sun, the trajectory's radar
// sample), as generate_radar evaluates each request, and its parts: the two
// legs alone (which place the transmitter with its acceleration and jerk),
// and the light-time solutions of observer_states_along_trajectory without
// the sample. A near-Earth orbit with covariance, 256 Goldstone-to-Arecibo
// echoes (geodetic sites, X band) in 20 days, ten iterations at most,
// tolerance 1e-12 day.
#include "ephemerides/radar.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "ephemerides/light_time.h"
#include "ephemerides/shared_trajectory.h"
#include "sample_orbits.h"
#include "sample_system.h"

namespace {

using namespace korvanis;
using namespace korvanis::ephemerides;

constexpr double kT0 = bench::kSampleEpoch;

EphemerisConfig radar_config() {
  EphemerisConfig c;
  c.max_light_time_iterations = 10;
  c.light_time_tolerance_days = 1e-12;
  return c;
}

struct Prepared {
  std::vector<RadarRequest> requests;
  propagation::DenseCache trajectory;
};

const Prepared& prepared() {
  static const Prepared* p = [] {
    const auto goldstone = coords::Observer::from_geodetic("GDS", -116.8895, 35.4259, 1002.0);
    const auto arecibo = coords::Observer::from_geodetic("ARE", -66.7528, 18.3441, 497.0);
    std::vector<RadarRequest> r;
    for (int i = 0; i < 256; ++i)
      r.push_back({goldstone, arecibo, time::Epoch::tdb(kT0 + 1.0 + 20.0 * i / 256.0), 8560e6});
    const auto table = orbits::Orbits::new_({"neo"}, {bench::near_earth_state(0.0)});
    if (!table) std::abort();
    auto t =
        propagate_shared_trajectory(*table, {}, r, std::nullopt, *bench::engine_context().ephemeris(), radar_config());
    if (!t) std::abort();
    return new Prepared{std::move(r), std::move(*t)};
  }();
  return *p;
}

void BM_RadarEcho(benchmark::State& state) {
  const Prepared& p = prepared();
  const auto& data = *bench::engine_context().ephemeris();
  const auto& system = bench::standard_system();
  const EphemerisConfig c = radar_config();
  const ObjectSampler sampler(p.trajectory, *system.spk, system.frame);
  const coords::PerturberGms gms = coords::perturber_gms(data.gm());
  const auto& trajectory = *std::get<propagation::DenseTrajectoryOf<6>>(p.trajectory.trajectory);
  std::size_t i = 0;
  for (auto _ : state) {
    const RadarRequest& r = p.requests[i++ % p.requests.size()];
    const double t_r = r.obs_time.mjd_tdb();
    const auto legs = solve_radar_legs(sampler, r.trx, r.rcv, t_r, data, gms, c.max_light_time_iterations,
                                       c.light_time_tolerance_days, "radar ");
    if (!legs) state.SkipWithError("legs");
    const auto echo = radar_echo_states(*legs, r, t_r, data, "radar station resolution failed: ");
    if (!echo) state.SkipWithError("echo");
    benchmark::DoNotOptimize(trajectory.observe(coords::Frame::ICRF, coords::Frame::ICRF,
                                                coords::Origin::SolarSystemBarycenter, *system.spk, *echo));
  }
}
BENCHMARK(BM_RadarEcho);

void BM_RadarLegs(benchmark::State& state) {
  const Prepared& p = prepared();
  const auto& data = *bench::engine_context().ephemeris();
  const auto& system = bench::standard_system();
  const EphemerisConfig c = radar_config();
  const ObjectSampler sampler(p.trajectory, *system.spk, system.frame);
  const coords::PerturberGms gms = coords::perturber_gms(data.gm());
  std::size_t i = 0;
  for (auto _ : state) {
    const RadarRequest& r = p.requests[i++ % p.requests.size()];
    benchmark::DoNotOptimize(solve_radar_legs(sampler, r.trx, r.rcv, r.obs_time.mjd_tdb(), data, gms,
                                              c.max_light_time_iterations, c.light_time_tolerance_days, "radar "));
  }
}
BENCHMARK(BM_RadarLegs);

// All 256 radar solutions of a fit evaluation; "per_echo" is one.
void BM_RadarSolutionsAlongTrajectory(benchmark::State& state) {
  const Prepared& p = prepared();
  const auto& data = *bench::engine_context().ephemeris();
  const EphemerisConfig c = radar_config();
  for (auto _ : state) {
    auto s = observer_states_along_trajectory(p.trajectory, {}, p.requests, c.light_time_tolerance_days,
                                              coords::Frame::ICRF, data, c.max_light_time_iterations);
    if (!s) state.SkipWithError(s.error().to_string().c_str());
    benchmark::DoNotOptimize(s);
  }
  state.counters["per_echo"] =
      benchmark::Counter(static_cast<double>(p.requests.size()),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RadarSolutionsAlongTrajectory);

}  // namespace
