// How a determination chooses between fits and what it says of the one it
// delivers: the comparison of two fits, a rival orbit outside the delivered
// covariance, the order in which the verdicts that withhold trust take
// precedence, and the converged flag of a fit that stopped far from its
// observations.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "coords/origin_shift.h"
#include "od/determine.h"
#include "od/fit_driver.h"
#include "math/chi_square.h"
#include "support/determine_fixtures.h"

namespace korvanis::od::determine_testing {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A Cartesian fit at MJD 60000 TDB about the Sun with a diagonal covariance
// (1e-8 AU², 1e-12 AU²/day²), `selected` of 20 observations fitted with
// reduced chi-square `reduced` over 2·selected − 6 degrees of freedom.
ODResult fit(std::uint64_t selected, double reduced, std::array<double, 6> state = {1.0, 2.0, 0.5, -0.01, 0.005, 0.001}) {
  coords::Coordinate row;
  row.t = time::Epoch::tdb(60000.0);
  row.origin = coords::Origin::Sun;
  row.elements = state;
  ODResult r{std::move(*orbits::Orbits::new_({"x"}, {row}))};
  for (std::size_t k = 0; k < 6; ++k) r.state_covariance[k * 7] = k < 3 ? 1e-8 : 1e-12;
  r.statistics.num_obs = 20;
  r.statistics.num_selected = selected;
  r.statistics.dof = selected >= 3 ? 2 * selected - 6 : 0;
  r.statistics.reduced_chi2 = reduced;
  r.statistics.chi2 = reduced * static_cast<double>(r.statistics.dof);
  return r;
}

TEST(DeterminationVerdicts, WhichOfTwoFitsStands) {
  const Acceptability limits;  // reduced chi-square limit 3
  struct Row {
    std::uint64_t a_selected;
    double a_reduced;
    std::uint64_t b_selected;
    double b_reduced;
    bool a_better;
  };
  const Row rows[] = {
      {20, 2.9, 20, 1.0, false},  // both sound: the smaller chi-square
      {20, 1.0, 20, 1.0, false},  // a tie keeps the other
      {19, 0.5, 20, 1.5, false},  // more observations explained beats a smaller chi-square
      {20, 1.5, 19, 0.5, true},
      {12, 1.0, 20, 3.5, true},   // a sound fit beats a poor one whatever its count
      {20, 3.5, 12, 1.0, false},
      {20, 5.0, 20, 4.0, false},  // two poor fits: the same rules
      {20, 1.0, 20, kNaN, true},  // a NaN chi-square loses
      {20, kNaN, 20, kNaN, false},  // two NaN chi-squares: neither is better
      {20, kNaN, 20, 1.0, false},
      {3, 0.0, 20, 1.0, false},   // no degrees of freedom is a poor fit
  };
  for (const Row& r : rows) {
    ODResult a = fit(r.a_selected, r.a_reduced);
    ODResult b = fit(r.b_selected, r.b_reduced);
    if (r.a_selected == 3) a.statistics.reduced_chi2 = kNaN;
    EXPECT_EQ(better_fit(a, b, limits), r.a_better) << r.a_selected << " " << r.a_reduced << " vs " << r.b_selected
                                                     << " " << r.b_reduced;
  }
}

TEST(DeterminationVerdicts, ARivalOutsideTheCovarianceFitsAsWell) {
  const Acceptability limits;
  const ODResult chosen = fit(20, 1.0);  // chi-square 34
  // A rival 5e-4 AU away along x: d² = 25 > 22.46; 4.7e-4 AU: 22.09.
  const auto rival_at = [&](double dx, std::uint64_t selected, double reduced) {
    std::array<double, 6> state = {1.0 + dx, 2.0, 0.5, -0.01, 0.005, 0.001};
    std::vector<RivalFit> rivals;
    add_rival(rivals, fit(selected, reduced, state), limits, data());
    return rival_solution(chosen, rivals, data());
  };
  const auto found = rival_at(5e-4, 20, 1.0 + 8.5 / 34.0);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->rfind("another orbit (a = ", 0), 0u) << *found;
  EXPECT_NE(found->find("fits the same 20 observations with a chi-square of 42.50 against 34.00, outside this "
                        "orbit's covariance (Mahalanobis distance squared 2.50e1): the arc does not decide"),
            std::string::npos)
      << *found;
  EXPECT_FALSE(rival_at(4.7e-4, 20, 1.0).has_value());               // inside the 99.9% region
  EXPECT_FALSE(rival_at(5e-4, 20, 1.0 + 9.5 / 34.0).has_value());    // a chi-square more than 9 larger
  EXPECT_FALSE(rival_at(5e-4, 19, 1.0).has_value());                 // fewer observations explained
  EXPECT_FALSE(rival_at(5e-4, 20, 3.5).has_value());                 // a poor fit is no rival
  // A chi-square exactly 9 larger still fits as well; the next double does not.
  const double edge_chi2 = chosen.statistics.chi2 + kRivalChi2;
  ASSERT_EQ(edge_chi2 - chosen.statistics.chi2, kRivalChi2);
  for (const auto& [chi2, counted] : {std::pair{edge_chi2, true}, std::pair{std::nextafter(edge_chi2, 1e9), false}}) {
    std::vector<RivalFit> edge;
    add_rival(edge, fit(20, 1.0, {1.0 + 5e-4, 2.0, 0.5, -0.01, 0.005, 0.001}), limits, data());
    ASSERT_EQ(edge.size(), 1u);
    edge[0].statistics.chi2 = chi2;
    EXPECT_EQ(rival_solution(chosen, edge, data()).has_value(), counted) << chi2 - chosen.statistics.chi2;
  }
  // A rival riding beside the Earth, bound to it, is another kind of
  // object: not counted against an orbit that is not.
  const auto earth = coords::transform_state_origin(data().spk(), coords::Origin::Earth, coords::Origin::Sun,
                                                    time::Epoch::tdb(60000.0), coords::Frame::ICRF);
  ASSERT_TRUE(earth.has_value());
  std::array<double, 6> beside{};
  for (std::size_t k = 0; k < 6; ++k) beside[k] = earth->state[k];
  beside[0] += 1e-4;
  std::vector<RivalFit> bound;
  add_rival(bound, fit(20, 1.0, beside), limits, data());
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_TRUE(bound[0].earth_bound);
  EXPECT_FALSE(rival_solution(chosen, bound, data()).has_value());
  bound[0].earth_bound = false;
  EXPECT_TRUE(rival_solution(chosen, bound, data()).has_value());
  // Another epoch is not compared.
  std::vector<RivalFit> later;
  add_rival(later, fit(20, 1.0, {1.1, 2.0, 0.5, -0.01, 0.005, 0.001}), limits, data());
  later[0].row.t = time::Epoch::tdb(60001.0);
  EXPECT_FALSE(rival_solution(chosen, later, data()).has_value());
}

