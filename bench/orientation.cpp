// Body orientation as spherical-harmonic gravity asks for it on every force
// evaluation (analytic paths), and the analytic Earth rotation.
#include <benchmark/benchmark.h>

#include "allocation_counter.h"
#include "coords/orientation.h"

namespace {

using korvanis::coords::BodyOrientationSpec;
using korvanis::coords::Frame;
using korvanis::coords::Origin;

// Times one orientation call per iteration and moves the epoch on by 0.013 each time, so that no
// pass repeats the epoch before it. The body and fixed-pole benchmarks differ only in the request
// they hand to this loop, which is built once, before the allocation count is read.
void run(benchmark::State& state, const BodyOrientationSpec& request) {
  double t = 60000.0;
  const long before = korvanis::bench::g_allocations.load();
  for (auto _ : state) {
    auto m = korvanis::coords::body_orientation_at(request, t);
    benchmark::DoNotOptimize(m);
    t += 0.013;
  }
  korvanis::bench::report_allocations(state, before);
}

void BM_BodyOrientationMarsIau(benchmark::State& state) {
  run(state, BodyOrientationSpec::body(Origin::MarsBarycenter, Frame::EclipticJ2000, nullptr));
}
BENCHMARK(BM_BodyOrientationMarsIau);

void BM_BodyOrientationEarthAnalytic(benchmark::State& state) {
  run(state, BodyOrientationSpec::body(Origin::Earth, Frame::EclipticJ2000, nullptr));
}
BENCHMARK(BM_BodyOrientationEarthAnalytic);

void BM_BodyOrientationFixedPole(benchmark::State& state) {
  // The pole is already a unit vector: 0.36 + 0.64 = 1.
  run(state, BodyOrientationSpec::fixed_pole({0.6, 0.0, 0.8}));
}
BENCHMARK(BM_BodyOrientationFixedPole);

// Keeps its own loop because it calls a different function, and reports no allocation count.
void BM_EarthRotationIau(benchmark::State& state) {
  double t = 60000.0;
  for (auto _ : state) {
    auto r = korvanis::coords::earth_rotation_iau(t);
    benchmark::DoNotOptimize(r);
    t += 0.013;
  }
}
BENCHMARK(BM_EarthRotationIau);

}  // namespace
