// The inputs of the refine and evaluate operations, the merge of set-aside
// rows, and the evaluate operation against the refine it follows.
//
// The astrometry is the independent NumPy/SciPy model's (astrometry_reference.py)
// of the main-belt truth, geocentric, written as the caller's records.
#include "od/refine_inputs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ephemerides/ephemeris_fixtures.h"
#include "od/refine.h"
#include "time/iso.h"
#include "truth_fixtures.h"

namespace korvanis::od::refine_inputs_testing {
namespace {

using ephemerides::testing::data;
using fit::DetermineError;
using observations::OpticalObservation;
using testing::kTruth;

constexpr double kRefineInputsNaN = std::numeric_limits<double>::quiet_NaN();
// The truth table is in radians and the records are in degrees; record_at converts between them.
constexpr double kRefineInputsDegPerRad = 57.29577951308232;

// Writes a caller's record. The TDB epoch becomes a UTC text that the preparation parses again, so
// each epoch in these tests passes through the ISO format and back.
OpticalObservation record_at(std::string stn, double mjd_tdb, double ra_rad, double dec_rad, std::string id,
                             std::optional<std::string> mode = std::nullopt) {
  OpticalObservation r;
  r.stn = std::move(stn);
  r.obs_time = time::format_iso_utc(mjd_tdb, time::TimeScale::TDB).value();
  r.ra = ra_rad * kRefineInputsDegPerRad;
  r.dec = dec_rad * kRefineInputsDegPerRad;
  r.obs_id = std::move(id);
  r.mode = std::move(mode);
  return r;
}

// The truth's astrometry from the geocentre.
std::vector<OpticalObservation> truth_records() {
  std::vector<OpticalObservation> out;
  for (std::size_t i = 0; i < std::size(kTruth); ++i) {
    // Ids number the truth rows, o0, o1 and so on, so a row can be traced after sorting.
    out.push_back(record_at("500", kTruth[i].t, kTruth[i].ra, kTruth[i].dec, "o" + std::to_string(i)));
  }
  return out;
}

std::vector<std::string> ids_of(const std::vector<FitObservation>& rows) {
  std::vector<std::string> out;
  for (const FitObservation& r : rows) out.push_back(r.obs_id);
  return out;
}

TEST(PrepareRefineInputs, NoRecordsGiveThreeEmptyLists) {
  // The last argument is the debias table, which the evaluate test takes from its configuration.
  // Null means that none is given.
  const auto inputs = prepare_refine_inputs({}, data(), nullptr);
  ASSERT_TRUE(inputs.has_value()) << inputs.error().to_string();
  EXPECT_TRUE(inputs->observations.empty());
  EXPECT_TRUE(inputs->observers.empty());
  EXPECT_TRUE(inputs->unfitted.empty());
}

// Unfitted rows come as observer verdicts, then radar-mode, then occultation
// records, each in input order and whatever their epochs; "RADAR", "OC" and
// no mode are fitted.
TEST(PrepareRefineInputs, SetAsideRowsInTheirFixedOrder) {
  const double t = 60020.0;
  // Neither the epochs nor the modes are in the expected output order, so a sort by time or a
  // plain copy of the input order would both fail. Station ZZZ stands for an observatory that
  // cannot be resolved.
  const std::vector<OpticalObservation> records{
      record_at("500", t + 5, 2.3, 0.1, "occ", "occ"),   record_at("500", t + 4, 2.3, 0.1, "rad", "rad"),
      record_at("ZZZ", t + 3, 2.3, 0.1, "unknown"),      record_at("500", t + 2, 2.3, 0.1, "radar", "RADAR"),
      record_at("500", t + 1, 2.3, 0.1, "Rad", "Rad"),   record_at("500", t, 2.3, 0.1, "oc", "OC"),
      record_at("500", t + 6, 2.3, 0.1, "OCC", "OCC"),   record_at("500", t + 7, 2.3, 0.1, "plain"),
  };
  const auto inputs = prepare_refine_inputs(records, data(), nullptr);
  ASSERT_TRUE(inputs.has_value()) << inputs.error().to_string();
  std::vector<std::string> fitted;
  for (const auto& o : inputs->observations) fitted.push_back(o.obs_id);
  EXPECT_EQ(fitted, (std::vector<std::string>{"radar", "oc", "plain"}));
  ASSERT_EQ(inputs->observers.size(), 3u);
  // Observers run parallel to the fitted observations: the same index must mean the same epoch
  // even though set-aside records were taken out between them.
  EXPECT_EQ(inputs->observers[1].epoch, inputs->observations[1].epoch);
  // The unknown station is third in the input but comes first here. Input positions 1 and 4 follow
  // as radar, then 0 and 6 as occultation.
  EXPECT_EQ(ids_of(inputs->unfitted), (std::vector<std::string>{"unknown", "rad", "Rad", "occ", "OCC"}));
  const std::vector<std::string> reasons{"unsupported_observatory", "radar_observations_unsupported",
                                         "radar_observations_unsupported", "occultation_observations_unsupported",
                                         "occultation_observations_unsupported"};
  for (std::size_t i = 0; i < reasons.size(); ++i) {
    const FitObservation& row = inputs->unfitted[i];
    ASSERT_TRUE(row.rejection.has_value());
    EXPECT_EQ(row.rejection->reason.name(), reasons[i]) << row.obs_id;
    EXPECT_FALSE(row.rejection->kept);
    EXPECT_FALSE(row.selected);
    EXPECT_TRUE(std::isnan(row.chi2) && std::isnan(row.ra_residual_arcsec));
  }
  // The epoch has been through UTC text and back. EXPECT_DOUBLE_EQ allows 4 units in the last
  // place, about 2.5 µs at this date.
  EXPECT_DOUBLE_EQ(inputs->unfitted[0].epoch_mjd_tdb, t + 3);
}

TEST(PrepareRefineInputs, RefusalsNameTheirCause) {
  std::vector<OpticalObservation> sigma{truth_records()[0], truth_records()[1]};
  // Only the second record is spoilt, so the reported row must be the zero-based index 1.
  sigma[1].rms_ra = 0.0;
  sigma[1].rms_dec = kRefineInputsNaN;
  const auto bad_sigma = prepare_refine_inputs(sigma, data(), nullptr);
  ASSERT_FALSE(bad_sigma.has_value());
  const auto* refused = std::get_if<DetermineError::InvalidObservationUncertainty>(&bad_sigma.error().kind);
  ASSERT_NE(refused, nullptr) << bad_sigma.error().to_string();
  EXPECT_EQ(refused->error.row, 1u);

  std::vector<OpticalObservation> time{truth_records()[0]};
  time[0].obs_time = "yesterday";
  const auto bad_time = prepare_refine_inputs(time, data(), nullptr);
  ASSERT_FALSE(bad_time.has_value());
  const auto* conversion = std::get_if<DetermineError::ObservationConversion>(&bad_time.error().kind);
  ASSERT_NE(conversion, nullptr) << bad_time.error().to_string();
  // A result of 0 from find means that the message starts with this text, which quotes the
  // rejected time.
  EXPECT_EQ(conversion->text.find("time conversion failed for 'yesterday': "), 0u) << conversion->text;

  auto file = kernels::SPKSet::load_file(std::string(KORVANIS_SAMPLE_DATA_DIR) + "/de405.bsp");
  ASSERT_TRUE(file.has_value());
  // Planetary ephemeris with no Earth orientation loaded and an empty GM table.
  const kernels::EphemerisData no_orientation(kernels::spk_set_absorb_file(std::move(*file)), kernels::GmTable());
  std::vector<OpticalObservation> site{truth_records()[0]};
  // Gives the record a ground position in place of the geocentre of station 500, which is what
  // brings the orientation data into play.
  site[0].sys = "WGS84";  // a site on the ellipsoid needs the Earth's orientation
  site[0].pos1 = 10.0;
  site[0].pos2 = 20.0;
  site[0].pos3 = 30.0;
  const auto no_eop = prepare_refine_inputs(site, no_orientation, nullptr);
  ASSERT_FALSE(no_eop.has_value());
  const auto* coverage = std::get_if<DetermineError::EarthOrientationCoverageIncomplete>(&no_eop.error().kind);
  ASSERT_NE(coverage, nullptr) << no_eop.error().to_string();
  EXPECT_EQ(coverage->loaded.rfind("none", 0), 0u) << coverage->loaded;
}

// Equal epochs keep fitted rows before set-aside ones; 20 and 21 rows sort alike.
TEST(ExtendFitObservationsSorted, StableEpochOrder) {
  for (const std::size_t n : {std::size_t{20}, std::size_t{21}}) {
    std::vector<FitObservation> rows, extra;
    for (std::size_t i = 0; i + 1 < n; ++i) {
      FitObservation r;
      r.obs_id = "f" + std::to_string(i);
      // Epochs cycle through 0, 2, 4, 1, 3, so the rows start unsorted and each epoch repeats.
      // Epoch 2 falls on rows 1, 6, 11 and 16 for both sizes.
      r.epoch_mjd_tdb = static_cast<double>((i * 7) % 5);
      rows.push_back(r);
    }
    FitObservation aside;
    aside.obs_id = "aside";
    aside.epoch_mjd_tdb = 2.0;
    extra.push_back(aside);
    // Merges into the first list in place. The expected order at epoch 2 is f1, f6, f11, f16,
    // aside.
    extend_fit_observations_sorted(rows, extra);
    ASSERT_EQ(rows.size(), n);
    for (std::size_t i = 1; i < n; ++i) EXPECT_LE(rows[i - 1].epoch_mjd_tdb, rows[i].epoch_mjd_tdb);
    // Among the epoch-2 rows the fitted ones keep their order and the extra comes last.
    std::vector<std::string> at_two;
    for (const FitObservation& r : rows) {
      if (r.epoch_mjd_tdb == 2.0) at_two.push_back(r.obs_id);
    }
    ASSERT_FALSE(at_two.empty());
    EXPECT_EQ(at_two.back(), "aside");
    // The loop stops before the last entry, which is the set-aside row and has no number. The ids
    // are compared as integers after dropping the f, because as text f11 would sort before f6.
    for (std::size_t i = 1; i + 1 < at_two.size(); ++i) {
      EXPECT_LT(std::stoi(at_two[i - 1].substr(1)), std::stoi(at_two[i].substr(1)));
    }
  }
}

// Compares without tolerance, since both sides are meant to result from the same arithmetic on
// equal rows. A NaN in any listed field would fail, because NaN never equals itself.
void expect_same_statistics(const FitStatistics& a, const FitStatistics& b) {
  EXPECT_EQ(a.num_obs, b.num_obs);
  EXPECT_EQ(a.num_selected, b.num_selected);
  EXPECT_EQ(a.num_rejected, b.num_rejected);
  EXPECT_EQ(a.dof, b.dof);
  for (const auto field : {&FitStatistics::chi2, &FitStatistics::reduced_chi2, &FitStatistics::rms_ra,
                           &FitStatistics::rms_dec, &FitStatistics::weighted_rms_combined, &FitStatistics::mean_ra,
                           &FitStatistics::std_dec, &FitStatistics::rms_along_track, &FitStatistics::rms_cross_track}) {
    EXPECT_EQ(a.*field, b.*field);
  }
}

// Evaluate leaves the orbit as it was and returns the residuals and
// statistics of the refine that delivered it; the set-aside records appear in
// both, merged in epoch order.
TEST(EvaluateOrbit, EqualsTheLastRefineIteration) {
  // Latest first: neither operation relies on time order.
  std::vector<OpticalObservation> records = truth_records();
  std::reverse(records.begin(), records.end());
  // One set-aside record shares its epoch with a fitted one, and the other lies a day before the
  // first truth epoch. The merge thus meets both a tie and a row that has to move to the front.
  records.push_back(record_at("500", kTruth[3].t, kTruth[3].ra, kTruth[3].dec, "radar-mode", "RAD"));
  records.push_back(record_at("ZZZ", kTruth[0].t - 1.0, kTruth[0].ra, kTruth[0].dec, "nowhere"));
  ODConfig config = testing::approximate_config();

  // Uses the debias table of the same configuration that evaluate_orbit receives below; different
  // tables could give the two operations different observations.
  const auto inputs = prepare_refine_inputs(records, data(), config.debias_table.get());
  ASSERT_TRUE(inputs.has_value()) << inputs.error().to_string();
  ASSERT_EQ(inputs->observations.size(), std::size(kTruth));
  ASSERT_EQ(inputs->unfitted.size(), 2u);

  coords::Coordinate start = testing::truth_state();
  start.elements[0] += 1e-6;  // 150 km
  start.elements[4] -= 1e-8;  // 17 mm/s
  start.covariance = coords::StateCovariance{};
  // Index i * 7 is the diagonal of a 6×6. The standard deviations are 0.01 AU and 1e-4 AU/day, ten
  // thousand times the offsets put on the start.
  for (std::size_t i = 0; i < 6; ++i) (*start.covariance)[i * 7] = i < 3 ? 1e-4 : 1e-8;
  const orbits::Orbits orbit = ephemerides::testing::table({"refine"}, {start});
  static const observations::WeightingConfig kRefineInputsWeighting{};
  RefineArguments args;
  // The arguments hold addresses of the orbit, data, configuration and weighting, so these must
  // outlive the call to refine_orbit.
  args.orbit = &orbit;
  args.observations = inputs->observations;
  args.observers = inputs->observers;
  args.data = &data();
  args.config = &config;
  args.weighting = &kRefineInputsWeighting;
  auto refined = refine_orbit<6>(args);
  ASSERT_TRUE(refined.has_value()) << refined.error().to_string();
  // The refine saw the fitted rows alone. Merging comes before the statistics are recomputed, so
  // that the observation count includes the set-aside rows as it does in the evaluation.
  extend_fit_observations_sorted(refined->observations, inputs->unfitted);
  refined->statistics = compute_fit_statistics(refined->observations, 6);

  // Starts from the refined orbit and the raw records, so the evaluation repeats the preparation,
  // the set-aside and the merge by itself.
  const auto evaluated = evaluate_orbit(refined->orbit, records, data(), config);
  ASSERT_TRUE(evaluated.has_value()) << evaluated.error().to_string();
  EXPECT_EQ(evaluated->orbit.ids()[0], refined->orbit.ids()[0]);
  EXPECT_EQ(evaluated->orbit.coordinates()[0], refined->orbit.coordinates()[0]);

  ASSERT_EQ(evaluated->observations.size(), records.size());
  // This record was appended last and has the earliest epoch, so finding it in front shows that
  // the result is in epoch order.
  EXPECT_EQ(evaluated->observations.front().obs_id, "nowhere");
  for (std::size_t i = 0; i < records.size(); ++i) {
    FitObservation row = refined->observations[i];
    const FitObservation& got = evaluated->observations[i];
    if (!row.selected) {  // a set-aside row: NaN residuals, which compare unequal
      EXPECT_EQ(got.obs_id, row.obs_id);
      EXPECT_EQ(got.epoch_mjd_tdb, row.epoch_mjd_tdb);
      ASSERT_TRUE(got.rejection && row.rejection) << row.obs_id;
      EXPECT_EQ(got.rejection->reason, row.rejection->reason);
      EXPECT_TRUE(std::isnan(got.chi2)) << row.obs_id;
      continue;
    }
    row.influence.reset();  // the solve's, which an evaluation does not have
    EXPECT_EQ(got, row) << row.obs_id;
    if (row.selected) {
      // An offset of 1e-6 AU seen from 2 AU can reach about 0.1 arcsec. Residuals below 1e-3
      // arcsec therefore show that the refine removed the shift of the start, beyond the two
      // operations agreeing with each other.
      EXPECT_LT(std::hypot(row.ra_residual_arcsec, row.dec_residual_arcsec), 1e-3) << row.obs_id;
    }
  }
  expect_same_statistics(evaluated->statistics, refined->statistics);
  // Set-aside rows count as observations but not as selected, so the two counts differ by the two
  // appended records.
  EXPECT_EQ(evaluated->statistics.num_obs, records.size());
  EXPECT_EQ(evaluated->statistics.num_selected, std::size(kTruth));
}

}  // namespace
}  // namespace korvanis::od::refine_inputs_testing
