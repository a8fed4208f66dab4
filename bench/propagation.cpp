// A one-year propagation of a main-belt orbit through the step driver at the
// Standard tier on the sample data (ICRF, Gauss-Radau, default tolerance 1e-9),
// on doubles and with the transition matrix (Jet1<6>). The time per iteration
// is the time per orbit-year; counters: "steps" accepted steps, "evals_per_step"
// force evaluations per accepted step, "allocs_per_step" heap allocations made
// by the driver call divided by its steps (0: the run's blocks are made once by
// the setup, which is outside the count), "setup_allocs" those of the setup.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <memory>

#include "allocation_counter.h"
#include "data/context.h"
#include "forces/propagation_context.h"
#include "integrators/driver.h"

namespace {

using namespace korvanis;
using namespace korvanis::integrators;

const forces::DynamicalSystem& standard_system() {
  static const std::unique_ptr<forces::BuiltSystemCore> core = [] {
    auto c = data::context_from_data_dir(KORVANIS_SAMPLE_DATA_DIR "/datadir", false, 2);
    if (!c) std::abort();
    static const std::unique_ptr<data::EngineContext> context = std::move(*c);
    auto built = forces::build_dynamical_system_shared(*context->ephemeris(), forces::ForceModelTier::Standard,
                                                       coords::Frame::ICRF);
    if (!built) std::abort();
    return std::make_unique<forces::BuiltSystemCore>(std::move(*built));
  }();
  return core->system;
}

// Barycentric ICRF state of a main-belt orbit (a near 2.7 AU).
constexpr std::array<double, 3> kR{2.1893, 1.5412, 0.3117};
constexpr std::array<double, 3> kV{-0.0068802, 0.0085519, 0.0031124};
constexpr double kT0 = 60512.3125;

template <class S>
void BM_PropagateMainBeltYear(benchmark::State& st) {
  auto context = forces::PropagationContext::create(standard_system(), {});
  if (!context) std::abort();
  Vec3<S> x, v;
  for (int i = 0; i < 3; ++i) {
    if constexpr (std::is_same_v<S, double>) {
      x[i] = kR[i], v[i] = kV[i];
    } else {
      x[i] = S::variable(kR[i], i), v[i] = S::variable(kV[i], i + 3);
    }
  }
  std::uint64_t steps = 0, evals = 0;
  long driver_allocs = 0, setup_allocs = 0;
  for (auto _ : st) {
    const long a0 = bench::g_allocations.load();
    auto state = integrator_state_new<S>(IntegratorConfig{}, *context, "bench", std::nullopt, kR, kV);
    auto start = evaluate_force_model<S>(kT0, x, v, *context);
    if (!state || !start) std::abort();
    const long a1 = bench::g_allocations.load();
    auto run = step_adaptive(*state, *start, *context, StepOptions{}, kT0 + 365.25);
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
}

BENCHMARK(BM_PropagateMainBeltYear<double>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PropagateMainBeltYear<korvanis::math::Jet1<6>>)->Unit(benchmark::kMillisecond);

}  // namespace
