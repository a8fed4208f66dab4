// Propagations through the step driver at the Standard tier on the sample data
// (ICRF, Gauss-Radau, default tolerance 1e-9), on doubles and with the
// transition matrix (Jet1<6>): one year of a main-belt orbit, and ten years of
// a near-Earth orbit (elements near Apophis's: a = 0.922 AU, e = 0.191,
// i = 3.34 deg) and of the main-belt one. Counters: "steps" accepted steps,
// "evals_per_step" force evaluations per accepted step, "allocs_per_step" heap
// allocations made by the driver call divided by its steps (0: the run's blocks
// are made once by the setup, which is outside the count), "setup_allocs" those
// of the setup; on the ten-year runs "per_orbit_year" the time per orbit-year
// (seconds) and "error_m" the distance (metres) of the end position from a run
// at tolerance 1e-12, measured once before the timing.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "allocation_counter.h"
#include "data/context.h"
#include "forces/propagation_context.h"
#include "integrators/driver.h"
#include "kepler_state.h"
#include "sample_kernels.h"
#include "sample_system.h"

namespace {

using namespace korvanis;
using namespace korvanis::integrators;

using bench::standard_system;

struct Orbit {
  double t0;
  std::array<double, 3> r, v;  // barycentric ICRF, AU and AU/day
};

// Barycentric ICRF state of a main-belt orbit (a near 2.7 AU).
constexpr Orbit kMainBelt{60512.3125, {2.1893, 1.5412, 0.3117}, {-0.0068802, 0.0085519, 0.0031124}};

// Heliocentric ecliptic elements (AU, degrees) at MJD TDB 60400 turned into a
// barycentric ICRF state with the sample DE405 Sun. The angles are near
// Apophis's; the mean anomaly belongs to no particular date.
Orbit near_earth_orbit() {
  constexpr double deg = M_PI / 180.0;
  const double t0 = 60400.0;
  const auto y = bench::heliocentric_icrf(0.922, 0.191, 3.34 * deg, 204.0 * deg, 126.7 * deg, 60.0 * deg);
  const auto sun = bench::de405().state_relative_to_ssb(10, t0);
  if (!sun) std::abort();
  const double km = 1.0 / 149597870.7, kms = 86400.0 / 149597870.7;
  Orbit o{t0, {}, {}};
  for (int k = 0; k < 3; ++k) o.r[k] = y[k] + (*sun)[k] * km, o.v[k] = y[k + 3] + (*sun)[k + 3] * kms;
  return o;
}

template <class S>
void seed(const Orbit& o, Vec3<S>& x, Vec3<S>& v) {
  for (int i = 0; i < 3; ++i) {
    if constexpr (std::is_same_v<S, double>) {
      x[i] = o.r[i], v[i] = o.v[i];
    } else {
      x[i] = S::variable(o.r[i], i), v[i] = S::variable(o.v[i], i + 3);
    }
  }
}

template <class S>
std::array<double, 3> end_position(forces::PropagationContext& context, const Orbit& o, double years,
                                   double epsilon) {
  IntegratorConfig config;
  config.epsilon = epsilon;
  Vec3<S> x, v;
  seed(o, x, v);
  auto state = integrator_state_new<S>(config, context, "bench", std::nullopt, o.r, o.v);
  auto start = evaluate_force_model<S>(o.t0, x, v, context);
  if (!state || !start) std::abort();
  auto run = step_adaptive(*state, *start, context, StepOptions{}, o.t0 + years * 365.25);
  if (!run) std::abort();
  std::array<double, 3> out;
  for (int i = 0; i < 3; ++i) out[i] = math::value_of(run->point.x[i]);
  return out;
}

template <class S>
void propagate(benchmark::State& st, const Orbit& o, double years) {
  auto context = forces::PropagationContext::create(standard_system(), {});
  if (!context) std::abort();
  if (years >= 10.0) {
    const auto got = end_position<S>(*context, o, years, IntegratorConfig{}.epsilon);
    const auto want = end_position<S>(*context, o, years, 1e-12);
    double d = 0.0;
    for (int i = 0; i < 3; ++i) d += (got[i] - want[i]) * (got[i] - want[i]);
    st.counters["error_m"] = std::sqrt(d) * 149597870700.0;
  }
  Vec3<S> x, v;
  seed(o, x, v);
  std::uint64_t steps = 0, evals = 0;
  long driver_allocs = 0, setup_allocs = 0;
  for (auto _ : st) {
    const long a0 = bench::g_allocations.load();
    auto state = integrator_state_new<S>(IntegratorConfig{}, *context, "bench", std::nullopt, o.r, o.v);
    auto start = evaluate_force_model<S>(o.t0, x, v, *context);
    if (!state || !start) std::abort();
    const long a1 = bench::g_allocations.load();
    auto run = step_adaptive(*state, *start, *context, StepOptions{}, o.t0 + years * 365.25);
    const long a2 = bench::g_allocations.load();
    if (!run) std::abort();
    benchmark::DoNotOptimize(run->point);
    steps += run->steps;
    evals += run->rhs_evaluations;
    driver_allocs += a2 - a1;
    setup_allocs += a1 - a0;
  }
  const double n = static_cast<double>(st.iterations());
  st.counters["steps"] = static_cast<double>(steps) / n;
  st.counters["evals_per_step"] = static_cast<double>(evals) / static_cast<double>(steps);
  st.counters["allocs_per_step"] = static_cast<double>(driver_allocs) / static_cast<double>(steps);
  st.counters["setup_allocs"] = static_cast<double>(setup_allocs) / n;
  if (years >= 10.0)
    st.counters["per_orbit_year"] =
        benchmark::Counter(n * years, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

template <class S>
void BM_PropagateMainBeltYear(benchmark::State& st) {
  propagate<S>(st, kMainBelt, 1.0);
}
template <class S>
void BM_PropagateMainBeltTenYears(benchmark::State& st) {
  propagate<S>(st, kMainBelt, 10.0);
}
template <class S>
void BM_PropagateNearEarthTenYears(benchmark::State& st) {
  static const Orbit orbit = near_earth_orbit();
  propagate<S>(st, orbit, 10.0);
}

BENCHMARK(BM_PropagateMainBeltYear<double>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PropagateMainBeltYear<korvanis::math::Jet1<6>>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PropagateNearEarthTenYears<double>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PropagateNearEarthTenYears<korvanis::math::Jet1<6>>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PropagateMainBeltTenYears<double>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PropagateMainBeltTenYears<korvanis::math::Jet1<6>>)->Unit(benchmark::kMillisecond);

}  // namespace
