// Ephemeris generation on the sample data (Standard tier, ICRF), one core
// after the propagation: a dense sample of the object's barycentric state,
// the same with its partials, and one row of a near-Earth orbit with
// covariance (light time with two iterations and the linearised fallback, so
// three samples; then two samples with partials for the Jacobian and the state
// covariance; no diagnostics), whose budget is three samples plus 1 us.
// Then 1,000 orbits (half main-belt, half near-Earth, with covariances) by 10
// requests from Mauna Kea on 1, 4 and 8 threads ("rows_per_s").
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "coords/observer.h"
#include "ephemerides/batch.h"
#include "ephemerides/light_time.h"
#include "ephemerides/orbit_ephemeris.h"
#include "sample_orbits.h"
#include "sample_system.h"

namespace {

using namespace korvanis;
using namespace korvanis::ephemerides;

constexpr double kT0 = bench::kSampleEpoch;

orbits::Orbits orbits_of(std::size_t n) {
  std::vector<std::string> ids;
  std::vector<coords::Coordinate> states;
  for (std::size_t i = 0; i < n; ++i) {
    ids.push_back("o" + std::to_string(i));
    const double phase = 6.283185307179586 * static_cast<double>(i) / static_cast<double>(n);
    states.push_back(i % 2 == 0 ? bench::near_earth_state(phase) : bench::main_belt_state(phase));
  }
  return std::move(*orbits::Orbits::new_(std::move(ids), std::move(states)));
}

std::vector<ObserverRequest> requests(std::size_t n, double span) {
  const auto& data = *bench::engine_context().ephemeris();
  std::vector<ObserverRequest> out;
  for (std::size_t i = 0; i < n; ++i) {
    const auto epoch = time::Epoch::tdb(kT0 + 1.0 + span * static_cast<double>(i) / static_cast<double>(n));
    const auto s = coords::observatory_state_at("568", epoch, data);
    if (!s) std::abort();
    out.push_back(
        *ObserverRequest::try_new(std::nullopt, epoch, s->origin, s->position, s->velocity, s->frame, s->code));
  }
  return out;
}

EphemerisConfig row_config() {
  EphemerisConfig c;
  c.max_light_time_iterations = 2;
  c.light_time_tolerance_days = 0.0;  // never met: both iterations, then the linearised solution
  return c;
}

// One near-Earth orbit propagated over 256 requests in 20 days.
struct Prepared {
  orbits::Orbits table;
  std::vector<ObserverRequest> requests;
  PropagatedOrbit orbit;
};

const Prepared& prepared() {
  static const Prepared* p = [] {
    auto table = orbits_of(1);
    auto r = requests(256, 20.0);
    auto o = propagate_for_requests(table, 0, r, bench::standard_system(), row_config());
    if (!o || !*o) std::abort();
    return new Prepared{std::move(table), std::move(r), std::move(**o)};
  }();
  return *p;
}

void BM_DenseSample(benchmark::State& state) {
  const Prepared& p = prepared();
  const auto& system = bench::standard_system();
  const ObjectSampler sampler(*p.orbit.result.dense_cache, *system.spk, system.frame);
  std::size_t i = 0;
  for (auto _ : state) {
    const double t = p.requests[i++ % p.requests.size()].epoch().mjd - 0.01;
    benchmark::DoNotOptimize(sampler.at(t));
  }
}
BENCHMARK(BM_DenseSample);

// The same sample with its partials by the six initial-state components, as
// the row's partials and state covariance read it twice.
void BM_DenseJetSample(benchmark::State& state) {
  const Prepared& p = prepared();
  const auto& trajectory = *std::get<propagation::DenseTrajectoryOf<6>>(p.orbit.result.dense_cache->trajectory);
  std::size_t i = 0;
  for (auto _ : state) {
    const double t = p.requests[i++ % p.requests.size()].epoch().mjd - 0.01;
    benchmark::DoNotOptimize(trajectory.state_record_at(coords::Frame::ICRF, coords::Origin::SolarSystemBarycenter, t));
  }
}
BENCHMARK(BM_DenseJetSample);

// Rows appended to columns reserved for the orbit's requests, as the
// generation does; "per_row" is the time of one.
void BM_EphemerisRow(benchmark::State& state) {
  const Prepared& p = prepared();
  const auto& system = bench::standard_system();
  const EphemerisConfig c = row_config();
  for (auto _ : state) {
    state.PauseTiming();
    EphemerisColumns columns;
    columns.reserve(p.requests.size());
    state.ResumeTiming();
    for (const ObserverRequest& r : p.requests) {
      auto e = evaluate_request(p.orbit, r, c, system);
      if (!e) state.SkipWithError(e.error().to_string().c_str());
      if (!push_evaluated_row(columns, p.orbit, r, std::move(*e), std::nullopt, c, system)) state.SkipWithError("row");
    }
    benchmark::DoNotOptimize(columns);
    state.PauseTiming();
    columns = EphemerisColumns{};
    state.ResumeTiming();
  }
  state.counters["per_row"] =
      benchmark::Counter(static_cast<double>(p.requests.size()),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EphemerisRow);

void BM_Ephemeris1000Orbits10Requests(benchmark::State& state) {
  static const orbits::Orbits table = orbits_of(1000);
  static const std::vector<ObserverRequest> r = requests(10, 30.0);
  EphemerisConfig c;
  c.propagation.num_threads = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    auto result = generate_ephemerides_parallel(table, r, bench::standard_system(), c);
    if (!result) state.SkipWithError(result.error().to_string().c_str());
    benchmark::DoNotOptimize(result);
  }
  state.counters["rows_per_s"] = benchmark::Counter(10000.0, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["threads"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_Ephemeris1000Orbits10Requests)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace
