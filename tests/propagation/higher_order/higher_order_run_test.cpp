// Second- and third-order runs of a near-Earth orbit under the Standard force
// model of the sample kernels: the tensors of each order against central
// differences of the order below (runs from shifted initial states or shifted
// Marsden coefficients), the recording at t0, the leg order, and a nine-variable
// third-order run on a 128 KiB thread stack.
//
// The checks span 60 days: a fault in the tensor propagation (a missing or
// mis-scaled Leibniz term, a wrong seed or spread, a wrong Marsden partial)
// shows there at 3e-4 or more, while the differences of the runs below agree
// to 5e-7. Much shorter arcs leave the tensors so small that the integrators'
// own noise in the differences nears the tolerance (20 days does), and longer
// ones only cost time under the sanitizers.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cmath>
#include <functional>

#include "support/covariance_checks.h"
#include "support/small_stack.h"
#include "forces/fixtures.h"
#include "forces/perturber_states.h"
#include "forces/system.h"
#include "propagation/higher_order/standard_system.h"
#include "propagation/higher_order_run.h"

namespace korvanis::propagation {
namespace {

constexpr double kT0 = 60000.0;
constexpr double kSpan = 60.0;
// Barycentric ICRF state of an Apollo-type orbit (a ≈ 1.3 AU, q ≈ 0.9 AU).
constexpr std::array<double, 6> kState = {0.95, -0.32, -0.11, 0.0072, 0.0168, 0.0041};

using testing::standard_system;

PropagationConfig config() {
  PropagationConfig c;
  c.epsilon = 1e-12;
  return c;
}

// A1..A3 of a comet-like body with their jet variables 6..8 when nine wide.
forces::OrbitParams params(int width, const std::array<double, 3>& a = {1e-9, -2e-10, 3e-10}) {
  forces::OrbitParams p;
  orbits::NonGravParams ng;
  ng.a1 = a[0], ng.a2 = a[1], ng.a3 = a[2];
  p.non_grav = ng;
  if (width == 9) p.non_grav_param_indices = std::array<std::uint32_t, 3>{6, 7, 8};
  return p;
}

template <class J>
HigherOrderRunOutput run(const std::array<double, 6>& y, std::vector<double> forward, std::vector<double> backward = {},
                         const std::array<double, 3>& a = {1e-9, -2e-10, 3e-10}) {
  constexpr int n = J::width;
  auto context = forces::PropagationContext::create(standard_system(), params(n, a));
  EXPECT_TRUE(context.has_value());
  HigherOrderRunInput in;
  in.orbit_id = "neo";
  in.initial.epoch = time::Epoch::tdb(kT0);
  in.initial.elements = y;
  in.forward_epochs = std::move(forward);
  in.backward_epochs = std::move(backward);
  in.covariance.assign(n * n, 0.0);
  for (int i = 0; i < n; ++i) in.covariance[(n + 1) * i] = i < 6 ? 1e-12 : 1e-22;
  HigherOrderRunOutput out;
  const auto r = propagate_orbit_higher_order<J>(in, *context, config(), out);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return out;
}

std::array<double, 6> shifted(int k, double h) {
  auto y = kState;
  y[k] += h;
  return y;
}

// max |a − b| / max |b| over a block.
template <std::size_t K>
double relative_gap(const std::array<double, K>& a, const std::array<double, K>& b) {
  double gap = 0.0, scale = 0.0;
  for (std::size_t i = 0; i < K; ++i) {
    gap = std::fmax(gap, std::fabs(a[i] - b[i]));
    scale = std::fmax(scale, std::fabs(b[i]));
  }
  return gap / scale;
}

TEST(HigherOrderRun, ThirdOrderTensorsMatchDifferencesOfTheOrderBelow) {
  const auto third = run<math::Jet3<6>>(kState, {kT0 + kSpan});
  const Stt& stt = *third.chain.stts[0];
  const Stt3& stt3 = *third.chain.stts3[0];
  Stt stt_fd{};
  Stt3 stt3_fd{};
  for (int b = 0; b < 6; ++b) {
    const double h = b < 3 ? 1e-6 : 1e-8;
    const auto up1 = run<math::Jet1<6>>(shifted(b, h), {kT0 + kSpan}).chain.stms[0];
    const auto dn1 = run<math::Jet1<6>>(shifted(b, -h), {kT0 + kSpan}).chain.stms[0];
    const auto up2 = *run<math::Jet2<6>>(shifted(b, h), {kT0 + kSpan}).chain.stts[0];
    const auto dn2 = *run<math::Jet2<6>>(shifted(b, -h), {kT0 + kSpan}).chain.stts[0];
    for (int i = 0; i < 6; ++i)
      for (int a = 0; a < 6; ++a) {
        stt_fd[36 * i + 6 * a + b] = (up1[6 * i + a] - dn1[6 * i + a]) / (2 * h);
        for (int c = 0; c < 6; ++c)
          stt3_fd[216 * i + 36 * a + 6 * c + b] = (up2[36 * i + 6 * a + c] - dn2[36 * i + 6 * a + c]) / (2 * h);
      }
  }
  EXPECT_LT(relative_gap(stt, stt_fd), 1e-5);
  EXPECT_LT(relative_gap(stt3, stt3_fd), 1e-5);
}

TEST(HigherOrderRun, NineVariableTensorsMatchDifferencesInTheMarsdenCoefficients) {
  const std::array<double, 3> a0 = {1e-9, -2e-10, 3e-10};
  const auto third = run<math::Jet3<9>>(kState, {kT0 + kSpan}, {}, a0);
  const auto second = run<math::Jet2<9>>(kState, {kT0 + kSpan}, {}, a0);
  const SttWide& t3w = *third.chain.stts_wide[0];
  const Stt3Wide& t33w = *third.chain.stts3_wide[0];
  const SttWide& t2w = *second.chain.stts_wide[0];
  // The same steps: the two orders agree on their common coefficients.
  EXPECT_LT(relative_gap(t3w, t2w), 1e-12);
  EXPECT_LT(relative_gap(*third.rows[0].covariance, *second.rows[0].covariance), 1e-13);
  // ∂²x/∂v∂A_k and ∂³x/∂v∂w∂A_k from runs with A_k shifted.
  SttWide fd2{};
  Stt3Wide fd3{};
  std::array<bool, 4374> have{};
  for (int k = 0; k < 3; ++k) {
    // The accelerations are linear in A1..A3 and the orbit's response stays
    // small: the step needs only stand clear of the step-size noise, which a
    // smaller one divides by (1e-11 left 1e-5 over this arc).
    const double h = 5e-10;
    auto up = a0, dn = a0;
    up[k] += h, dn[k] -= h;
    const auto w1u = *run<math::Jet1<9>>(kState, {kT0 + kSpan}, {}, up).chain.stms_wide[0];
    const auto w1d = *run<math::Jet1<9>>(kState, {kT0 + kSpan}, {}, dn).chain.stms_wide[0];
    const auto w2u = *run<math::Jet2<9>>(kState, {kT0 + kSpan}, {}, up).chain.stts_wide[0];
    const auto w2d = *run<math::Jet2<9>>(kState, {kT0 + kSpan}, {}, dn).chain.stts_wide[0];
    for (int i = 0; i < 6; ++i)
      for (int a = 0; a < 9; ++a) {
        fd2[81 * i + 9 * a + 6 + k] = (w1u.matrix[17 * i + a] - w1d.matrix[17 * i + a]) / (2 * h);
        for (int b = 0; b < 9; ++b) {
          fd3[729 * i + 81 * a + 9 * b + 6 + k] = (w2u[81 * i + 9 * a + b] - w2d[81 * i + 9 * a + b]) / (2 * h);
          have[729 * i + 81 * a + 9 * b + 6 + k] = true;
        }
      }
  }
  SttWide t3w_a{}, fd2_a{};
  for (int i = 0; i < 6; ++i)
    for (int a = 0; a < 9; ++a)
      for (int k = 6; k < 9; ++k) {
        t3w_a[81 * i + 9 * a + k] = t3w[81 * i + 9 * a + k];
        fd2_a[81 * i + 9 * a + k] = fd2[81 * i + 9 * a + k];
      }
  EXPECT_LT(relative_gap(t3w_a, fd2_a), 1e-5);
  Stt3Wide t33w_a{};
  for (std::size_t e = 0; e < t33w.size(); ++e)
    if (have[e]) t33w_a[e] = t33w[e];
  EXPECT_LT(relative_gap(t33w_a, fd3), 1e-5);
}

TEST(HigherOrderRun, EpochAtStartAndLegOrder) {
  const auto out = run<math::Jet3<9>>(kState, {kT0, kT0 + 20.0}, {kT0 - 10.0, kT0 - 30.0});
  ASSERT_EQ(out.rows.size(), 4u);
  EXPECT_EQ(out.rows[0].state.elements, kState);
  Stm identity{};
  for (int i = 0; i < 6; ++i) identity[7 * i] = 1.0;
  EXPECT_EQ(out.chain.stms[0], identity);
  EXPECT_EQ(*out.chain.stts3_wide[0], Stt3Wide{});
  EXPECT_EQ((*out.rows[0].covariance)[0], 1e-12);
  for (int i = 0; i < 6; ++i)
    for (int j = 9; j < 17; ++j) EXPECT_EQ(out.chain.stms_wide[1]->matrix[17 * i + j], 0.0);
  EXPECT_NE(out.chain.stms_wide[1]->matrix[17 * 0 + 6], 0.0);  // A1 moved the orbit
  EXPECT_EQ(out.chain.epochs, (std::vector<double>{kT0, kT0 + 20.0, kT0 - 10.0, kT0 - 30.0}));
}

// An encounter with the Earth two days after t0 (75,000 km off its path).
TEST(HigherOrderRun, CloseApproachGivesSecondOrderAndMixtureEstimates) {
  const auto earth = forces::body_state_ssb_spk(standard_system(), coords::Origin::Earth, kT0);
  ASSERT_TRUE(earth.has_value());
  std::array<double, 6> y{};
  for (int i = 0; i < 3; ++i) y[i] = earth->position[i], y[3 + i] = earth->velocity[i];
  y[0] += 0.01, y[1] += 0.0005, y[3] -= 0.005;
  for (const bool wide : {false, true}) {
    auto context = forces::PropagationContext::create(standard_system(), params(9));
    ASSERT_TRUE(context.has_value());
    HigherOrderRunInput in;
    in.orbit_id = "flyby";
    in.initial.epoch = time::Epoch::tdb(kT0);
    in.initial.elements = y;
    in.forward_epochs = {kT0 + 4.0};
    in.covariance.assign(81, 0.0);
    for (int i = 0; i < 9; ++i) in.covariance[10 * i] = i < 6 ? 1e-10 : 1e-22;
    PropagationConfig c = config();
    c.events.possible_impacts = true;
    c.uncertainty_method = GaussianMixture{-1.0, 1, 3};  // split whatever the nonlinearity
    HigherOrderRunOutput out;
    const auto r = wide ? propagate_orbit_higher_order<math::Jet2<9>>(in, *context, c, out)
                        : propagate_orbit_higher_order<math::Jet3<9>>(in, *context, c, out);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    ASSERT_EQ(out.possible_impacts.size(), 1u);
    const auto& ip = out.possible_impacts[0];
    EXPECT_EQ(ip.body, coords::Origin::Earth);
    EXPECT_NEAR(ip.t_ca.mjd, kT0 + 2.0, 0.1);
    EXPECT_TRUE(ip.ip_second_order.has_value() && ip.distance_hessian.has_value());
    ASSERT_TRUE(ip.ip_agm.has_value());
    EXPECT_EQ(*ip.agm_components, 3u);
    // Only second-order runs hand the components on; the orbit's jets are back.
    EXPECT_EQ(out.mixtures.size(), wide ? 1u : 0u);
    if (wide) {
      EXPECT_EQ(out.mixtures[0].components.size(), 3u);
    }
    EXPECT_EQ(context->params().non_grav_param_indices, (std::array<std::uint32_t, 3>{6, 7, 8}));
  }
}

using ::korvanis::testing::smallest_correlation_pivot;

// (99942) Apophis eleven days before its 2029 approach, which passes 38,000 km
// from the Earth's centre at MJD 62239.908 TDB on the sample kernels: the
// state of examples/main.c carried to MJD 62229 TDB by the Standard-tier
// propagation, in the ICRF. Its covariance is shaped as an orbit fit leaves
// it, nearly singular: 20 km and 1 cm/s per axis plus 17 s of timing along
// the orbit (the state's own rate of change), thousands of times the
// database's spread. The split direction follows the bend of the encounter,
// not the covariance; every component's covariance at the approach must
// still be positive semi-definite (it came out with negative variances when
// the split removed variance along that direction itself).
TEST(HigherOrderRun, MixtureComponentsAtApophis2029ArePositiveSemiDefinite) {
  constexpr double kApophisT0 = 62229.0;
  const std::array<double, 6> y = {-0.9991998139173166,    -0.22708701912482956,  -0.10957426558412917,
                                   0.0061349410599643474, -0.013798813037497195, -0.0049714361385480039};
  const auto sun = forces::body_state_ssb_spk(standard_system(), coords::Origin::Sun, kApophisT0);
  ASSERT_TRUE(sun.has_value());
  std::array<double, 6> rate{};
  double r2 = 0.0;
  for (int i = 0; i < 3; ++i) r2 += (y[i] - sun->position[i]) * (y[i] - sun->position[i]);
  for (int i = 0; i < 3; ++i) {
    rate[i] = y[3 + i];
    rate[3 + i] = -0.00029591220828411956 * (y[i] - sun->position[i]) / (r2 * std::sqrt(r2));
  }
  const double sigma_r = 20.0 / events::kKmPerAu, sigma_v = 1e-5 / events::kKmPerAu * 86400.0, sigma_t = 2e-4;
  auto context = forces::PropagationContext::create(standard_system(), forces::OrbitParams{});
  ASSERT_TRUE(context.has_value());
  HigherOrderRunInput in;
  in.orbit_id = "99942";
  in.initial.epoch = time::Epoch::tdb(kApophisT0);
  in.initial.elements = y;
  in.forward_epochs = {kApophisT0 + 12.0};
  in.covariance.assign(36, 0.0);
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j)
      in.covariance[6 * i + j] = sigma_t * sigma_t * rate[i] * rate[j] +
                                 (i == j ? (i < 3 ? sigma_r * sigma_r : sigma_v * sigma_v) : 0.0);
  PropagationConfig c = config();
  c.events.possible_impacts = true;
  c.uncertainty_method = GaussianMixture{-1.0, 1, 3};  // split whatever the nonlinearity
  HigherOrderRunOutput out;
  const auto r = propagate_orbit_higher_order<math::Jet2<6>>(in, *context, c, out);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_EQ(out.possible_impacts.size(), 1u);
  EXPECT_NEAR(out.possible_impacts[0].t_ca.mjd, 62239.908, 0.01);
  EXPECT_NEAR(out.possible_impacts[0].distance_km, 38000.0, 100.0);
  ASSERT_EQ(out.mixtures.size(), 1u);
  ASSERT_EQ(out.mixtures[0].components.size(), 3u);
  for (const MixtureComponent& mc : out.mixtures[0].components) {
    for (int i = 0; i < 6; ++i) EXPECT_GT(mc.covariance[7 * i], 0.0) << i;
    EXPECT_GT(smallest_correlation_pivot(mc.covariance), 0.0);
  }
}

TEST(HigherOrderRun, SecondOrderFlybyGathersStatesAndBifurcationIndicators) {
  const auto earth = forces::body_state_ssb_spk(standard_system(), coords::Origin::Earth, kT0);
  ASSERT_TRUE(earth.has_value());
  std::array<double, 6> y{};
  for (int i = 0; i < 3; ++i) y[i] = earth->position[i], y[3 + i] = earth->velocity[i];
  y[0] += 0.01, y[1] += 0.0005, y[3] -= 0.005;
  auto context = forces::PropagationContext::create(standard_system(), params(6));
  ASSERT_TRUE(context.has_value());
  HigherOrderRunInput in;
  in.orbit_id = "flyby";
  in.initial.epoch = time::Epoch::tdb(kT0);
  in.initial.elements = y;
  in.forward_epochs = {kT0 + 1.0, kT0 + 4.0};
  in.covariance.assign(36, 0.0);
  for (int i = 0; i < 6; ++i) in.covariance[7 * i] = 1e-10;
  in.gather_epoch_states = true;
  PropagationConfig c = config();
  c.events.close_approaches = true;
  c.diagnostics.bifurcations = true;
  HigherOrderRunOutput out;
  ASSERT_TRUE(propagate_orbit_higher_order<math::Jet2<6>>(in, *context, c, out).has_value());
  ASSERT_EQ(out.epoch_states.size(), 2u);
  EXPECT_EQ(out.epoch_states[1].epoch, kT0 + 4.0);
  EXPECT_EQ(out.epoch_states[1].jets[0].value(), out.rows[1].state.elements[0]);
  ASSERT_EQ(out.bifurcations.size(), 1u);
  EXPECT_EQ(out.bifurcations[0].body, coords::Origin::Earth);
  // A hyperbolic flyby bends the distance smoothly: neither fold nor cusp.
  EXPECT_FALSE(out.bifurcations[0].fold);
}

TEST(HigherOrderRun, KeptStepsCoverBothLegsInValueForm) {
  auto context = forces::PropagationContext::create(standard_system(), params(9));
  ASSERT_TRUE(context.has_value());
  HigherOrderRunInput in;
  in.orbit_id = "neo";
  in.initial.epoch = time::Epoch::tdb(kT0);
  in.initial.elements = kState;
  in.forward_epochs = {kT0 + 20.0};
  in.backward_epochs = {kT0 - 20.0};
  in.covariance.assign(81, 0.0);
  PropagationConfig c = config();
  c.cache_integrator_steps = true;
  HigherOrderRunOutput out;
  ASSERT_TRUE(propagate_orbit_higher_order<math::Jet3<9>>(in, *context, c, out).has_value());
  ASSERT_TRUE(out.dense_cache.has_value());
  EXPECT_LE(out.dense_cache->steps.t_min, kT0 - 20.0 + 1e-9);
  EXPECT_GE(out.dense_cache->steps.t_max, kT0 + 20.0 - 1e-9);
  c.cache_integrator_steps = false;
  HigherOrderRunOutput none;
  ASSERT_TRUE(propagate_orbit_higher_order<math::Jet3<9>>(in, *context, c, none).has_value());
  EXPECT_FALSE(none.dense_cache.has_value());
}

void* small_stack_run(void* arg) {
  auto& ok = *static_cast<bool*>(arg);
  // Heliocentric (Marsden terms, relativity, point masses), then through the
  // Earth's field and its Hill-sphere blend on a close flyby.
  const auto out = run<math::Jet3<9>>(kState, {kT0 + 5.0});
  const auto earth = forces::body_state_ssb_spk(standard_system(), coords::Origin::Earth, kT0);
  std::array<double, 6> y{};
  for (int i = 0; i < 3; ++i) y[i] = earth->position[i], y[3 + i] = earth->velocity[i];
  y[0] += 0.01, y[1] += 0.0005, y[3] -= 0.005;
  const auto flyby = run<math::Jet3<9>>(y, {kT0 + 4.0});
  ok = out.rows.size() == 1 && flyby.rows.size() == 1;
  return nullptr;
}

TEST(HigherOrderRun, NineVariableThirdOrderFitsA128KibStack) {
  standard_system();  // built on this thread
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, korvanis::testing::kSmallThreadStack);
  pthread_t thread;
  bool ok = false;
  ASSERT_EQ(pthread_create(&thread, &attr, small_stack_run, &ok), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace korvanis::propagation
