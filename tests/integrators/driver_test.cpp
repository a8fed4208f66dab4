// The step driver under a two-body field through the context seam: both
// integrators against the closed-form conic over a hundred revolutions started
// at MJD 60000, transition matrices against the conic and against central
// differences, Mercury's relativistic perihelion advance, epochs without
// drift, and the refusals: non-finite numbers, unusable step settings, a
// failing first evaluation, the step and dense-record limits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <pthread.h>
#include <string>

#include "support/small_stack.h"
#include "forces/point_mass.h"
#include "integrators/driver.h"
#include "integrators/stepping.h"
#include "math/constants.h"

namespace korvanis::integrators {
namespace {

using namespace testing;
using J6 = math::Jet1<6>;
using math::kNaN;

// A lone Sun; the acceleration turns NaN from `nan_from` on, and the force
// model fails before `valid_from`.
template <class S>
struct SunContext {
  double nan_from = std::numeric_limits<double>::infinity();
  double valid_from = -std::numeric_limits<double>::infinity();
  bool relativity = false;  // the Sun's post-Newtonian term of the force model
  std::optional<coords::Origin> origin;

  std::expected<void, std::string> derivatives(Vec3<S>& a, const Vec3<S>& x, const Vec3<S>& v, double t) {
    if (t < valid_from) return std::unexpected(std::string("epoch outside the kernels"));
    auto r = TwoBody<S>{}(t, x, v, a);
    if (relativity) {
      const forces::PointMass sun{kMu, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}};
      const auto extra = forces::point_mass_relativistic_acceleration<S>(x, v, std::span(&sun, 1));
      for (int i = 0; i < 3; ++i) a[i] = a[i] + extra[i];
    }
    if (t >= nan_from) a[1] = a[1] * kNaN;
    return r;
  }
  double encounter_step_limit(const std::array<double, 3>&, double) { return 0.0; }
  std::optional<double> thrust_active_ahead(double, double) const { return std::nullopt; }
  const std::optional<coords::Origin>& current_origin() const { return origin; }
  void set_current_origin(const std::optional<coords::Origin>& o) { origin = o; }
  std::optional<forces::PerturberState> perturber_state(const coords::Origin&, double) { return std::nullopt; }
  std::optional<double> find_perturber(const coords::Origin&) const { return std::nullopt; }
};

template <class S>
struct Run {
  std::array<S, 6> start;
  std::expected<StepRun<S>, DriverError> result;
};

template <class S>
Run<S> drive(const std::array<double, 6>& y, double span, IntegratorConfig config, StepOptions options = {},
             SunContext<S> context = {}) {
  const auto y0 = seed<S>(y);
  auto state = integrator_state_new<S>(config, context, "orbit", std::nullopt, {y[0], y[1], y[2]},
                                       {y[3], y[4], y[5]});
  EXPECT_TRUE(state.has_value());
  auto p = evaluate_force_model<S>(kT0, {y0[0], y0[1], y0[2]}, {y0[3], y0[4], y0[5]}, context);
  EXPECT_TRUE(p.has_value());
  return {y0, step_adaptive(*state, *p, context, options, kT0 + span)};
}

template <class S>
std::array<S, 6> end_state(const StepRun<S>& r) {
  return {r.point.x[0], r.point.x[1], r.point.x[2], r.point.v[0], r.point.v[1], r.point.v[2]};
}

// dop853: what DOP853 reaches under its own control at rtol 1e-14. Its
// absolute tolerance is fixed at 1e-14 (AU, AU/day), which on these orbits
// outweighs rtol times the velocities (0.02 to 0.15 AU/day) once rtol is
// below about 1e-13: the steps stop
// shrinking (e = 0.5: 8,229 steps at rtol 1e-14, 8,281 at 1e-15) and the
// truncation error left after a hundred revolutions is 8.6e-9 AU at e = 0.5
// and 1.1e-9 AU at e = 0.9. It is truncation, not rounding: with the absolute
// tolerance at 1e-16 the same runs take 12,711 and 24,849 steps and end
// 1.5e-10 and 9.4e-10 AU off. 1e-10 over a hundred revolutions is reached on
// the circular orbit here, and on all of them by the step with perihelion
// passages resolved (two_body_test.cpp).
struct DriverOrbit {
  double a, e, revolutions;
  double dop853;
};
constexpr DriverOrbit kDriverOrbits[] = {
    {0.25, 0.0, 100, 1e-10}, {0.25, 0.5, 100, 1.2e-8}, {0.25, 0.9, 100, 2e-9}, {0.25, 0.9, -100, 2e-9}};

TEST(Driver, BothIntegratorsFollowTheConicForAHundredRevolutions) {
  for (const auto kind : {IntegratorKind::Gr15, IntegratorKind::Dop853}) {
    for (const DriverOrbit& o : kDriverOrbits) {
      SCOPED_TRACE(std::string(kind == IntegratorKind::Gr15 ? "GR15" : "DOP853") + ", e = " + std::to_string(o.e) +
                   ", revolutions " + std::to_string(o.revolutions));
      IntegratorConfig config;
      config.integrator = kind;
      config.epsilon = kind == IntegratorKind::Gr15 ? 1e-9 : 1e-14;
      const double span = o.revolutions * period(o.a);
      const auto run = drive<double>(perihelion_state(o.a, o.e), span, config);
      ASSERT_TRUE(run.result.has_value()) << to_string(run.result.error());
      EXPECT_EQ(run.result->point.t, kT0 + span);
      const auto want = two_body_reference(run.start, span);
      const auto got = end_state(*run.result);
      double err = 0.0;
      for (int i = 0; i < 3; ++i) err = std::fmax(err, std::fabs(got[i] - want[i]));
      EXPECT_LT(err, kind == IntegratorKind::Gr15 ? 1e-10 : o.dop853);
    }
  }
}

TEST(Driver, TransitionMatrixFollowsTheConicAndFirstOrderJetsTakeGaussRadau) {
  for (const DriverOrbit& o : kDriverOrbits) {
    SCOPED_TRACE("e = " + std::to_string(o.e) + ", revolutions " + std::to_string(o.revolutions));
    IntegratorConfig config;
    config.integrator = IntegratorKind::Dop853;  // not offered on first-order jets
    const double span = o.revolutions * period(o.a);
    const auto run = drive<J6>(perihelion_state(o.a, o.e), span, config);
    ASSERT_TRUE(run.result.has_value()) << to_string(run.result.error());
    const auto want = two_body_reference(run.start, span);
    const auto got = end_state(*run.result);
    EXPECT_LT(matrix_error(got, want), 1e-8);
  }
  SunContext<J6> context;
  IntegratorConfig config;
  config.integrator = IntegratorKind::Dop853;
  const auto state = integrator_state_new<J6>(config, context, "o", std::nullopt, {1, 0, 0}, {0, 0.017, 0});
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->kind, IntegratorKind::Gr15);
}

