// Fit statistics of synthetic result rows against NumPy
// (statistics_reference.py), the edge cases of the row list, the epoch sort,
// the placeholder row of an unfitted observation and the warnings that count
// such rows.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "od/fit_observation.h"
#include "support/command_output.h"
#include "text/fault.h"

namespace korvanis::od {
namespace {

// Checks three operations on lists of FitObservation rows: the summary statistics, the epoch sort
// and the warnings for set-aside observations; it also checks the row built for an excluded
// observation. The statistics are first compared with numbers printed by a Python script, which
// supplies both the input rows and the expected values, and then with small hand-made rows. Two
// helpers, optical_residual and aside, fill only the fields their tests depend on and leave the
// others at their defaults. The tests share no state, so each can run alone.
TEST(FitStatistics, AgreesWithNumpy) {
  std::istringstream lines(korvanis::testing::python_output("tests/od/statistics_reference.py"));
  std::vector<FitObservation> rows;
  std::map<std::string, double> want;
  std::string line;
  // The first word of a line decides its meaning: "row" introduces ten positional fields, anything
  // else is the name of an expected statistic followed by its value.
  while (std::getline(lines, line)) {
    std::istringstream s(line);
    std::string kind;
    s >> kind;
    if (kind == "row") {
      int selected = 0, has_cov = 0, has_track = 0;
      // The numbers are read as text and converted with strtod because stream extraction into a
      // double does not reliably accept nan or inf. A failed extraction would also leave the later
      // fields of the line unread.
      std::string ra, dec, chi2, vra, vdec, along, cross;
      s >> selected >> ra >> dec >> chi2 >> has_cov >> vra >> vdec >> has_track >> along >> cross;
      FitObservation row;
      row.selected = selected != 0;
      row.ra_residual_arcsec = std::strtod(ra.c_str(), nullptr);
      row.dec_residual_arcsec = std::strtod(dec.c_str(), nullptr);
      row.chi2 = std::strtod(chi2.c_str(), nullptr);
      // The variances go to elements 0 and 3, the diagonal of the 2x2 matrix, with zero
      // correlation. Fields are read by position, so the script must print something for both
      // variances even when the flag is 0.
      if (has_cov) row.residual_covariance = std::array<double, 4>{std::strtod(vra.c_str(), nullptr), 0.0, 0.0,
                                                                  std::strtod(vdec.c_str(), nullptr)};
      if (has_track) {
        TrackResidual t;
        t.along_track_arcsec = std::strtod(along.c_str(), nullptr);
        t.cross_track_arcsec = std::strtod(cross.c_str(), nullptr);
        row.track = t;
      }
      rows.push_back(row);
    } else {
      std::string name, value;
      s >> name >> value;
      want[name] = std::strtod(value.c_str(), nullptr);
    }
  }
  // Stops the test if the script printed too few or too many rows, before any statistic is
  // compared.
  ASSERT_EQ(rows.size(), 23u);
  // The second argument is the number of fitted parameters, which is subtracted from the residual
  // count to give the degrees of freedom.
  const FitStatistics got = compute_fit_statistics(rows, 6);
  EXPECT_EQ(static_cast<double>(got.num_obs), want.at("num_obs"));
  EXPECT_EQ(static_cast<double>(got.num_selected), want.at("num_selected"));
  EXPECT_EQ(got.num_rejected, got.num_obs - got.num_selected);
  EXPECT_EQ(static_cast<double>(got.dof), want.at("dof"));
  const std::map<std::string, double> values = {
      {"chi2", got.chi2},
      {"reduced_chi2", got.reduced_chi2},
      {"mean_ra", got.mean_ra},
      {"rms_ra", got.rms_ra},
      {"std_ra", got.std_ra},
      {"weighted_rms_ra", got.weighted_rms_ra},
      {"mean_dec", got.mean_dec},
      {"rms_dec", got.rms_dec},
      {"std_dec", got.std_dec},
      {"weighted_rms_dec", got.weighted_rms_dec},
      {"rms_combined", got.rms_combined},
      {"weighted_rms_combined", got.weighted_rms_combined},
      {"rms_along_track", got.rms_along_track},
      {"rms_cross_track", got.rms_cross_track},
  };
  // The tolerance is relative, so an expected value of exactly 0 would demand an exact match and
  // an expected NaN would fail. A name the script did not print makes at() throw.
  for (const auto& [name, value] : values) EXPECT_NEAR(value, want.at(name), 1e-13 * std::fabs(want.at(name))) << name;
}

FitObservation optical_residual(double chi2, double ra, double dec) {
  FitObservation row;
  row.selected = true;
  row.chi2 = chi2;
  row.ra_residual_arcsec = ra;
  row.dec_residual_arcsec = dec;
  return row;
}

TEST(FitStatistics, EdgeCases) {
  const FitStatistics empty = compute_fit_statistics({}, 6);
  EXPECT_EQ(empty.num_obs, 0u);
  // Negative zero compares equal to 0.0, so only the sign bit can show that the chi-square of an
  // empty list is not +0.0.
  EXPECT_TRUE(std::signbit(empty.chi2));
  // Six parameters against no residuals must give 0, not wrap around as an unsigned subtraction
  // would.
  EXPECT_EQ(empty.dof, 0u);
  EXPECT_TRUE(std::isnan(empty.reduced_chi2));
  EXPECT_TRUE(std::isnan(empty.rms_ra) && std::isnan(empty.weighted_rms_combined) && std::isnan(empty.rms_along_track));

  std::vector<FitObservation> ten(10, optical_residual(1.0, 0.1, 0.1));
  // Each selected row brings two residuals, RA and Dec: 10 * 2 - 6 = 14.
  EXPECT_EQ(compute_fit_statistics(ten, 6).dof, 14u);
  std::vector<FitObservation> four(4, optical_residual(1.0, 0.1, 0.1));
  // 4 * 2 = 8 residuals are fewer than 17 parameters, so the degrees of freedom stop at 0 and the
  // reduced chi-square below is NaN instead of a quotient.
  EXPECT_EQ(compute_fit_statistics(four, 17).dof, 0u);
  EXPECT_TRUE(std::isnan(compute_fit_statistics(four, 17).reduced_chi2));

  // A NaN chi-square still counts in the residual statistics; one finite
  // residual gives |r|, r and a NaN deviation.
  const std::vector<FitObservation> one = {optical_residual(NAN, -0.5, 0.25)};
  const FitStatistics s = compute_fit_statistics(one, 0);
  // With zero parameters nothing is subtracted, so 0 here means that the row with the NaN
  // chi-square added no degrees of freedom.
  EXPECT_EQ(s.dof, 0u);
  // Exact comparison works because 0.5 and its square 0.25 are both exact in binary.
  EXPECT_EQ(s.rms_ra, 0.5);
  EXPECT_EQ(s.mean_ra, -0.5);
  EXPECT_TRUE(std::isnan(s.std_ra));
  EXPECT_TRUE(std::isnan(s.weighted_rms_ra));  // no covariance
}

TEST(FitObservationRows, StableEpochSortAndExcludedRow) {
  std::vector<FitObservation> rows(3);
  // The first and last rows share an epoch and differ by id, so their order after the sort shows
  // whether ties keep their input order.
  rows[0].epoch_mjd_tdb = 60010;
  rows[0].obs_id = "first";
  rows[1].epoch_mjd_tdb = 60000;
  rows[2].epoch_mjd_tdb = 60010;
  rows[2].obs_id = "second";
  sort_fit_observations_by_epoch(rows);
  EXPECT_EQ(rows[0].epoch_mjd_tdb, 60000);
  EXPECT_EQ(rows[1].obs_id, "first");
  EXPECT_EQ(rows[2].obs_id, "second");
  // NaN has no place in an ordering, so the sort must refuse the list.
  rows[1].epoch_mjd_tdb = NAN;
  EXPECT_THROW(sort_fit_observations_by_epoch(rows), InternalFault);

  observations::WorkingObservation obs;
  obs.obs_id = "o1";
  obs.stn = "F51";
  obs.epoch = time::Epoch::tdb(60123.5);
  const FitObservation row =
      FitObservation::excluded(obs, std::string("Gaia3"), fit::RejectionReason::observer_construction_failed("x"));
  EXPECT_FALSE(row.selected);
  // The row keeps its own two degrees of freedom although it is not selected.
  EXPECT_EQ(row.dof, 2u);
  EXPECT_EQ(row.obs_code, "F51");
  EXPECT_EQ(row.ast_cat, std::optional<std::string>("Gaia3"));
  EXPECT_EQ(row.epoch_mjd_tdb, 60123.5);
  EXPECT_TRUE(std::isnan(row.ra_residual_arcsec) && std::isnan(row.chi2) && std::isnan(row.probability));
  ASSERT_TRUE(row.rejection.has_value());
  EXPECT_FALSE(row.rejection->kept);
  EXPECT_EQ(row.rejection->reason.name(), "observer_construction_failed");
  EXPECT_EQ(row.rejection->reason.detail, "x");
  EXPECT_FALSE(row.rejection->effective_threshold.has_value());
  const FitObservation copy = row.clone();
  EXPECT_EQ(copy.rejection->reason, row.rejection->reason);
  EXPECT_EQ(copy.ast_cat, row.ast_cat);
}

// The warnings that name the observations a fit never saw: one per reason in
// order of first appearance, with the count among all observations and the
// stations, distinct and in order, the list cut after ten.
FitObservation aside(const std::string& station, std::optional<fit::RejectionReason::Kind> reason,
                     bool kept = false) {
  FitObservation r;
  r.obs_code = station;
  // Without a reason the rejection stays empty, which stands for a row that was never judged.
  if (reason) r.rejection = fit::RejectionDecision{std::nullopt, std::nullopt, {*reason, {}}, 0.0, 0.0, kept};
  return r;
}

TEST(SetAsideWarnings, OnePerReasonWithCountAndStations) {
  using Kind = fit::RejectionReason::Kind;
  // The total is given separately from the rows because it may be larger: one case below has 7
  // rows out of 40 observations.
  struct Case {
    const char* name;
    std::vector<FitObservation> rows;
    std::size_t total;
    std::vector<std::string> want;
  };
  std::vector<FitObservation> many;
  // Twelve distinct stations plus the repeated S0 make 13 rows, so the warning counts 13
  // observations but 12 stations, lists ten and ends with "2 more".
  for (int i = 0; i < 12; ++i) many.push_back(aside("S" + std::to_string(i), Kind::UnsupportedObservatory));
  many.push_back(aside("S0", Kind::UnsupportedObservatory));  // counted, not listed again
  std::vector<FitObservation> ten;
  // Ten is the longest list printed in full; the copy with one more station crosses that limit.
  for (int i = 0; i < 10; ++i) ten.push_back(aside("T" + std::to_string(i), Kind::UnsupportedObservatory));
  std::vector<FitObservation> eleven = ten;
  eleven.push_back(aside("U", Kind::UnsupportedObservatory));

  // Singular and plural are chosen separately: "observation" follows the total, so "1 of 40
  // observations", while "station" follows the number of distinct stations.
  const std::vector<Case> cases{
      {"none", {}, 5, {}},
      {"one", {aside("Z99", Kind::UnsupportedObservatory)}, 1,
       {"1 of 1 observation set aside: unsupported_observatory (1 station: Z99)"}},
      // Fitted, rejected and unjudged rows are not set aside.
      {"only set-aside reasons count",
       {aside("568", std::nullopt), aside("568", Kind::Accepted, true), aside("807", Kind::ChiSquared),
        aside("807", Kind::OutsideArc), aside("Z99", Kind::UnsupportedObservatory),
        aside("Z98", Kind::UnsupportedObservatory), aside("Z99", Kind::UnsupportedObservatory)},
       7, {"3 of 7 observations set aside: unsupported_observatory (2 stations: Z99, Z98)"}},
      {"reasons in order of first appearance",
       {aside("C51", Kind::SpacecraftKernelMissing), aside("Z99", Kind::UnsupportedObservatory),
        aside("568", Kind::OccultationObservationsUnsupported), aside("C52", Kind::SpacecraftKernelMissing),
        aside("253", Kind::RadarObservationsUnsupported), aside("247", Kind::PerObservationSiteRequired),
        aside("X05", Kind::ObserverConstructionFailed)},
       40,
       {"2 of 40 observations set aside: spacecraft_kernel_missing (2 stations: C51, C52)",
        "1 of 40 observations set aside: unsupported_observatory (1 station: Z99)",
        "1 of 40 observations set aside: occultation_observations_unsupported (1 station: 568)",
        "1 of 40 observations set aside: radar_observations_unsupported (1 station: 253)",
        "1 of 40 observations set aside: per_observation_site_required (1 station: 247)",
        "1 of 40 observations set aside: observer_construction_failed (1 station: X05)"}},
      {"ten stations are all listed", ten, 10,
       {"10 of 10 observations set aside: unsupported_observatory (10 stations: T0, T1, T2, T3, T4, T5, T6, T7, "
        "T8, T9)"}},
      {"the eleventh is counted", eleven, 11,
       {"11 of 11 observations set aside: unsupported_observatory (11 stations: T0, T1, T2, T3, T4, T5, T6, T7, "
        "T8, T9 and 1 more)"}},
      {"more than ten are cut", many, 1401,
       {"13 of 1401 observations set aside: unsupported_observatory (12 stations: S0, S1, S2, S3, S4, S5, S6, S7, "
        "S8, S9 and 2 more)"}},
  };
  for (const Case& c : cases) {
    // Comparing whole vectors makes a missing, extra or reordered warning fail, not only a wrong
    // text.
    EXPECT_EQ(set_aside_warnings(c.rows, c.total), c.want) << c.name;
  }
}

}  // namespace
}  // namespace korvanis::od
