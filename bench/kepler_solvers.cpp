// The non-gravitational time delay on the first-order jets of the propagation
// (the state-only width 6 and the widest layout, 16 variables with DT solved),
// on third-order jets, and one Lambert arc as initial orbit determination asks
// for it. The "allocs" counter is the number of heap allocations per call,
// which must be 0.
#include <benchmark/benchmark.h>

#include "allocation_counter.h"
#include "forces/time_delay.h"
#include "math/lambert.h"

namespace {

using namespace korvanis;
using math::Vec3;

constexpr double kMuSun = 0.00029591220828411956;

// A comet 0.5 AU from the Sun near perihelion, delayed by 12.5 days.
constexpr Vec3<double> kPosition{0.23034858020025928, -0.27690189775442703, -0.35400006445173315};
constexpr Vec3<double> kVelocity{0.027958506721030597, 0.015732226431628023, 0.010634713597556111};
constexpr double kDt = 12.5;

// The state seeded in variables 0 to 5; DT in `dt_index`, or a constant when negative.
template <class J>
void run_backprop(benchmark::State& state, int dt_index) {
  Vec3<J> r, v;
  for (int k = 0; k < 3; ++k) {
    r[k] = J(kPosition[k]);
    r[k].grad(k) = 1.0;
    v[k] = J(kVelocity[k]);
    v[k].grad(3 + k) = 1.0;
  }
  J tau(-kDt);
  if (dt_index >= 0) tau.grad(dt_index) = -1.0;
  const long before = bench::g_allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(tau);
    auto out = forces::kepler_dt_backprop(r, v, tau, kMuSun);
    benchmark::DoNotOptimize(out);
  }
  bench::report_allocations(state, before);
}

void BM_KeplerDtBackpropJet1x6(benchmark::State& state) { run_backprop<math::Jet1<6>>(state, -1); }
BENCHMARK(BM_KeplerDtBackpropJet1x6);

void BM_KeplerDtBackpropJet1x16(benchmark::State& state) { run_backprop<math::Jet1<16>>(state, 9); }
BENCHMARK(BM_KeplerDtBackpropJet1x16);

// Two Newton steps on the jets instead of one.
void BM_KeplerDtBackpropJet3x9(benchmark::State& state) { run_backprop<math::Jet3<9>>(state, 6); }
BENCHMARK(BM_KeplerDtBackpropJet3x9);

// A 150-day short-way elliptic transfer, Gauss's limits (100 evaluations, 1e-12).
void BM_LambertArc(benchmark::State& state) {
  Vec3<double> first{1.0, 0.1, 0.02}, second{-0.3, 1.4, 0.1};
  double dt = 150.0;
  const long before = bench::g_allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(first);
    benchmark::DoNotOptimize(dt);
    auto v = math::kepler_state_f64(first, second, 100, dt, kMuSun, 1e-12);
    benchmark::DoNotOptimize(v);
  }
  bench::report_allocations(state, before);
}
BENCHMARK(BM_LambertArc);

}  // namespace
