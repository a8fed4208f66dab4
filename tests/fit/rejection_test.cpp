// The two rejection gates flip exactly at their thresholds, an excluded
// observation's chi-square is weighed by its residual's covariance, and
// rejection reasons reach the C codes by name.
#include <gtest/gtest.h>

#include <cmath>
#include <array>
#include <limits>
#include <vector>

#include "fit/rejection.h"
#include "support/command_output.h"
#include "text/fault.h"

namespace korvanis::fit {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

ObservationInfluence loss(double x) {
  ObservationInfluence i;
  i.information_loss = x;
  return i;
}

TEST(AdaptiveGate, ThresholdScalesWithInformationLossAndFlipsAtIt) {
  const AdaptiveGate gate{9.21, 1.0, 30.0};
  struct Row {
    double chi2, loss, effective;
    bool kept;
  };
  const std::vector<Row> rows = {
      {9.21, 0.0, 9.21, true},                       // a tie keeps
      {std::nextafter(9.21, 100.0), 0.0, 9.21, false},
      {18.42, 1.0, 18.42, true},
      {18.43, 1.0, 18.42, false},
      {30.0, 5.0, 30.0, true},  // 55.26 capped
      {30.01, 5.0, 30.0, false},
      {9.3, -0.3, 9.21, false},  // a negative loss counts as 0
      {kNaN, 0.0, 9.21, true},
  };
  std::vector<double> chi2;
  std::vector<ObservationInfluence> infl;
  for (const Row& r : rows) {
    chi2.push_back(r.chi2);
    infl.push_back(loss(r.loss));
  }
  const auto d = adaptive_rejection_decisions(chi2, infl, gate);
  ASSERT_EQ(d.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(d[i].kept, rows[i].kept) << i;
    EXPECT_NEAR(*d[i].effective_threshold, rows[i].effective, 1e-12) << i;
    EXPECT_EQ(d[i].reason.name(), rows[i].kept ? "accepted" : "adaptive") << i;
    EXPECT_EQ(d[i].threshold, 9.21);
    EXPECT_EQ(*d[i].information_loss, rows[i].loss);
  }
}

TEST(AdaptiveGate, UnremovableObservationsAlwaysStay) {
  const AdaptiveGate gate{9.21, 1.0, 30.0};
  const std::vector<double> chi2 = {1e9, 1e9};
  const std::vector<ObservationInfluence> infl = {loss(kInf), loss(kNaN)};
  for (const RejectionDecision& d : adaptive_rejection_decisions(chi2, infl, gate)) {
    EXPECT_TRUE(d.kept);
    EXPECT_EQ(*d.information_loss, kInf);
    EXPECT_EQ(*d.effective_threshold, 30.0);
  }
  // A NaN threshold yields the cap.
  const AdaptiveGate nan_base{kNaN, 1.0, 30.0};
  EXPECT_EQ(*adaptive_rejection_decisions(std::vector<double>{1.0}, std::vector{loss(0.0)}, nan_base)[0]
                 .effective_threshold,
            30.0);
  EXPECT_TRUE(adaptive_rejection_decisions({}, {}, gate).empty());
  EXPECT_THROW(adaptive_rejection_decisions(chi2, {}, gate), InternalFault);
}

// A gate verdict on the fitted rows, chi-squares as given (kept when ≤ 10),
// unfitted rows as the gate left them: which rejections stand.
TEST(DominantOutlier, OnlyItGoesWhenItCarriesTheMisfitOfAMassRejection) {
  struct Case {
    const char* name;
    std::vector<double> chi2;
    std::vector<bool> fitted;
    std::vector<bool> kept;  // after
  };
  const std::vector<bool> all(5, true);
  const Case cases[] = {
      // 3 of 5 out, the worst 100 of 154 (> half): only it goes.
      {"dominant", {100, 20, 20, 12, 2}, all, {false, true, true, true, true}},
      // Its share exactly half: the gate's verdict stands.
      {"half the misfit", {74, 20, 20, 12, 22}, {true, true, true, true, true}, {false, false, false, false, false}},
      // 2 of 4 out (exactly half): the gate's verdict stands.
      {"half the rows", {100, 20, 2, 3}, {true, true, true, true}, {false, false, true, true}},
      // 100 is more than half of the rejected rows' 190 but not of all 210:
      // the kept rows' misfit counts, and the verdict stands.
      {"kept rows count", {100, 60, 30, 10, 10}, all, {false, false, false, true, true}},
      // Spread misfit, 3 of 5 out: stands.
      {"spread", {30, 25, 20, 5, 4}, all, {false, false, false, true, true}},
      // An unfitted row's rejection is not the pass's: it neither counts
      // nor is undone; 3 of 4 fitted out and 100 of 134 dominant.
      {"unfitted", {500, 100, 20, 12, 2}, {false, true, true, true, true}, {false, false, true, true, true}},
      // A NaN chi-square neither counts nor is undone.
      {"nan", {100, kNaN, 20, 12, 2}, all, {false, false, true, true, true}},
  };
  for (const Case& c : cases) {
    std::vector<RejectionDecision> d(c.chi2.size());
    for (std::size_t k = 0; k < d.size(); ++k) {
      d[k].chi2 = c.chi2[k];
      d[k].kept = c.chi2[k] <= 10.0;  // a NaN as the gate left it: out
      d[k].reason = RejectionReason{d[k].kept ? RejectionReason::Kind::Accepted : RejectionReason::Kind::Adaptive, {}};
    }
    reject_only_a_dominant_outlier(d, c.fitted);
    for (std::size_t k = 0; k < d.size(); ++k) {
      EXPECT_EQ(d[k].kept, c.kept[k]) << c.name << " " << k;
      EXPECT_EQ(d[k].reason.name(), d[k].kept ? "accepted" : "adaptive") << c.name << " " << k;
    }
  }
  std::vector<RejectionDecision> d(2);
  EXPECT_THROW(reject_only_a_dominant_outlier(d, {true}), InternalFault);
}

TEST(Cmc2003Gate, HysteresisFlipsAtBothThresholds) {
  struct Row {
    double chi2;
    bool prev_rejected, kept;
    double effective;
  };
  const std::vector<Row> rows = {
      {8.0, false, true, 8.0},     {8.0001, false, false, 8.0}, {7.0, true, false, 7.0},
      {6.9, true, true, 7.0},      {kNaN, true, false, 7.0},    {kNaN, false, true, 8.0},
  };
  std::vector<double> chi2;
  std::array<bool, 6> flags{};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    chi2.push_back(rows[i].chi2);
    flags[i] = rows[i].prev_rejected;
  }
  const auto d = cmc2003_rejection_decisions(chi2, flags, 8.0, 7.0);
  ASSERT_EQ(d.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(d[i].kept, rows[i].kept) << i;
    EXPECT_EQ(*d[i].effective_threshold, rows[i].effective) << i;
    EXPECT_EQ(d[i].threshold, 8.0);
    EXPECT_FALSE(d[i].information_loss.has_value());
    EXPECT_EQ(d[i].reason.name(), rows[i].kept ? "accepted" : "cmc2003");
  }
  EXPECT_TRUE(cmc2003_rejection_decisions({}, {}, 8.0, 7.0).empty());
  try {
    cmc2003_rejection_decisions(chi2, {}, 8.0, 7.0);
    FAIL();
  } catch (const InternalFault& e) {
    EXPECT_STREQ(e.what(), "chi2_values and prev_rejected must have the same length");
  }
}

