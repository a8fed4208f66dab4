// Result rows from evaluated residuals (units, optional lists) and the
// weighting and debiasing summary of a row list.
#include <gtest/gtest.h>

#include <cmath>

#include "od/summary.h"
#include "text/fault.h"

namespace korvanis::od {
namespace {

// Hand-made rows, with no ephemeris or propagation behind them, go through the two steps that turn
// evaluated residuals into a report. The first joins residual rows with their observations,
// selection flags, weights and catalogue data by position in the lists, and converts radians to
// arcseconds and degrees. The second counts station-nights, sigma scales and catalogue corrections
// over the finished rows. The expected values are worked out by hand, with NaN standing for a mean
// or maximum that has nothing to be taken over.
observations::WorkingObservation obs(const std::string& stn) {
  observations::WorkingObservation o;
  o.stn = stn;
  o.obs_id = "id-" + stn;
  o.epoch = time::Epoch::tdb(60000.25);
  return o;
}

TEST(FitRows, UnitsAndOptionalLists) {
  OpticalResidualRow r;
  // The covariance is in rad², so it takes the square of the arcsecond factor: 4e-12 times
  // 206264.806² is about 0.170 arcsec².
  r.residual_covariance = std::array<double, 4>{1e-12, 0.0, 0.0, 4e-12};
  r.ra_residual = 1e-6;
  r.dec_residual = -2e-6;
  r.chi2 = 1.5;
  r.probability = 0.47;
  TrackResidualRad t;
  t.along_track = 1e-6;
  t.track_position_angle = std::acos(-1.0) / 2.0;
  r.track = t;
  OpticalResidualRow second = r;
  second.selected = false;
  const std::vector<OpticalResidualRow> rows = {r, second};
  const std::vector<observations::WorkingObservation> observations = {obs("F51"), obs("G96")};
  observations::ObservationWeight w;
  w.sigma_source = observations::SigmaSource{};
  const std::vector<observations::ObservationWeight> weights = {w};
  const std::vector<ObservationExtras> extras = {{"Gaia2", observations::DebiasRecord{"V", 0.1, -0.2}},
                                                 {"UCAC4", observations::DebiasRecord{"q", 0.3, 0.4}}};
  // The selection and the weights hold one entry for two rows, so row 0 shows the listed values
  // and row 1 shows what happens past the end of a list.
  const std::vector<std::uint8_t> selected = {0};
  const auto out = build_fit_observations(rows, observations, {}, {}, selected, weights, extras);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NEAR(out[0].ra_residual_arcsec, 0.20626480624709636, 1e-15);
  EXPECT_NEAR((*out[0].residual_covariance)[3], 4e-12 * 42545170296.15221, 1e-9);
  EXPECT_NEAR(out[0].track->track_position_angle_deg, 90.0, 1e-12);
  // The track residual was given no covariance, and the flag says so.
  EXPECT_FALSE(out[0].track->has_covariance);
  EXPECT_FALSE(out[0].selected);  // from the selection list
  EXPECT_FALSE(out[1].selected);  // beyond it: the row's own flag
  EXPECT_FALSE(out[0].rejection.has_value());
  EXPECT_FALSE(out[0].influence.has_value());
  EXPECT_EQ(out[0].weighting->debias->catalogue, "V");
  EXPECT_FALSE(out[1].weighting.has_value());  // beyond the weights: no weight, no debiasing
  // The catalogue name comes from the extras alone, so it survives although the row has no weight
  // to carry its debiasing record.
  EXPECT_EQ(out[1].ast_cat, std::optional<std::string>("UCAC4"));
  EXPECT_EQ(out[1].obs_code, "G96");
  EXPECT_EQ(out[1].epoch_mjd_tdb, 60000.25);
  // The observations are not optional like the other lists: one observation for two rows throws.
  EXPECT_THROW(build_fit_observations(rows, std::span(observations).first(1), {}, {}, {}, {}, {}), InternalFault);
}

// The night size n is only what the row claims. A caller has to add n such rows to make one whole
// night, as the histogram checks below do. A rule factor of exactly 1 leaves the rule scaling
// unset.
FitObservation grouped(const std::string& stn, std::uint64_t n, double sigma_factor, double rule_factor = 1.0) {
  FitObservation row;
  row.obs_code = stn;
  observations::ObservationWeight w;
  w.sigma_source = observations::SigmaSource{};
  observations::NightlyWeight nightly;
  nightly.n_in_night = n;
  nightly.sigma_factor = sigma_factor;
  w.nightly = nightly;
  if (rule_factor != 1.0) w.rule_scaling = observations::RuleScaling{{stn}, 1.0, rule_factor};
  row.weighting = FitWeighting{w, std::nullopt};
  return row;
}

TEST(FitSummary, StationNightsAndSigmaScales) {
  observations::WeightingConfig config;
  // Two station rules surround the nightly layer: the rules are counted, while the nightly layer
  // is found between them and reported by itself.
  config.layers = {observations::ObservatoryRule{}, observations::NightlyDeweighting{0.5},
                   observations::ObservatoryRule{}};
  std::vector<FitObservation> rows;
  for (int i = 0; i < 3; ++i) rows.push_back(grouped("F51", 3, std::sqrt(3.0)));
  // The nightly and rule factors multiply, so each of these four rows has a sigma scale of 2.0 ×
  // 1.5 = 3.0, the maximum expected below.
  for (int i = 0; i < 4; ++i) rows.push_back(grouped("F51", 4, 2.0, 1.5));
  FitObservation radar;
  // The radar row has no weighting and must stay out of the optical and weighted counts, which
  // remain 7.
  radar.radar = RadarResidual{};
  rows.push_back(radar);
  const FitSummaryTables s = build_fit_summary_tables(rows, config, std::nullopt);
  // Each pair is a night size and the number of station-nights of that size: three rows of size 3
  // and four rows of size 4 make one night each.
  EXPECT_EQ(s.night_group_histogram, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{3, 1}, {4, 1}}));
  EXPECT_EQ(s.n_grouped, 7u);
  EXPECT_EQ(s.n_station_nights, 2u);
  EXPECT_EQ(s.n_optical, 7u);
  EXPECT_EQ(s.n_weighted, 7u);
  EXPECT_EQ(s.n_rule_layers, 2u);
  ASSERT_TRUE(s.nightly_layer.has_value());
  EXPECT_EQ(s.nightly_layer->max_gap_days, 0.5);
  EXPECT_EQ(s.max_sigma_scale, 3.0);
  // Three rows at √3 and four at 3.0 sum to about 17.196, which over seven rows gives about 2.457.
  EXPECT_NEAR(s.mean_sigma_scale, (3 * std::sqrt(3.0) + 4 * 3.0) / 7.0, 1e-15);
  // Without table information there is no debiasing section at all, unlike a table that corrected
  // no row.
  EXPECT_FALSE(s.debias.has_value());

