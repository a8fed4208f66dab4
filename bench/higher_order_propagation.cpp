// Ten years of a near-Earth orbit (elements near Apophis's, as in
// propagation.cpp) through the per-orbit higher-order run at the Standard tier
// on the sample data, default tolerance 1e-9: Jet1<6> (the transition matrix,
// the reference), Jet3<6> (matrix and second- and third-order tensors), Jet2<9>
// and Jet3<9> (the same over the state and A1..A3). Counters: "steps",
// "per_orbit_year" (seconds per orbit-year), "allocs_per_step" the allocations
// a step adds (those of a ten-year run less those of a one-day run, over the
// steps between them, measured once before the timing: 0 when everything a
// step needs was made by the run's setup), and "run_allocs" per run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <memory>

#include "allocation_counter.h"
#include "data/context.h"
#include "forces/propagation_context.h"
#include "propagation/higher_order_run.h"
#include "sample_kernels.h"
#include "sample_system.h"

namespace {

using namespace korvanis;

using bench::standard_system;

// Barycentric ICRF state at MJD TDB 60400 of an orbit with a = 0.922 AU,
// e = 0.191, i = 3.34 deg (the state bench/propagation.cpp derives from the
// elements, rounded).
constexpr double kT0 = 60400.0;
constexpr std::array<double, 6> kNearEarth = {0.2905, -0.8859, -0.3653, 0.0178, 0.0066, 0.0018};

struct RunCount {
  std::uint64_t steps = 0;
  long allocations = 0;
};

template <class J>
RunCount run_once(double days) {
  constexpr int n = J::width;
  forces::OrbitParams params;
  orbits::NonGravParams ng;
  ng.a1 = 1e-12, ng.a2 = 1e-13;
  params.non_grav = ng;
  if (n == 9) params.non_grav_param_indices = std::array<std::uint32_t, 3>{6, 7, 8};
  auto context = forces::PropagationContext::create(standard_system(), params);
  if (!context) std::abort();
  propagation::HigherOrderRunInput in;
  in.orbit_id = "bench";
  in.initial.epoch = time::Epoch::tdb(kT0);
  in.initial.elements = kNearEarth;
  in.forward_epochs = {kT0 + days};
  in.covariance.assign(n * n, 0.0);
  for (int i = 0; i < n; ++i) in.covariance[(n + 1) * i] = 1e-14;
  propagation::HigherOrderRunOutput out;
  const long a0 = bench::g_allocations.load();
  if (!propagation::propagate_orbit_higher_order<J>(in, *context, propagation::PropagationConfig{}, out)) std::abort();
  const long a1 = bench::g_allocations.load();
  benchmark::DoNotOptimize(out.rows);
  return {out.steps, a1 - a0};
}

template <class J>
void BM_HigherOrderNearEarthTenYears(benchmark::State& st) {
  const double years = 10.0;
  const RunCount day = run_once<J>(1.0);
  const RunCount decade = run_once<J>(years * 365.25);
  st.counters["allocs_per_step"] = static_cast<double>(decade.allocations - day.allocations) /
                                   static_cast<double>(decade.steps - day.steps);
  std::uint64_t steps = 0;
  long allocations = 0;
  for (auto _ : st) {
    const RunCount r = run_once<J>(years * 365.25);
    steps += r.steps;
    allocations += r.allocations;
  }
  const double n = static_cast<double>(st.iterations());
  st.counters["steps"] = static_cast<double>(steps) / n;
  st.counters["run_allocs"] = static_cast<double>(allocations) / n;
  st.counters["per_orbit_year"] =
      benchmark::Counter(n * years, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_HigherOrderNearEarthTenYears<math::Jet1<6>>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HigherOrderNearEarthTenYears<math::Jet3<6>>)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_HigherOrderNearEarthTenYears<math::Jet2<9>>)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_HigherOrderNearEarthTenYears<math::Jet3<9>>)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
