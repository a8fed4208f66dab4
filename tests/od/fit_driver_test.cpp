// The fit driver end to end on synthetic data: the astrometry of a known
// main-belt orbit over four oppositions from an independent model
// (astrometry_reference.py: NumPy force model, SciPy's DOP853, its own light
// time), and two radar echoes predicted for the same truth. A fit that starts
// 10⁴ km and 1 m/s away must come back to that truth, at the fit epoch and at
// an output epoch elsewhere; outliers must leave the fit with their decision;
// a disagreeing opposition group must be dropped or refused as configured.
#include "od/fit_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "observations/photometry_settings.h"
#include "fit_scenario.h"
#include "math/linalg.h"
#include "od/escalation.h"
#include "burn_bracket_cases.h"

namespace korvanis::od {
namespace {

using namespace korvanis::od::testing;
using fit::DetermineError;
using fit::Disposition;

constexpr double kDriverAuKm = 149597870.7;

struct DriverData {
  std::vector<observations::WorkingObservation> observations;
  std::vector<coords::ObserverState> observers;
  fit::RadarInputs radar;
};

// The working observations of a scenario: the station code and observer of
// each request, the angles as given.
DriverData working_data(const OpticalFitInputs& angles) {
  DriverData out;
  for (std::size_t i = 0; i < angles.ra.size(); ++i) {
    observations::WorkingObservation o;
    o.stn = coords::fmt_obs_code(angles.observers[i].state().code);
    o.epoch = angles.observers[i].state().epoch;
    o.ra_rad = angles.ra[i];
    o.dec_rad = angles.dec[i];
    o.obs_id = "o" + std::to_string(i);
    out.observations.push_back(o);
    out.observers.push_back(angles.observers[i].state());
  }
  return out;
}

OpticalFitInputs noise_free(const Scenario& s) {
  OpticalFitInputs in;
  in.observers = s.observers;
  in.ra = s.ra;
  in.dec = s.dec;
  return in;
}

// The independent astrometry with a delay and a Doppler echo of the truth.
const DriverData& optical_and_radar() {
  static const DriverData d = [] {
    DriverData out = working_data(noise_free(scenario()));
    auto echoes = truth_echoes();
    if (!echoes) ADD_FAILURE() << echoes.error();
    if (echoes) out.radar = std::move(*echoes);
    return out;
  }();
  return d;
}

// The truth moved by 10⁴ km and 1 m/s, with a wide covariance.
orbits::Orbits perturbed_start(std::optional<orbits::NonGravParams> non_grav = std::nullopt) {
  coords::Coordinate c = truth_state();
  const double dr = 1e4 / kDriverAuKm / std::sqrt(3.0);
  const double dv = 1e-3 / kDriverAuKm * 86400.0 / std::sqrt(3.0);
  const std::array<double, 6> offset{dr, -dr, dr, -dv, dv, dv};
  for (std::size_t i = 0; i < 6; ++i) c.elements[i] += offset[i];
  coords::StateCovariance cov{};
  for (std::size_t i = 0; i < 6; ++i) cov[i * 7] = i < 3 ? 1e-4 : 1e-8;
  c.covariance = cov;
  orbits::Orbits o = ephemerides::testing::table({"fit"}, {c});
  o.non_grav()[0] = std::move(non_grav);
  return o;
}

struct DriverRun {
  ODConfig config = approximate_config();
  const DriverData* d = &optical_and_radar();
  bool with_radar = true;
  const std::vector<std::vector<std::size_t>>* groups = nullptr;

  DriverRun() { config.output_epoch.mode = fit::OutputEpochMode::InitialOrbitEpoch; }