TEST(Driver, TransitionMatrixAgreesWithCentralDifferences) {
  const auto y = perihelion_state(1.0, 0.3);
  const double span = 40.0;
  IntegratorConfig config;
  config.epsilon = 1e-12;
  const auto jets = drive<J6>(y, span, config);
  ASSERT_TRUE(jets.result.has_value());
  const auto got = end_state(*jets.result);
  double err = 0.0, norm = 0.0;
  for (int j = 0; j < 6; ++j) {
    const double delta = 1e-6 * (j < 3 ? 1.0 : 0.017);
    auto plus = y, minus = y;
    plus[j] += delta;
    minus[j] -= delta;
    const auto up = drive<double>(plus, span, config);
    const auto down = drive<double>(minus, span, config);
    ASSERT_TRUE(up.result && down.result);
    const auto a = end_state(*up.result), b = end_state(*down.result);
    for (int i = 0; i < 6; ++i) {
      const double scale = (i < 3 ? 1.0 : 0.017) / (j < 3 ? 1.0 : 0.017);
      err = std::fmax(err, std::fabs((a[i] - b[i]) / (2.0 * delta) - got[i].grad(j)) / scale);
      norm = std::fmax(norm, std::fabs(got[i].grad(j)) / scale);
    }
  }
  EXPECT_LT(err / norm, 1e-6);
}

// Argument of perihelion (radians) of a state about the Sun, from the
// eccentricity vector in the orbit plane, measured from the ascending node.
double perihelion_argument(const std::array<double, 6>& y) {
  const std::array<double, 3> r{y[0], y[1], y[2]}, v{y[3], y[4], y[5]};
  const std::array<double, 3> h{r[1] * v[2] - r[2] * v[1], r[2] * v[0] - r[0] * v[2], r[0] * v[1] - r[1] * v[0]};
  const double rn = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
  std::array<double, 3> e;
  const std::array<double, 3> vxh{v[1] * h[2] - v[2] * h[1], v[2] * h[0] - v[0] * h[2], v[0] * h[1] - v[1] * h[0]};
  for (int i = 0; i < 3; ++i) e[i] = vxh[i] / kMu - r[i] / rn;
  const std::array<double, 3> node{-h[1], h[0], 0.0};
  const double hn = std::sqrt(h[0] * h[0] + h[1] * h[1] + h[2] * h[2]);
  const double cos_w = node[0] * e[0] + node[1] * e[1];
  // sin w along h x node
  const std::array<double, 3> m{h[1] * node[2] - h[2] * node[1], h[2] * node[0] - h[0] * node[2],
                                h[0] * node[1] - h[1] * node[0]};
  const double sin_w = (m[0] * e[0] + m[1] * e[1] + m[2] * e[2]) / hn;
  return std::atan2(sin_w, cos_w);
}