// A poor fit from another initial orbit is kept as no rival, whatever makes
// it poor, and does not displace a sound fit: the one poor only by its
// covariance fits as well as the chosen one and lies far outside its
// covariance, so it would be announced as another answer of the arc.
TEST(DeterminationVerdicts, APoorAlternativeIsNoRivalAndDoesNotWin) {
  const Acceptability limits;  // reduced chi-square limit 3
  const ODResult chosen = fit(20, 1.0);
  const std::array<double, 6> far = {1.001, 2.0, 0.5, -0.01, 0.005, 0.001};  // d² = 100
  std::vector<RivalFit> sound;
  add_rival(sound, fit(20, 1.0, far), limits, data());
  ASSERT_EQ(sound.size(), 1u);
  EXPECT_EQ(sound[0].row.elements, far);
  EXPECT_TRUE(rival_solution(chosen, sound, data()).has_value());
  struct Case {
    const char* name;
    ODResult alternative;
  };
  std::vector<Case> cases;
  cases.push_back({"reduced chi-square above the limit", fit(20, 3.01, far)});
  cases.push_back({"no degrees of freedom", fit(3, 0.0, far)});
  cases.push_back({"reduced chi-square NaN", fit(20, kNaN, far)});
  ODResult singular = fit(20, 1.0, far);
  singular.acceptability = FitAcceptability{};
  singular.acceptability->covariance_ok = false;
  cases.push_back({"covariance not positive", std::move(singular)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(poor_fit_reason(c.alternative, limits).has_value());
    std::vector<RivalFit> rivals;
    add_rival(rivals, c.alternative, limits, data());
    EXPECT_TRUE(rivals.empty());
    EXPECT_FALSE(rival_solution(chosen, rivals, data()).has_value());
    EXPECT_FALSE(better_fit(c.alternative, chosen, limits));
    EXPECT_TRUE(better_fit(chosen, c.alternative, limits));
  }
}

TEST(DeterminationVerdicts, TheVerdictThatWithholdsTrustFirstStands) {
  const CovarianceTrust trusted{CovarianceTrust::Trusted{6, true}};
  const CovarianceTrust encounter{
      CovarianceTrust::EncounterIntervenes{6, true, CovarianceTrust::CloseApproach{"Earth", 60000.5, 0.01}}};
  for (const auto& start : {std::optional<CovarianceTrust>{}, std::optional{trusted}, std::optional{encounter}}) {
    ODResult r = fit(20, 1.0);
    r.output_representation = coords::Representation::Keplerian;
    r.covariance_trust = start;
    mark_nonlinear_representation(r, 2.0);  // at the limit: nothing
    EXPECT_TRUE(r.warnings.empty());
    EXPECT_EQ(r.covariance_trust, start);
    mark_nonlinear_representation(r, 2.5);
    mark_multiple_solutions(r, "another orbit");
    ASSERT_EQ(r.warnings.size(), 2u);
    EXPECT_EQ(r.warnings[0],
              "the covariance in Keplerian elements does not describe the orbit's uncertainty: over the covariance's "
              "own spread the conversion from Cartesian elements departs from its linearisation by 2.50 standard "
              "deviations (limit 2); the Cartesian covariance does");
    EXPECT_EQ(r.warnings[1], "another orbit");
    if (start == encounter) {
      EXPECT_EQ(r.covariance_trust, encounter);
    } else {
      EXPECT_EQ(r.covariance_trust, (CovarianceTrust{CovarianceTrust::NonlinearRepresentation{2.5, 2.0}}));
    }
  }
  ODResult r = fit(20, 1.0);
  r.covariance_trust = trusted;
  mark_multiple_solutions(r, "another orbit");
  EXPECT_EQ(r.covariance_trust, (CovarianceTrust{CovarianceTrust::MultipleSolutions{"another orbit"}}));
  // Statistics that contradict the weights: the warning says which, then why
  // it matters.
  ODResult s = fit(20, 1.0);
  s.covariance_trust = trusted;
  s.statistics.chi2 = 200.0;
  s.statistics.dof = 34;
  mark_inconsistent_statistics(s);
  ASSERT_EQ(s.warnings.size(), 1u);
  EXPECT_EQ(s.warnings[0].rfind("the fit's statistics contradict the declared uncertainties of its observations: its "
                                "chi-square 200.0 on 34 degrees of freedom",
                                0),
            0u)
      << s.warnings[0];
  EXPECT_TRUE(s.warnings[0].ends_with("; its covariance understates the orbit's uncertainty"));
  ASSERT_TRUE(std::holds_alternative<CovarianceTrust::StatisticsInconsistent>(s.covariance_trust->verdict));
  ODResult quiet = fit(20, 1.0);
  quiet.covariance_trust = trusted;
  mark_inconsistent_statistics(quiet);
  EXPECT_TRUE(quiet.warnings.empty());
  EXPECT_EQ(quiet.covariance_trust, trusted);
}

// The rows of a fit: observations o0.. with the chi-squares given, the
// listed ones not selected.
std::vector<FitObservation> rows(std::vector<double> chi2, std::vector<std::size_t> left_out = {}) {
  std::vector<FitObservation> out(chi2.size());
  for (std::size_t i = 0; i < chi2.size(); ++i) {
    out[i].obs_id = "o" + std::to_string(i);
    out[i].chi2 = chi2[i];
    out[i].selected = std::ranges::find(left_out, i) == left_out.end();
  }
  return out;
}

TEST(DeterminationVerdicts, AStateOnlyFitWhoseDataShowAForceIsMarkedBySayingWhichTest) {
  // p of chi-square 3 dof: 16.27 is the 1e-3 point, 7.815 the 0.05 point.
  struct Case {
    std::optional<NonGravScore> score;
    bool nine = false;  // the fit solved A1..A3
    bool shows, borderline;
  };
  const auto score = [](double chi2, bool ratio = false) {
    return NonGravScore{chi2, 3, math::chi_square_survival(3, chi2), ratio};
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, false, false},
      {score(16.4), false, true, false},
      {score(16.4), true, false, false},   // a nine-parameter fit is not marked
      {score(16.2), false, false, true},
      {score(7.9), false, false, true},
      {score(7.7), false, false, false},
      {score(10.0, true), false, false, false},  // a likelihood ratio decides, never borderline
      {score(16.4, true), false, true, false},
      // At the two thresholds themselves: p = 1e-3 is no finding but
      // borderline, p = 0.05 not borderline.
      {NonGravScore{16.27, 3, 1e-3, false}, false, false, true},
      {NonGravScore{7.81, 3, 0.05, false}, false, false, false},
  };
  for (const Case& c : cases) {
    ODResult r = fit(20, 1.0);
    r.non_grav_score = c.score;
    if (c.nine) r.state_and_marsden_covariance = coords::Covariance9{};
    SCOPED_TRACE(c.score ? c.score->chi2 : -1.0);
    EXPECT_EQ(shows_non_grav(r), c.shows);
    EXPECT_EQ(borderline_non_grav(r), c.borderline);
    r.covariance_trust = CovarianceTrust{CovarianceTrust::Trusted{6, true}};
    mark_unmodelled_non_grav(r);
    EXPECT_EQ(r.warnings.size(), c.shows ? 1u : 0u);
    EXPECT_EQ(std::holds_alternative<CovarianceTrust::StatisticsInconsistent>(r.covariance_trust->verdict), c.shows);
    if (c.shows && !c.score->likelihood_ratio) {
      EXPECT_EQ(r.warnings[0],
                "the residuals hold a signal that a non-gravitational acceleration would take up and the state-only "
                "fit does not model: the score test of Marsden's A1, A2, A3 at the fit gives a chi-square of 16.4 on 3 "
                "degrees of freedom (p = 9.4e-4); the fitted state has absorbed what it could of that signal, and its "
                "covariance understates the orbit's uncertainty: fit the state with A1..A3 (solve_for "
                "state_and_non_grav) to see whether such a force acts, or whether the signal is another the fit does "
                "not model (a station bias, noise above the declared)");
    }
    if (c.shows) {
      const std::string test = c.score->likelihood_ratio
                                   ? "the likelihood-ratio test of Marsden's A1, A2, A3 (the fit with them over the "
                                     "same observations) gives a chi-square of 16.4 on 3 degrees of freedom (p = "
                                   : "the score test of Marsden's A1, A2, A3 at the fit gives a chi-square of 16.4 on "
                                     "3 degrees of freedom (p = ";
      EXPECT_NE(r.warnings[0].find(test), std::string::npos) << r.warnings[0];
    }
  }
}