  std::expected<ODResult, DetermineError> go(const orbits::Orbits& start) const {
    FitDriverInputs in;
    in.orbit = &start;
    in.observations = d->observations;
    in.observers = d->observers;
    in.data = &data();
    in.config = &config;
    in.radar = with_radar ? &d->radar : nullptr;
    in.groups = groups;
    return dispatch_fit(in);
  }
};

double distance_km(const coords::Coordinate& a, const coords::Coordinate& b) {
  double s = 0.0;
  for (std::size_t i = 0; i < 3; ++i) s += std::pow(a.elements[i] - b.elements[i], 2);
  return std::sqrt(s) * kDriverAuKm;
}

double speed_mm_s(const coords::Coordinate& a, const coords::Coordinate& b) {
  double s = 0.0;
  for (std::size_t i = 3; i < 6; ++i) s += std::pow(a.elements[i] - b.elements[i], 2);
  return std::sqrt(s) * kDriverAuKm / 86400.0 * 1e6;
}

// Every row in the fit, on the independent astrometry to 1 mas.
void expect_all_fitted(const ODResult& r) {
  for (const FitObservation& row : r.observations) {
    EXPECT_TRUE(row.selected) << row.obs_id;
    EXPECT_FALSE(row.rejection.has_value() && !row.rejection->kept) << row.obs_id;
    EXPECT_LT(std::hypot(row.ra_residual_arcsec, row.dec_residual_arcsec), 1e-3) << row.obs_id;
  }
  EXPECT_TRUE(r.unexplained_rows.empty());
}

// At the fit epoch (no move) and at mid-arc (moved, solved again there), with
// optical and radar data: back to the truth within the two models' agreement
// (about 10⁻⁴″, some 0.15 km at the object's distance), with the result record
// filled.
TEST(FitDriver, RecoversThePerturbedOrbitAtTheFitEpochAndAtMidArc) {
  const orbits::Orbits start = perturbed_start();
  for (const auto mode : {fit::OutputEpochMode::InitialOrbitEpoch, fit::OutputEpochMode::MidArc}) {
    DriverRun run;
    run.config.output_epoch.mode = mode;
    const auto r = run.go(start);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    const coords::Coordinate& fitted = r->orbit.coordinates()[0];
    ASSERT_EQ(r->observations.size(), std::size(kTruth));
    expect_all_fitted(*r);
    EXPECT_EQ(fitted.frame, truth_state().frame);
    EXPECT_EQ(fitted.origin, truth_state().origin);
    if (mode == fit::OutputEpochMode::InitialOrbitEpoch) {
      EXPECT_EQ(fitted.t.mjd_tdb(), kT0);
      EXPECT_LT(distance_km(fitted, truth_state()), 2.0);
      EXPECT_LT(speed_mm_s(fitted, truth_state()), 0.1);
    } else {
      EXPECT_NEAR(fitted.t.mjd_tdb(), 0.5 * (kTruth[0].t + kTruth[std::size(kTruth) - 1].t), 1e-9);
    }
    EXPECT_TRUE(fitted.covariance.has_value());
    EXPECT_EQ(r->state_covariance, *fitted.covariance);
    ASSERT_TRUE(r->solved_covariance.has_value());
    EXPECT_EQ(r->solved_covariance->width, 6u);
    ASSERT_TRUE(r->acceptability.has_value());
    EXPECT_TRUE(r->acceptability->converged_ok);
    // Every row selected, the first and the last among them: the selected arc
    // is the whole, with no trailing gap.
    const auto [earliest, latest] = std::minmax_element(
        std::begin(kTruth), std::end(kTruth), [](const auto& a, const auto& b) { return a.t < b.t; });
    ASSERT_EQ(earliest, std::begin(kTruth));
    EXPECT_NEAR(r->acceptability->arc_days_value, latest->t - earliest->t, 1e-9);
    EXPECT_NEAR(r->acceptability->selected_arc_days_value, latest->t - earliest->t, 1e-9);
    EXPECT_EQ(r->acceptability->trailing_gap_days_value, 0.0);
    // Each row's share of the optical information: its leverage equals
    // trace(N⁻¹ A_i), and the shares add up to the six state parameters.
    double share = 0.0;
    for (const FitObservation& row : r->observations) {
      ASSERT_TRUE(row.influence.has_value()) << row.obs_id;
      EXPECT_GT(row.influence->leverage, 0.0) << row.obs_id;  // every row carries information
      EXPECT_NEAR(row.influence->leverage, row.influence->fractional_information, 1e-9) << row.obs_id;
      share += row.influence->fractional_information;
    }
    EXPECT_NEAR(share, 6.0, 1e-9);
    EXPECT_EQ(r->statistics.num_selected, std::size(kTruth));
    EXPECT_EQ(r->summary_tables.n_optical, std::size(kTruth));
    EXPECT_GE(r->rejection_passes, 1u);
    EXPECT_GE(r->iterations, 1u);
    EXPECT_FALSE(r->non_grav_delta.has_value());
  }
}

// Radar annealing: each stage starts from the orbit of the one before and the
// last fits with the true weights: back to the truth from a start 10⁴ km off,
// with every observation in the fit.
TEST(FitDriver, RadarAnnealingReachesTheTruth) {
  const DriverData& d = optical_and_radar();
  ObjectFit object;
  object.observations = d.observations;
  object.observers = d.observers;
  object.data = &data();
  object.radar = &d.radar;
  DriverRun run;
  const auto r = radar_annealing_fit(object, perturbed_start(), run.config, RadarAnnealingPolicy{100.0, 0.1});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->orbit.coordinates()[0].t.mjd_tdb(), kT0);
  EXPECT_LT(distance_km(r->orbit.coordinates()[0], truth_state()), 5.0);
  EXPECT_LT(speed_mm_s(r->orbit.coordinates()[0], truth_state()), 0.1);
  for (const FitObservation& row : r->observations) EXPECT_TRUE(row.selected) << row.obs_id;
}

// The nearest perihelion as output epoch, from a start given about the Sun and
// the same start about the barycentre (made heliocentric for the perihelion):
// both deliver the same epoch, and there the heliocentric radial velocity of
// the delivered orbit is near zero (the osculating perihelion of the fit
// epoch, some way from the perturbed orbit's own).
TEST(FitDriver, ANearestPerihelionOutputIsTheSameFromEitherOrigin) {
  const orbits::Orbits helio = perturbed_start();
  orbits::Orbits bary = perturbed_start();
  coords::Coordinate& c = bary.coordinates()[0];
  const auto sun = propagation::testing::spk_au(10, 0, c.t.mjd_tdb());
  for (std::size_t i = 0; i < 6; ++i) c.elements[i] += sun[i];
  c.origin = coords::Origin::SolarSystemBarycenter;
  double epochs[2];
  for (const orbits::Orbits* start : {&helio, static_cast<const orbits::Orbits*>(&bary)}) {
    DriverRun run;
    run.config.output_epoch.mode = fit::OutputEpochMode::NearestPerihelion;
    const auto r = run.go(*start);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    const coords::Coordinate& fitted = r->orbit.coordinates()[0];
    EXPECT_EQ(fitted.origin, start->coordinates()[0].origin);
    const double t = fitted.t.mjd_tdb();
    epochs[start == &bary] = t;
    std::array<double, 6> x = fitted.elements;
    if (fitted.origin == coords::Origin::SolarSystemBarycenter) {
      const auto s = propagation::testing::spk_au(10, 0, t);
      for (std::size_t i = 0; i < 6; ++i) x[i] -= s[i];
    }
    const double rv = x[0] * x[3] + x[1] * x[4] + x[2] * x[5];
    const double r_len = std::hypot(x[0], x[1], x[2]), v_len = std::hypot(x[3], x[4], x[5]);
    EXPECT_LT(std::fabs(rv) / (r_len * v_len), 0.01) << t;
  }
  EXPECT_NEAR(epochs[1], epochs[0], 1e-6);
}

// Marsden A1–A3 solved, started 10⁻¹¹ AU/day² away from the truth's zero and
// delivered at mid-arc: the move carries the first solution's corrections into
// the second solve, so the delivered parameters are the start plus the
// reported corrections and lie within 3σ of zero.
TEST(FitDriver, SolvedMarsdenParametersSurviveTheMoveToTheOutputEpoch) {
  orbits::NonGravParams ng;
  ng.a1 = 1e-11;
  ng.a2 = -1e-11;
  ng.a3 = 1e-11;
  ng.covariance = orbits::Matrix3{1e-20, 0, 0, 0, 1e-20, 0, 0, 0, 1e-20};
  const orbits::Orbits start = perturbed_start(ng);
  DriverRun run;
  run.config.output_epoch.mode = fit::OutputEpochMode::MidArc;
  run.config.solve_for = fit::SolveForParams::with({Disposition::Solved});
  const auto r = run.go(start);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  expect_all_fitted(*r);
  ASSERT_TRUE(r->non_grav_delta.has_value());
  ASSERT_TRUE(r->orbit.non_grav()[0].has_value());
  ASSERT_TRUE(r->state_and_marsden_covariance.has_value());
  const orbits::NonGravParams& out = *r->orbit.non_grav()[0];
  const std::array<double, 3> delivered{out.a1, out.a2, out.a3};
  const std::array<double, 3> started{ng.a1, ng.a2, ng.a3};
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_DOUBLE_EQ(delivered[k], started[k] + (*r->non_grav_delta)[k]) << "A" << k + 1;
    const double sigma = std::sqrt((*r->state_and_marsden_covariance)[(6 + k) * 9 + 6 + k]);
    EXPECT_LT(std::abs(delivered[k]), 3.0 * sigma) << "A" << k + 1;
  }
  // Its state block is the delivered state covariance, axis by axis.
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t k = 0; k < 6; ++k) {
      const double scale = std::sqrt(r->state_covariance[i * 7] * r->state_covariance[k * 7]);
      EXPECT_NEAR((*r->state_and_marsden_covariance)[i * 9 + k], r->state_covariance[i * 6 + k], 1e-9 * scale)
          << i << "," << k;
    }
  }
  EXPECT_EQ(r->solved_dispositions[0], 1u);
}

