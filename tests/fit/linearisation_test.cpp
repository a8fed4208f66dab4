// Validity radius, curvature scale, serve gate and curvature multiplier of the
// linearised observables against their closed forms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fit/linearisation.h"
#include "math/constants.h"

namespace korvanis::fit {
namespace {

constexpr double kRadPerArcsec = 4.84813681109536e-6;

SquareRootInformation diagonal(double sigma_ra, double sigma_dec) {
  return SquareRootInformation{1.0 / sigma_ra, 0.0, 0.0, 1.0 / sigma_dec};
}

TEST(LinearisationRadius, ClosedFormsOfEachFamily) {
  const double sa = 0.5 * kRadPerArcsec;
  const double sd = 0.8 * kRadPerArcsec;
  LinearCachePolicy policy;
  policy.sigma_fraction = 0.25;

  // One optical observation: σ = 1/√(1/σα² + 1/σδ²), R = √(f·σ/0.112).
  LinearisationState optical_only;
  const std::vector<SquareRootInformation> u{diagonal(sa, sd)};
  const auto r1 = linearisation_radius(optical_only, policy, u, {}, {});
  ASSERT_TRUE(r1.has_value());
  const double sigma = 1.0 / std::sqrt(1.0 / (sa * sa) + 1.0 / (sd * sd));
  EXPECT_DOUBLE_EQ(*r1, std::sqrt(0.25 * sigma / 0.112));
  EXPECT_DOUBLE_EQ(optical_only.curvature_scale, std::hypot(0.112 / sa, 0.112 / sd));
  EXPECT_EQ(optical_only.radius, *r1);

  // Kept once computed, whatever the inputs of a later call.
  const auto again = linearisation_radius(optical_only, policy, {}, {}, {});
  EXPECT_EQ(*again, *r1);

  // With radar: the smallest of the three family radii; t adds (C/σ)².
  const std::vector<double> sigmas{2e-6, 0.5, 1e-6, math::kNaN};
  const std::vector<std::uint8_t> kinds{kRadarDelay, kRadarDoppler, kRadarDelay, kRadarDoppler};
  LinearisationState mixed;
  const auto r2 = linearisation_radius(mixed, policy, u, sigmas, kinds);
  ASSERT_TRUE(r2.has_value());
  const double want = std::fmin(std::sqrt(0.25 * sigma / 0.112),
                                std::fmin(std::sqrt(0.25 * 1e-6 / 131.0), std::sqrt(0.25 * 0.5 / 239000.0)));
  EXPECT_DOUBLE_EQ(*r2, want);

  // Radar sigmas are read as far as both lists go (the NaN one is not).
  LinearisationState radar_only;
  const auto r3 = linearisation_radius(radar_only, policy, {}, std::span(sigmas).first(3), kinds);
  ASSERT_TRUE(r3.has_value());
  const double t2 = std::pow(131.0 / 2e-6, 2) + std::pow(239000.0 / 0.5, 2) + std::pow(131.0 / 1e-6, 2);
  EXPECT_DOUBLE_EQ(radar_only.curvature_scale, std::sqrt(t2));

  // No family at all: R = 0, and nothing is served.
  LinearisationState none;
  EXPECT_EQ(*linearisation_radius(none, policy, {}, {}, {}), 0.0);
  EXPECT_EQ(none.curvature_scale, 0.0);
  EXPECT_EQ(serve_gate_ratio<6>(WhitenedRows<6>{}, 1.0, 0.0), math::kInf);
}

TEST(LinearisationRadius, RefusalsNameTheDefect) {
  const std::vector<SquareRootInformation> u{diagonal(1e-6, 1e-6)};
  const std::vector<double> sigmas{0.0};
  const std::vector<std::uint8_t> kinds{kRadarDelay};
  LinearisationState state;
  const auto zero = linearisation_radius(state, LinearCachePolicy{}, u, sigmas, kinds);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().to_string(),
            "invalid solver configuration: the radar delay family's tightest 1σ is 0, which cannot size a validity "
            "radius; a non-positive or non-finite σ is a weighting defect, not a reason to pick a radius anyway");
  EXPECT_FALSE(state.radius.has_value());

