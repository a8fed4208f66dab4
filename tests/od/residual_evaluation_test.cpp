// Residual evaluation of a known orbit against observations made from it by
// an independent model (astrometry_reference.py: its own force model,
// integrator and light time) and moved by known offsets: the residuals give
// back the offsets to 1 mas, and the chi-square, residual covariance,
// along/cross-track view and motion direction agree with closed forms and
// with the independent astrometry. Then the table's refusals, the choice of
// the force model and the missing-Jacobian overlay.
#include "od/residual_evaluation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "fit/observable_rows.h"
#include "forces/system.h"
#include "math/constants.h"
#include "truth_fixtures.h"

namespace korvanis::od {
namespace {

using ephemerides::testing::data;
using testing::approximate_config;
using testing::geocentre;
using testing::kArcsec;
using testing::kTruth;
using testing::truth_state;

constexpr double kMas = 1e-3;  // arcsec

// The offsets (arcsec) put on observation i: on the sky in RA, and in Dec.
double ra_offset(std::size_t i) { return 3.0 * std::sin(static_cast<double>(i) + 1.0); }
double dec_offset(std::size_t i) { return 2.0 * std::cos(1.7 * static_cast<double>(i)); }

struct Observed {
  std::vector<observations::WorkingObservation> observations;
  std::vector<ephemerides::ObserverRequest> observers;
};

// The independent astrometry moved by the offsets, with sigmas of its own
// (a correlation on every other one), from the geocentre.
Observed observed() {
  Observed o;
  for (std::size_t i = 0; i < std::size(kTruth); ++i) {
    observations::WorkingObservation w;
    w.kind = observations::ObservationKind::OpticalWithSigmas;
    w.stn = "500";
    w.epoch = time::Epoch::tdb(kTruth[i].t);
    w.dec_rad = kTruth[i].dec + dec_offset(i) * kArcsec;
    w.ra_rad = kTruth[i].ra + ra_offset(i) * kArcsec / std::cos(w.dec_rad);
    w.sigma_ra_arcsec = 0.5 + 0.1 * static_cast<double>(i);
    w.sigma_dec_arcsec = 0.7;
    if (i % 2) w.correlation = 0.3;
    w.obs_id = "obs" + std::to_string(i);
    if (i == 0) {
      w.ast_cat = "Gaia2";
      w.debias = observations::DebiasRecord{"Gaia2", 0.01, -0.02};
    }
    o.observations.push_back(w);
    o.observers.push_back(geocentre("500", kTruth[i].t));
  }
  return o;
}

orbits::Orbits truth_table() {
  auto o = orbits::Orbits::try_new({"truth"}, {std::string("(433)")}, {truth_state()});
  EXPECT_TRUE(o.has_value());
  return std::move(*o);
}

TEST(ResidualEvaluation, GivesBackTheOffsetsOfTheIndependentAstrometry) {
  const orbits::Orbits orbit = truth_table();
  Observed o = observed();
  // One observation whose position is not a number: kept, not selected.
  observations::WorkingObservation lost = o.observations[2];
  lost.obs_id = "lost";
  lost.ra_rad = math::kNaN;
  o.observations.push_back(lost);
  o.observers.push_back(o.observers[2]);
  // One whose RA carries next to no weight: W is singular to the inversion
  // (a row below 1e-150 never pivots), so there is no residual covariance.
  observations::WorkingObservation loose = o.observations[4];
  loose.obs_id = "loose";
  loose.sigma_ra_arcsec = 1e150;
  o.observations.push_back(loose);
  o.observers.push_back(o.observers[4]);
  ODConfig config = approximate_config();
  // A block without rules, so every observation keeps its own sigmas (the
  // default block would floor them to the station sigmas).
  config.weighting = std::make_shared<const observations::WeightingConfig>();
  config.acceptability.reduced_chi2 = 7.5;
  config.acceptability.rms_arcsec = 2.5;
  config.acceptability.at_ct_ratio = 1.25;

  const auto result = evaluate_residuals(orbit, o.observations, o.observers, data(), config);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  const std::size_t n = std::size(kTruth);
  ASSERT_EQ(result->observations.size(), n + 2);
  double chi2 = 0.0, ra2 = 0.0, dec2 = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(::testing::Message() << "observation " << i);
    const FitObservation& row = result->observations[i];
    const observations::WorkingObservation& w = o.observations[i];
    EXPECT_EQ(row.obs_id, w.obs_id);
    EXPECT_EQ(row.obs_code, "500");
    EXPECT_EQ(row.epoch_mjd_tdb, kTruth[i].t);
    EXPECT_TRUE(row.selected);
    EXPECT_FALSE(row.rejection.has_value());
    EXPECT_NEAR(row.ra_residual_arcsec, ra_offset(i), kMas);
    EXPECT_NEAR(row.dec_residual_arcsec, dec_offset(i), kMas);
    EXPECT_EQ(row.dof, 2u);

    // χ² = rᵀC⁻¹r with the reported sigmas and correlation, in closed form.
    const double sa = w.sigma_ra_arcsec, sd = w.sigma_dec_arcsec, rho = w.correlation.value_or(0.0);
    const double x = row.ra_residual_arcsec, y = row.dec_residual_arcsec;
    const double want = (x * x / (sa * sa) - 2.0 * rho * x * y / (sa * sd) + y * y / (sd * sd)) / (1.0 - rho * rho);
    EXPECT_NEAR(row.chi2, want, 1e-9 * want);
    EXPECT_NEAR(row.probability, std::exp(-row.chi2 / 2.0), 1e-12);
    ASSERT_TRUE(row.residual_covariance.has_value());
    const std::array<double, 4> c{sa * sa, rho * sa * sd, rho * sa * sd, sd * sd};
    for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR((*row.residual_covariance)[k], c[k], 1e-9 * sa * sd) << k;

    // The along/cross-track view is a rotation of the pair and its covariance.
    ASSERT_TRUE(row.track.has_value());
    const TrackResidual& t = *row.track;
    EXPECT_TRUE(t.has_covariance);
    EXPECT_NEAR(std::hypot(t.along_track_arcsec, t.cross_track_arcsec), std::hypot(x, y), 1e-9);
    EXPECT_NEAR(t.along_cross_covariance[0] + t.along_cross_covariance[3], c[0] + c[3], 1e-9);
    EXPECT_NEAR(t.along_track_error_arcsec, std::sqrt(t.along_cross_covariance[0]), 1e-12);
    // The motion points where the independent astrometry moves next night.
    if (i % 3 == 0) {
      const double d_ra = (kTruth[i + 1].ra - kTruth[i].ra) * std::cos(kTruth[i].dec);
      const double d_dec = kTruth[i + 1].dec - kTruth[i].dec;
      const double want_deg = std::atan2(d_ra, d_dec) * kDegreesPerRadian;
      EXPECT_LT(std::fabs(std::remainder(t.track_position_angle_deg - want_deg, 360.0)), 2.0) << want_deg;
    }
    ASSERT_TRUE(row.weighting.has_value());
    chi2 += row.chi2;
    ra2 += x * x;
    dec2 += y * y;
  }
  EXPECT_EQ(result->observations[0].ast_cat, "Gaia2");
  EXPECT_EQ(result->observations[0].weighting->debias, o.observations[0].debias);

