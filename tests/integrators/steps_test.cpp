// The behaviour of one step on fields built to show it: the Gauss-Radau
// prediction, iteration limits and failures; the DOP853 acceptance, rejection,
// failure and step control; jets taking the same decisions as doubles; the
// error texts.
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "support/small_stack.h"
#include "integrators/stepping.h"
#include "math/constants.h"

namespace korvanis::integrators {
namespace {

using namespace testing;
using J6 = math::Jet1<6>;
using math::kNaN;

// A field that counts its calls and fails at call `fail_at` (1-based; 0 never).
struct Scripted {
  int calls = 0;
  int fail_at = 0;
  Vec3<double> constant{1e-3, -2e-3, 5e-4};
  double decay = 0.0;  // nonzero: the field halves every seven calls, with a node-dependent shape
  std::expected<void, std::string> operator()(double, const Vec3<double>&, const Vec3<double>&, Vec3<double>& a) {
    ++calls;
    if (calls == fail_at) return std::unexpected(std::string("boom"));
    for (int i = 0; i < 3; ++i) a[i] = constant[i];
    if (decay != 0.0) {
      const double scale = decay * std::pow(0.5, (calls - 1) / 7) * ((calls - 1) % 7 + 1);
      for (int i = 0; i < 3; ++i) a[i] += scale;
    }
    return {};
  }
};

TrajectoryPoint<double> constant_field_point() {
  TrajectoryPoint<double> p;
  p.t = 10.0;
  p.x = {1.0, 0.5, -0.25};
  p.v = {0.01, 0.0, 0.02};
  p.a = {1e-3, -2e-3, 5e-4};
  return p;
}

// The prediction is the last step's acceleration polynomial continued past its
// end: a0 + b0 s + ... + b6 s^7 at s = 1 + q s' must equal its value at s = 1
// plus the predicted polynomial in s' (checked at a few s'); no prediction for
// the first step or for q beyond 20.
TEST(Gr15Prediction, ContinuesTheLastPolynomialPastItsEnd) {
  struct Case {
    double dt_last, dt;
    bool predicted;
  };
  const Case cases[] = {{1.0, 4.0, true}, {1.0, 25.0, false}, {1.0, -2.0, true}, {0.0, 1.0, false},
                        {2.0, 40.0, true}, {3.0, 1.5, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("dt_last " + std::to_string(c.dt_last) + ", dt " + std::to_string(c.dt));
    auto st = std::make_unique<Gr15State<double>>();
    for (int k = 0; k < 7; ++k)
      for (int i = 0; i < 3; ++i) st->b[k][i] = (k + 1) * 0.125 - 0.3 * i;
    st->g[3][1] = 42.0;
    st->dt_last = c.dt_last;
    Gr15Workspace<double> ws;
    Scripted rhs{.fail_at = 1};
    const auto r = gauss_radau_15_step(*st, constant_field_point(), rhs, c.dt, ws);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(to_string(r.error()), "Force model error: boom");
    EXPECT_EQ(st->rhs_evaluations, 0u);
    EXPECT_EQ(st->g[3][1], 42.0);  // untouched by a failed step
    const double q = c.dt_last == 0.0 ? 0.0 : c.dt / c.dt_last;
    for (int i = 0; i < 3; ++i) {
      if (!c.predicted) {
        for (int k = 0; k < 7; ++k) EXPECT_EQ(ws.b()[k][i], 0.0) << k;
        continue;
      }
      const auto old_poly = [&](double s) {  // without a0, which both sides share
        double sum = 0.0, sk = s;
        for (int k = 0; k < 7; ++k, sk *= s) sum += st->b[k][i] * sk;
        return sum;
      };
      for (double sp : {0.25, 0.5, 1.0}) {
        double predicted = old_poly(1.0), sk = sp;
        for (int k = 0; k < 7; ++k, sk *= sp) predicted += ws.b()[k][i] * sk;
        const double want = old_poly(1.0 + q * sp);
        EXPECT_NEAR(predicted, want, 1e-12 * std::fmax(1.0, std::fabs(want))) << "axis " << i << ", s' " << sp;
      }
      EXPECT_EQ(ws.b()[6][i], std::pow(q, 7) * st->b[6][i]);  // the top coefficient is only scaled
    }
  }
}

TEST(Gr15Iteration, ConstantFieldConvergesInOneIterationFromZeroAndTwoFromAPrediction) {
  for (bool predicted : {false, true}) {
    auto st = std::make_unique<Gr15State<double>>();
    if (predicted) {
      st->dt_last = 0.5;
      st->b[6] = {1e-6, 0.0, -1e-6};
      st->b[0] = {2e-6, 1e-6, 0.0};
    }
    Gr15Workspace<double> ws;
    Scripted rhs;
    ASSERT_TRUE(gauss_radau_15_step(*st, constant_field_point(), rhs, 0.5, ws).has_value());
    EXPECT_EQ(st->rhs_evaluations, predicted ? 14u : 7u);
    EXPECT_EQ(st->pc_unconverged, 0u);
    for (int k = 0; k < 7; ++k)
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(ws.b()[k][i], 0.0, 1e-18);
  }
}

TEST(Gr15Iteration, StopsAtTheIterationLimitAndCountsIt) {
  for (std::uint64_t limit : {12u, 3u, 0u}) {
    auto st = std::make_unique<Gr15State<double>>();
    st->pc_max_iterations = limit;
    Gr15Workspace<double> ws;
    Scripted rhs{.decay = 1e-3};
    ASSERT_TRUE(gauss_radau_15_step(*st, constant_field_point(), rhs, 1.0, ws).has_value());
    EXPECT_EQ(st->rhs_evaluations, 7 * std::max<std::uint64_t>(limit, 1)) << limit;
    EXPECT_EQ(st->pc_unconverged, 1u) << limit;
  }
}

TEST(Gr15Iteration, AFailureAtALaterNodeKeepsTheEvaluationsBeforeIt) {
  auto st = std::make_unique<Gr15State<double>>();
  Gr15Workspace<double> ws;
  Scripted rhs{.fail_at = 10, .decay = 1e-3};
  const auto r = gauss_radau_15_step(*st, constant_field_point(), rhs, 1.0, ws);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(st->rhs_evaluations, 9u);
  EXPECT_TRUE(std::holds_alternative<ForceModelError>(r.error()));
}

// A node whose state repeats, bit for bit, the one it was evaluated at earlier
// in the step takes that evaluation's acceleration: over an eccentric orbit the
// field is never asked twice for one epoch and state, and the passes that only
// confirm convergence save evaluations. (That a reused acceleration is what the
// field would give again shows in the next test: jets evaluate where their
// partials moved, and their values still equal those on doubles.)
TEST(Gr15Iteration, NoNodeStateIsEvaluatedTwice) {
  struct Recording {
    TwoBody<double> field;
    std::vector<std::array<double, 7>> seen;
    std::expected<void, std::string> operator()(double t, const Vec3<double>& x, const Vec3<double>& v,
                                                Vec3<double>& a) {
      seen.push_back({t, x[0], x[1], x[2], v[0], v[1], v[2]});
      return field(t, x, v, a);
    }
  };
  auto p = start_point<double>(kT0, seed<double>(perihelion_state(1.0, 0.5)));
  auto st = std::make_unique<Gr15State<double>>();
  Gr15Workspace<double> ws;
  Recording rhs;
  const RunCounts counts = run_gr15(p, kT0 + period(1.0), 1e-9, 1.0, rhs, *st, ws);
  ASSERT_GT(counts.accepted, 20u);
  auto& seen = rhs.seen;
  std::sort(seen.begin(), seen.end(), [](const auto& l, const auto& r) {
    return std::memcmp(l.data(), r.data(), sizeof l) < 0;
  });
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_NE(std::memcmp(seen[i - 1].data(), seen[i].data(), sizeof seen[i]), 0) << "epoch " << seen[i][0];
  }
  EXPECT_LT(st->rhs_evaluations, 7 * st->pc_iterations);
}

// Same values, bit for bit, whatever the partials: the steps take their
// decisions on values and do the same arithmetic on them.
TEST(JetSteps, ValuesAndDecisionsEqualThoseOnDoubles) {
  const auto y = two_body_reference(perihelion_state(1.0, 0.6), 7.0);
  const auto pd = start_point<double>(3.0, y);
  auto yj = seed<J6>(y);
  yj[2].grad(4) = 0.3;  // partials that are not the identity
  const auto pj = start_point<J6>(3.0, yj);

  auto sd = std::make_unique<Gr15State<double>>();
  auto sj = std::make_unique<Gr15State<J6>>();
  Gr15Workspace<double> wd;
  Gr15Workspace<J6> wj;
  TwoBody<double> rd;
  TwoBody<J6> rj;
  ASSERT_TRUE(gauss_radau_15_step(*sd, pd, rd, 30.0, wd).has_value());
  ASSERT_TRUE(gauss_radau_15_step(*sj, pj, rj, 30.0, wj).has_value());
  EXPECT_EQ(sd->pc_iterations, sj->pc_iterations);
  for (int k = 0; k < 7; ++k)
    for (int i = 0; i < 3; ++i) EXPECT_EQ(wd.b()[k][i], wj.b()[k][i].value());

  Dop853State<double> dd;
  Dop853State<J6> dj;
  dd.rtol = dj.rtol = 1e-12;
  Dop853Workspace<double> wsd;
  Dop853Workspace<J6> wsj;
  StepAttempt<double> ad;
  auto aj = std::make_unique<StepAttempt<J6>>();
  for (double h : {30.0, 3.0}) {
    dop853_integrate(ad, dd, pd, rd, h, 0.0, wsd);
    dop853_integrate(*aj, dj, pj, rj, h, 0.0, wsj);
    EXPECT_EQ(ad.outcome, aj->outcome) << h;
    EXPECT_EQ(ad.dt_next, aj->dt_next) << h;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ad.point.x[i], aj->point.x[i].value());
  }
}

// Third-order jets over nine variables: a step's working set is hundreds of
// kilobytes and lives in the run's heap workspace, so a thread with a small
// stack can take steps; and the values still equal those on doubles.
template <class S>
void higher_order_steps(bool& ok) {
  const auto y = two_body_reference(perihelion_state(1.0, 0.6), 7.0);
  const auto pd = start_point<double>(3.0, y);
  auto pj = std::make_unique<TrajectoryPoint<S>>(start_point<S>(3.0, seed<S>(y)));
  auto st = std::make_unique<Gr15State<S>>();
  Gr15Workspace<S> ws;
  TwoBody<S> rhs;
  auto sd = std::make_unique<Gr15State<double>>();
  Gr15Workspace<double> wd;
  TwoBody<double> rd;
  ok = gauss_radau_15_step(*st, *pj, rhs, 30.0, ws).has_value() &&
       gauss_radau_15_step(*sd, pd, rd, 30.0, wd).has_value();
  for (int i = 0; i < 3; ++i) ok = ok && ws.b()[6][i].value() == wd.b()[6][i];
  Dop853State<S> dj;
  dj.rtol = 1e-9;
  Dop853Workspace<S> wsj;
  auto aj = std::make_unique<StepAttempt<S>>();
  dop853_integrate(*aj, dj, *pj, rhs, 1.0, 0.0, wsj);
  Dop853State<double> dd;
  dd.rtol = 1e-9;
  Dop853Workspace<double> wsd;
  StepAttempt<double> ad;
  dop853_integrate(ad, dd, pd, rd, 1.0, 0.0, wsd);
  ok = ok && aj->outcome == AttemptOutcome::Accepted && ad.outcome == AttemptOutcome::Accepted;
  for (int i = 0; i < 3; ++i) ok = ok && aj->point.v[i].value() == ad.point.v[i];
}

TEST(JetSteps, ThirdOrderStepsRunOnASmallThreadStack) {
  bool ok = false;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, korvanis::testing::kSmallThreadStack);
  pthread_t thread;
  const auto body = [](void* arg) -> void* {
    higher_order_steps<math::Jet3<9>>(*static_cast<bool*>(arg));
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, &ok), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(ok);
}

