// Per-epoch extraction from jets (spread of the packed partials to every index
// order, the covariance forms of the two orders) and the variational
// diagnostics of a second-order run.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "math/linalg.h"
#include "propagation/epoch_sensitivities.h"

namespace korvanis::propagation {
namespace {

// Each state component depends on itself with slope one, and higher partials stay zero. Only six
// slopes are set, so with a nine-variable jet the parameter partials are zero too.
template <class J>
std::array<J, 6> seeded(const std::array<double, 6>& y) {
  std::array<J, 6> jets;
  for (int i = 0; i < 6; ++i) {
    jets[i] = J::constant(y[i]);
    jets[i].grad(i) = 1.0;
  }
  return jets;
}

TEST(ThirdOrderEpoch, SpreadsEveryOrderingOfATriple) {
  auto jets = seeded<math::Jet3<6>>({1, 2, 3, 4, 5, 6});
  // A jet stores one packed value per unordered triple, so this single write has to appear at all
  // six orderings of (0, 1, 2) in the full tensor.
  jets[4].third(2, 0, 1) = 7.5;
  jets[4].hess(3, 1) = -2.0;
  Stm p{};
  // A step of 7 walks the diagonal of a 6 by 6 row-major matrix.
  for (int i = 0; i < 6; ++i) p[7 * i] = 1.0 + i;
  p[2] = p[12] = 0.5;
  const auto out = std::make_unique<ThirdOrderEpoch>();
  third_order_epoch_sensitivities(jets, p, *out);
  int nonzero = 0;
  for (int k = 0; k < 1296; ++k) nonzero += out->stt3[k] != 0.0;
  // The count rules out stray writes; the loop after it checks that the six values sit in the
  // right places.
  EXPECT_EQ(nonzero, 6);
  for (const auto& [a, b, c] : std::vector<std::array<int, 3>>{{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1},
                                                                {2, 1, 0}})
    EXPECT_EQ(out->stt3[216 * 4 + 36 * a + 6 * b + c], 7.5);
  EXPECT_EQ(out->stt[36 * 4 + 6 * 3 + 1], -2.0);
  EXPECT_EQ(out->stt[36 * 4 + 6 * 1 + 3], -2.0);
  // The covariance stays linear here: the nonzero second and third partials set above leave it
  // equal to P.
  EXPECT_EQ(out->covariance, p);  // identity STM: P as given
  EXPECT_EQ(out->state[5], 6.0);
}

TEST(ThirdOrderEpoch, WideBlocksAtTheSeededState) {
  auto jets = seeded<math::Jet3<9>>({1, 2, 3, 4, 5, 6});
  std::array<double, 81> p9{};
  for (int i = 0; i < 9; ++i) p9[10 * i] = 1.0 + i;
  // Couples state component 1 with the second parameter, column 7, which should land in row 1,
  // column 1 of the 6 by 3 cross block.
  p9[9 * 1 + 7] = p9[9 * 7 + 1] = 0.25;
  const auto out = std::make_unique<ThirdOrderEpochWide>();
  third_order_epoch_sensitivities_wide(jets, p9, *out);
  // The wide matrix keeps 17 columns though just nine variables exist; the columns beyond them
  // must be zero.
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 17; ++j) EXPECT_EQ(out->stm_wide[17 * i + j], i == j ? 1.0 : 0.0);
  EXPECT_EQ(out->cross[3 * 1 + 1], 0.25);
  EXPECT_EQ(out->param_cov[0], 7.0);
  EXPECT_EQ(out->param_cov[8], 9.0);
  EXPECT_EQ(out->six.covariance[7], 2.0);
}

// The slopes are dense on purpose: with an identity matrix, a dropped row would not show its
// effect on the other components.
TEST(FirstOrderEpoch, CorrelationFormDropsNonPositiveVariances) {
  std::array<math::Jet1<6>, 6> jets = seeded<math::Jet1<6>>({});
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) jets[i].grad(j) = 0.1 * (i + 1) + (i == j);
  Stm p{};
  for (int i = 0; i < 6; ++i) p[7 * i] = 2.0;
  // Components 2 and 5 get a zero and a slightly negative variance. Neither has a usable standard
  // deviation to scale a correlation by.
  p[2 * 7] = 0.0;
  p[2] = p[12] = 0.3;  // correlation with a zero variance: dropped
  p[35] = -1e-9;
  const FirstOrderEpoch out = first_order_epoch_sensitivities(jets, p);
  Stm cleaned = p;
  // Dropping a component clears its row and its column, which keeps the matrix symmetric.
  for (int k = 0; k < 6; ++k) cleaned[6 * 2 + k] = cleaned[6 * k + 2] = cleaned[6 * 5 + k] = cleaned[6 * k + 5] = 0.0;
  const Stm expect = math::covariance_congruence_6x6(out.stm, cleaned);
  // The correlation form rounds differently from the direct product, hence a tolerance.
  for (int k = 0; k < 36; ++k) EXPECT_NEAR(out.covariance[k], expect[k], 1e-14);
  EXPECT_EQ(out.stm_copy, out.stm);
}

TEST(VariationalDiagnostics, StrideValuesAndThresholds) {
  std::vector<SecondOrderEpochState> states(7);
  for (int n = 0; n < 7; ++n) {
    states[n].epoch = 60000.0 + n;
    const auto s = seeded<math::Jet2<6>>({});
    for (int i = 0; i < 6; ++i) states[n].jets[i] = s[i];
    states[n].jets[0].grad(0) = std::exp(0.5 * n);  // σ_max = e^{n/2}
    states[n].jets[0].hess(0, 0) = 2.0;
  }
  Stm p{};
  for (int i = 0; i < 6; ++i) p[7 * i] = 0.5;
  DiagnosticsConfig config;
  config.sensitivity = config.lyapunov = config.nonlinearity = true;
  // Every third state is kept, n = 0, 3 and 6, which gives the three entries below.
  config.sample_stride = 3;
  config.lyapunov_threshold = 0.5;  // equal: no record
  config.sensitivity_threshold = 3.0;
  const auto out = diagnostics_for_variant(states, p, "o", 60000.0, std::nullopt, config);
  ASSERT_EQ(out.entries.size(), 3u);
  // The exponent is ln(σ_max) over the elapsed days. At n = 0 no time has passed, so there is no
  // value; at n = 3 it is 1.5 / 3 = 0.5.
  EXPECT_FALSE(out.entries[0].lyapunov.has_value());
  // Sensitivity is the Frobenius norm of the transition matrix, √(eⁿ + 5): √6 ≈ 2.45 at the start,
  // which is below the threshold of 3 and leaves no record.
  EXPECT_NEAR(*out.entries[0].sensitivity, std::sqrt(6.0), 1e-15);
  EXPECT_NEAR(*out.entries[1].lyapunov, 0.5, 1e-12);
  EXPECT_EQ(out.entries[2].epoch.mjd, 60006.0);
  // ν = ‖H₀P‖_F/‖Φ‖_F with H₀ = 2 at (0, 0).
  EXPECT_NEAR(*out.entries[0].nonlinearity, 1.0 / std::sqrt(6.0), 1e-15);
  // Sensitivity above 3 at n = 3 (√(e³ + 5) ≈ 5.0) and n = 6.
  ASSERT_EQ(out.records.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<integrators::SensitivityThresholdRecord>(out.records[0]));
  // A stride of zero keeps all seven states, as a stride of one would.
  config.sample_stride = 0;
  EXPECT_EQ(diagnostics_for_variant(states, p, "o", 60000.0, std::nullopt, config).entries.size(), 7u);
}

}  // namespace
}  // namespace korvanis::propagation