  const FitObservation& bad = result->observations[n];
  EXPECT_EQ(bad.obs_id, "lost");
  EXPECT_FALSE(bad.selected);
  EXPECT_TRUE(std::isnan(bad.chi2));
  ASSERT_TRUE(bad.rejection.has_value());
  EXPECT_EQ(bad.rejection->reason.name(), "non_finite_chi2");
  EXPECT_FALSE(bad.rejection->kept);
  EXPECT_TRUE(std::isnan(bad.rejection->chi2));
  EXPECT_TRUE(std::isnan(bad.rejection->threshold));
  EXPECT_FALSE(bad.rejection->information_loss.has_value());
  EXPECT_FALSE(bad.rejection->effective_threshold.has_value());

  const FitObservation& loose_row = result->observations[n + 1];
  EXPECT_TRUE(loose_row.selected);
  EXPECT_FALSE(loose_row.residual_covariance.has_value());
  EXPECT_NEAR(loose_row.chi2, std::pow(loose_row.dec_residual_arcsec / 0.7, 2), 1e-9);
  ASSERT_TRUE(loose_row.track.has_value());
  EXPECT_FALSE(loose_row.track->has_covariance);
  EXPECT_TRUE(std::isnan(loose_row.track->along_track_error_arcsec));
  EXPECT_TRUE(std::isnan(loose_row.track->cross_track_error_arcsec));
  EXPECT_EQ(loose_row.track->track_position_angle_deg, result->observations[4].track->track_position_angle_deg);
  chi2 += loose_row.chi2;
  ra2 += loose_row.ra_residual_arcsec * loose_row.ra_residual_arcsec;
  dec2 += loose_row.dec_residual_arcsec * loose_row.dec_residual_arcsec;