// Outliers of 15″ and 25″ among the 48 observations of twelve nights per
// opposition: both leave the fit with the gate's decision, every good
// observation stays in, and the fit is the one without them. With rejection
// off (no passes) nothing is judged and the outliers stay in.
TEST(FitDriver, OutliersLeaveTheFitWithTheirDecisionAndRejectionOffJudgesNothing) {
  OpticalFitInputs angles = noisy(dense_scenario(), 4);
  const std::array<std::size_t, 2> outliers{7, 30};
  angles.dec[outliers[0]] += 15.0 * kArcsec;
  angles.ra[outliers[1]] += 25.0 * kArcsec / std::cos(angles.dec[outliers[1]]);
  const DriverData d = working_data(angles);
  for (const std::uint64_t passes : {std::uint64_t{4}, std::uint64_t{0}}) {
    DriverRun run;
    run.d = &d;
    run.with_radar = false;
    run.config.max_passes = passes;
    observations::WeightingConfig weighting;
    weighting.default_sigma_arcsec = kSigma / kArcsec;
    run.config.weighting = std::make_shared<const observations::WeightingConfig>(weighting);
    const auto r = run.go(reference_orbit());
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    ASSERT_EQ(r->observations.size(), angles.ra.size());
    for (std::size_t i = 0; i < angles.ra.size(); ++i) {
      const FitObservation& row = r->observations[i];
      const bool outlier = i == outliers[0] || i == outliers[1];
      if (passes == 0) {
        EXPECT_TRUE(row.selected) << i;
        EXPECT_FALSE(row.rejection.has_value()) << i;
        continue;
      }
      EXPECT_EQ(row.selected, !outlier) << i;
      ASSERT_TRUE(row.rejection.has_value()) << i;
      EXPECT_EQ(row.rejection->kept, !outlier) << i;
      const auto kind = outlier ? fit::RejectionReason::Kind::Adaptive : fit::RejectionReason::Kind::Accepted;
      EXPECT_EQ(row.rejection->reason.kind, kind) << i;
    }
    EXPECT_EQ(r->rejection_passes == 1, passes == 0);
    EXPECT_EQ(r->statistics.num_selected, passes == 0 ? 48u : 46u);
    EXPECT_TRUE(r->unexplained_rows.empty());
  }
}