TEST(JetSteps, SecondOrderStepsDecideAsDoubles) {
  bool ok = false;
  higher_order_steps<math::Jet2<6>>(ok);
  EXPECT_TRUE(ok);
}

TEST(Dop853Attempt, ZeroErrorIsAcceptedWithTheLargestFactor) {
  TrajectoryPoint<double> p;  // at rest in a zero field: every slope is zero
  p.t = 5.0;
  p.x = {1.0, 2.0, 3.0};
  Dop853State<double> st;
  st.rtol = 1e-9;
  st.dt_min = 1e-6;
  Dop853Workspace<double> ws;
  StepAttempt<double> out;
  Scripted rhs{.constant = {0.0, 0.0, 0.0}};
  dop853_integrate(out, st, p, rhs, -2.0, 0.0, ws);
  ASSERT_EQ(out.outcome, AttemptOutcome::Accepted);
  EXPECT_EQ(out.dt_next, 12.0);
  EXPECT_EQ(out.point.t, 3.0);
  EXPECT_EQ(out.point.x, p.x);
  EXPECT_EQ(st.evaluations, 12u);
  EXPECT_EQ(st.facold, 1e-4);
  ASSERT_TRUE(st.last_dense);
  EXPECT_EQ(st.last_dense->t_start, 5.0);
  EXPECT_EQ(st.last_dense->dt, -2.0);
  EXPECT_EQ(st.last_dense->table, &dop853_dense_coefficients());
}