  // Statistics over the selected rows, with no solved parameter.
  const FitStatistics& s = result->statistics;
  EXPECT_EQ(s.num_obs, n + 2);
  EXPECT_EQ(s.num_selected, n + 1);
  EXPECT_EQ(s.dof, 2 * (n + 1));
  EXPECT_NEAR(s.chi2, chi2, 1e-9 * chi2);
  EXPECT_NEAR(s.rms_ra, std::sqrt(ra2 / (n + 1)), 1e-12);
  EXPECT_NEAR(s.rms_dec, std::sqrt(dec2 / (n + 1)), 1e-12);
  const ResidualChecks& k = result->checks;
  EXPECT_EQ(k.reduced_chi2_value, s.reduced_chi2);
  EXPECT_EQ(k.reduced_chi2_threshold, 7.5);
  EXPECT_EQ(k.reduced_chi2_ok, s.reduced_chi2 <= 7.5);
  EXPECT_EQ(k.rms_value_arcsec, std::max(s.rms_ra, s.rms_dec));
  EXPECT_EQ(k.rms_threshold_arcsec, 2.5);
  EXPECT_EQ(k.rms_ok, k.rms_value_arcsec <= 2.5);
  const double ratio = std::max(s.rms_along_track / s.rms_cross_track, s.rms_cross_track / s.rms_along_track);
  EXPECT_EQ(k.at_ct_ratio_value, ratio);
  EXPECT_EQ(k.residual_isotropy_ok, ratio <= 1.25);
  EXPECT_EQ(result->summary_tables.n_optical, n + 2);