// Two opposition groups, the second scattered by 30″ (night to night, more than
// an orbit can absorb): without truncation the fit
// fails naming the group; with it, the group comes back outside the arc and
// the fit is that of the first group.
TEST(FitDriver, AnOppositionGroupThatWorsensTheFitIsDroppedOrRefused) {
  OpticalFitInputs angles = noise_free(scenario());
  const std::vector<std::vector<std::size_t>> groups = {{0, 1, 2, 3, 4, 5}, {6, 7, 8}};
  for (const std::size_t i : groups[1]) angles.dec[i] += (i % 2 ? 30.0 : -30.0) * kArcsec;
  const DriverData d = working_data(angles);
  for (const bool truncation : {true, false}) {
    DriverRun run;
    run.d = &d;
    run.with_radar = false;
    run.groups = &groups;
    run.config.allow_arc_truncation = truncation;
    run.config.max_passes = 0;
    const auto r = run.go(perturbed_start());
    if (!truncation) {
      ASSERT_FALSE(r.has_value());
      const auto* e = std::get_if<DetermineError::ArcTruncationDisabled>(&r.error().kind);
      ASSERT_NE(e, nullptr) << r.error().to_string();
      EXPECT_EQ(e->group_index, 1u);
      EXPECT_FALSE(e->source.has_value());
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    for (std::size_t i = 0; i < angles.ra.size(); ++i) {
      const FitObservation& row = r->observations[i];
      const bool first = i < 6;
      EXPECT_EQ(row.selected, first) << i;
      if (first) continue;
      ASSERT_TRUE(row.rejection.has_value()) << i;
      const auto kind = i < 9 ? fit::RejectionReason::Kind::OutsideArc : fit::RejectionReason::Kind::NeverAbsorbed;
      EXPECT_EQ(row.rejection->reason.kind, kind) << i;
    }
    EXPECT_EQ(r->num_oppositions_fit, 1u);
    // The first group alone, on the independent astrometry to the models'
    // agreement.
    for (std::size_t i = 0; i < 6; ++i) {
      const FitObservation& row = r->observations[i];
      EXPECT_LT(std::hypot(row.ra_residual_arcsec, row.dec_residual_arcsec), 5e-3) << i;
    }
  }
}

// The entrance test of a group fails on a single observation without a
// finite chi-square: one of the second group reported with a sigma of 1e300″
// (no weight can be formed from it) leaves its group outside the arc, or
// refuses the fit without truncation, though the group is otherwise the
// truth's astrometry. With the entrance test off the growth test alone
// decides, and the group joins.
TEST(FitDriver, OneNonFiniteChiSquareAtAGroupsEntranceKeepsTheGroupOut) {
  const std::vector<std::vector<std::size_t>> groups = {{0, 1, 2, 3, 4, 5}, {6, 7, 8}};
  constexpr std::size_t kUnweighted = 7;
  DriverData d = working_data(noise_free(scenario()));
  observations::WorkingObservation& o = d.observations[kUnweighted];
  o.kind = observations::ObservationKind::OpticalWithSigmas;
  o.sigma_ra_arcsec = o.sigma_dec_arcsec = 1e300;
  struct Case {
    const char* name;
    double gate;
    bool truncation;
    std::size_t fitted;  // observations in the fit; 0: refused
  };
  const Case cases[] = {{"gate 25, truncation", 25.0, true, 6},
                        {"gate 25, no truncation", 25.0, false, 0},
                        {"no gate", std::numeric_limits<double>::infinity(), false, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriverRun run;
    run.d = &d;
    run.with_radar = false;
    run.groups = &groups;
    run.config.allow_arc_truncation = c.truncation;
    run.config.outward_chi2_entrance_gate = c.gate;
    const auto r = run.go(perturbed_start());
    if (c.fitted == 0) {
      ASSERT_FALSE(r.has_value());
      const auto* e = std::get_if<DetermineError::ArcTruncationDisabled>(&r.error().kind);
      ASSERT_NE(e, nullptr) << r.error().to_string();
      EXPECT_EQ(e->group_index, 1u);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->statistics.num_selected, c.fitted);
    EXPECT_EQ(r->num_oppositions_fit, c.fitted == 6 ? 1u : 2u);
    for (std::size_t i = 0; i < 9; ++i) {
      const FitObservation& row = r->observations[i];
      EXPECT_EQ(row.selected, i != kUnweighted && (i < 6 || c.fitted == 8)) << i;
      if (i == kUnweighted) {
        ASSERT_TRUE(row.rejection.has_value());
        EXPECT_EQ(row.rejection->reason.kind, c.fitted == 6 ? fit::RejectionReason::Kind::OutsideArc
                                                            : fit::RejectionReason::Kind::InvalidWeight);
      } else if (i >= 6 && c.fitted == 6) {
        ASSERT_TRUE(row.rejection.has_value()) << i;
        EXPECT_EQ(row.rejection->reason.kind, fit::RejectionReason::Kind::OutsideArc) << i;
      }
    }
  }
}

// A stage plan of one group that holds every observation (what the outward
// retry makes of an arc inside its seed window) is the fit without stages:
// back to the truth as in the first test, every observation in it.
TEST(FitDriver, OneGroupOfEveryObservationIsTheWholeFit) {
  const DriverData d = working_data(noise_free(scenario()));
  std::vector<std::vector<std::size_t>> groups(1);
  for (std::size_t i = 0; i < d.observations.size(); ++i) groups[0].push_back(i);
  DriverRun run;
  run.d = &d;
  run.with_radar = false;
  run.groups = &groups;
  const auto r = run.go(perturbed_start());
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->num_oppositions_fit, 1u);
  expect_all_fitted(*r);
  EXPECT_LT(distance_km(r->orbit.coordinates()[0], truth_state()), 2.0);
  EXPECT_LT(speed_mm_s(r->orbit.coordinates()[0], truth_state()), 0.1);
}

// The growth test of a staged fit compares the reduced chi-square of the
// accepted selection after a group joins with 1.5 times its value before, or
// with 1.5 when that value is below 1. A fit to noise-free astrometry weighted
// 1″ (reduced chi-square near 1e-5) takes in a second group shifted by 1″,
// which worsens the first group's fit yet leaves it well inside 1.5; a fit to
// 0.5″ noise weighted 0.25″ (near 4) takes in a consistent second group
// whose chi-square grows by less than half but lies above 1.5.
TEST(FitDriver, AStagedFitMeasuresGrowthFromABaselineOfAtLeastOne) {
  struct Case {
    const char* name;
    OpticalFitInputs angles;
    std::vector<std::vector<std::size_t>> groups;
    double weight_arcsec;
  };
  std::vector<Case> cases;
  {
    Case c{"baseline below 1", noise_free(scenario()), {{0, 1, 2, 3, 4, 5}, {6, 7, 8}}, 1.0};
    for (const std::size_t i : c.groups[1]) c.angles.dec[i] += kArcsec;
    cases.push_back(std::move(c));
  }
  {
    Case c{"baseline above 1", noisy(dense_scenario(), 9), {{}, {}}, 0.25};
    for (std::size_t i = 0; i < 24; ++i) c.groups[0].push_back(i);
    for (std::size_t i = 24; i < 36; ++i) c.groups[1].push_back(i);
    cases.push_back(std::move(c));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DriverData d = working_data(c.angles);
    DriverRun run;
    run.d = &d;
    run.with_radar = false;
    run.groups = &c.groups;
    run.config.max_passes = 0;
    observations::WeightingConfig weighting;
    weighting.default_sigma_arcsec = c.weight_arcsec;
    run.config.weighting = std::make_shared<const observations::WeightingConfig>(weighting);
    const auto r = run.go(reference_orbit());
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->num_oppositions_fit, 2u);
    const std::size_t joined = c.groups[0].size() + c.groups[1].size();
    for (std::size_t i = 0; i < joined; ++i) EXPECT_TRUE(r->observations[i].selected) << i;
    EXPECT_EQ(r->statistics.num_selected, joined);
  }
}