TEST(Dop853Attempt, ARejectionLeavesPointAndStateAsTheyWere) {
  const auto p = start_point<double>(0.0, perihelion_state(1.0, 0.9));
  Dop853State<double> st;
  st.rtol = 1e-9;
  st.dt_min = 1e-6;
  st.facold = 0.25;
  Dop853Workspace<double> ws;
  StepAttempt<double> out;
  TwoBody<double> rhs;
  dop853_integrate(out, st, p, rhs, 0.1, 0.0, ws);  // accepted: a last record exists
  ASSERT_EQ(out.outcome, AttemptOutcome::Accepted);
  const auto* last = st.last_dense.get();
  const double facold = st.facold;
  dop853_integrate(out, st, p, rhs, 60.0, 0.0, ws);  // far too long at perihelion
  ASSERT_EQ(out.outcome, AttemptOutcome::Rejected);
  EXPECT_EQ(std::memcmp(&out.point, &p, sizeof p), 0);
  EXPECT_EQ(st.evaluations, 24u);
  EXPECT_EQ(st.facold, facold);
  EXPECT_EQ(st.last_dense.get(), last);
  EXPECT_EQ(st.last_dense->dt, 0.1);
  EXPECT_GE(out.dt_next, 0.333 * 60.0);
  EXPECT_LT(out.dt_next, 0.9 * 60.0);
}