  // The orbit comes back unchanged, with its object id.
  ASSERT_EQ(result->orbit.size(), 1u);
  EXPECT_EQ(result->orbit.ids()[0], "truth");
  EXPECT_EQ(result->orbit.object_ids()[0], std::optional<std::string>("(433)"));
  EXPECT_EQ(result->orbit.coordinates()[0], orbit.coordinates()[0]);
}

// A station rule whose RA and Dec sigmas differ, under the floor policy, over
// observations that report sigmas below both: each component takes the rule's
// own value, RA the RA sigma and Dec the Dec sigma, and the chi-square weighs
// the residuals with them.
TEST(ResidualEvaluation, AStationRuleFloorsEachComponentWithItsOwnSigma) {
  Observed o = observed();
  for (observations::WorkingObservation& w : o.observations) {
    w.sigma_ra_arcsec = 0.3;
    w.sigma_dec_arcsec = 0.4;
    w.correlation.reset();
  }
  observations::ObservatoryRule rule;
  rule.obs_code = "500";
  rule.sigma_ra_arcsec = 0.9;
  rule.sigma_dec_arcsec = 1.6;
  observations::WeightingConfig weighting;
  weighting.layers = {rule};
  weighting.sigma_policy = observations::SigmaPolicy::Floor;
  ODConfig config = approximate_config();
  config.weighting = std::make_shared<const observations::WeightingConfig>(weighting);

  const auto result = evaluate_residuals(truth_table(), o.observations, o.observers, data(), config);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  ASSERT_EQ(result->observations.size(), std::size(kTruth));
  for (std::size_t i = 0; i < std::size(kTruth); ++i) {
    SCOPED_TRACE(::testing::Message() << "observation " << i);
    const FitObservation& row = result->observations[i];
    ASSERT_TRUE(row.weighting.has_value());
    const observations::ObservationWeight& w = row.weighting->weight;
    EXPECT_EQ(w.sigma_source,
              std::optional(observations::SigmaSource{observations::SigmaSource::Kind::FlooredByRule, "500"}));
    EXPECT_EQ(w.sigma_ra_arcsec, 0.9);
    EXPECT_EQ(w.sigma_dec_arcsec, 1.6);
    EXPECT_TRUE(w.ra_assigned);
    EXPECT_TRUE(w.dec_assigned);
    const double x = row.ra_residual_arcsec, y = row.dec_residual_arcsec;
    EXPECT_NEAR(x, ra_offset(i), kMas);
    EXPECT_NEAR(y, dec_offset(i), kMas);
    const double want = x * x / (0.9 * 0.9) + y * y / (1.6 * 1.6);
    EXPECT_NEAR(row.chi2, want, 1e-9 * want);
    ASSERT_TRUE(row.residual_covariance.has_value());
    EXPECT_NEAR((*row.residual_covariance)[0], 0.81, 1e-9);
    EXPECT_NEAR((*row.residual_covariance)[3], 2.56, 1e-9);
  }
}

// The configuration's pre-built force model serves when it was built over
// these kernels for the configured tier (the same rows as a model built for
// the call), is ignored when built for another tier, and fails the
// evaluation when its kernels have been reloaded since.
TEST(ResidualEvaluation, UsesAMatchingPrebuiltForceModelAndRefusesAStaleOne) {
  const orbits::Orbits orbit = truth_table();
  const Observed o = observed();
  const std::size_t few = 3;
  const std::span<const observations::WorkingObservation> obs(o.observations.data(), few);
  const std::span<const ephemerides::ObserverRequest> observers(o.observers.data(), few);
  const auto built = [](forces::ForceModelTier tier) {
    auto core = forces::build_dynamical_system_shared(data(), tier, coords::Frame::EclipticJ2000);
    EXPECT_TRUE(core.has_value());
    return std::make_shared<forces::BuiltSystemCore>(std::move(*core));
  };
  const auto plain = evaluate_residuals(orbit, obs, observers, data(), approximate_config());
  ASSERT_TRUE(plain.has_value()) << plain.error().to_string();
  for (const forces::ForceModelTier tier : {forces::ForceModelTier::Approximate, forces::ForceModelTier::Basic}) {
    ODConfig config = approximate_config();
    config.shared_force_model = built(tier);
    const auto with = evaluate_residuals(orbit, obs, observers, data(), config);
    ASSERT_TRUE(with.has_value()) << with.error().to_string();
    EXPECT_EQ(with->observations, plain->observations);
  }
  auto stale = built(forces::ForceModelTier::Approximate);
  stale->built_generation += 1;
  ODConfig config = approximate_config();
  config.shared_force_model = stale;
  const auto refused = evaluate_residuals(orbit, obs, observers, data(), config);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string().rfind("ephemeris generation failed: propagation error: ", 0), 0u)
      << refused.error().to_string();
}

TEST(ResidualEvaluation, RefusesWhatItCannotEvaluate) {
  using D = fit::DetermineError;
  const Observed o = observed();
  const std::span<const observations::WorkingObservation> one(o.observations.data(), 1);
  const std::span<const ephemerides::ObserverRequest> at(o.observers.data(), 1);
  coords::Coordinate keplerian = truth_state();
  keplerian.representation = coords::Representation::Keplerian;
  keplerian.elements = {2.7, 0.1, 0.2, 1.0, 2.0, 3.0};
  keplerian.covariance.reset();
  struct Case {
    std::string name;
    orbits::Orbits orbit;
    D error;
  };
  std::vector<Case> cases;
  cases.push_back({"two orbits", ephemerides::testing::table({"a", "b"}, {truth_state(), truth_state()}),
                   D::NotSingleOrbit{}});
  cases.push_back({"no orbit", ephemerides::testing::table({}, {}), D::NotSingleOrbit{}});
  cases.push_back({"keplerian", ephemerides::testing::table({"k"}, {keplerian}), D::NotCartesian{}});
  for (const Case& c : cases) {
    const auto out = evaluate_residuals(c.orbit, one, at, data(), approximate_config());
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error().to_string(), c.error.to_string()) << c.name;
  }
  // An observation outside the kernels' span: a coverage failure that
  // carries the integrator's text.
  std::vector<observations::WorkingObservation> early{o.observations[0]};
  early[0].epoch = time::Epoch::tdb(20000.0);
  const std::vector<ephemerides::ObserverRequest> there{
      ephemerides::testing::request_at("500", time::Epoch::tdb(20000.0), {1.0, 0.0, 0.0})};
  const auto out = evaluate_residuals(truth_table(), early, there, data(), approximate_config());
  ASSERT_FALSE(out.has_value());
  const auto* coverage = std::get_if<D::PropagationOutOfCoverage>(&out.error().kind);
  ASSERT_NE(coverage, nullptr) << out.error().to_string();
  EXPECT_EQ(coverage->epoch_mjd_tdb, 20000.0);
  EXPECT_NE(coverage->detail.find("No SPK segment covers epoch MJD TDB "), std::string::npos);
}

