/*
 * Sends C records into the orbit table and back out, checks that they return unchanged, and then
 * feeds the result in once more. FullRecord supplies a record with its optional blocks filled in,
 * and expect_same_record compares two records field by field, following the pointers into their
 * arrays. Floating-point fields get a tolerance of a few last bits because element angles pass
 * through radians, while codes, flags and lengths must match exactly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "capi/orbit_conversion.h"
#include "fixtures.h"

namespace korvanis::capi {
namespace {

using testing::blank_orbit;

// Degrees go to radians and back: equal to the last bit or two.
void expect_same(double got, double want, const std::string& what) {
  // NaN marks an absent value in a record and is not equal to itself, so it needs a test of its
  // own; EXPECT_NEAR would fail on it.
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << what;
    return;
  }
  // The tolerance is relative above 1 and absolute below it: an angle of 359.5 may differ by about
  // 1.4e-13, a value of 0.2 by 4e-16.
  EXPECT_NEAR(got, want, 4e-16 * std::max(1.0, std::abs(want))) << what;
}

// Taking references to arrays keeps the length N in the type, so both sides must have the same
// size and no count is passed. The label gains the index, as in "elements[5]".
template <std::size_t N>
void expect_same(const double (&got)[N], const double (&want)[N], const std::string& what) {
  for (std::size_t k = 0; k < N; ++k) expect_same(got[k], want[k], what + "[" + std::to_string(k) + "]");
}

bool same_column(const CParamColumn& a, const CParamColumn& b) {
  return a.kind == b.kind && a.index == b.index && a.segment == b.segment && a.component == b.component;
}

// A Keplerian record with every block, its entries already in ascending order.
struct FullRecord {
  // The record points into the arrays of this object. The object must therefore outlive every copy
  // of its record, and copying a FullRecord would leave the new record pointing at the old arrays.
  CThrustArc arcs[2];
  double dv[2][3] = {{1e-6, 2e-6, 3e-6}, {-1e-6, 0.0, 5e-7}};
  double dv_cov[2][9] = {{1e-12, 0, 0, 0, 2e-12, 0, 0, 0, 3e-12}, {4e-12, 1e-13, 0, 1e-13, 5e-12, 0, 0, 0, 6e-12}};
  // The outbound arrays are sorted by column, here kinds 0, 1 and 3. Entries listed in another
  // order would come back rearranged and fail the comparison by position.
  CStateParamCross state_cross[3] = {{{0, 0, 0, 0}, {1e-9, 2e-9, 3e-9, 4e-9, 5e-9, 6e-9}},
                                     {{1, 0, 0, 0}, {-1e-9, -2e-9, -3e-9, -4e-9, -5e-9, -6e-9}},
                                     {{3, 0, 1, 2}, {7e-9, 8e-9, 9e-9, 1e-8, 1.1e-8, 1.2e-8}}};
  CParamPairCross pair_cross[2] = {{{0, 0, 0, 0}, {1, 0, 0, 0}, 1e-5}, {{2, 0, 0, 0}, {3, 0, 1, 2}, -2e-5}};
  COrbit record = blank_orbit(1);

  FullRecord() {
    std::memset(arcs, 0, sizeof arcs);
    // Fields that a steering law does not use are set to zero, the direction here and the two
    // angles in the next arc, because the comparison covers them too. The NAN in the next arc
    // stands for an absent isp_s.
    arcs[0] = CThrustArc{60000.0, 60010.0, 0.09, 500.0, 3000.0, 0, 0.1, -0.2, {0, 0, 0}, 50.0, 399};
    arcs[1] = CThrustArc{60020.0, 60030.0, 0.05, 480.0, NAN, 2, 0, 0, {0.0, 0.6, 0.8}, 10.0, 10};
    COrbit& r = record;
    r.state.has_covariance = 1;
    for (int i = 0; i < 6; ++i) {
      // Symmetric by construction, since the factor depends on i + j: [2][2] is 5e-8, and [1][2]
      // and [2][1] are both 4e-10.
      for (int j = 0; j < 6; ++j) r.state.covariance[6 * i + j] = (i == j ? 1e-8 : 1e-10) * (1 + i + j);
    }
    r.state.has_non_grav_cross = 1;
    // Each entry has its own value, from 1e-11 to 1.8e-10, so an entry that ends up in the wrong
    // place shows.
    for (int k = 0; k < 18; ++k) r.state.non_grav_cross[k] = 1e-11 * (k + 1);
    r.a1 = 1e-8;
    r.a2 = -2e-9;
    r.a3 = 3e-10;
    r.ng_alpha = 0.1112620426;
    r.ng_r0 = 2.808;
    r.ng_m = 2.15;
    r.ng_n = 5.093;
    r.ng_k = 4.6142;
    r.non_grav_dt = 12.5;
    r.non_grav_dt_variance = 0.25;
    r.has_non_grav_cov = 1;
    for (int k = 0; k < 9; ++k) r.non_grav_cov[k] = 1e-18 * (k % 4 + 1);
    r.phot_system = 1;
    r.h_mag = 19.1;
    r.slope1 = 0.2;
    r.slope2 = 0.3;
    r.has_phot_covariance = 1;
    // This matrix has to be symmetric, as an asymmetric photometric covariance is refused on the
    // way in.
    const double phot[9] = {0.1, 0.01, 0.02, 0.01, 0.2, 0.03, 0.02, 0.03, 0.3};
    std::memcpy(r.phot_covariance, phot, sizeof phot);
    r.thrust_arcs = arcs;
    r.thrust_arcs_len = 2;
    r.dv_corrections = dv;
    r.dv_corrections_len = 2;
    r.correction_covariances = dv_cov;
    r.correction_covariances_len = 2;
    r.has_srp = 1;
    r.srp_amrat = 0.01;
    r.srp_cr = 1.3;
    r.srp_amrat_variance = 1e-6;
    r.state_param_cross = state_cross;
    r.state_param_cross_len = 3;
    r.param_pair_cross = pair_cross;
    r.param_pair_cross_len = 2;
  }
};

void expect_same_record(const COrbit& got, const COrbit& want) {
  expect_same(got.state.epoch_mjd_tdb, want.state.epoch_mjd_tdb, "epoch");
  expect_same(got.state.elements, want.state.elements, "elements");
  EXPECT_EQ(got.state.has_covariance, want.state.has_covariance);
  expect_same(got.state.covariance, want.state.covariance, "covariance");
  EXPECT_EQ(got.state.representation, want.state.representation);
  EXPECT_EQ(got.state.frame, want.state.frame);
  EXPECT_EQ(got.state.origin, want.state.origin);
  EXPECT_EQ(got.state.has_non_grav_cross, want.state.has_non_grav_cross);
  expect_same(got.state.non_grav_cross, want.state.non_grav_cross, "non_grav_cross");
  // Only the first element spells out std::tuple; it fixes the type of the list, and the bare
  // braces that follow are converted to it.
  for (const auto& [g, w, name] : {std::tuple{got.a1, want.a1, "a1"}, {got.a2, want.a2, "a2"}, {got.a3, want.a3, "a3"},
                                   {got.ng_alpha, want.ng_alpha, "ng_alpha"}, {got.ng_r0, want.ng_r0, "ng_r0"},
                                   {got.ng_m, want.ng_m, "ng_m"}, {got.ng_n, want.ng_n, "ng_n"},
                                   {got.ng_k, want.ng_k, "ng_k"}, {got.non_grav_dt, want.non_grav_dt, "dt"},
                                   {got.non_grav_dt_variance, want.non_grav_dt_variance, "dt variance"},
                                   {got.h_mag, want.h_mag, "h_mag"}, {got.slope1, want.slope1, "slope1"},
                                   {got.slope2, want.slope2, "slope2"}, {got.srp_amrat, want.srp_amrat, "amrat"},
                                   {got.srp_cr, want.srp_cr, "cr"},
                                   {got.srp_amrat_variance, want.srp_amrat_variance, "amrat variance"}}) {
    expect_same(g, w, name);
  }
  EXPECT_EQ(got.has_non_grav_cov, want.has_non_grav_cov);
  expect_same(got.non_grav_cov, want.non_grav_cov, "non_grav_cov");
  EXPECT_EQ(got.phot_system, want.phot_system);
  EXPECT_EQ(got.has_phot_covariance, want.has_phot_covariance);
  expect_same(got.phot_covariance, want.phot_covariance, "phot_covariance");
  EXPECT_EQ(got.has_srp, want.has_srp);

  // Lengths are asserted before the loops so that a shorter array in got is not read past its end.
  // A failed ASSERT leaves this helper only, and the calling test goes on.
  ASSERT_EQ(got.thrust_arcs_len, want.thrust_arcs_len);
  for (std::size_t k = 0; k < want.thrust_arcs_len; ++k) {
    const CThrustArc &g = got.thrust_arcs[k], &w = want.thrust_arcs[k];
    EXPECT_EQ(g.steering_law, w.steering_law);
    EXPECT_EQ(g.central_body, w.central_body);
    for (const auto& [a, b] : {std::pair{g.start_mjd_tdb, w.start_mjd_tdb}, {g.end_mjd_tdb, w.end_mjd_tdb},
                               {g.thrust_n, w.thrust_n}, {g.mass_kg, w.mass_kg}, {g.isp_s, w.isp_s},
                               {g.alpha_rad, w.alpha_rad}, {g.beta_rad, w.beta_rad}, {g.sharpness, w.sharpness}}) {
      expect_same(a, b, "arc " + std::to_string(k));
    }
    expect_same(g.direction, w.direction, "direction");
  }
  ASSERT_EQ(got.dv_corrections_len, want.dv_corrections_len);
  for (std::size_t k = 0; k < want.dv_corrections_len; ++k) expect_same(got.dv_corrections[k], want.dv_corrections[k], "dv");
  ASSERT_EQ(got.correction_covariances_len, want.correction_covariances_len);
  for (std::size_t k = 0; k < want.correction_covariances_len; ++k) {
    expect_same(got.correction_covariances[k], want.correction_covariances[k], "dv covariance");
  }
  ASSERT_EQ(got.state_param_cross_len, want.state_param_cross_len);
  for (std::size_t k = 0; k < want.state_param_cross_len; ++k) {
    EXPECT_TRUE(same_column(got.state_param_cross[k].column, want.state_param_cross[k].column)) << k;
    expect_same(got.state_param_cross[k].values, want.state_param_cross[k].values, "state cross");
  }
  ASSERT_EQ(got.param_pair_cross_len, want.param_pair_cross_len);
  for (std::size_t k = 0; k < want.param_pair_cross_len; ++k) {
    EXPECT_TRUE(same_column(got.param_pair_cross[k].a, want.param_pair_cross[k].a)) << k;
    EXPECT_TRUE(same_column(got.param_pair_cross[k].b, want.param_pair_cross[k].b)) << k;
    // Compared exactly because a covariance between two parameters has no angle to convert, unlike
    // the state cross terms above.
    EXPECT_EQ(got.param_pair_cross[k].value, want.param_pair_cross[k].value);
  }
  // Compared with null rather than with want, since the conversion puts ids in the batch's arrays
  // and not in the records.
  EXPECT_EQ(got.orbit_id, nullptr);
  EXPECT_EQ(got.object_id, nullptr);
}

TEST(RoundTripTest, BatchThroughTheTableKeepsEveryBlock) {
  FullRecord full;
  // Records 0 and 2 are copies that share the arrays inside full, so full has to stay alive for as
  // long as they are read.
  COrbit records[3] = {full.record, blank_orbit(1), full.record};
  // The middle record: a Marsden cross block without any non-gravitational block.
  records[1].state.has_covariance = 1;
  records[1].state.covariance[0] = 1e-8;
  records[1].state.has_non_grav_cross = 1;
  // Index 17 is state row 5, parameter column 2 (5 * 3 + 2). Row 5 is an angle, so the value goes
  // through the scaling both ways.
  records[1].state.non_grav_cross[17] = 4e-11;
  records[2].state.frame = 1;
  records[2].state.origin = 0;
  // Close to a full turn, so wrapping the angle to -0.5 on either leg would show.
  records[2].state.elements[5] = 359.5;
  char a[] = "K24Y04R", b[] = "two", c[] = "three";
  char object[] = "2024 YR4";
  char* orbit_ids[] = {a, b, c};
  char* object_ids[] = {object, nullptr, nullptr};
  const COrbitsBatch in{records, orbit_ids, object_ids, 3};

  const auto table = orbits_from_c_batch(in);
  ASSERT_TRUE(table.has_value()) << table.error().text;
  // The cross block alone must not create a non-gravitational block, or the record would come back
  // with has_non_grav_cov set.
  ASSERT_FALSE(table->non_grav()[1].has_value());
  auto out = orbits_to_c_batch(*table);
  ASSERT_TRUE(out.has_value()) << out.error();
  ASSERT_EQ(out->count, 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    expect_same_record(out->orbits[i], records[i]);
    EXPECT_STREQ(out->orbit_ids[i], orbit_ids[i]);
    if (object_ids[i]) {
      EXPECT_STREQ(out->object_ids[i], object_ids[i]);
    } else {
      // A missing object id must come back as null and not as an empty string.
      EXPECT_EQ(out->object_ids[i], nullptr);
    }
  }
  // The copy owns its arrays: the caller's are never pointed to.
  EXPECT_NE(out->orbits[0].thrust_arcs, full.arcs);
  EXPECT_NE(out->orbits[0].state_param_cross, full.state_cross);

  // Once more through the table: the batch is a fixed point.
  const auto again = orbits_from_c_batch(*out);
  ASSERT_TRUE(again.has_value()) << again.error().text;
  EXPECT_EQ(again->thrust()[0], table->thrust()[0]);
  // Compared with == and no tolerance: for these values the extra trip through degrees must give
  // back the same radians.
  EXPECT_EQ(*again->wide_cross_covariance(2), *table->wide_cross_covariance(2));
  EXPECT_EQ(again->non_grav()[0], table->non_grav()[0]);
  // Comes after the last read of the arrays in out. The release also resets the count, which the
  // next line checks.
  release_c_orbits_batch(*out);
  EXPECT_EQ(out->count, 0u);
}

}  // namespace
}  // namespace korvanis::capi
