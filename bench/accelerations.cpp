// Barycentric accelerations as the propagators and the observer pipelines ask
// for them: a major body (twelve kernel states and eleven point-mass terms) and
// a ground station (plus the Earth's state and orientation). The "allocs"
// counter is the number of heap allocations per call, which must be 0.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "allocation_counter.h"
#include "coords/accelerations.h"
#include "coords/observer.h"
#include "data/context.h"

namespace {

using korvanis::coords::Frame;

const korvanis::data::EngineContext& sample() {
  static const std::unique_ptr<korvanis::data::EngineContext> context = [] {
    auto c = korvanis::data::context_from_data_dir(KORVANIS_SAMPLE_DATA_DIR "/datadir", false, 2);
    if (!c) std::abort();
    return std::move(*c);
  }();
  return *context;
}

void run_body(benchmark::State& state, std::int32_t body, Frame frame) {
  const auto& data = *sample().ephemeris();
  double t = 60000.0;
  const long before = korvanis::bench::g_allocations.load();
  for (auto _ : state) {
    auto a = korvanis::coords::barycentric_body_acceleration(data.spk(), data.gm(), body, frame, t);
    benchmark::DoNotOptimize(a);
    t = t > 69000.0 ? 60000.0 : t + 0.013;  // stay inside the sample kernel
  }
  korvanis::bench::report_allocations(state, before);
}

void BM_BodyAccelerationEarth(benchmark::State& state) { run_body(state, 399, Frame::ICRF); }
BENCHMARK(BM_BodyAccelerationEarth);

void BM_BodyAccelerationMoonEcliptic(benchmark::State& state) { run_body(state, 301, Frame::EclipticJ2000); }
BENCHMARK(BM_BodyAccelerationMoonEcliptic);

void BM_BodyAccelerationJupiter(benchmark::State& state) { run_body(state, 5, Frame::ICRF); }
BENCHMARK(BM_BodyAccelerationJupiter);

void BM_GroundStationAcceleration(benchmark::State& state) {
  const auto& data = *sample().ephemeris();
  auto site = korvanis::coords::observatory_state_at("568", korvanis::time::Epoch::tdb(60000.3), data);
  if (!site) std::abort();
  const long before = korvanis::bench::g_allocations.load();
  for (auto _ : state) {
    auto a = korvanis::coords::ground_station_acceleration(*site, data);
    benchmark::DoNotOptimize(a);
    site->epoch.mjd = site->epoch.mjd > 69000.0 ? 60000.3 : site->epoch.mjd + 0.013;
  }
  korvanis::bench::report_allocations(state, before);
}
BENCHMARK(BM_GroundStationAcceleration);

}  // namespace
