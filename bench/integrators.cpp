// One Gauss-Radau step (iteration and closing sums) and one DOP853 attempt on
// a two-body field, on doubles and on Jet1<6>, with the allocations per step
// (none once the run's workspace exists) and the force evaluations per step.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <expected>
#include <memory>
#include <string>

#include "allocation_counter.h"
#include "integrators/dop853.h"
#include "integrators/gauss_radau.h"
#include "math/jet.h"

namespace {

using namespace korvanis::integrators;
using korvanis::math::Jet1;

constexpr double kMu = 0.00029591220828411956;

template <class S>
struct TwoBody {
  std::expected<void, std::string> operator()(double, const Vec3<S>& x, const Vec3<S>&, Vec3<S>& a) const {
    using korvanis::math::sqrt;
    const S r2 = korvanis::math::jet_vec3_norm_squared(x);
    const S f = S(-kMu) / (r2 * sqrt(r2));
    for (int i = 0; i < 3; ++i) a[i] = x[i] * f;
    return {};
  }
};

// A main-belt-like orbit (a = 2.5 AU, e = 0.2) at perihelion; jets seed the state.
template <class S>
TrajectoryPoint<S> start() {
  const double q = 2.0, vp = std::sqrt(kMu * 1.2 / q);
  const std::array<double, 6> y = {q, 0.0, 0.0, 0.0, vp * std::cos(0.3), vp * std::sin(0.3)};
  TrajectoryPoint<S> p;
  for (int i = 0; i < 3; ++i) {
    if constexpr (std::is_same_v<S, double>) {
      p.x[i] = y[i], p.v[i] = y[i + 3];
    } else {
      p.x[i] = S::variable(y[i], i), p.v[i] = S::variable(y[i + 3], i + 3);
    }
  }
  (void)TwoBody<S>{}(0.0, p.x, p.v, p.a);
  return p;
}

// The second 20-day step of a run, predicted from the first.
template <class S>
void BM_Gr15Step(benchmark::State& state) {
  const auto p0 = start<S>();
  auto st = std::make_unique<Gr15State<S>>();
  Gr15Workspace<S> ws;
  TwoBody<S> rhs;
  const double dt = 20.0;
  auto p = std::make_unique<TrajectoryPoint<S>>();
  (void)gauss_radau_15_step(*st, p0, rhs, dt, ws);
  gauss_radau_15_close(p0, ws.b(), dt, st->csx, st->csv, p->x, p->v);
  p->t = p0.t + dt;
  (void)rhs(p->t, p->x, p->v, p->a);
  st->b = ws.b();
  st->dt_last = dt;
  auto next = std::make_unique<TrajectoryPoint<S>>();
  const auto evaluations = st->rhs_evaluations;
  const long before = korvanis::bench::g_allocations.load();
  for (auto _ : state) {
    auto r = gauss_radau_15_step(*st, *p, rhs, dt, ws);
    benchmark::DoNotOptimize(r);
    Vec3<S> csx = st->csx, csv = st->csv;
    gauss_radau_15_close(*p, ws.b(), dt, csx, csv, next->x, next->v);
    benchmark::DoNotOptimize(next->x);
  }
  korvanis::bench::report_allocations(state, before);
  state.counters["evals"] = benchmark::Counter(static_cast<double>(st->rhs_evaluations - evaluations),
                                               benchmark::Counter::kAvgIterations);
}
BENCHMARK_TEMPLATE(BM_Gr15Step, double);
BENCHMARK_TEMPLATE(BM_Gr15Step, Jet1<6>);

// An accepted 20-day attempt: twelve evaluations, the error estimate and the
// dense record swapped into the state.
template <class S>
void BM_Dop853Attempt(benchmark::State& state) {
  const auto p = start<S>();
  Dop853State<S> st;
  st.rtol = 1e-9;
  st.dt_min = 1e-6;
  Dop853Workspace<S> ws;
  auto out = std::make_unique<StepAttempt<S>>();
  TwoBody<S> rhs;
  for (int i = 0; i < 2; ++i) dop853_integrate(*out, st, p, rhs, 20.0, 0.0, ws);  // both records exist
  if (out->outcome != AttemptOutcome::Accepted) state.SkipWithError("the attempt was not accepted");
  const long before = korvanis::bench::g_allocations.load();
  for (auto _ : state) {
    dop853_integrate(*out, st, p, rhs, 20.0, 0.0, ws);
    benchmark::DoNotOptimize(out->point);
  }
  korvanis::bench::report_allocations(state, before);
}
BENCHMARK_TEMPLATE(BM_Dop853Attempt, double);
BENCHMARK_TEMPLATE(BM_Dop853Attempt, Jet1<6>);

}  // namespace
