// The dense evaluation block: the transition matrix and tensor read inside a
// stored second-order step agree with an integration stopped there, and the
// DOP853 interpolant reproduces polynomial motion of degree five exactly.
#include "propagation/dense.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "integrators/driver.h"
#include "integrators/stepping.h"

namespace korvanis::propagation {
namespace {

using namespace integrators;
using integrators::testing::perihelion_state;
using integrators::testing::seed;
using J2 = math::Jet2<6>;
constexpr double kT0 = 60000.0;
// The polynomial motion starts at epoch 0, where epochs resolve the stage times
// to 1e-17 day; near MJD 60000 their rounding (7e-12 day) alone moves the
// slopes by 1e-11.
constexpr double kPolyT0 = 0.0;

// A lone Sun, or (with `polynomial`) an acceleration that depends on time only,
// a polynomial of degree four in tau = t - kT0, so that the velocity is a
// polynomial of degree five.
constexpr double kPoly[5][3] = {{1, -2, 0.5}, {3, 1, -1}, {-0.5, 2, 1}, {0.25, 0, -3}, {0.125, -0.5, 0.75}};
struct Context {
  bool polynomial = false;
  std::optional<coords::Origin> origin;

  std::expected<void, std::string> derivatives(Vec3<J2>& a, const Vec3<J2>& x, const Vec3<J2>& v, double t) {
    if (!polynomial) return integrators::testing::TwoBody<J2>{}(t, x, v, a);
    const double tau = t - kPolyT0;
    for (int i = 0; i < 3; ++i) {
      double sum = 0.0;
      for (int p = 4; p >= 0; --p) sum = sum * tau + kPoly[p][i];
      a[i] = J2(sum);
    }
    return {};
  }
  // v(tau) for v0 = y[i + 3]: the integral of the acceleration.
  static double velocity(int i, double tau, const std::array<double, 6>& y) {
    double sum = 0.0;
    for (int p = 4; p >= 0; --p) sum = sum * tau + kPoly[p][i] / (p + 1);
    return y[i + 3] + sum * tau;
  }
  double encounter_step_limit(const std::array<double, 3>&, double) { return 0.0; }
  std::optional<double> thrust_active_ahead(double, double) const { return std::nullopt; }
  const std::optional<coords::Origin>& current_origin() const { return origin; }
  void set_current_origin(const std::optional<coords::Origin>& o) { origin = o; }
  std::optional<forces::PerturberState> perturber_state(const coords::Origin&, double) { return std::nullopt; }
  std::optional<double> find_perturber(const coords::Origin&) const { return std::nullopt; }
};

StepRun<J2> drive(const std::array<double, 6>& y, double to, IntegratorKind kind, bool keep_dense, Context context = {},
                  std::optional<double> dt_initial = std::nullopt, double from = kT0) {
  IntegratorConfig config;
  config.integrator = kind;
  config.epsilon = kind == IntegratorKind::Gr15 ? 1e-11 : 1e-13;
  config.dt_initial = dt_initial;
  auto state = integrator_state_new<J2>(config, context, "o", std::nullopt, {y[0], y[1], y[2]}, {y[3], y[4], y[5]});
  EXPECT_TRUE(state);
  const auto y0 = seed<J2>(y);
  auto p = evaluate_force_model<J2>(from, {y0[0], y0[1], y0[2]}, {y0[3], y0[4], y0[5]}, context);
  EXPECT_TRUE(p);
  StepOptions options;
  options.keep_dense = keep_dense;
  auto run = step_adaptive(*state, *p, context, options, to);
  EXPECT_TRUE(run) << to_string(run.error());
  return std::move(*run);
}

DenseCache cache_of(std::vector<Jet2Step> steps) {
  DenseCache cache;
  auto sorted = sort_dense_steps<J2>(std::move(steps));
  cache.steps = jet_dense_steps_to_values(sorted.steps);
  cache.jet2_steps = std::move(sorted.steps);
  return cache;
}

TEST(DenseBlock, AgreesWithTheIntegrationStoppedInsideAStep) {
  const auto y = perihelion_state(1.0, 0.3);
  for (const auto kind : {IntegratorKind::Gr15, IntegratorKind::Dop853}) {
    SCOPED_TRACE(kind == IntegratorKind::Gr15 ? "GR15" : "DOP853");
    const auto full = drive(y, kT0 + 60.0, kind, true);
    ASSERT_TRUE(full.dense);
    ASSERT_GE(full.dense->size(), 4u);
    const DenseCache cache = cache_of(*full.dense);
    const Jet2Step& inner = (*cache.jet2_steps)[2];
    // DOP853 controls its steps on the values alone, so its tensors carry the
    // larger error of both runs; a misplaced weight or fraction errs by far more.
    const double tensor_tolerance = kind == IntegratorKind::Gr15 ? 1e-8 : 3e-7;
    for (const double fraction : {0.3, 0.5, 0.85}) {
      const double t = inner.t_start() + fraction * inner.dt();
      const auto block = dense_evaluation_block_at(cache, coords::Frame::ICRF, t);
      ASSERT_TRUE(block);
      const auto stopped = drive(y, t, kind, false);
      const std::array<J2, 6> end = {stopped.point.x[0], stopped.point.x[1], stopped.point.x[2],
                                     stopped.point.v[0], stopped.point.v[1], stopped.point.v[2]};
      for (int i = 0; i < 6; ++i) {
        for (int j = 0; j < 6; ++j) EXPECT_NEAR(block->stm[6 * i + j], end[i].grad()[j], 1e-9) << i << " " << j;
        for (int k = 0; k < 6; ++k)
          for (int j = 0; j <= k; ++j) {
            const double want = end[i].hess()[math::packed2_index(k, j)];
            EXPECT_NEAR(block->stt[36 * i + 6 * j + k], want, tensor_tolerance * std::fmax(1.0, std::fabs(want)));
            EXPECT_EQ(block->stt[36 * i + 6 * j + k], block->stt[36 * i + 6 * k + j]);
          }
      }
    }
    // Outside the span by 5e-11 day the last step is read at its end; by 2e-10 day nothing is.
    const double end = cache.steps.t_max;
    const auto clamped = dense_evaluation_block_at(cache, coords::Frame::ICRF, end + 5e-11);
    const auto at_end = dense_evaluation_block_at(cache, coords::Frame::ICRF, end);
    ASSERT_TRUE(clamped);
    EXPECT_EQ(clamped->stm, at_end->stm);
    EXPECT_FALSE(dense_evaluation_block_at(cache, coords::Frame::ICRF, end + 2e-10));
    EXPECT_FALSE(dense_evaluation_block_at(DenseCache{}, coords::Frame::ICRF, end));
  }
}

TEST(DenseBlock, SeamsAndBackwardSteps) {
  const auto y = perihelion_state(1.0, 0.3);
  const auto backward = drive(y, kT0 - 30.0, IntegratorKind::Gr15, true);
  const DenseCache cache = cache_of(*backward.dense);
  const auto& steps = *cache.jet2_steps;
  ASSERT_GE(steps.size(), 3u);
  EXPECT_LT(steps[0].dt(), 0.0);
  // A seam is read on the step that starts there (theta 0 of the later start).
  const Jet2Step& s = steps[1];
  const auto block = dense_evaluation_block_at(cache, coords::Frame::ICRF, s.t_start());
  ASSERT_TRUE(block);
  const auto x = interpolate_jet2_position(s, 0.0);
  EXPECT_EQ(block->stm[0], x[0].grad()[0]);
  const auto mid = dense_evaluation_block_at(cache, coords::Frame::ICRF, s.t_start() + 0.5 * s.dt());
  EXPECT_TRUE(mid);
}

TEST(DenseBlock, Dop853ReproducesAPolynomialOfDegreeFive) {
  const std::array<double, 6> y = {0.5, -1.0, 2.0, 0.1, 0.2, -0.3};
  Context poly;
  poly.polynomial = true;
  const auto run = drive(y, kPolyT0 + 3.0, IntegratorKind::Dop853, true, poly, 1.0, kPolyT0);
  ASSERT_TRUE(run.dense);
  const DenseCache cache = cache_of(*run.dense);
  ASSERT_GE(cache.jet2_steps->size(), 2u);
  for (const Jet2Step& step : *cache.jet2_steps) {
    ASSERT_TRUE(std::holds_alternative<Boxed<Dop853DenseRecord<J2>>>(step.record()));
    for (const double theta : {0.0, 0.125, 0.4, 0.77, 1.0}) {
      const double tau = step.t_start() + theta * step.dt() - kPolyT0;
      // The velocity slopes are the acceleration at the nodes, whose powers up
      // to the fifth the weights integrate exactly (to their 2e-13); the
      // position's partial by the initial velocity is theta h.
      const auto v = interpolate_jet2_velocity(step, theta);
      const auto x = interpolate_jet2_position(step, theta);
      for (int i = 0; i < 3; ++i) {
        const double want = Context::velocity(i, tau, y);
        EXPECT_NEAR(v[i].value(), want, 1e-12 * std::fmax(1.0, std::fabs(want))) << tau;
        EXPECT_NEAR(x[i].grad()[i + 3], tau, 1e-13 * std::fmax(1.0, tau));
      }
      const auto block = dense_evaluation_block_at(cache, coords::Frame::ICRF, kPolyT0 + tau);
      ASSERT_TRUE(block);
      EXPECT_NEAR(block->stm[3], tau, 1e-13 * std::fmax(1.0, tau));
      EXPECT_NEAR(block->stm[6 * 3 + 3], 1.0, 1e-15);
      for (const double value : block->stt) EXPECT_EQ(value, 0.0);
    }
  }
}

}  // namespace
}  // namespace korvanis::propagation