// Two stations (both at the geocentre), one reporting right ascensions 1″
// too large: with station-bias models of a wide prior the fit estimates that
// bias and none at the other, and reports both; the first solve that cannot
// converge in one iteration fails with the stalled fit.
TEST(FitDriver, StationBiasesAreEstimatedAndAFirstSolveThatStallsFails) {
  const Scenario s = truth_scenario({"500", "568"}, kDenseTruth);
  OpticalFitInputs angles = noise_free(s);
  for (std::size_t i = 1; i < angles.ra.size(); i += 2) angles.ra[i] += kArcsec / std::cos(angles.dec[i]);
  const DriverData d = working_data(angles);
  DriverRun run;
  run.d = &d;
  run.with_radar = false;
  run.config.max_passes = 0;
  fit::StationRaDecConfig biases;
  biases.default_sigma_arcsec = 100.0;
  run.config.fit_station_biases = {biases};
  const auto r = run.go(perturbed_start());
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_TRUE(r->station_biases.has_value());
  ASSERT_EQ(r->station_biases->size(), 2u);
  for (const fit::StationBiasEstimate& b : *r->station_biases) {
    EXPECT_NEAR(b.ra_arcsec, b.obs_code == "568" ? 1.0 : 0.0, 0.01) << b.obs_code;
    EXPECT_NEAR(b.dec_arcsec, 0.0, 0.01) << b.obs_code;
    EXPECT_EQ(b.n_obs, 24u) << b.obs_code;
  }

  run.config.fit_station_biases.clear();
  run.config.max_iterations = 1;
  const auto stalled = run.go(perturbed_start());
  ASSERT_FALSE(stalled.has_value());
  const auto* e = std::get_if<DetermineError::NotConverged>(&stalled.error().kind);
  ASSERT_NE(e, nullptr) << stalled.error().to_string();
  EXPECT_TRUE(e->stalled.has_value());
}

