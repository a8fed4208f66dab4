// Ten-year propagations of 100 random near-Earth and 100 random main-belt
// orbits from MJD TDB 60000 (JD 2460000.5) on the sample DE405 data, Standard
// tier, ICRF, default tolerance 1e-9, with the integrator settings of a
// default propagation request (origin switching on): on doubles ("State") and
// with the 6x6 transition matrix (Jet1<6>, "Matrix"). One benchmark iteration
// runs all 100 orbits of a class on one thread.
//
// Counters: "per_orbit_year" seconds per orbit-year; "evals_per_step" force
// evaluations per accepted step (the driver adds one at each step end);
// "passes_per_step" predictor-corrector passes over the seven nodes per
// accepted step (a pass whose node states repeat the last pass's evaluates
// nothing, so evals_per_step can be below 1 + 7 passes_per_step);
// "steps" accepted steps per orbit; "error_max_m" and
// "error_median_m" the distance (metres) of the end positions from runs of
// the same orbits at tolerance 1e-13, made once per program after the timing.
//
// BM_Batch1000 runs 1,000 orbits (500 of each class, ten years, with
// covariance) through the batch front end on 1 and on 8 threads;
// "identical" is 1 when the 8-thread states equal the 1-thread ones bit for
// bit (0 otherwise, or when the 1-thread run has not been made).
//
// With KORVANIS_BENCH_NO_REFERENCE set the reference runs are skipped and the
// error counters left out (repeated rounds of a comparison need them once).
// With KORVANIS_BENCH_DUMP set to a folder, each timed benchmark writes the
// end positions of its orbits (AU, 17 digits) to <folder>/<Class>_<State|Matrix>.txt, so that
// two builds can be compared (scripts/bench_compare.py).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "forces/propagation_context.h"
#include "integrators/driver.h"
#include "kepler_state.h"
#include "propagation/batch.h"
#include "propagation/config.h"
#include "sample_kernels.h"
#include "sample_system.h"

