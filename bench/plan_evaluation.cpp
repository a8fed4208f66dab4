// Observation-plan evaluation on the sample data (Standard tier), one core: a
// near-Earth orbit with covariance against 100 optical positions from two
// observatories and 10 Goldstone delay-and-Doppler echoes (link budget from
// a 300 m target) over 30 days. BM_PlanEvaluation is the whole evaluation;
// BM_PlanPredictions the two propagations with partials that it makes (the
// optical ephemeris and the radar echoes), so that the difference is the
// filter itself: ordering, observers, link budgets, information updates and
// summaries.
#include "od/plan.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "ephemerides/optical.h"
#include "ephemerides/radar.h"
#include "sample_orbits.h"
#include "sample_system.h"

namespace {

using namespace korvanis;
using namespace korvanis::od;

// Feeds one orbit and one mixed list of optical and radar observations to two benchmarks, so that
// their times can be compared. The first hands the list over whole. The second splits it by kind
// into the requests that the two prediction calls take, and does this before its loop, together
// with the observer states and the dynamical system, so none of that setup is in its time.
constexpr double kT0 = bench::kSampleEpoch;

RadarStation goldstone() {
  RadarStation s;
  // Longitude and latitude are in degrees, with west negative, and the height is in metres.
  s.site = coords::Observer::from_geodetic("GDS", -116.8895, 35.4259, 1002.0);
  s.transmit_power_w = 450000.0;
  // A plain power ratio, not decibels: 10^7.4, which is 74 dB.
  s.gain = 25118864.315095823;
  s.system_temperature_k = 15.0;
  s.frequency_hz = 8.56e9;
  return s;
}

std::vector<PlannedObservation> plan() {
  std::vector<PlannedObservation> p;
  // Epochs run from 1.0 to 30.7 days after kT0, with even i at 807 and odd i at 568.
  for (int i = 0; i < 100; ++i) {
    p.push_back({time::Epoch::tdb(kT0 + 1.0 + 0.3 * i), OpticalAtCode{i % 2 ? "568" : "807"},
                 OpticalPlanOptions{0.3, 0.3, 24.0, 45.0}});
  }
  RadarMeasurementSpec echo;
  // One station both sends and receives.
  echo.transmitter = echo.receiver = goldstone();
  echo.diameter_km = 0.3;
  echo.radar_albedo = 0.1;
  echo.spin_period_hours = 3.0;
  echo.integration_s = 1800.0;
  echo.bandwidth_hz = 1e6;
  echo.freq_resolution_hz = 0.5;
  echo.mode = kRadarModeBoth;
  // The echoes fall 2.05 to 28.15 days after kT0, among the optical epochs, but are appended after
  // them, so the list is not in time order.
  for (int i = 0; i < 10; ++i) p.push_back({time::Epoch::tdb(kT0 + 2.05 + 2.9 * i), echo, std::nullopt});
  return p;
}

orbits::Orbits orbit() {
  auto table = orbits::Orbits::new_({"neo"}, {bench::near_earth_state(0.0)});
  if (!table) std::abort();
  return std::move(*table);
}

void BM_PlanEvaluation(benchmark::State& state) {
  const auto& data = *bench::engine_context().ephemeris();
  const orbits::Orbits o = orbit();
  const std::vector<PlannedObservation> p = plan();
  for (auto _ : state) {
    auto r = evaluate_plan_worker(data, o, p, PlanningConfig{});
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PlanEvaluation)->Unit(benchmark::kMillisecond);

void BM_PlanPredictions(benchmark::State& state) {
  const auto& data = *bench::engine_context().ephemeris();
  auto cartesian = orbits::Orbits::new_({"neo"}, {bench::near_earth_state(0.0)});
  const std::vector<PlannedObservation> p = plan();
  std::vector<ephemerides::ObserverRequest> optical;
  std::vector<ephemerides::RadarRequest> radar;
  for (const PlannedObservation& x : p) {
    // The plan holds just two kinds, so what is not radar must be OpticalAtCode; with a third
    // kind, std::get below would throw.
    if (const auto* spec = std::get_if<RadarMeasurementSpec>(&x.kind)) {
      radar.push_back({spec->transmitter.site, spec->receiver.site, x.epoch, spec->transmitter.frequency_hz});
    } else {
      const auto s = coords::observatory_state_at(std::get<OpticalAtCode>(x.kind).code, x.epoch, data);
      if (!s) std::abort();
      optical.push_back(
          ephemerides::ObserverRequest::try_new(std::nullopt, x.epoch, s->origin, s->position, s->velocity, s->frame,
                                                s->code)
              .value());
    }
  }
  if (!cartesian) std::abort();
  const auto built =
      forces::build_dynamical_system_shared(data, forces::ForceModelTier::Standard, coords::Frame::EclipticJ2000);
  if (!built) std::abort();
  // Derived from the same default PlanningConfig that BM_PlanEvaluation passes; changing one
  // without the other would make the two times incomparable.
  const ephemerides::EphemerisConfig config = plan_ephemeris_config(PlanningConfig{});
  // Both predictions run in each iteration, so the reported time is their sum.
  for (auto _ : state) {
    auto a = ephemerides::generate_optical_for_planning(*built, *cartesian, optical, config);
    auto b = ephemerides::generate_observables_checked(*cartesian, radar, *built, data, config);
    if (!a || !b) state.SkipWithError("predictions");
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_PlanPredictions)->Unit(benchmark::kMillisecond);

}  // namespace
