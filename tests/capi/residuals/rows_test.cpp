// Fit observations as C residual rows: absent groups in their absent forms,
// rejection reasons by their codes, the correlation only where the variances
// give one, and codes or texts no row can hold refused.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "capi/residual_rows.h"
#include "fit/rejection.h"
#include "korvanis.h"
#include "od/fit_observation.h"

namespace korvanis::capi {
namespace {

struct Rows {
  ResidualRows r;
  ~Rows() { free_residual_rows(r.rows, r.count); }
};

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
  rows.r = *out;
  ASSERT_EQ(rows.r.count, 1u);
  const CResidual& row = rows.r.rows[0];
  EXPECT_STREQ(row.obs_id, "a");
  EXPECT_EQ(row.object_id, nullptr);
  EXPECT_EQ(row.ast_cat, nullptr);
  EXPECT_STREQ(row.obs_code, "F51");
  EXPECT_EQ(row.dof, 2);
  EXPECT_EQ(row.selected, 1);
  EXPECT_EQ(row.rejection_reason, -1);
  for (double v : {row.residual_cov_ra, row.residual_cov_dec, row.residual_cov_corr, row.rejection_criterion,
                   row.rejection_threshold, row.rejection_effective_threshold, row.rejection_information_loss,
                   row.cooks_distance, row.leverage, row.fractional_information, row.influence_information_loss,
                   row.along_track_arcsec, row.track_position_angle_deg, row.along_cross_covariance_arcsec2,
                   row.radar_residual, row.radar_chi2, row.radar_probability, row.radar_variance}) {
    EXPECT_TRUE(std::isnan(v));
  }
  EXPECT_EQ(row.radar_dof, 0);
  EXPECT_EQ(row.has_radar, 0);
  EXPECT_EQ(row.radar_kind, 0);
}

TEST(ResidualRows, GroupsThatArePresentAreCopied) {
  std::vector<od::FitObservation> in = {optical_row("a"), optical_row("b"), optical_row("")};
  in[0].residual_covariance = std::array<double, 4>{0.04, -0.006, -0.006, 0.09};
  in[0].rejection = fit::RejectionDecision{0.3, 8.5, {fit::RejectionReason::Kind::Cmc2003, ""}, 9.7, 8.0, false};
  in[0].ast_cat = "Gaia2";
  in[1].residual_covariance = std::array<double, 4>{0.0, 0.0, 0.0, 0.09};  // no correlation from a zero variance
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
  EXPECT_DOUBLE_EQ(r[0].residual_cov_corr, -0.006 / std::sqrt(0.04 * 0.09));
  EXPECT_EQ(r[0].rejection_reason, KORVANIS_REJECTION_CMC2003);
  EXPECT_EQ(r[0].rejection_criterion, 9.7);
  EXPECT_EQ(r[0].rejection_threshold, 8.0);
  EXPECT_EQ(r[0].rejection_effective_threshold, 8.5);
  EXPECT_EQ(r[0].rejection_information_loss, 0.3);
  EXPECT_EQ(r[1].residual_cov_ra, 0.0);
  EXPECT_TRUE(std::isnan(r[1].residual_cov_corr));
  EXPECT_EQ(r[1].has_radar, 1);
  EXPECT_EQ(r[1].radar_kind, KORVANIS_RADAR_KIND_DOPPLER);
  EXPECT_EQ(r[1].radar_dof, 1);
  EXPECT_EQ(r[1].radar_residual, 0.3);
  EXPECT_TRUE(std::isnan(r[1].radar_variance));
  EXPECT_EQ(r[2].obs_id, nullptr);  // an empty id is NULL
}

TEST(ResidualRows, NoRowsGiveNoArray) {
  const auto out = residual_rows_to_c({}, std::nullopt);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->rows, nullptr);
  EXPECT_EQ(out->count, 0u);
}

TEST(ResidualRows, ValuesNoRowCanHoldAreRefused) {
  std::vector<od::FitObservation> in = {optical_row("a"), optical_row("b")};
  in[1].obs_code = "F51X";
  auto out = residual_rows_to_c(in, std::nullopt);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "residual 1: obs_code \"F51X\" is longer than 3 bytes");
  in[1].obs_code = "F51";
  in[1].ast_cat = std::string("Ga\0ia", 5);
  out = residual_rows_to_c(in, std::nullopt);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "residual 1: ast_cat holds a NUL byte at index 2, which a C string cannot carry");
}

}  // namespace
}  // namespace korvanis::capi
