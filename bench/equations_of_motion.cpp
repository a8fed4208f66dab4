// One full right-hand side (variational_dynamics through the propagation
// context) for a main-belt state, as an integration spends it:
// - "Cycle8": the eight stage epochs of a Gauss-Radau step visited in turn over
//   and over, as the predictor-corrector iterations do (perturber states and
//   body rotations come from the per-orbit caches);
// - "Fresh": every evaluation at a new epoch (every perturber position computed
//   afresh: one Chebyshev sum per SPK pair, 30 at Standard, and the Earth's
//   orientation);
// - "Step": what one Gauss-Radau step spends, the step's start and its seven
//   stages at new epochs followed by two more passes over the stages (22
//   evaluations, 8 of them at new epochs); the "per_eval" counter is the time
//   of one evaluation on average.
// Standard tier in ICRF with the sample data directory (the Earth oriented by
// its binary PCKs), on double, Jet1<6> (the state) and Jet1<16> (the state and
// ten force parameters, here with every partial of the state set); the
// Approximate tier on double. The "allocs" counter is the number of heap
// allocations per evaluation, which must be 0.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>

#include "allocation_counter.h"
#include "data/context.h"
#include "forces/propagation_context.h"

namespace {

using namespace korvanis::forces;
using korvanis::math::Jet1;

const korvanis::data::EngineContext& sample() {
  static const std::unique_ptr<korvanis::data::EngineContext> context = [] {
    auto c = korvanis::data::context_from_data_dir(KORVANIS_SAMPLE_DATA_DIR "/datadir", false, 2);
    if (!c) std::abort();
    return std::move(*c);
  }();
  return *context;
}

const DynamicalSystem& system_of(ForceModelTier tier) {
  static std::array<std::unique_ptr<BuiltSystemCore>, 4> cores;
  auto& core = cores[static_cast<std::size_t>(tier)];
  if (!core) {
    auto built = build_dynamical_system_shared(*sample().ephemeris(), tier, korvanis::coords::Frame::ICRF);
    if (!built) std::abort();
    core = std::make_unique<BuiltSystemCore>(std::move(*built));
  }
  return core->system;
}

constexpr std::array<double, 3> kR{2.1893, 1.5412, 0.3117};
constexpr std::array<double, 3> kV{-0.0068802, 0.0085519, 0.0031124};
constexpr double kT0 = 60512.3125;
// Gauss-Radau spacings of a 15th-order step, times a 10-day step.
constexpr std::array<double, 8> kStages{0.0,
                                        0.56262560536922146465,
                                        1.80240691736892364987,
                                        3.52624717113169637374,
                                        5.47153626330555383001,
                                        7.34210177215410531523,
                                        8.87015722881339415440,
                                        9.80198017315373457183};

// The state with every partial set, as in the middle of a run.
template <class S>
void state(Vec3<S>& r, Vec3<S>& v) {
  for (int i = 0; i < 3; ++i) {
    if constexpr (std::is_same_v<S, double>) {
      r[i] = kR[i];
      v[i] = kV[i];
    } else {
      r[i] = S(kR[i]);
      v[i] = S(kV[i]);
      for (int k = 0; k < S::width; ++k) {
        r[i].coef[1 + k] = 0.1 * std::sin(1.7 * k + 2.3 * i);
        v[i].coef[1 + k] = 0.001 * std::cos(0.9 * k + 1.1 * i);
      }
    }
  }
}

template <class S>
void run(benchmark::State& st, ForceModelTier tier, bool fresh) {
  auto context = PropagationContext::create(system_of(tier), {});
  if (!context) std::abort();
  Vec3<S> r, v, a;
  state(r, v);
  // Warm the caches (records, rotations) before counting.
  for (double c : kStages) {
    if (!context->derivatives(a, r, v, kT0 + c)) std::abort();
  }
  double t0 = kT0;
  std::size_t k = 0;
  const long before = korvanis::bench::g_allocations.load();
  for (auto _ : st) {
    double t;
    if (fresh) {
      t0 += 0.0137;  // a new epoch each time, inside the sample kernels
      if (t0 > 69000.0) t0 = kT0;
      t = t0;
    } else {
      t = kT0 + kStages[k];
      k = (k + 1) % kStages.size();
    }
    auto ok = context->derivatives(a, r, v, t);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(a);
  }
  korvanis::bench::report_allocations(st, before);
}

template <class S>
void BM_RhsStandardMainBeltCycle8(benchmark::State& st) {
  run<S>(st, ForceModelTier::Standard, false);
}
template <class S>
void BM_RhsStandardMainBeltFresh(benchmark::State& st) {
  run<S>(st, ForceModelTier::Standard, true);
}
BENCHMARK(BM_RhsStandardMainBeltCycle8<double>);
BENCHMARK(BM_RhsStandardMainBeltCycle8<Jet1<6>>);
BENCHMARK(BM_RhsStandardMainBeltCycle8<Jet1<16>>);
BENCHMARK(BM_RhsStandardMainBeltFresh<double>);
BENCHMARK(BM_RhsStandardMainBeltFresh<Jet1<6>>);
BENCHMARK(BM_RhsStandardMainBeltFresh<Jet1<16>>);

// Steps of 10 days in turn.
template <class S>
void step(benchmark::State& st, ForceModelTier tier) {
  auto context = PropagationContext::create(system_of(tier), {});
  if (!context) std::abort();
  Vec3<S> r, v, a;
  state(r, v);
  double t0 = kT0;
  constexpr int kEvaluations = 1 + 3 * 7;
  const long before = korvanis::bench::g_allocations.load();
  for (auto _ : st) {
    t0 = t0 > 69000.0 ? kT0 : t0 + 10.0;
    for (int pass = 0; pass < 3; ++pass) {
      for (std::size_t k = pass == 0 ? 0 : 1; k < kStages.size(); ++k) {
        auto ok = context->derivatives(a, r, v, t0 + kStages[k]);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(a);
      }
    }
  }
  korvanis::bench::report_allocations(st, before);
  st.counters["allocs"] = benchmark::Counter(st.counters["allocs"].value / kEvaluations);
  st.counters["per_eval"] = benchmark::Counter(kEvaluations, benchmark::Counter::kIsIterationInvariantRate |
                                                                 benchmark::Counter::kInvert);
}
template <class S>
void BM_RhsStandardMainBeltStep(benchmark::State& st) {
  step<S>(st, ForceModelTier::Standard);
}
BENCHMARK(BM_RhsStandardMainBeltStep<double>);
BENCHMARK(BM_RhsStandardMainBeltStep<Jet1<6>>);
BENCHMARK(BM_RhsStandardMainBeltStep<Jet1<16>>);

void BM_RhsApproximateMainBeltCycle8(benchmark::State& st) { run<double>(st, ForceModelTier::Approximate, false); }
void BM_RhsApproximateMainBeltFresh(benchmark::State& st) { run<double>(st, ForceModelTier::Approximate, true); }
BENCHMARK(BM_RhsApproximateMainBeltCycle8);
BENCHMARK(BM_RhsApproximateMainBeltFresh);
void BM_RhsApproximateMainBeltStep(benchmark::State& st) { step<double>(st, ForceModelTier::Approximate); }
BENCHMARK(BM_RhsApproximateMainBeltStep);

}  // namespace