namespace korvanis::propagation {
namespace {

TEST(WideDenseTrajectory, NineVariableStepsBecomeTheCachesTrajectory) {
  using J9 = math::Jet1<9>;
  const auto step = [](double t, double h) {
    integrators::HermiteDenseRecord<J9> r;
    r.t_start = t;
    r.dt = h;
    for (int i = 0; i < 3; ++i) {
      r.x0[i] = J9::variable(1.0 + i, i);
      r.x1[i] = r.x0[i];
    }
    return integrators::DenseStep<J9>(r);
  };
  std::array<double, 81> p9{};
  for (int i = 0; i < 9; ++i) p9[i * 10] = 1e-8 * (i + 1);
  const DenseCache cache = build_dense_trajectory_jet1_wide({step(60002.0, 1.0), step(60000.0, 2.0)}, p9, {}, nullptr);
  EXPECT_EQ(cache.steps.t_min, 60000.0);
  EXPECT_EQ(cache.steps.t_max, 60003.0);
  EXPECT_EQ(cache.steps.steps[0].t_start(), 60000.0);
  const auto* trajectory =
      std::get_if<std::shared_ptr<const integrators::DenseTrajectory<J9>>>(&cache.trajectory);
  ASSERT_TRUE(trajectory);
  EXPECT_EQ((*trajectory)->covariance(), p9);
  EXPECT_EQ((*trajectory)->steps()[1].t_start(), 60002.0);
  const auto at = (*trajectory)->state_and_stm_at(coords::Frame::ICRF, coords::Origin::SolarSystemBarycenter, 60001.0);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->stm[0], 1.0);
  EXPECT_EQ(at->stm[7], 1.0);
  EXPECT_EQ(at->covariance[0], 1e-8);
  EXPECT_FALSE(dense_evaluation_block_at(cache, coords::Frame::ICRF, 60001.0));  // no second-order steps
}

}  // namespace
}  // namespace korvanis::propagation