// A considered parameter needs a prior this fit does not have; the refusal
// names the axes before anything is solved.
TEST(FitDriver, ConsideredAxesAreRefused) {
  orbits::NonGravParams ng;
  ng.covariance = orbits::Matrix3{1e-20, 0, 0, 0, 1e-20, 0, 0, 0, 1e-20};
  ng.non_grav_dt = 0.0;
  ng.non_grav_dt_variance = 1.0;
  DriverRun run;
  run.config.solve_for = fit::SolveForParams::with({Disposition::Solved, Disposition::Considered});
  const auto r = run.go(perturbed_start(ng));
  ASSERT_FALSE(r.has_value());
  const auto* e = std::get_if<DetermineError::ConsiderPriorUnavailable>(&r.error().kind);
  ASSERT_NE(e, nullptr) << r.error().to_string();
  EXPECT_EQ(e->axes, "DT");
}

// A solved burn must lie on some leg from the orbit epoch to an observation:
// the one observation beyond the window, alone, first or last, decides, on
// either side of the epoch. A bracketed burn goes on to the refusal of the
// considered DT, which comes next.
TEST(FitDriver, EveryObservationEpochDecidesWhetherTheBurnIsBracketed) {
  orbits::NonGravParams ng;
  ng.covariance = orbits::Matrix3{1e-20, 0, 0, 0, 1e-20, 0, 0, 0, 1e-20};
  ng.non_grav_dt = 0.0;
  ng.non_grav_dt_variance = 1.0;
  orbits::Orbits start = perturbed_start(ng);
  const double t0 = start.coordinates()[0].t.mjd_tdb();
  const DriverData& base = optical_and_radar();
  for (const testing::BurnBracketCase& c : testing::burn_bracket_cases()) {
    start.set_thrust_params(0, testing::burn_of(c, t0, {1e-12, 0, 0, 0, 1e-12, 0, 0, 0, 1e-12}));
    DriverData d;
    for (std::size_t i = 0; i < c.offsets.size(); ++i) {
      d.observations.push_back(base.observations[i]);
      d.observations.back().epoch = time::Epoch::tdb(t0 + c.offsets[i]);
      d.observers.push_back(base.observers[i]);
    }
    DriverRun run;
    run.d = &d;
    run.with_radar = false;
    run.config.solve_for = fit::SolveForParams::with(
        {Disposition::Fixed, Disposition::Considered, Disposition::Fixed, Disposition::Solved});
    const auto r = run.go(start);
    ASSERT_FALSE(r.has_value()) << c.window << " " << c.offsets.size();
    const std::string text = r.error().to_string();
    EXPECT_EQ(std::holds_alternative<DetermineError::ConsiderPriorUnavailable>(r.error().kind), c.bracketed)
        << c.window << " " << c.offsets.size() << ": " << text;
    EXPECT_EQ(text.find("lies off the propagation path") != std::string::npos, !c.bracketed)
        << c.window << " " << c.offsets.size() << ": " << text;
  }
}