TEST(Dop853Attempt, AForceFailureAtStageSevenKeepsFiveEvaluations) {
  const auto p = constant_field_point();
  Dop853State<double> st;
  st.rtol = 1e-9;
  Dop853Workspace<double> ws;
  StepAttempt<double> out;
  Scripted rhs{.fail_at = 6};  // stages 2..6 succeed
  dop853_integrate(out, st, p, rhs, 1.0, 0.0, ws);
  ASSERT_EQ(out.outcome, AttemptOutcome::Failed);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(to_string(*out.error), "Force model error: boom");
  EXPECT_EQ(st.evaluations, 5u);
  EXPECT_EQ(st.facold, 0.0);
  EXPECT_FALSE(st.last_dense);
}

// A field that is NaN everywhere rejects every attempt; the step shrinks by
// 0.333 each time and fails at its floor, even when dt_min is zero.
TEST(Dop853Attempt, PersistentNaNRejectsABoundedNumberOfTimesThenFails) {
  for (double dt_min : {1e-6, 0.0, kNaN}) {
    SCOPED_TRACE("dt_min " + std::to_string(dt_min));
    const auto p = constant_field_point();
    Dop853State<double> st;
    st.rtol = 1e-9;
    st.dt_min = dt_min;
    Dop853Workspace<double> ws;
    StepAttempt<double> out;
    Scripted rhs{.constant = {kNaN, 0.0, 0.0}};
    double h = 100.0;
    int attempts = 0;
    for (; attempts < 200; ++attempts) {
      dop853_integrate(out, st, p, rhs, -h, 0.0, ws);
      if (out.outcome != AttemptOutcome::Rejected) break;
      EXPECT_LT(out.dt_next, h);
      h = out.dt_next;
    }
    ASSERT_EQ(out.outcome, AttemptOutcome::Failed);
    ASSERT_TRUE(out.error && std::holds_alternative<StepTooSmall>(*out.error));
    EXPECT_EQ(std::get<StepTooSmall>(*out.error).dt, -h);
    EXPECT_EQ(std::get<StepTooSmall>(*out.error).t, 10.0);
    EXPECT_LE(attempts, dt_min > 0.0 ? 20 : 70);
    EXPECT_FALSE(st.last_dense);
  }
}