// A Mercury-like orbit about a lone Sun with its post-Newtonian term: the
// perihelion advances 6 pi mu / (c^2 a (1 - e^2)) a revolution, 42.98" a
// century. Read at whole revolutions from perihelion, where the osculating
// elements' periodic terms repeat.
TEST(Driver, RelativityAdvancesMercurysPerihelion) {
  const double a = 0.387098, e = 0.205630;
  const int revolutions = 415;
  const double span = revolutions * period(a);
  const auto y = perihelion_state(a, e);
  SunContext<double> context;
  context.relativity = true;
  IntegratorConfig config;
  config.epsilon = 1e-10;
  const auto run = drive<double>(y, span, config, {}, context);
  ASSERT_TRUE(run.result.has_value());
  const double arcsec = 180.0 / M_PI * 3600.0;
  double advance = perihelion_argument(end_state(*run.result)) - perihelion_argument(y);
  const double per_century = advance * arcsec * 36525.0 / span;
  const double expected = 6.0 * M_PI * kMu * forces::kInvC2 / (a * (1.0 - e * e)) * arcsec * 36525.0 / period(a);
  EXPECT_NEAR(expected, 42.98, 0.01);
  EXPECT_NEAR(per_century, 42.98, 0.01);
}

// The predictor continues the last step's polynomial past its end, so the
// corrector starts near convergence: on an eccentric conic at the default
// tolerance the seven nodes are iterated fewer than 3.5 times per step
// (one more evaluation per step closes it): about 2.2 here, where scaling the
// last coefficients without moving them to the new start needs 4 to 5.
TEST(Driver, GaussRadauStepsConvergeInFewPasses) {
  for (const double e : {0.1, 0.5}) {
    SCOPED_TRACE("e = " + std::to_string(e));
    const auto run = drive<double>(perihelion_state(1.0, e), 5.0 * period(1.0), IntegratorConfig{});
    ASSERT_TRUE(run.result.has_value());
    const double per_step =
        static_cast<double>(run.result->rhs_evaluations) / static_cast<double>(run.result->steps);
    EXPECT_LT((per_step - 1.0) / 7.0, 3.5);
  }
}

// Each step's start epoch stays within one rounding of the start plus the sum
// of the steps before it; plain t + dt drifts by hundreds of roundings here.
TEST(Driver, EpochsDoNotDriftOverTensOfThousandsOfSteps) {
  IntegratorConfig config;
  config.dt_initial = 0.01;
  StepOptions options;
  options.keep_dense = true;
  const double span = 20000 * 0.0125;
  const auto run = drive<double>(perihelion_state(0.02, 0.0), span, config, options);
  ASSERT_TRUE(run.result.has_value());
  const auto& dense = *run.result->dense;
  ASSERT_GT(dense.size(), 8000u);
  long double sum = kT0;
  double worst = 0.0;
  for (const auto& step : dense) {
    worst = std::fmax(worst, static_cast<double>(std::fabs(static_cast<long double>(step.t_start()) - sum)));
    sum += step.dt();
  }
  EXPECT_LE(worst, std::nextafter(kT0, 1e9) - kT0);
}

TEST(Driver, NonFiniteAccelerationEndsTheRunWithAForceModelError) {
  for (const auto kind : {IntegratorKind::Gr15, IntegratorKind::Dop853}) {
    SCOPED_TRACE(kind == IntegratorKind::Gr15 ? "GR15" : "DOP853");
    IntegratorConfig config;
    config.integrator = kind;
    config.dt_initial = 1.0;
    SunContext<double> context;
    context.nan_from = kT0 + 2.5;
    const auto run = drive<double>(perihelion_state(1.0, 0.1), 10.0, config, {}, context);
    ASSERT_FALSE(run.result.has_value());
    const auto* e = std::get_if<ForceModelError>(&run.result.error());
    ASSERT_NE(e, nullptr) << to_string(run.result.error());
    EXPECT_NE(e->text.find("is not finite"), std::string::npos) << e->text;
  }
  // The start itself.
  SunContext<double> context;
  context.nan_from = kT0;
  const auto p = evaluate_force_model<double>(kT0, {1, 0, 0}, {0, 0.017, 0}, context);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(to_string(p.error()), "Force model error: the acceleration at MJD TDB 60000 is not finite");
}