// rᵀ(W⁻¹ + JPJᵀ)⁻¹r on correlated weights and predictions against NumPy
// (returning_chi2_reference.py); with no prediction it is rᵀWr; a weight or
// a sum that cannot be inverted, or a residual that is not finite, gives NaN.
TEST(ReturningChi2, WeighsTheResidualByMeasurementAndPrediction) {
  const testing::NamedValues cases = testing::parse_named_values(
      testing::python_output("tests/fit/returning_chi2_reference.py"));
  ASSERT_EQ(cases.size(), 6u);
  for (const auto& [name, v] : cases) {
    ASSERT_EQ(v.size(), 11u) << name;
    const double chi2 = returning_chi2({v[0], v[1]}, {v[2], v[3], v[4], v[5]}, {v[6], v[7], v[8], v[9]});
    EXPECT_NEAR(chi2, v[10], 1e-11 * v[10]) << name;
    // Without the prediction the measurement alone, and more.
    const double alone = returning_chi2({v[0], v[1]}, {v[2], v[3], v[4], v[5]}, {});
    const double direct = (v[2] * v[0] + v[3] * v[1]) * v[0] + (v[4] * v[0] + v[5] * v[1]) * v[1];
    EXPECT_NEAR(alone, direct, 1e-11 * direct) << name;
    EXPECT_LT(chi2, alone) << name;
  }
  const Weight2 w{4.0, 0.0, 0.0, 1.0};
  EXPECT_TRUE(std::isnan(returning_chi2({1.0, 1.0}, {0.0, 0.0, 0.0, 0.0}, {})));
  EXPECT_TRUE(std::isnan(returning_chi2({1.0, 1.0}, w, {-0.25, 0.0, 0.0, 0.0})));
  EXPECT_TRUE(std::isnan(returning_chi2({kNaN, 1.0}, w, {})));
  EXPECT_TRUE(std::isnan(returning_chi2({1.0, 1.0}, w, {kInf, 0.0, 0.0, 0.0})));
  // Diagonal: x²/(1/4 + 3/4) + y²/(1 + 1).
  EXPECT_DOUBLE_EQ(returning_chi2({2.0, 2.0}, w, {0.75, 0.0, 0.0, 1.0}), 4.0 + 2.0);
}

TEST(RejectionReasons, CodesFollowTheNames) {
  using K = RejectionReason::Kind;
  const std::vector<std::pair<K, std::pair<const char*, int>>> table = {
      {K::Accepted, {"accepted", 0}},
      {K::ChiSquared, {"chi_squared", 1}},
      {K::SigmaClip, {"sigma_clip", 2}},
      {K::Cmc2003, {"cmc2003", 6}},
      {K::CooksDistance, {"cooks_distance", 3}},
      {K::Adaptive, {"adaptive", 4}},
      {K::UnsupportedObservatory, {"unsupported_observatory", 5}},
      {K::SpacecraftKernelMissing, {"spacecraft_kernel_missing", 12}},
      {K::PerObservationSiteRequired, {"per_observation_site_required", 15}},
      {K::ObserverConstructionFailed, {"observer_construction_failed", 13}},
      {K::RadarObservationsUnsupported, {"radar_observations_unsupported", 7}},
      {K::OccultationObservationsUnsupported, {"occultation_observations_unsupported", 8}},
      {K::OutsideArc, {"outside_arc", 9}},
      {K::NeverAbsorbed, {"never_absorbed", 14}},
      {K::MissingJacobian, {"missing_jacobian", 11}},
      {K::NonFiniteChi2, {"non_finite_chi2", 10}},
      {K::InvalidWeight, {"invalid_weight", 16}},
  };
  for (const auto& [kind, want] : table) {
    const RejectionReason r{kind, {}};
    EXPECT_EQ(r.name(), want.first);
    EXPECT_EQ(rejection_reason_code(r), want.second) << want.first;
  }
}

}  // namespace
}  // namespace korvanis::fit
