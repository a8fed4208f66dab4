// Fit observations as C residual rows: absent groups in their absent forms,
// rejection reasons by their codes, the correlation only where the variances
// give one, and codes or texts no row can hold refused.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "capi/field_table.h"
#include "capi/residual_rows.h"
#include "fit/rejection.h"
#include "korvanis.h"
#include "od/fit_observation.h"

namespace korvanis::capi {
namespace {

// Owns the converted rows for the length of a test. The destructor releases them even when a
// failed ASSERT returns early. One result belongs in one Rows, since a copy would free the same
// array again.
struct Rows {
  ResidualRows r;
  ~Rows() { free_residual_rows(r.rows, r.count); }
};

// The common starting row: an optical observation with plain values and no optional group set.
// Tests add groups or spoil fields from here. It leaves dof at its default, which the first test
// expects to come out as 2.
od::FitObservation optical_row(std::string id) {
  od::FitObservation o;
  o.obs_id = std::move(id);
  o.obs_code = "F51";
  o.epoch_mjd_tdb = 60000.5;
  o.selected = true;
  o.ra_residual_arcsec = 0.25;
  o.dec_residual_arcsec = -0.5;
  o.chi2 = 1.5;
  o.probability = 0.47;
  return o;
}

TEST(ResidualRows, AbsentGroupsTakeTheirAbsentForms) {
  Rows rows;
  const std::vector<od::FitObservation> in = {optical_row("a")};
  auto out = residual_rows_to_c(in, std::nullopt);
  ASSERT_TRUE(out.has_value()) << out.error();
  // Ownership moves to the guard as soon as the conversion is known to have succeeded, before any
  // check that could end the test.
  rows.r = *out;
  ASSERT_EQ(rows.r.count, 1u);
  const CResidual& row = rows.r.rows[0];
  EXPECT_STREQ(row.obs_id, "a");
  EXPECT_EQ(row.object_id, nullptr);
  EXPECT_EQ(row.ast_cat, nullptr);
  EXPECT_STREQ(row.obs_code, "F51");
  EXPECT_EQ(row.dof, 2);
  EXPECT_EQ(row.selected, 1);
  // No decision is written as -1, since an integer field has no NaN to mark it absent.
  EXPECT_EQ(row.rejection_reason, -1);
  // NaN compares unequal even to itself, so these need isnan and not EXPECT_EQ.
  for (double v : {row.residual_cov_ra, row.residual_cov_dec, row.residual_cov_corr, row.rejection_criterion,
                   row.rejection_threshold, row.rejection_effective_threshold, row.rejection_information_loss,
                   row.cooks_distance, row.leverage, row.fractional_information, row.influence_information_loss,
                   row.along_track_arcsec, row.track_position_angle_deg, row.along_cross_covariance_arcsec2,
                   row.radar_residual, row.radar_chi2, row.radar_probability, row.radar_variance}) {
    EXPECT_TRUE(std::isnan(v));
  }
  EXPECT_EQ(row.radar_dof, 0);
  EXPECT_EQ(row.has_radar, 0);
  // The kind alone cannot mark a missing radar group, because the table test below expects the
  // delay code in that case too. A reader has to look at has_radar first.
  EXPECT_EQ(row.radar_kind, 0);
}

TEST(ResidualRows, GroupsThatArePresentAreCopied) {
  std::vector<od::FitObservation> in = {optical_row("a"), optical_row("b"), optical_row("")};
  // The four values are a 2 by 2 matrix: index 0 is the right ascension variance, index 3 the
  // declination variance, and index 1 the term between them.
  in[0].residual_covariance = std::array<double, 4>{0.04, -0.006, -0.006, 0.09};
  // The values are given by position. The checks below show the order: information loss, effective
  // threshold, reason, chi2, threshold.
  in[0].rejection = fit::RejectionDecision{0.3, 8.5, {fit::RejectionReason::Kind::Cmc2003, ""}, 9.7, 8.0, false};
  in[0].ast_cat = "Gaia2";
  in[1].residual_covariance = std::array<double, 4>{0.0, 0.0, 0.0, 0.09};  // no correlation from a zero variance
  // The nullopt is the radar variance, so this row has a radar group with one value missing.
  in[1].radar = od::RadarResidual{observations::RadarKind::Doppler, std::nullopt, 0.3, 0.09, 1, 0.76};
  Rows rows;
  auto out = residual_rows_to_c(in, std::string_view("2024 AB"));
  ASSERT_TRUE(out.has_value()) << out.error();
  rows.r = *out;
  const CResidual* r = rows.r.rows;
  EXPECT_STREQ(r[0].object_id, "2024 AB");
  EXPECT_STREQ(r[0].ast_cat, "Gaia2");
  EXPECT_EQ(r[0].residual_cov_ra, 0.04);
  EXPECT_EQ(r[0].residual_cov_dec, 0.09);
  // Worked through: 0.04 * 0.09 = 0.0036, its root is 0.06, and -0.006 / 0.06 gives -0.1.
  EXPECT_DOUBLE_EQ(r[0].residual_cov_corr, -0.006 / std::sqrt(0.04 * 0.09));
  EXPECT_EQ(r[0].rejection_reason, KORVANIS_REJECTION_CMC2003);
  EXPECT_EQ(r[0].rejection_criterion, 9.7);
  EXPECT_EQ(r[0].rejection_threshold, 8.0);
  EXPECT_EQ(r[0].rejection_effective_threshold, 8.5);
  EXPECT_EQ(r[0].rejection_information_loss, 0.3);
  EXPECT_EQ(r[1].residual_cov_ra, 0.0);
  // The variances themselves are still copied, zero included. Only the correlation is withheld, as
  // it would be 0 divided by 0.
  EXPECT_TRUE(std::isnan(r[1].residual_cov_corr));
  EXPECT_EQ(r[1].has_radar, 1);
  EXPECT_EQ(r[1].radar_kind, KORVANIS_RADAR_KIND_DOPPLER);
  EXPECT_EQ(r[1].radar_dof, 1);
  EXPECT_EQ(r[1].radar_residual, 0.3);
  // An absent value inside a present group also reads NaN, while has_radar stays 1.
  EXPECT_TRUE(std::isnan(r[1].radar_variance));
  EXPECT_EQ(r[2].obs_id, nullptr);  // an empty id is NULL
}

// How much of a row is there.
enum class Shape {
  Full,     // every group, each value its own
  Bare,     // no group at all
  Partial,  // a decision without its adaptive values, a track without its covariance, a Doppler row without
            // its variance, a covariance with a zero variance
  Huge,     // variances whose product overflows
};

// A row of the given shape, each value its own.
od::FitObservation full_row(std::string id, testing::Distinct& v, bool radar, Shape shape = Shape::Full) {
  // Starts from the optical row, fills each optional group, and lets the shape then take away or
  // change parts. Radar rows differ in station code, selection, dof and the extra radar group.
  od::FitObservation o = optical_row(std::move(id));
  o.obs_code = radar ? "253" : "G96";
  o.ast_cat = "cat" + o.obs_id;
  o.epoch_mjd_tdb = 60000.0 + v();
  o.selected = !radar;
  o.ra_residual_arcsec = v(), o.dec_residual_arcsec = v(), o.chi2 = v(), o.probability = v();
  // This is the row's own dof. The radar group carries a separate one, set to 1 below, so mixing
  // the two up would show.
  o.dof = radar ? 0 : 2;
  // The two off-diagonal terms come from separate calls and so differ, unlike in a real
  // covariance. That exposes a conversion that reads index 2 where index 1 is expected.
  o.residual_covariance = std::array<double, 4>{v(), v() / 8.0, v() / 8.0, v()};
  o.rejection = fit::RejectionDecision{v(), v(), {fit::RejectionReason::Kind::Adaptive, ""}, v(), v(), false};
  fit::ObservationInfluence influence;
  influence.leverage = v(), influence.information_loss = v(), influence.cooks_distance = v();
  influence.fractional_information = v();
  o.influence = influence;
  od::TrackResidual track;
  track.has_covariance = true;
  track.along_cross_covariance = {v(), v(), v(), v()};
  track.along_track_arcsec = v(), track.cross_track_arcsec = v(), track.along_track_error_arcsec = v();
  track.cross_track_error_arcsec = v(), track.track_position_angle_deg = v();
  o.track = track;
  if (radar) o.radar = od::RadarResidual{observations::RadarKind::Delay, v(), v(), v(), 1, v()};
  // Runs after everything is filled, so each case states only how it departs from a full row.
  switch (shape) {
    case Shape::Full:
      break;
    case Shape::Bare:
      o.ast_cat.reset(), o.residual_covariance.reset(), o.rejection.reset(), o.influence.reset(), o.track.reset();
      o.radar.reset();
      break;
    case Shape::Partial:
      (*o.residual_covariance)[0] = 0.0;
      // The decision itself stays; only its two optional values go. The row must keep its reason
      // code and thresholds while these two read NaN.
      o.rejection->effective_threshold.reset(), o.rejection->information_loss.reset();
      o.track->has_covariance = false;
      // The comma joins both changes under the one if, so an optical row, which has no radar
      // group, is never dereferenced.
      if (o.radar) o.radar->radar_kind = observations::RadarKind::Doppler, o.radar->radar_variance.reset();
      break;
    // The product of the two variances would be 1e400, beyond the largest double of about 1.8e308,
    // so it becomes infinite although each variance is finite.
    case Shape::Huge:
      (*o.residual_covariance)[0] = (*o.residual_covariance)[3] = 1e200;
      break;
  }
  return o;
}

// Enters each field of one C row beside the value worked out afresh from its source observation.
// Nothing is judged here; the caller runs check() once the rows are in. The prefix at, such as
// "rows[1].", tells equal field names apart.
void add_row(testing::FieldTable& t, const std::string& at, const CResidual& c, const od::FitObservation& o,
             const char* object_id) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // An empty id is expected as a null pointer, not as an empty text.
  t.text(at + "obs_id", c.obs_id, o.obs_id.empty() ? nullptr : o.obs_id.c_str());
  t.text(at + "object_id", c.object_id, object_id);
  t.text(at + "obs_code", c.obs_code, o.obs_code.c_str());
  t.text(at + "ast_cat", c.ast_cat, o.ast_cat ? o.ast_cat->c_str() : nullptr);
  t.number(at + "epoch_mjd_tdb", c.epoch_mjd_tdb, o.epoch_mjd_tdb);
  t.number(at + "ra_residual_arcsec", c.ra_residual_arcsec, o.ra_residual_arcsec);
  t.number(at + "dec_residual_arcsec", c.dec_residual_arcsec, o.dec_residual_arcsec);
  t.number(at + "chi2", c.chi2, o.chi2);
  t.number(at + "dof", c.dof, static_cast<double>(o.dof));
  t.number(at + "probability", c.probability, o.probability);
  t.number(at + "selected", c.selected, o.selected ? 1 : 0);
  // Absent groups read NaN (no rejection code -1, no radar 0 degrees of
  // freedom); the correlation only where both variances are positive and
  // their product finite.
  const auto& cov = o.residual_covariance;
  t.number(at + "residual_cov_ra", c.residual_cov_ra, cov ? (*cov)[0] : nan);
  t.number(at + "residual_cov_dec", c.residual_cov_dec, cov ? (*cov)[3] : nan);
  // A missing covariance makes the product NaN, and NaN > 0.0 is false, so that case falls to the
  // NaN branch without a test of its own.
  const double product = cov ? (*cov)[0] * (*cov)[3] : nan;
  // Both conditions are needed: a zero variance fails the first, while the overflowing product is
  // infinite, passes the first and fails the second.
  if (product > 0.0 && std::isfinite(product)) {
    // The comparison is entered as true or false against 1.0, because the conversion may round
    // differently from the formula used here.
    t.number(at + "residual_cov_corr within 1e-15",
             std::fabs(c.residual_cov_corr - (*cov)[1] / std::sqrt(product)) <= 1e-15, 1.0);
  } else {
    t.number(at + "residual_cov_corr", c.residual_cov_corr, nan);
  }
  const auto& d = o.rejection;
  // The fixed code is enough because full_row gives each decision the adaptive reason. The other
  // test covers a second reason.
  t.number(at + "rejection_reason", c.rejection_reason, d ? KORVANIS_REJECTION_ADAPTIVE : -1);
  t.number(at + "rejection_criterion", c.rejection_criterion, d ? d->chi2 : nan);
  t.number(at + "rejection_threshold", c.rejection_threshold, d ? d->threshold : nan);
  // Two levels can be missing, the decision or just this value, and both lead to NaN.
  t.number(at + "rejection_effective_threshold", c.rejection_effective_threshold,
           d ? d->effective_threshold.value_or(nan) : nan);
  t.number(at + "rejection_information_loss", c.rejection_information_loss, d ? d->information_loss.value_or(nan) : nan);
  const auto& i = o.influence;
  t.number(at + "cooks_distance", c.cooks_distance, i ? i->cooks_distance : nan);
  t.number(at + "leverage", c.leverage, i ? i->leverage : nan);
  t.number(at + "fractional_information", c.fractional_information, i ? i->fractional_information : nan);
  t.number(at + "influence_information_loss", c.influence_information_loss, i ? i->information_loss : nan);
  const auto& k = o.track;
  t.number(at + "along_track_arcsec", c.along_track_arcsec, k ? k->along_track_arcsec : nan);
  t.number(at + "cross_track_arcsec", c.cross_track_arcsec, k ? k->cross_track_arcsec : nan);
  t.number(at + "along_track_error_arcsec", c.along_track_error_arcsec, k ? k->along_track_error_arcsec : nan);
  t.number(at + "cross_track_error_arcsec", c.cross_track_error_arcsec, k ? k->cross_track_error_arcsec : nan);
  t.number(at + "track_position_angle_deg", c.track_position_angle_deg, k ? k->track_position_angle_deg : nan);
  // The conditional binds more loosely than &&, so the value is read only when there is a track
  // that also has a covariance. A track without one still supplies the fields above.
  t.number(at + "along_cross_covariance_arcsec2", c.along_cross_covariance_arcsec2,
           k && k->has_covariance ? k->along_cross_covariance[1] : nan);
  const auto& radar = o.radar;
  t.number(at + "radar_residual", c.radar_residual, radar ? radar->radar_residual : nan);
  t.number(at + "radar_chi2", c.radar_chi2, radar ? radar->radar_chi2 : nan);
  t.number(at + "radar_probability", c.radar_probability, radar ? radar->radar_probability : nan);
  t.number(at + "radar_variance", c.radar_variance, radar ? radar->radar_variance.value_or(nan) : nan);
  t.number(at + "radar_dof", c.radar_dof, radar ? 1 : 0);
  t.number(at + "has_radar", c.has_radar, radar ? 1 : 0);
  // A row without radar expects the delay code as well, so the kind means something only together
  // with has_radar.
  t.number(at + "radar_kind", c.radar_kind,
           radar && radar->radar_kind == observations::RadarKind::Doppler ? KORVANIS_RADAR_KIND_DOPPLER
                                                                          : KORVANIS_RADAR_KIND_DELAY);
}

// Every field of every row holds its own row's value: one row, and several
// rows with optical and radar rows mixed, groups present, absent or in part,
// and the object id given or not.
TEST(ResidualRows, EveryFieldOfEveryRowHoldsItsSource) {
  struct Case {
    const char* what;
    std::vector<bool> radar;
    const char* object_id;
    std::vector<Shape> shapes;  // by row; Full when not given
  } cases[] = {
      {"one optical row", {false}, nullptr, {}},
      {"one radar row", {true}, "2024 AB", {}},
      {"several rows", {false, true, false, true}, "(99942)", {}},
      {"rows without groups", {false, true}, nullptr, {Shape::Bare, Shape::Bare}},
      {"rows in part", {false, true, true}, "x", {Shape::Partial, Shape::Partial, Shape::Full}},
      {"an overflowing covariance", {false}, nullptr, {Shape::Huge}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One source of values serves the whole case, so rows differ from each other too and a value
    // copied from a neighbouring row is caught.
    testing::Distinct v{0.0};
    std::vector<od::FitObservation> in;
    for (std::size_t i = 0; i < c.radar.size(); ++i) {
      // An empty shapes list means full rows throughout. Otherwise it needs one shape per row, as
      // it is indexed alongside radar.
      in.push_back(full_row("r" + std::to_string(i), v, c.radar[i], c.shapes.empty() ? Shape::Full : c.shapes[i]));
    }
    auto out = residual_rows_to_c(in, c.object_id ? std::optional<std::string_view>(c.object_id) : std::nullopt);
    ASSERT_TRUE(out.has_value()) << out.error();
    Rows rows;
    rows.r = *out;
    ASSERT_EQ(rows.r.count, in.size());
    testing::FieldTable t;
    for (std::size_t i = 0; i < in.size(); ++i) {
      add_row(t, "rows[" + std::to_string(i) + "].", rows.r.rows[i], in[i], c.object_id);
    }
    t.check();
  }
}

// An empty input is a success, not an error. The result has a null array and needs no guard to
// free it.
TEST(ResidualRows, NoRowsGiveNoArray) {
  const auto out = residual_rows_to_c({}, std::nullopt);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->rows, nullptr);
  EXPECT_EQ(out->count, 0u);
}

TEST(ResidualRows, ValuesNoRowCanHoldAreRefused) {
  std::vector<od::FitObservation> in = {optical_row("a"), optical_row("b")};
  // Four characters where a code may have at most three. The fault is in the second row, so the
  // message must say index 1, counted from zero, after a row that converts well.
  in[1].obs_code = "F51X";
  auto out = residual_rows_to_c(in, std::nullopt);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "residual 1: obs_code \"F51X\" is longer than 3 bytes");
  // The code is put right first; otherwise the old error could come back and hide the one under
  // test.
  in[1].obs_code = "F51";
  // The explicit length keeps the NUL and what follows it. Built from the literal alone, the
  // string would end after "Ga" and be valid.
  in[1].ast_cat = std::string("Ga\0ia", 5);
  out = residual_rows_to_c(in, std::nullopt);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "residual 1: ast_cat holds a NUL byte at index 2, which a C string cannot carry");
}

