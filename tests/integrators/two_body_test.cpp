// Both steps over a hundred revolutions of two-body orbits up to e = 0.9,
// forward and backward, against the closed-form (universal-variable)
// propagation: positions to 1e-10 AU on doubles, and the transition matrix on
// Jet1<6> to 1e-8 of its largest entry. The loops around the steps are the
// test's own (stepping.h).
//
// The runs start at epoch 0: at MJD 60000 the rounding of t + dt alone, over
// twenty thousand steps, moves the end epoch by up to 1e-9 days, which at the
// perihelion speed of these orbits is 1e-10 AU. DOP853 has no compensated sums;
// over these step counts its rounding error is near 1e-10 AU, so its loop
// resolves the perihelion passages just finely enough (resolution) and no
// finer.
#include <gtest/gtest.h>

#include "integrators/stepping.h"

namespace korvanis::integrators {
namespace {

using namespace testing;
using J6 = math::Jet1<6>;

struct Orbit {
  double a, e;
  double revolutions;  // negative: backward
  double resolution;   // of the DOP853 loop (stepping.h)
};
constexpr Orbit kOrbits[] = {
    {0.25, 0.0, 100, 0.0}, {0.25, 0.5, 100, 0.05}, {0.25, 0.9, 100, 0.02}, {0.25, 0.9, -100, 0.02}};

template <class S>
std::array<S, 6> final_state(const TrajectoryPoint<S>& p) {
  return {p.x[0], p.x[1], p.x[2], p.v[0], p.v[1], p.v[2]};
}

double position_error(const std::array<double, 6>& got, const std::array<double, 6>& want) {
  double err = 0.0;
  for (int i = 0; i < 3; ++i) err = std::fmax(err, std::fabs(got[i] - want[i]));
  return err;
}

template <class S>
struct Gr15Run {
  std::array<S, 6> start;
  std::array<S, 6> end;
  RunCounts counts;
};

template <class S>
Gr15Run<S> gr15_run(const Orbit& o) {
  const auto y0 = seed<S>(perihelion_state(o.a, o.e));
  auto p = start_point<S>(0.0, y0);
  auto st = std::make_unique<Gr15State<S>>();
  Gr15Workspace<S> ws;
  TwoBody<S> rhs;
  const double span = o.revolutions * period(o.a);
  const auto counts = run_gr15(p, 0.0 + span, 1e-9, period(o.a) / 20.0, rhs, *st, ws);
  return {y0, final_state(p), counts};
}

template <class S>
Gr15Run<S> dop853_run(const Orbit& o, double rtol, double resolution) {
  const auto y0 = seed<S>(perihelion_state(o.a, o.e));
  auto p = start_point<S>(0.0, y0);
  Dop853State<S> st;
  st.rtol = rtol;
  st.dt_min = 1e-9;
  Dop853Workspace<S> ws;
  auto attempt = std::make_unique<StepAttempt<S>>();
  TwoBody<S> rhs;
  const double span = o.revolutions * period(o.a);
  const auto counts = run_dop853(p, 0.0 + span, period(o.a) / 20.0, rhs, st, ws, *attempt, resolution);
  return {y0, final_state(p), counts};
}

TEST(TwoBody, GaussRadauFollowsTheConicForAHundredRevolutions) {
  for (const Orbit& o : kOrbits) {
    SCOPED_TRACE("e = " + std::to_string(o.e) + ", revolutions " + std::to_string(o.revolutions));
    const auto run = gr15_run<double>(o);
    const auto ref = two_body_reference(run.start, o.revolutions * period(o.a));
    EXPECT_LT(position_error(run.end, ref), 1e-10);
  }
}

TEST(TwoBody, Dop853FollowsTheConicForAHundredRevolutions) {
  for (const Orbit& o : kOrbits) {
    SCOPED_TRACE("e = " + std::to_string(o.e) + ", revolutions " + std::to_string(o.revolutions));
    const auto run = dop853_run<double>(o, 1e-13, o.resolution);
    const auto ref = two_body_reference(run.start, o.revolutions * period(o.a));
    EXPECT_LT(position_error(run.end, ref), 1e-10);
  }
}

TEST(TwoBody, GaussRadauTransitionMatrixOnFirstOrderJets) {
  for (const Orbit& o : kOrbits) {
    SCOPED_TRACE("e = " + std::to_string(o.e) + ", revolutions " + std::to_string(o.revolutions));
    const auto run = gr15_run<J6>(o);
    const auto ref = two_body_reference(run.start, o.revolutions * period(o.a));
    EXPECT_LT(matrix_error(run.end, ref), 1e-8);
  }
}

TEST(TwoBody, Dop853TransitionMatrixOnFirstOrderJets) {
  for (const Orbit& o : kOrbits) {
    SCOPED_TRACE("e = " + std::to_string(o.e) + ", revolutions " + std::to_string(o.revolutions));
    const auto run = dop853_run<J6>(o, 1e-13, o.resolution);
    const auto ref = two_body_reference(run.start, o.revolutions * period(o.a));
    EXPECT_LT(matrix_error(run.end, ref), 1e-8);
  }
}

}  // namespace
}  // namespace korvanis::integrators
