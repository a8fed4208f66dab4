// Element-set conversions and two-body steps, on doubles and on Jet1<6>.
#include <benchmark/benchmark.h>

#include "coords/elements.h"
#include "coords/twobody.h"

namespace {

using namespace korvanis;
using coords::CartesianCoordinates;
using math::Jet1;

// AU³/day², to match the AU and AU/day of main_belt(); changing the units of one means changing
// both.
constexpr double kMuSun = 0.00029591220828411956;

// A main-belt state (heliocentric ecliptic, AU and AU/day).
CartesianCoordinates<double> main_belt() {
  return {time::Epoch::tdb(60310.5), -2.2383424716, 1.6419712937, 0.4707361458, -0.0059263544, -0.0082917214,
          0.0008466930, coords::Frame::EclipticJ2000, coords::Origin::Sun};
}

// Each component becomes an independent variable, in the order x, y, z, vx, vy, vz, so partial k
// of a result is its derivative by component k. The epoch stays a plain value and carries no
// partials.
CartesianCoordinates<Jet1<6>> seeded(const CartesianCoordinates<double>& s) {
  return {s.t,
          Jet1<6>::variable(s.x, 0),
          Jet1<6>::variable(s.y, 1),
          Jet1<6>::variable(s.z, 2),
          Jet1<6>::variable(s.vx, 3),
          Jet1<6>::variable(s.vy, 4),
          Jet1<6>::variable(s.vz, 5),
          s.frame,
          s.origin};
}

void BM_CartesianToKeplerian(benchmark::State& state) {
  auto s = main_belt();
  for (auto _ : state) {
    // Makes the compiler treat s as possibly changed on each pass; otherwise the conversion of a
    // constant input could be folded or moved out of the loop.
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(coords::cartesian_to_keplerian(s, kMuSun));
  }
}
BENCHMARK(BM_CartesianToKeplerian);

void BM_CartesianToKeplerianJet6(benchmark::State& state) {
  auto s = seeded(main_belt());
  for (auto _ : state) {
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(coords::cartesian_to_keplerian_jet(s, kMuSun));
  }
}
BENCHMARK(BM_CartesianToKeplerianJet6);

void BM_KeplerianToCartesian(benchmark::State& state) {
  // Converted before the loop, so the timing covers the way back alone.
  const auto k = coords::cartesian_to_keplerian(main_belt(), kMuSun);
  for (auto _ : state) {
    benchmark::DoNotOptimize(k);
    benchmark::DoNotOptimize(coords::keplerian_to_cartesian(k, kMuSun));
  }
}
BENCHMARK(BM_KeplerianToCartesian);

void BM_KeplerianToCartesianJet6(benchmark::State& state) {
  const auto k0 = coords::cartesian_to_keplerian(main_belt(), kMuSun);
  // The elements are seeded afresh, not carried over from a Cartesian jet, so the result's
  // partials are those of the state by a, e, i, raan, ap and ma, in that order.
  const coords::KeplerianCoordinates<Jet1<6>> k{k0.t, Jet1<6>::variable(k0.a, 0), Jet1<6>::variable(k0.e, 1),
                                                Jet1<6>::variable(k0.i, 2), Jet1<6>::variable(k0.raan, 3),
                                                Jet1<6>::variable(k0.ap, 4), Jet1<6>::variable(k0.ma, 5),
                                                k0.frame, k0.origin};
  for (auto _ : state) {
    benchmark::DoNotOptimize(k);
    benchmark::DoNotOptimize(coords::keplerian_to_cartesian(k, kMuSun));
  }
}
BENCHMARK(BM_KeplerianToCartesianJet6);

// One two-body step of a tenth of an orbit (Newton converges in a few evaluations).
void BM_TwoBodyStep(benchmark::State& state) {
  auto s = main_belt();
  // Days. The state has r ≈ 2.82 AU and v ≈ 0.0102 AU/day, hence a ≈ 2.80 AU and a period near
  // 1,713 days, of which 170 is about a tenth.
  double dt = 170.0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(dt);
    benchmark::DoNotOptimize(coords::propagate_two_body(s, dt, kMuSun));
  }
}
BENCHMARK(BM_TwoBodyStep);

void BM_TwoBodyStepJet6(benchmark::State& state) {
  auto s = seeded(main_belt());
  // Built from a value without a variable index, so the partials are by the initial state only,
  // not by the step.
  Jet1<6> dt(170.0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(dt);
    benchmark::DoNotOptimize(coords::propagate_two_body_jet(s, dt, kMuSun));
  }
}
BENCHMARK(BM_TwoBodyStepJet6);

void BM_SolveUniversalKepler(benchmark::State& state) {
  double dt = 170.0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(dt);
    // The first two arguments are close to the distance and speed of main_belt(). Only dt is
    // hidden from the compiler, which is enough to keep the call inside the loop.
    benchmark::DoNotOptimize(math::solve_universal_kepler(2.8, 0.0102, -0.0048, dt, kMuSun));
  }
}
BENCHMARK(BM_SolveUniversalKepler);

}  // namespace