  struct Case {
    double sigma_fraction;
    double serve_gate_fraction;
    const char* text;  // empty: valid
  };
  const std::string sigma_text =
      "invalid solver configuration: LinearCachePolicy.sigma_fraction must be finite and in (0, 1] — it is the "
      "fraction of the tightest 1σ the linearization's truncation may reach at the edge of the trust region, got ";
  const std::string gate_text =
      "invalid solver configuration: LinearCachePolicy.serve_gate_fraction must be finite and in (0, 1] — it is the "
      "share of the achievable cost reduction the linearization's truncation allowance may eat before serving is "
      "refused, got ";
  const std::vector<std::pair<LinearCachePolicy, std::string>> cases = {
      {{1.0, 1.0}, ""},
      {{5e-324, 0.5}, ""},
      {{0.0, 0.5}, sigma_text + "0"},
      {{1.0000000000000002, 0.5}, sigma_text + "1.0000000000000002"},
      {{math::kNaN, math::kNaN}, sigma_text + "NaN"},
      {{0.5, -0.1}, gate_text + "-0.1"},
      {{0.5, math::kInf}, gate_text + "inf"},
  };
  for (const auto& [policy, text] : cases) {
    const auto valid = policy.validate();
    if (text.empty()) {
      EXPECT_TRUE(valid.has_value()) << policy.sigma_fraction;
    } else {
      ASSERT_FALSE(valid.has_value()) << text;
      EXPECT_EQ(valid.error().to_string(), text);
      LinearisationState s;
      EXPECT_EQ(linearisation_radius(s, policy, u, {}, {}).error().to_string(), text);
    }
  }
}

TEST(ServeGate, AllowanceOverFirstOrderReduction) {
  WhitenedRows<6> rows;
  rows.residuals = {0.5, -2.0, 7.0};  // the third has no row and is not read
  rows.rows = {{1.0, 0.0, 2.0, 0.0, 0.0, -1.0}, {0.0, 3.0, 1.0, 0.0, 0.5, 0.0}};
  // g = 2·Jᵀr = 2·(0.5, −6, 1 − 2, 0, −1, −0.5).
  const double norm_g = 2.0 * std::sqrt(0.25 + 36.0 + 1.0 + 0.0 + 1.0 + 0.25);
  EXPECT_DOUBLE_EQ(serve_gate_ratio<6>(rows, 3.0, 0.01), 3.0 / (0.01 * norm_g));
  EXPECT_EQ(serve_gate_ratio<6>(rows, 3.0, math::kNaN), math::kInf);
  EXPECT_EQ(serve_gate_ratio<6>(rows, 3.0, math::kInf), math::kInf);
  rows.residuals = {0.0, 0.0};
  EXPECT_EQ(serve_gate_ratio<6>(rows, 3.0, 0.01), math::kInf);  // a stationary point
}

TEST(CurvatureMultiplier, RisesOnlyOnAMeasurableMiss) {
  LinearisationState s;
  s.radius = 1e-3;
  s.curvature_scale = 50.0;
  // Within the allowance: nothing changes.
  update_curvature_multiplier(s, 10.0, 0.5, 10.4, 1e-3);
  EXPECT_FALSE(s.force_exact_next);
  EXPECT_EQ(s.multiplier, 1.0);
  // Outside, with a step below 0.001·R: the flag only.
  update_curvature_multiplier(s, 10.0, 0.5, 12.0, 0.9e-6);
  EXPECT_TRUE(s.force_exact_next);
  EXPECT_EQ(s.multiplier, 1.0);
  // Outside, with a real step: k = 2·(√(Δ + p) − √p)/(d²·t).
  s.force_exact_next = false;
  const double d = 2e-4;
  update_curvature_multiplier(s, 10.0, 0.5, 14.0, d);
  EXPECT_TRUE(s.force_exact_next);
  const double k = 2.0 * (std::sqrt(4.0 + 10.0) - std::sqrt(10.0)) / (d * d * 50.0);
  EXPECT_DOUBLE_EQ(s.multiplier, k);
  // A smaller observed value leaves k; a negative linear cost counts as 0.
  update_curvature_multiplier(s, -1.0, 0.0, -0.99, d);
  EXPECT_DOUBLE_EQ(s.multiplier, k);
  // No radius yet: only a non-positive step is too short; t = 0 learns nothing.
  LinearisationState fresh;
  fresh.curvature_scale = 0.0;
  update_curvature_multiplier(fresh, 0.0, 0.0, 1.0, 1e-9);
  EXPECT_TRUE(fresh.force_exact_next);
  EXPECT_EQ(fresh.multiplier, 1.0);
}

}  // namespace
}  // namespace korvanis::fit