TEST(DeterminationVerdicts, TheLikelihoodRatioComparesFitsOverTheSameObservations) {
  ODResult six = fit(20, 1.5);  // chi-square 51
  six.observations = rows(std::vector<double>(20, 1.0), {4});
  const auto nine = [] {
    ODResult n = fit(20, 1.0);
    n.statistics.chi2 = 30.0;
    n.observations = rows(std::vector<double>(20, 2.0), {4});
    return n;
  };
  const auto ratio = non_grav_likelihood_ratio(six, nine());
  ASSERT_TRUE(ratio);
  EXPECT_DOUBLE_EQ(ratio->chi2, 21.0);
  EXPECT_EQ(ratio->dof, 3u);
  EXPECT_NEAR(ratio->p, 1.0527618e-4, 1e-10);  // scipy.stats.chi2.sf(21, 3)
  EXPECT_TRUE(ratio->likelihood_ratio);
  // A fit with the force that fits worse removes nothing.
  ODResult worse = nine();
  worse.statistics.chi2 = 60.0;
  EXPECT_EQ(non_grav_likelihood_ratio(six, worse)->chi2, 0.0);
  // Another observation left out, in the first row or the last, another id,
  // another count of rows, a chi-square that is not a number: no comparison.
  for (const std::size_t left_out : {std::size_t{0}, std::size_t{19}}) {
    ODResult other = nine();
    other.observations[left_out].selected = false;
    EXPECT_FALSE(non_grav_likelihood_ratio(six, other)) << left_out;
  }
  ODResult other = nine();
  other.observations[0].obs_id = "p0";
  EXPECT_FALSE(non_grav_likelihood_ratio(six, other));
  other = nine();
  other.observations.pop_back();
  EXPECT_FALSE(non_grav_likelihood_ratio(six, other));
  other = nine();
  other.statistics.chi2 = kNaN;
  EXPECT_FALSE(non_grav_likelihood_ratio(six, other));
  ODResult bad_six = fit(20, kNaN);
  bad_six.observations = rows(std::vector<double>(20, 1.0), {4});
  EXPECT_FALSE(non_grav_likelihood_ratio(bad_six, nine()));
}

TEST(DeterminationVerdicts, AFitFarFromItsObservationsDidNotConverge) {
  FitStatistics s;
  for (const auto& [reduced, converged] :
       std::vector<std::pair<double, bool>>{{1.0, true}, {1e6, true}, {1.0000001e6, false}, {1.9e9, false},
                                            {kNaN, true}, {std::numeric_limits<double>::infinity(), false}}) {
    s.reduced_chi2 = reduced;
    EXPECT_EQ(converged_onto_observations(s), converged) << reduced;
  }
}

}  // namespace
}  // namespace korvanis::od::determine_testing