TEST(Driver, FailingFirstEvaluationIsTheOrbitsError) {
  SunContext<double> context;
  context.valid_from = kT0 + 1.0;
  const auto p = evaluate_force_model<double>(kT0 + 0.5, {1, 0, 0}, {0, 0.017, 0}, context);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(to_string(p.error()),
            "Force model error: could not evaluate the force model at MJD TDB 60000.5: epoch outside the kernels");
}

TEST(Driver, UnusableStepSettingsAreRefused) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::optional<double> dt_initial, dt_min;
    double epsilon;
    const char* text;
  };
  const Case cases[] = {
      {std::nullopt, 0.0, 1e-9,
       "dt_min = 0 days is not a usable minimum step: it must be finite, above 0 and at most 100 days"},
      {std::nullopt, -1e-6, 1e-9,
       "dt_min = -0.000001 days is not a usable minimum step: it must be finite, above 0 and at most 100 days"},
      {std::nullopt, kNaN, 1e-9,
       "dt_min = NaN days is not a usable minimum step: it must be finite, above 0 and at most 100 days"},
      {std::nullopt, inf, 1e-9,
       "dt_min = inf days is not a usable minimum step: it must be finite, above 0 and at most 100 days"},
      {std::nullopt, 100.5, 1e-9,
       "dt_min = 100.5 days is not a usable minimum step: it must be finite, above 0 and at most 100 days"},
      {kNaN, std::nullopt, 1e-9,
       "dt_initial = NaN days is not a usable initial step: it must be finite and above 0"},
      {0.0, std::nullopt, 1e-9, "dt_initial = 0 days is not a usable initial step: it must be finite and above 0"},
      {std::nullopt, std::nullopt, kNaN, "epsilon = NaN is not a usable tolerance: it must be finite and above 0"},
  };
  for (const Case& c : cases) {
    IntegratorConfig config;
    config.dt_initial = c.dt_initial;
    config.dt_min = c.dt_min;
    config.epsilon = c.epsilon;
    SunContext<double> context;
    const auto state = integrator_state_new<double>(config, context, "o", std::nullopt, {1, 0, 0}, {0, 0.017, 0});
    ASSERT_FALSE(state.has_value()) << c.text;
    EXPECT_EQ(state.error().text, c.text);
  }
  // A minimum step of exactly 100 days is usable.
  IntegratorConfig config;
  config.dt_min = 100.0;
  SunContext<double> context;
  EXPECT_TRUE(integrator_state_new<double>(config, context, "o", std::nullopt, {1, 0, 0}, {0, 0.017, 0}));
}

TEST(Driver, DerivedStepsFollowTheTwoBodyPeriod) {
  const double vc = std::sqrt(kSolarGm);
  struct Case {
    std::array<double, 3> v;
    double dt_initial, dt_min;
  };
  // The speed counts every component: the circular speed turned out of the y axis.
  const Case cases[] = {{{0, vc, 0}, 2.0 * M_PI / vc / 20.0, 1e-6},
                        {{0.48 * vc, 0.64 * vc, 0.6 * vc}, 2.0 * M_PI / vc / 20.0, 1e-6},
                        {{0, 0.05, 0}, 1.0, 2e-7}};
  for (const Case& c : cases) {
    double dt_initial = 0.0, dt_min = 0.0;
    integration_detail::derived_steps({1, 0, 0}, c.v, dt_initial, dt_min);
    EXPECT_NEAR(dt_initial, c.dt_initial, 1e-9 * c.dt_initial);
    EXPECT_NEAR(dt_min, c.dt_min, 1e-9 * c.dt_min);
  }
}