namespace {

using namespace korvanis;
using namespace korvanis::integrators;

constexpr double kStartMjd = 60000.0;
constexpr double kYears = 10.0;
constexpr std::size_t kOrbits = 100;
constexpr double kAuMetres = 149597870700.0;

enum class OrbitClass { NearEarth, MainBelt };

struct StartState {
  std::array<double, 3> r, v;  // AU, AU/day (frame and centre set by the caller)
};

// SplitMix64 (Steele, Lea and Flood 2014): a fixed stream, the same in every build.
struct Draws {
  std::uint64_t s;
  double uniform(double lo, double hi) {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    return lo + (hi - lo) * static_cast<double>(z >> 11) * 0x1.0p-53;
  }
};

// n heliocentric starts of one class: near-Earth a 0.7-1.8 AU, e 0.05-0.5,
// i 0-25 deg; main belt a 2.2-3.2 AU, e 0.02-0.25, i 0-20 deg; angles uniform.
std::vector<StartState> heliocentric_starts(OrbitClass c, std::size_t n, std::uint64_t seed) {
  constexpr double deg = M_PI / 180.0;
  Draws d{seed};
  std::vector<StartState> out;
  for (std::size_t k = 0; k < n; ++k) {
    const bool neo = c == OrbitClass::NearEarth;
    const double a = neo ? d.uniform(0.7, 1.8) : d.uniform(2.2, 3.2);
    const double e = neo ? d.uniform(0.05, 0.5) : d.uniform(0.02, 0.25);
    const double i = (neo ? d.uniform(0.0, 25.0) : d.uniform(0.0, 20.0)) * deg;
    const double node = d.uniform(0.0, 2.0 * M_PI), peri = d.uniform(0.0, 2.0 * M_PI), m = d.uniform(0.0, 2.0 * M_PI);
    const auto y = bench::heliocentric_icrf(a, e, i, node, peri, m);
    out.push_back({{y[0], y[1], y[2]}, {y[3], y[4], y[5]}});
  }
  return out;
}

// The same starts made barycentric with the sample DE405 Sun.
const std::vector<StartState>& barycentric_starts(OrbitClass c) {
  static const std::map<OrbitClass, std::vector<StartState>> all = [] {
    const auto sun = bench::de405().state_relative_to_ssb(10, kStartMjd);
    if (!sun) std::abort();
    const double km = 1.0 / 149597870.7, kms = 86400.0 / 149597870.7;
    std::map<OrbitClass, std::vector<StartState>> m;
    for (OrbitClass oc : {OrbitClass::NearEarth, OrbitClass::MainBelt}) {
      auto starts = heliocentric_starts(oc, kOrbits, oc == OrbitClass::NearEarth ? 1 : 2);
      for (StartState& s : starts)
        for (int k = 0; k < 3; ++k) s.r[k] += (*sun)[k] * km, s.v[k] += (*sun)[k + 3] * kms;
      m[oc] = std::move(starts);
    }
    return m;
  }();
  return all.at(c);
}

IntegratorConfig request_config(double epsilon) {
  IntegratorConfig config = propagation::integrator_config(propagation::PropagationConfig{});
  config.epsilon = epsilon;
  return config;
}

struct RunTotals {
  std::uint64_t steps = 0, evals = 0, passes = 0;
};

template <class S>
std::array<double, 3> end_position(forces::PropagationContext& context, const StartState& o, double epsilon,
                                   RunTotals& totals) {
  Vec3<S> x, v;
  for (int i = 0; i < 3; ++i) {
    if constexpr (std::is_same_v<S, double>) {
      x[i] = o.r[i], v[i] = o.v[i];
    } else {
      x[i] = S::variable(o.r[i], i), v[i] = S::variable(o.v[i], i + 3);
    }
  }
  auto state = integrator_state_new<S>(request_config(epsilon), context, "bench", std::nullopt, o.r, o.v);
  auto start = evaluate_force_model<S>(kStartMjd, x, v, context);
  if (!state || !start) std::abort();
  auto run = step_adaptive(*state, *start, context, StepOptions{}, kStartMjd + kYears * 365.25);
  if (!run) std::abort();
  totals.steps += run->steps;
  totals.evals += run->rhs_evaluations;
  totals.passes += state->gr15->pc_iterations;
  // A run that ended about a body reports its barycentric position.
  std::array<double, 3> out;
  const auto origin = context.current_origin();
  std::optional<forces::PerturberState> body;
  if (origin) {
    context.set_current_origin(std::nullopt);
    body = context.perturber_state(*origin, kStartMjd + kYears * 365.25);
    if (!body) std::abort();
  }
  for (int i = 0; i < 3; ++i) out[i] = math::value_of(run->point.x[i]) + (body ? body->position[i] : 0.0);
  return out;
}

const std::vector<std::array<double, 3>>& reference_positions(OrbitClass c) {
  static std::map<OrbitClass, std::vector<std::array<double, 3>>> made;
  auto& ref = made[c];
  if (ref.empty()) {
    auto context = forces::PropagationContext::create(bench::standard_system(), {});
    if (!context) std::abort();
    RunTotals unused;
    for (const StartState& o : barycentric_starts(c)) ref.push_back(end_position<double>(*context, o, 1e-13, unused));
  }
  return ref;
}

void dump(const std::string& name, const std::vector<std::array<double, 3>>& positions) {
  const char* folder = std::getenv("KORVANIS_BENCH_DUMP");
  if (folder == nullptr || *folder == '\0') return;
  const std::string file = std::string(folder) + "/" + name + ".txt";
  std::FILE* f = std::fopen(file.c_str(), "w");
  if (f == nullptr) return;
  for (const auto& p : positions) std::fprintf(f, "%.17g %.17g %.17g\n", p[0], p[1], p[2]);
  std::fclose(f);
}

template <class S>
void propagate_class(benchmark::State& st, OrbitClass c, const char* name) {
  const auto& starts = barycentric_starts(c);
  const char* no_reference = std::getenv("KORVANIS_BENCH_NO_REFERENCE");
  const bool with_reference = no_reference == nullptr || *no_reference == '\0';
  auto context = forces::PropagationContext::create(bench::standard_system(), {});
  if (!context) std::abort();
  RunTotals totals;
  std::vector<std::array<double, 3>> ends(starts.size());
  for (auto _ : st) {
    for (std::size_t k = 0; k < starts.size(); ++k) ends[k] = end_position<S>(*context, starts[k], 1e-9, totals);
    benchmark::DoNotOptimize(ends.data());
  }
  dump(name, ends);
  if (with_reference) {
    const auto& reference = reference_positions(c);
    std::vector<double> errors;
    for (std::size_t k = 0; k < ends.size(); ++k) {
      double d = 0.0;
      for (int i = 0; i < 3; ++i) d += (ends[k][i] - reference[k][i]) * (ends[k][i] - reference[k][i]);
      errors.push_back(std::sqrt(d) * kAuMetres);
    }
    std::sort(errors.begin(), errors.end());
    st.counters["error_max_m"] = errors.back();
    st.counters["error_median_m"] = errors[errors.size() / 2];
  }
  const double runs = static_cast<double>(st.iterations()) * static_cast<double>(starts.size());
  st.counters["per_orbit_year"] =
      benchmark::Counter(runs * kYears, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  st.counters["steps"] = static_cast<double>(totals.steps) / runs;
  st.counters["evals_per_step"] = static_cast<double>(totals.evals) / static_cast<double>(totals.steps);
  st.counters["passes_per_step"] = static_cast<double>(totals.passes) / static_cast<double>(totals.steps);
}

template <class S>
void BM_NearEarth(benchmark::State& st) {
  propagate_class<S>(st, OrbitClass::NearEarth, std::is_same_v<S, double> ? "NearEarth_State" : "NearEarth_Matrix");
}
template <class S>
void BM_MainBelt(benchmark::State& st) {
  propagate_class<S>(st, OrbitClass::MainBelt, std::is_same_v<S, double> ? "MainBelt_State" : "MainBelt_Matrix");
}

BENCHMARK(BM_NearEarth<double>)->Name("NearEarth/State")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_NearEarth<math::Jet1<6>>)->Name("NearEarth/Matrix")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_MainBelt<double>)->Name("MainBelt/State")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_MainBelt<math::Jet1<6>>)->Name("MainBelt/Matrix")->Unit(benchmark::kMillisecond)->Iterations(1);