  // Two stations with one night of three each.
  const std::vector<FitObservation> two = {grouped("A", 3, 1), grouped("A", 3, 1), grouped("A", 3, 1),
                                           grouped("B", 3, 1), grouped("B", 3, 1), grouped("B", 3, 1)};
  // Six rows of size 3 are two nights, because the stations count separately.
  EXPECT_EQ(build_fit_summary_tables(two, config, std::nullopt).night_group_histogram,
            (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{3, 2}}));

  // A NaN scale leaves the maximum alone but makes the mean NaN; no rows: NaN.
  std::vector<FitObservation> with_nan = {grouped("A", 1, NAN), grouped("A", 1, 2.0)};
  const FitSummaryTables n = build_fit_summary_tables(with_nan, config, std::nullopt);
  EXPECT_EQ(n.max_sigma_scale, 2.0);
  EXPECT_TRUE(std::isnan(n.mean_sigma_scale));
  const FitSummaryTables none = build_fit_summary_tables({}, config, std::nullopt);
  EXPECT_TRUE(none.night_group_histogram.empty());
  EXPECT_TRUE(std::isnan(none.mean_sigma_scale) && std::isnan(none.max_sigma_scale));
}

TEST(FitSummary, Debiasing) {
  observations::WeightingConfig config;
  std::vector<FitObservation> rows = {grouped("A", 1, 1), grouped("A", 1, 1), grouped("A", 1, 1)};
  // The size of a correction is the root of the summed squares of its two parts: 0.5 here, then
  // 0.1 and 1.0 for the other rows, with a mean of 1.6 / 3.
  rows[0].weighting->debias = observations::DebiasRecord{"q", 0.3, 0.4};
  rows[1].weighting->debias = observations::DebiasRecord{"V", 0.0, 0.1};
  rows[2].weighting->debias = observations::DebiasRecord{"q", 0.6, 0.8};
  const FitSummaryTables s = build_fit_summary_tables(rows, config, DebiasTableInfo{27, 256});
  ASSERT_TRUE(s.debias.has_value());
  EXPECT_EQ(s.debias->catalogue_counts,
            (std::vector<std::pair<std::string, std::uint64_t>>{{"V", 1}, {"q", 2}}));  // bytewise: 'V' < 'q'
  EXPECT_EQ(s.debias->n_debiased, 3u);
  EXPECT_NEAR(s.debias->mean_correction, (0.5 + 0.1 + 1.0) / 3.0, 1e-15);
  EXPECT_EQ(s.debias->max_correction, 1.0);
  EXPECT_EQ(s.debias->resolution_class, 1);
  EXPECT_TRUE(s.debias->standard_resolution);

  const std::vector<FitObservation> plain = {grouped("A", 1, 1)};
  // With a table but no corrected row the section is present, its count is zero and its mean is
  // NaN rather than zero.
  const FitSummaryTables empty = build_fit_summary_tables(plain, config, DebiasTableInfo{5, 128});
  EXPECT_EQ(empty.debias->n_debiased, 0u);
  EXPECT_TRUE(std::isnan(empty.debias->mean_correction));
  EXPECT_TRUE(empty.debias->catalogue_counts.empty());
  EXPECT_EQ(empty.debias->resolution_class, 2);
}

// The class of the table's HEALPix resolution: 64 and 256 are the standard
// ones (classes 0 and 1), anything else is class 2.
TEST(FitSummary, DebiasResolutionClass) {
  observations::WeightingConfig config;
  const std::vector<FitObservation> plain = {grouped("A", 1, 1)};
  struct Case {
    std::uint32_t nside;
    int cls;
    bool standard;
  };
  // 128 lies between the two standard values, 32 below and 1024 above both, so a class chosen by
  // range instead of by equality would fail.
  for (const Case c : {Case{64, 0, true}, Case{256, 1, true}, Case{128, 2, false}, Case{32, 2, false},
                       Case{1024, 2, false}}) {
    const FitSummaryTables s = build_fit_summary_tables(plain, config, DebiasTableInfo{3, c.nside});
    ASSERT_TRUE(s.debias.has_value());
    EXPECT_EQ(s.debias->resolution, c.nside);
    EXPECT_EQ(s.debias->resolution_class, c.cls) << c.nside;
    EXPECT_EQ(s.debias->standard_resolution, c.standard) << c.nside;
  }
}

}  // namespace
}  // namespace korvanis::od