TEST(Driver, StepAndDenseRecordLimits) {
  const auto y = perihelion_state(1.0, 0.1);
  IntegratorConfig config;
  config.dt_initial = 1.0;
  StepOptions options;
  options.keep_states = true;
  auto run = drive<double>(y, 10.0, config, options);
  ASSERT_TRUE(run.result.has_value());
  ASSERT_GT(run.result->states->size(), 4u);
  EXPECT_EQ(run.result->point.t, kT0 + 10.0);
  const double t2 = (*run.result->states)[2].t, t3 = (*run.result->states)[3].t;

  config.max_steps = 3;
  run = drive<double>(y, 10.0, config);
  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(to_string(run.result.error()), to_string(DriverError(MaxSteps{3, t3, kT0 + 10.0})));

  // The third record would exceed the cap; the epoch is the one before that step.
  config.max_steps = 100;
  options = {};
  options.keep_dense = true;
  options.max_dense_steps = 2;
  run = drive<double>(y, 10.0, config, options);
  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(to_string(run.result.error()), to_string(DriverError(MaxSteps{2, t2, kT0 + 10.0})));

  // No step to take: the point comes back unchanged, with only itself kept.
  options = {};
  options.keep_states = true;
  run = drive<double>(y, 0.0, config, options);
  ASSERT_TRUE(run.result.has_value());
  EXPECT_EQ(run.result->steps, 0u);
  EXPECT_EQ(run.result->states->size(), 1u);
}

TEST(Driver, OriginSwitchTrace) {
  ::setenv("SWITCH_TRACE", "", 1);
  ::testing::internal::CaptureStderr();
  trace_origin_switch(std::nullopt, coords::Origin::Earth, 60000.5);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ::setenv("SWITCH_TRACE", "1", 1);
  ::testing::internal::CaptureStderr();
  trace_origin_switch(std::nullopt, coords::Origin::Earth, 60000.5);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[switch_origin] t = 60000.500000 MJD: SSB -> Earth\n");
  ::unsetenv("SWITCH_TRACE");
}

// On a circular orbit at 1 AU and tolerance 1e-9 the control settles near 10.3
// days. A call starts at dt_initial, a size the control has not judged: the
// first step is redone at the size its error asks for whenever that error is
// above the tolerance, although a 30-day step (about 1,800 times the
// tolerance) is within the fourfold shrink that later steps are allowed. Every
// call starts over at dt_initial, so the second call's first step is judged
// the same way.
TEST(Driver, FirstStepOfACallIsRedoneWhenItsErrorIsAboveTheTolerance) {
  struct Case {
    double dt_initial;
    bool redone;
  };
  for (const Case c : {Case{5.0, false}, Case{30.0, true}, Case{80.0, true}}) {
    SCOPED_TRACE(c.dt_initial);
    const auto y = perihelion_state(1.0, 0.0);
    SunContext<double> context;
    IntegratorConfig config;
    config.dt_initial = c.dt_initial;
    auto state = integrator_state_new<double>(config, context, "o", std::nullopt, {y[0], y[1], y[2]},
                                              {y[3], y[4], y[5]});
    auto p = evaluate_force_model<double>(kT0, {y[0], y[1], y[2]}, {y[3], y[4], y[5]}, context);
    ASSERT_TRUE(state && p);
    StepOptions options;
    options.keep_dense = true;
    for (const double t_final : {kT0 + 100.0, kT0 + 200.0}) {
      auto run = step_adaptive(*state, *p, context, options, t_final);
      ASSERT_TRUE(run.has_value());
      const double first = run->dense->front().dt();
      if (c.redone) {
        EXPECT_GT(first, 9.0);
        EXPECT_LT(first, 11.0);
      } else {
        EXPECT_EQ(first, c.dt_initial);
      }
      *p = run->point;
    }
  }
}

// The driver's own frame on the widest scalar, third-order jets over nine
// variables, fits a 128 KiB thread stack under either integrator, with the
// dense records kept: its working sets and the step's record are on the heap.
TEST(Driver, ThirdOrderRunsOnASmallThreadStack) {
  using T9 = math::Jet3<9>;
  struct Outcome {
    bool gr15 = false, dop853 = false;
  } outcome;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, korvanis::testing::kSmallThreadStack);
  pthread_t thread;
  const auto body = [](void* arg) -> void* {
    auto& out = *static_cast<Outcome*>(arg);
    for (const auto kind : {IntegratorKind::Gr15, IntegratorKind::Dop853}) {
      IntegratorConfig config;
      config.integrator = kind;
      StepOptions options;
      options.keep_dense = true;
      const auto run = drive<T9>(perihelion_state(1.0, 0.3), 30.0, config, options);
      const bool ok = run.result.has_value() && run.result->point.t == kT0 + 30.0 && !run.result->dense->empty();
      (kind == IntegratorKind::Gr15 ? out.gr15 : out.dop853) = ok;
    }
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, &outcome), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(outcome.gr15);
  EXPECT_TRUE(outcome.dop853);
}

}  // namespace
}  // namespace korvanis::integrators