// 500 orbits of each class, heliocentric, with a small diagonal covariance.
orbits::Orbits batch_orbits() {
  std::vector<std::string> ids;
  std::vector<coords::Coordinate> coordinates;
  for (OrbitClass c : {OrbitClass::NearEarth, OrbitClass::MainBelt}) {
    const auto starts = heliocentric_starts(c, 500, c == OrbitClass::NearEarth ? 3 : 4);
    for (const StartState& s : starts) {
      coords::Coordinate x;
      x.representation = coords::Representation::Cartesian;
      x.t = time::Epoch::tdb(kStartMjd);
      x.origin = coords::Origin::Sun;
      x.elements = {s.r[0], s.r[1], s.r[2], s.v[0], s.v[1], s.v[2]};
      std::array<double, 36> p{};
      for (int k = 0; k < 3; ++k) p[k * 7] = 1e-14, p[(k + 3) * 7] = 1e-18;
      x.covariance = p;
      ids.push_back("o" + std::to_string(ids.size()));
      coordinates.push_back(x);
    }
  }
  return std::move(*orbits::Orbits::new_(std::move(ids), std::move(coordinates)));
}

void BM_Batch1000(benchmark::State& st) {
  static const orbits::Orbits orbits = batch_orbits();
  static std::vector<propagation::EpochState> single;
  const std::vector<time::Epoch> epochs{time::Epoch::tdb(kStartMjd + kYears * 365.25)};
  propagation::PropagationConfig config;
  config.num_threads = static_cast<std::uint64_t>(st.range(0));
  std::vector<propagation::EpochState> got;
  for (auto _ : st) {
    auto r = propagation::propagate_orbits_with_events(orbits, epochs, bench::standard_system(), config);
    if (!r) {
      st.SkipWithError(r.error().to_string().c_str());
      return;
    }
    got = r->states.coordinates;
  }
  if (st.range(0) == 1) single = got;
  st.counters["identical"] = st.range(0) != 1 && !single.empty() && got == single ? 1.0 : 0.0;
  st.counters["per_orbit_year"] = benchmark::Counter(static_cast<double>(orbits.size()) * kYears,
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}
BENCHMARK(BM_Batch1000)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
