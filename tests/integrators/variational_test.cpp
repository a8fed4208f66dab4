// Sensitivities carried through the Standard tier on the sample data against
// differences of plain runs: the transition matrix with the Marsden A1-A3
// columns (Jet1<9>) over a year against central differences of double runs,
// and the second- and third-order tensors (Jet2<6>, Jet3<6>) over 60 days
// against central differences of the transition matrices and of the
// second-order tensors one order down. The orbit is a comet's, near 1 AU,
// with its non-gravitational acceleration.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>

#include "data/context.h"
#include "forces/propagation_context.h"
#include "integrators/driver.h"
#include "support/sample_systems.h"

namespace korvanis::integrators {
namespace {

constexpr double kCometEpoch = 54101.33;
constexpr double kYear = 365.25;
// The tensors' arc: a missing or mis-scaled Leibniz term of the jet product
// shows at 1e-3 there, the differences agree to 4e-8.
constexpr double kTensorSpan = 60.0;
constexpr double kEpsilon = 1e-12;
constexpr std::array<double, 6> kStart{0.8712, -0.5519, -0.2441, 0.0121, 0.0149, 0.0037};
constexpr std::array<double, 3> kA{2.1e-8, -3.4e-9, 7.0e-10};  // AU/day^2
// Scale of each state component: positions in AU, velocities in AU/day.
constexpr double kScale[6] = {1.0, 1.0, 1.0, 0.017, 0.017, 0.017};

const forces::DynamicalSystem& standard_system() {
  return forces::testing::sample_system(forces::ForceModelTier::Standard);
}

forces::OrbitParams comet_params(const std::array<double, 3>& a, bool solved) {
  orbits::NonGravParams ng;
  ng.a1 = a[0], ng.a2 = a[1], ng.a3 = a[2];
  ng.ng_alpha = 0.1112620426, ng.ng_r0 = 2.808, ng.ng_m = 2.15, ng.ng_n = 5.093, ng.ng_k = 4.6142;
  forces::OrbitParams params;
  params.non_grav = ng;
  if (solved) params.non_grav_param_indices = std::array<std::uint32_t, 3>{6, 7, 8};
  return params;
}

// The end state `span` days (a year unless said) from `y` (jet variables 0-5
// seeded on the state).
template <class S>
std::array<S, 6> propagate(const std::array<double, 6>& y, const forces::OrbitParams& params,
                           IntegratorKind kind = IntegratorKind::Gr15, double span = kYear) {
  auto context = forces::PropagationContext::create(standard_system(), params);
  EXPECT_TRUE(context.has_value());
  Vec3<S> x, v;
  for (int i = 0; i < 3; ++i) {
    if constexpr (std::is_same_v<S, double>) {
      x[i] = y[i], v[i] = y[i + 3];
    } else {
      x[i] = S::variable(y[i], i), v[i] = S::variable(y[i + 3], i + 3);
    }
  }
  IntegratorConfig config;
  config.epsilon = kEpsilon;
  config.integrator = kind;
  auto state = integrator_state_new<S>(config, *context, "comet", std::nullopt, {y[0], y[1], y[2]},
                                       {y[3], y[4], y[5]});
  auto start = evaluate_force_model<S>(kCometEpoch, x, v, *context);
  EXPECT_TRUE(state && start);
  if (!state || !start) return {};
  const auto run = step_adaptive(*state, *start, *context, StepOptions{}, kCometEpoch + span);
  EXPECT_TRUE(run.has_value()) << to_string(run.error());
  if (!run) return {};
  return {run->point.x[0], run->point.x[1], run->point.x[2], run->point.v[0], run->point.v[1], run->point.v[2]};
}

// The largest difference between a column of partials and its central
// difference, each row over its scale, relative to the column's largest entry
// so scaled.
struct ColumnCheck {
  double err = 0.0, norm = 0.0;
  void add(double got, double difference, double row_scale) {
    err = std::fmax(err, std::fabs(got - difference) / row_scale);
    norm = std::fmax(norm, std::fabs(got) / row_scale);
  }
  double relative() const { return err / norm; }
};

TEST(Variational, TransitionMatrixAndNonGravColumnsAgreeWithCentralDifferences) {
  using J9 = math::Jet1<9>;
  const auto jets = propagate<J9>(kStart, comet_params(kA, true));
  for (int j = 0; j < 9; ++j) {
    SCOPED_TRACE(j);
    auto y = kStart;
    auto a = kA;
    // A displacement of a millionth of each state scale; the accelerations are
    // linear in A1-A3, so their steps only need to stand clear of rounding.
    const double delta = j < 6 ? 1e-6 * kScale[j] : 1e-10;
    auto run = [&](double sign) {
      auto ys = y;
      auto as = a;
      if (j < 6) ys[j] += sign * delta;
      else as[j - 6] += sign * delta;
      return propagate<double>(ys, comet_params(as, false));
    };
    const auto up = run(1.0), down = run(-1.0);
    ColumnCheck check;
    for (int i = 0; i < 6; ++i) {
      EXPECT_NEAR(jets[i].value(), (up[i] + down[i]) / 2.0, 1e-9 * kScale[i]);
      check.add(jets[i].grad(j), (up[i] - down[i]) / (2.0 * delta), kScale[i]);
    }
    EXPECT_LT(check.relative(), 1e-6);
  }
}

TEST(Variational, SecondAndThirdOrderTensorsAgreeWithDifferencesOfTheOrderBelow) {
  using J6 = math::Jet1<6>;
  using H6 = math::Jet2<6>;
  using T6 = math::Jet3<6>;
  const auto params = comet_params(kA, false);
  constexpr auto kGr15 = IntegratorKind::Gr15;
  const auto hessians = propagate<H6>(kStart, params, kGr15, kTensorSpan);
  const auto thirds = propagate<T6>(kStart, params, kGr15, kTensorSpan);
  for (int k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    const double delta = 1e-5 * kScale[k];
    auto plus = kStart, minus = kStart;
    plus[k] += delta;
    minus[k] -= delta;
    const auto up1 = propagate<J6>(plus, params, kGr15, kTensorSpan);
    const auto down1 = propagate<J6>(minus, params, kGr15, kTensorSpan);
    const auto up2 = propagate<H6>(plus, params, kGr15, kTensorSpan);
    const auto down2 = propagate<H6>(minus, params, kGr15, kTensorSpan);
    for (int j = 0; j < 6; ++j) {
      ColumnCheck second, third_check;
      for (int i = 0; i < 6; ++i) {
        const double s = kScale[i] / (kScale[j] * kScale[k]);
        second.add(hessians[i].hess(j, k), (up1[i].grad(j) - down1[i].grad(j)) / (2.0 * delta), s);
        // The third order against the second one column of the jet at a time.
        for (int l = 0; l <= j; ++l) {
          third_check.add(thirds[i].third(j, l, k), (up2[i].hess(j, l) - down2[i].hess(j, l)) / (2.0 * delta),
                          s / kScale[l]);
        }
      }
      EXPECT_LT(second.relative(), 1e-5) << "second order, j = " << j;
      EXPECT_LT(third_check.relative(), 1e-5) << "third order, j = " << j;
    }
  }
  // The value and first-order parts of the higher jets are the transition
  // matrix's own.
  const auto first = propagate<J6>(kStart, params, kGr15, kTensorSpan);
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) {
      EXPECT_NEAR(hessians[i].grad(j), first[i].grad(j), 1e-9 * kScale[i] / kScale[j]);
      EXPECT_NEAR(thirds[i].grad(j), first[i].grad(j), 1e-9 * kScale[i] / kScale[j]);
    }
}

// The widest instance, third-order jets over the state and the Marsden
// coefficients (220 doubles a scalar), under either integrator: its values and
// first-order parts are those of the plain and first-order runs.
TEST(Variational, WidestInstanceAgreesWithThePlainAndFirstOrderRuns) {
  using T9 = math::Jet3<9>;
  const auto params = comet_params(kA, true);
  const auto gr15 = propagate<T9>(kStart, params, IntegratorKind::Gr15, 20.0);
  const auto dop853 = propagate<T9>(kStart, params, IntegratorKind::Dop853, 20.0);
  const auto plain = propagate<double>(kStart, comet_params(kA, false), IntegratorKind::Gr15, 20.0);
  const auto first = propagate<math::Jet1<9>>(kStart, params, IntegratorKind::Gr15, 20.0);
  for (int i = 0; i < 6; ++i) {
    EXPECT_NEAR(gr15[i].value(), plain[i], 1e-12 * kScale[i]);
    EXPECT_NEAR(dop853[i].value(), plain[i], 1e-12 * kScale[i]);
    for (int j = 0; j < 9; ++j) {
      const double scale = kScale[i] / (j < 6 ? kScale[j] : 1e-8);
      EXPECT_NEAR(gr15[i].grad(j), first[i].grad(j), 1e-9 * scale) << i << ", " << j;
      EXPECT_NEAR(dop853[i].grad(j), first[i].grad(j), 1e-9 * scale) << i << ", " << j;
    }
  }
}

}  // namespace
}  // namespace korvanis::integrators
