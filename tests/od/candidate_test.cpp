// Candidate scores: the reduction of evaluated chi-squares to median, reduced
// chi-square and non-finite count, and the scoring of an orbit on the
// seeded astrometry of the known main-belt orbit (fit_scenario.h).
#include "od/candidate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fit_scenario.h"

namespace korvanis::od {
namespace {

using namespace korvanis::od::testing;
using math::kInf;
using math::kNaN;

TEST(CandidateScore, ReducesTheFiniteChiSquares) {
  struct Case {
    std::string name;
    std::vector<double> chi2;
    std::uint64_t width;
    CandidateScore score;
  };
  std::vector<double> nine(9, 2.0), ten(10, 2.0);
  const std::vector<Case> cases = {
      {"none finite", {kNaN, kInf, -kInf}, 6, {kInf, kInf, 3}},
      {"one of three finite", {kNaN, 4.0, kInf}, 6, {4.0, 4.0, 2}},
      {"even count: the upper middle value", {5.0, 3.0}, 6, {5.0, 8.0, 0}},
      {"four: median at m/2, ascending sum over 2m - N", {9.0, 1.0, 2.0, 7.0}, 6, {7.0, 19.0 / 2.0, 0}},
      {"N = 17, nine finite: d = 1", nine, 17, {2.0, 18.0, 0}},
      {"N = 17, ten finite: d = 3", ten, 17, {2.0, 20.0 / 3.0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(summarise_chi2(c.chi2, c.width), c.score) << c.name;
}

// An orbit at the truth scores as the noise does; one 15,000 km off scores
// far worse. An empty list scores (+∞, +∞, 0) without an evaluation;
// an evaluation's error comes back unchanged.
TEST(CandidateScore, ScoresAnOrbitOnTheListedObservations) {
  const OpticalFitInputs all = noisy(scenario(), 9);
  const ODConfig config = approximate_config();
  int calls = 0;
  const ObservationChi2 chi2_of = evaluator_chi2(all, config, &calls);
  const orbits::Orbits base = reference_orbit();
  const fit::ParamLayout layout;
  const std::vector<std::size_t> listed{0, 2, 3, 5, 8, 11};

  const CandidateOrbit truth{"truth", truth_state(), {}};
  const auto at_truth = score_candidate(base, layout, truth, listed, chi2_of);
  ASSERT_TRUE(at_truth.has_value()) << at_truth.error().to_string();
  EXPECT_EQ(at_truth->non_finite_count, 0u);
  EXPECT_LT(at_truth->median_chi2, 10.0);
  EXPECT_LT(at_truth->reduced_chi2, 10.0);

  CandidateOrbit off = truth;
  off.header.elements[1] += 1e-4;  // 15,000 km, some 10″ on the sky
  const auto far = score_candidate(base, layout, off, listed, chi2_of);
  ASSERT_TRUE(far.has_value()) << far.error().to_string();
  EXPECT_GT(far->median_chi2, 100.0 * at_truth->median_chi2);
  EXPECT_EQ(calls, 2);

  const auto empty = score_candidate(base, layout, truth, {}, chi2_of);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, (CandidateScore{kInf, kInf, 0}));
  EXPECT_EQ(calls, 2);

  const fit::DetermineError failure = fit::DetermineError::NoValidObservations{};
  const ObservationChi2 failing = [&](const orbits::Orbits&, std::span<const std::size_t>)
      -> std::expected<std::vector<double>, fit::DetermineError> { return std::unexpected(failure); };
  const auto refused = score_candidate(base, layout, truth, listed, failing);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), failure.to_string());
}

// The table of a candidate moves the base orbit's force records by the
// candidate's corrections: AMRAT and the Marsden parameters.
TEST(CandidateScore, CandidateTablesCarryTheCorrections) {
  orbits::Orbits base = reference_orbit();
  orbits::NonGravParams ng;
  ng.a1 = 1e-9;
  base.non_grav()[0] = ng;
  orbits::SRPForceParams srp;
  srp.srp_amrat = 1e-6;
  base.srp()[0] = srp;
  CandidateOrbit c{"moved", truth_state(), {}};
  c.corrections.marsden = {2e-9, 0.0, 0.0};
  c.corrections.amrat = 5e-7;
  const orbits::Orbits table = candidate_orbit_table(base, fit::ParamLayout{}, c);
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table.ids()[0], "moved");
  EXPECT_EQ(table.coordinates()[0].elements, truth_state().elements);
  ASSERT_TRUE(table.non_grav()[0].has_value());
  EXPECT_DOUBLE_EQ(table.non_grav()[0]->a1, 3e-9);
  ASSERT_TRUE(table.srp()[0].has_value());
  EXPECT_DOUBLE_EQ(table.srp()[0]->srp_amrat, 1.5e-6);
}

}  // namespace
}  // namespace korvanis::od
