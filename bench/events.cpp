// The cost of the event detectors per integration step at the Standard tier on
// the sample data (ICRF, Gauss-Radau, tolerance 1e-9), with and without an
// encounter in progress: a main-belt orbit for a year (every body far outside
// its zone: each detector asks for its body's state and stops), and an object
// inside the Earth's zone for ten days (the zone, impact, atmosphere, shadow
// and capture detectors of the Earth all at work). Each iteration runs the same
// propagation without and with the detectors; the reported time is the run
// with them. Counters: "steps", "detectors" (registry entries),
// "step_us" and "step_us_without" the time per accepted step with and without
// the detectors, "detector_share" the detectors' share of a step,
// (with − without) / with, and "allocs_per_step" heap allocations of the run
// with detectors per step (0 while no event is found).
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "allocation_counter.h"
#include "data/context.h"
#include "forces/propagation_context.h"
#include "integrators/driver.h"
#include "sample_kernels.h"
#include "sample_system.h"

namespace {

using namespace korvanis;
using namespace korvanis::integrators;

using bench::standard_system;

struct Orbit {
  double t0;
  std::array<double, 3> r, v;  // barycentric ICRF, AU and AU/day
  double days;
};

constexpr Orbit kMainBelt{60512.3125, {2.1893, 1.5412, 0.3117}, {-0.0068802, 0.0085519, 0.0031124}, 365.25};

// 0.005 AU from the Earth, 0.4 km/s relative: inside its zone the whole run.
Orbit near_earth() {
  const double t0 = 60512.3125;
  const auto emb = bench::de405().state_relative_to_ssb(3, t0);
  if (!emb) std::abort();
  const double km = 1.0 / 149597870.7, kms = 86400.0 / 149597870.7;
  Orbit o{t0, {}, {}, 10.0};
  for (int k = 0; k < 3; ++k) o.r[k] = (*emb)[k] * km, o.v[k] = (*emb)[k + 3] * kms;
  o.r[0] += 0.005;
  o.v[1] += 0.4 * kms;
  return o;
}

struct Timed {
  double seconds;
  std::uint64_t steps;
  long allocs;
  std::size_t detectors;
};

Timed run(forces::PropagationContext& context, const Orbit& o, bool events) {
  IntegratorConfig config;
  config.detect_events = events;
  auto state = integrator_state_new<double>(config, context, "bench", std::nullopt, o.r, o.v);
  auto start = evaluate_force_model<double>(o.t0, {o.r[0], o.r[1], o.r[2]}, {o.v[0], o.v[1], o.v[2]}, context);
  if (!state || !start) std::abort();
  const long a0 = bench::g_allocations.load();
  const auto t0 = std::chrono::steady_clock::now();
  auto r = step_adaptive(*state, *start, context, StepOptions{}, o.t0 + o.days);
  const auto t1 = std::chrono::steady_clock::now();
  const long a1 = bench::g_allocations.load();
  if (!r) std::abort();
  benchmark::DoNotOptimize(r->point);
  return {std::chrono::duration<double>(t1 - t0).count(), r->steps, a1 - a0, state->registry.size()};
}

void detectors(benchmark::State& st, Orbit o) {
  auto context = forces::PropagationContext::create(standard_system(), {});
  if (!context) std::abort();
  double with = 0, without = 0;
  std::uint64_t steps = 0, steps_without = 0;
  long allocs = 0;
  std::size_t count = 0;
  for (auto _ : st) {
    const Timed off = run(*context, o, false);
    const Timed on = run(*context, o, true);
    st.SetIterationTime(on.seconds);
    with += on.seconds, without += off.seconds;
    steps += on.steps, steps_without += off.steps;
    allocs += on.allocs;
    count = on.detectors;
  }
  const double per_on = with / static_cast<double>(steps), per_off = without / static_cast<double>(steps_without);
  st.counters["steps"] = static_cast<double>(steps) / static_cast<double>(st.iterations());
  st.counters["detectors"] = static_cast<double>(count);
  st.counters["step_us"] = per_on * 1e6;
  st.counters["step_us_without"] = per_off * 1e6;
  st.counters["detector_share"] = (per_on - per_off) / per_on;
  st.counters["allocs_per_step"] = static_cast<double>(allocs) / static_cast<double>(steps);
}

BENCHMARK_CAPTURE(detectors, main_belt_no_encounter, kMainBelt)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(detectors, inside_earth_zone, near_earth())->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