TEST(Dop853Control, FactorsFloorsAndTheFailureAtTheFloor) {
  const auto control = [](double err, double h, double enc, double dt_min, double facold = 0.0) {
    double f = facold;
    const auto c = dop853_detail::control(err, h, enc, dt_min, 0.04, 0.9, 0.333, 6.0, f);
    return std::make_tuple(c.outcome, c.dt_next, f);
  };
  const double fac = 0.9 * std::pow(0.5, -0.095);
  EXPECT_EQ(control(0.5, 1.0, 0.0, 1e-6), std::make_tuple(AttemptOutcome::Accepted, fac, 0.5));
  EXPECT_EQ(control(0.5, -1.0, 0.0, 1e-6, 0.5),
            std::make_tuple(AttemptOutcome::Accepted, fac * std::pow(0.5, 0.04), 0.5));
  EXPECT_EQ(control(1e-9, 2.0, 0.0, 1e-6), std::make_tuple(AttemptOutcome::Accepted, 12.0, 1e-4));  // capped at fac2
  EXPECT_EQ(control(0.0, 2.0, 0.0, 1e-6), std::make_tuple(AttemptOutcome::Accepted, 12.0, 1e-4));
  EXPECT_EQ(std::get<1>(control(0.9, 0.01, 0.5, 1e-6)), 0.5);      // the encounter floor
  EXPECT_EQ(std::get<1>(control(0.9, 0.01, -0.5, 1e-6)), 0.5);     // its magnitude
  EXPECT_EQ(std::get<1>(control(0.9, 1e-6, kNaN, 2e-6)), 2e-6);    // NaN enc: dt_min alone
  EXPECT_EQ(std::get<0>(control(1000.0, 1e-6, 0.0, 1e-6)), AttemptOutcome::Failed);
  EXPECT_EQ(control(1000.0, -2e-6, 0.0, 1e-6), std::make_tuple(AttemptOutcome::Rejected, 1e-6, 0.0));
  EXPECT_EQ(control(kNaN, 3.0, 0.0, 1e-6), std::make_tuple(AttemptOutcome::Rejected, 3.0 * 0.333, 0.0));
  EXPECT_EQ(std::get<0>(control(kNaN, 1e-30, 0.0, 0.0)), AttemptOutcome::Failed);  // a zero floor counts as 1e-30
}

TEST(DriverErrorText, EveryKindReadsAsDisplayed) {
  const std::pair<DriverError, const char*> cases[] = {
      {StepTooSmall{1e-6, 60000.5}, "Step size too small: dt=1e-6 at t=60000.500000"},
      {StepTooSmall{-0.25, 1.0 / 3.0}, "Step size too small: dt=-2.5e-1 at t=0.333333"},
      {MaxSteps{3, 60001.25, 60010.0},
       "Max steps exceeded: 3 steps, reached t=60001.250000, target t_final=60010.000000"},
      {ForceModelError{"no state for body 399"}, "Force model error: no state for body 399"},
      {WallTime{12.34, 10.0, 7, 60001.0, 60002.0},
       "Wall time exceeded: 12.3s > 10.0s limit after 7 steps, reached t=60001.000000, target t_final=60002.000000"},
      {MissingBodyState{399, 60000.5},
       "Missing body state for NAIF id 399 at t=60000.500000 (MJD TDB) during origin-switch transform"},
      {ConfigurationError{"dt_min = -1 days is not a usable minimum step"},
       "Integrator configuration error: dt_min = -1 days is not a usable minimum step"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(to_string(error), text);
}

}  // namespace
}  // namespace korvanis::integrators