// A row no C row can hold is refused by its index wherever it stands: alone,
// first or last of several, for each field the rows check.
TEST(ResidualRows, ARowNoCRowCanHoldIsNamedWhereverItStands) {
  // Each check spoils one field through a function that captures nothing, which is what lets a
  // lambda convert to the plain function pointer.
  struct Check {
    const char* what;
    void (*spoil)(od::FitObservation&);
    std::string text;  // after "residual {i}: "
  } checks[] = {
      {"obs_code", [](od::FitObservation& o) { o.obs_code = "F51X"; }, "obs_code \"F51X\" is longer than 3 bytes"},
      {"obs_id", [](od::FitObservation& o) { o.obs_id = std::string("a\0b", 3); },
       "obs_id holds a NUL byte at index 1, which a C string cannot carry"},
      {"ast_cat", [](od::FitObservation& o) { o.ast_cat = std::string("Ga\0ia", 5); },
       "ast_cat holds a NUL byte at index 2, which a C string cannot carry"},
  };
  struct Position {
    const char* what;
    // bad is a zero-based index and must be below count, because it picks the row to spoil.
    std::size_t count, bad;
  } positions[] = {{"alone", 1, 0}, {"first of three", 3, 0}, {"last of three", 3, 2}};
  // Three fields at three positions make nine conversions, each with exactly one spoiled row among
  // otherwise valid ones.
  for (const Check& check : checks) {
    for (const Position& at : positions) {
      SCOPED_TRACE(std::string(check.what) + ", " + at.what);
      std::vector<od::FitObservation> in;
      for (std::size_t i = 0; i < at.count; ++i) in.push_back(optical_row("r" + std::to_string(i)));
      check.spoil(in[at.bad]);
      // A refused conversion holds an error in place of rows, so there is nothing here for the
      // test to release.
      const auto out = residual_rows_to_c(in, std::nullopt);
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error(), "residual " + std::to_string(at.bad) + ": " + check.text);
    }
  }
}

}  // namespace
}  // namespace korvanis::capi