// Without observations nothing is predicted: no rows, the reduced chi-square
// and RMS checks fail and the ratio check passes.
TEST(ResidualEvaluation, AnEmptyListGivesNoRows) {
  const auto out = evaluate_residuals(truth_table(), {}, {}, data(), approximate_config());
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_TRUE(out->observations.empty());
  EXPECT_FALSE(out->checks.reduced_chi2_ok);
  EXPECT_FALSE(out->checks.rms_ok);
  EXPECT_TRUE(std::isnan(out->checks.at_ct_ratio_value));
  EXPECT_TRUE(out->checks.residual_isotropy_ok);
}

// Δα is wrapped into (−π, π] before the cos δ factor.
TEST(ResidualEvaluation, RightAscensionDifferencesWrapIntoOneTurn) {
  const double deg = std::numbers::pi / 180.0;
  struct Case {
    double observed, predicted, want;
  };
  for (const Case& c : std::vector<Case>{{359.9 * deg, 0.1 * deg, -0.2 * deg},
                                         {0.1 * deg, 359.9 * deg, 0.2 * deg},
                                         {std::numbers::pi, 0.0, std::numbers::pi},
                                         {0.0, std::numbers::pi, std::numbers::pi},
                                         {1.0, 1.0 + 4.0 * std::numbers::pi + 0.5, -0.5}}) {
    EXPECT_NEAR(fit::wrapped_ra_difference(c.observed, c.predicted), c.want, 1e-12) << c.observed << " " << c.predicted;
  }
}

TEST(MissingJacobianOverlay, TakesOutTheRowsWithoutAJacobian) {
  std::vector<FitObservation> rows(4);
  for (FitObservation& r : rows) r.selected = true;
  const std::vector<FitObservation> before = rows;
  const std::vector<std::size_t> three{0, 1, 2};
  const std::vector<std::uint8_t> two{1, 0};
  const auto misaligned = apply_missing_jacobian_overlay(rows, three, two, {}, "K24A00B");
  ASSERT_FALSE(misaligned.has_value());
  EXPECT_EQ(misaligned.error().to_string(),
            "solver contract violation (internal bug): orbit K24A00B: the accumulation carries 2 residual row(s) for "
            "3 fit index/indices — the missing-Jacobian overlay cannot be aligned, so no per-row selected flag is "
            "trustworthy and the result must not be published");
  EXPECT_EQ(rows, before);

  // Row 3 loses its Jacobian; row 1 is protected and index 7 lies past the rows.
  const std::vector<std::size_t> indices{3, 1, 7, 2};
  const std::vector<std::uint8_t> ok{0, 0, 0, 1};
  const auto count = apply_missing_jacobian_overlay(rows, indices, ok, {1}, "K24A00B");
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 1u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(rows[i], before[i]) << i;
  EXPECT_FALSE(rows[3].selected);
  ASSERT_TRUE(rows[3].rejection.has_value());
  EXPECT_EQ(rows[3].rejection->reason.name(), "missing_jacobian");
  EXPECT_FALSE(rows[3].rejection->kept);
  EXPECT_TRUE(std::isnan(rows[3].rejection->chi2));
}

}  // namespace
}  // namespace korvanis::od
