// Initial orbit determination on synthetic main-belt observations: the Gauss
// path of the strategy on 10 observations (Gauss, light-time refinement and
// seeded Herget), unseeded Herget (its 50 x 50 grid) on 10 observations on 1
// and 4 threads (most of its time is Lambert solves that run all 100
// evaluations without converging, for range pairs far from the orbit), the
// default systematic ranging on one night of 5 and on 100 observations over
// 27 days, and ranging on 300 observations on 1 to 4 threads. The ranging counters "samples" and "chi2"
// show that every thread count gives the same result.
#include <benchmark/benchmark.h>

#include "../tests/iod/synthetic.h"
#include "iod/herget.h"
#include "iod/ranging.h"
#include "iod/strategy.h"

namespace {

using namespace korvanis;
using namespace korvanis::iod;
using namespace korvanis::iod::testing;

const kernels::EphemerisData& no_kernels() {
  static const kernels::EphemerisData data(kernels::SPKSet{}, kernels::GmTable{});
  return data;
}

Observations ten_observations() {
  std::vector<double> offsets = tracklets(3, 5.0, 3);
  offsets.push_back(14.0);
  return observe(truth_state(orbit_cases()[0]), offsets, 0.5, 1);
}

void BM_GaussPath10(benchmark::State& state) {
  const Observations o = ten_observations();
  const std::vector<std::optional<math::Matrix<2>>> q(o.t.size());
  const IodInputs in{o.ra, o.dec, o.t, o.R, o.V, q};
  for (auto _ : state) {
    auto r = iod_per_origin(in, IodConfig{}, no_kernels());
    if (!r || r->method != IodMethod::Herget) state.SkipWithError("the Gauss path did not end in Herget");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GaussPath10)->Unit(benchmark::kMillisecond);

// The argument is the thread count of the grid.
void BM_HergetUnseeded10(benchmark::State& state) {
  const Observations o = ten_observations();
  const auto threads = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    auto r = herget_iod(o.ra, o.dec, o.t, o.R, kGmSun, HergetConfig{}, std::nullopt, threads);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_HergetUnseeded10)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RangingDefault(benchmark::State& state) {
  const Observations o = observe(truth_state(orbit_cases()[0]), tracklets(1, 1.0, 5), 0.5, 2);
  for (auto _ : state) {
    auto r = systematic_ranging(o.ra, o.dec, o.t, o.R, o.V, RangingConfig{}, 1);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RangingDefault)->Unit(benchmark::kMillisecond);

// The default ranging on 100 observations over 27 days (ten nights of ten), on
// one thread: the size at which a determination's IOD falls back to ranging.
void BM_Ranging100(benchmark::State& state) {
  const Observations o = observe(truth_state(orbit_cases()[0]), tracklets(10, 3.0, 10), 0.5, 3);
  std::size_t samples = 0;
  for (auto _ : state) {
    auto r = sample_admissible_region(o.ra, o.dec, o.t, o.R, o.V, kGmSun, RangingConfig{}, 1);
    if (!r || r->samples.empty()) {
      state.SkipWithError("ranging found no sample");
      break;
    }
    samples = r->samples.size();
  }
  state.counters["samples"] = static_cast<double>(samples);
}
BENCHMARK(BM_Ranging100)->Unit(benchmark::kMillisecond);

void BM_Ranging300(benchmark::State& state) {
  const Observations o = observe(truth_state(orbit_cases()[0]), tracklets(10, 2.0, 30), 0.5, 3);
  const auto threads = static_cast<std::size_t>(state.range(0));
  std::size_t samples = 0;
  double chi2 = 0.0;
  for (auto _ : state) {
    auto r = sample_admissible_region(o.ra, o.dec, o.t, o.R, o.V, kGmSun, RangingConfig{}, threads);
    if (!r || r->samples.empty()) {
      state.SkipWithError("ranging found no sample");
      break;
    }
    samples = r->samples.size();
    chi2 = r->samples.front().chi2;
  }
  state.counters["samples"] = static_cast<double>(samples);
  state.counters["chi2"] = chi2;
}
BENCHMARK(BM_Ranging300)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