// The dispatch runs the photometric pass after a successful fit, on the same
// observations: none carries a magnitude, so the pass, and with it the fit,
// fails.
TEST(FitDriver, ThePhotometricPassFollowsTheFit) {
  DriverRun run;
  run.with_radar = false;
  run.config.photometry = std::make_shared<const observations::PhotometrySettings>();
  const auto r = run.go(perturbed_start());
  ASSERT_FALSE(r.has_value());
  const auto* e = std::get_if<DetermineError::PhotometricFit>(&r.error().kind);
  ASSERT_NE(e, nullptr) << r.error().to_string();
  const auto* none = std::get_if<fit::PhotometryError::NoPhotometricObservations>(&e->error.kind);
  ASSERT_NE(none, nullptr) << r.error().to_string();
  EXPECT_EQ(none->n_obs_considered, std::size(kTruth));
}

TEST(FitDriver, RejectionOffIsNoScheme) {
  ODConfig config;
  config.max_passes = 0;
  EXPECT_FALSE(rejection_settings(config).scheme.has_value());
  config.max_passes = 3;
  const RejectionSettings on = rejection_settings(config);
  ASSERT_TRUE(on.scheme.has_value());
  EXPECT_EQ(*on.scheme, config.rejection);
  EXPECT_EQ(on.max_passes, 3u);
}

}  // namespace
}  // namespace korvanis::od

