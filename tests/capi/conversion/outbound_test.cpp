/*
 * Checks how the internal orbit table is written out as a batch of C records, how that batch is
 * released, and how orbit_to_icrf extracts a single row. Tests build a table with table_of, attach
 * optional blocks to its rows, convert it and look at the raw C fields. Several then pass the
 * record back through an inbound conversion to show that nothing was added or lost. A converted
 * batch owns heap arrays that must go back through release_c_orbits_batch, which OwnedBatch does
 * when it leaves scope. Element angles leave the table in radians and arrive in degrees.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "capi/orbit_conversion.h"
#include "fixtures.h"

namespace korvanis::capi {
namespace {

using orbits::ParameterIdentity;
using testing::blank_orbit;
using testing::kNaN;
using testing::kPi;

// A batch owned by the test; released however the test ends.
struct OwnedBatch {
  // Starts as the empty batch, so the destructor has nothing to free if an ASSERT ends the test
  // before the conversion result is stored. An OwnedBatch must not be copied, because both copies
  // would release the same arrays.
  COrbitsBatch batch{nullptr, nullptr, nullptr, 0};
  ~OwnedBatch() { release_c_orbits_batch(batch); }
};

orbits::Orbits table_of(std::vector<coords::Coordinate> coords, std::vector<std::string> ids = {}) {
  if (ids.empty()) {
    for (std::size_t i = 0; i < coords.size(); ++i) ids.push_back("orbit_" + std::to_string(i));
  }
  // Callers must pass rows that new_ accepts: one representation throughout and, when ids are
  // given, one id for each row.
  return *orbits::Orbits::new_(std::move(ids), std::move(coords));
}

coords::Coordinate keplerian() {
  coords::Coordinate c;
  c.representation = coords::Representation::Keplerian;
  c.t = time::Epoch::tdb(60000.0);
  // The last four elements are radians. On output kPi / 4 becomes 45 degrees and 1.0 becomes 180 /
  // pi.
  c.elements = {2.5, 0.1, kPi / 4, 1.0, 2.0, 3.0};
  return c;
}

TEST(OutboundConversionTest, EmptyTableGivesTheEmptyBatch) {
  const auto b = orbits_to_c_batch(table_of({}));
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->orbits, nullptr);
  EXPECT_EQ(b->orbit_ids, nullptr);
  EXPECT_EQ(b->object_ids, nullptr);
  EXPECT_EQ(b->count, 0u);
}

TEST(OutboundConversionTest, AbsentBlocksAreWrittenAsTheRecordsAbsentValues) {
  OwnedBatch owned;
  auto b = orbits_to_c_batch(table_of({keplerian()}));
  ASSERT_TRUE(b.has_value()) << b.error();
  owned.batch = *b;
  const COrbit& r = owned.batch.orbits[0];
  EXPECT_DOUBLE_EQ(r.state.elements[2], 45.0);
  EXPECT_DOUBLE_EQ(r.state.elements[3], 180.0 / kPi);
  EXPECT_EQ(r.state.elements[0], 2.5);
  EXPECT_EQ(r.state.has_covariance, 0);
  EXPECT_EQ(r.state.has_non_grav_cross, 0);
  EXPECT_EQ(r.state.representation, 1);
  EXPECT_EQ(r.state.origin, 10);
  // Ids are written to the batch's own arrays, checked further down, and the id pointers inside
  // the record stay null.
  EXPECT_EQ(r.orbit_id, nullptr);
  EXPECT_EQ(r.object_id, nullptr);
  EXPECT_EQ(r.phot_system, -1);
  EXPECT_TRUE(std::isnan(r.h_mag));
  // Absence is written in more than one way: NaN for the dt fields, plain 0.0 for a1, -1 for the
  // photometric system and a zero flag for the SRP block.
  EXPECT_TRUE(std::isnan(r.non_grav_dt) && std::isnan(r.non_grav_dt_variance));
  EXPECT_EQ(r.a1, 0.0);
  EXPECT_EQ(r.has_non_grav_cov, 0);
  EXPECT_EQ(r.has_srp, 0);
  EXPECT_TRUE(std::isnan(r.srp_amrat_variance));
  EXPECT_EQ(r.thrust_arcs, nullptr);
  EXPECT_EQ(r.state_param_cross, nullptr);
  EXPECT_EQ(r.param_pair_cross_len, 0u);
  EXPECT_STREQ(owned.batch.orbit_ids[0], "orbit_0");
  // The object_ids array exists even when no row has an object id; the entry is null, not the
  // array.
  EXPECT_EQ(owned.batch.object_ids[0], nullptr);
  // Read back, the record is the row again, with nothing added.
  const auto back = ephemeris_orbits_from_c_records(&r, 1);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_FALSE(back->non_grav()[0] || back->photometry()[0] || back->thrust()[0] || back->srp()[0]);
}

TEST(OutboundConversionTest, CovarianceIsScaledToDegrees) {
  coords::Coordinate c = keplerian();
  c.covariance.emplace();
  c.covariance->fill(1.0);
  OwnedBatch owned;
  owned.batch = *orbits_to_c_batch(table_of({c}));
  const double k = 180.0 / kPi;
  // Entry [2][2] relates two angles and is scaled twice, [0][2] relates a length and an angle and
  // is scaled once, and [0][0] stays as it is.
  EXPECT_DOUBLE_EQ(owned.batch.orbits[0].state.covariance[2 * 6 + 2], k * k);
  EXPECT_DOUBLE_EQ(owned.batch.orbits[0].state.covariance[0 * 6 + 2], k);
  EXPECT_EQ(owned.batch.orbits[0].state.covariance[0], 1.0);
  EXPECT_EQ(owned.batch.orbits[0].state.has_covariance, 1);
}

TEST(OutboundConversionTest, MarsdenCovarianceFlagFollowsTheMarsdenBlock) {
  coords::Coordinate c = keplerian();
  c.covariance.emplace();
  c.extended_covariance = coords::ExtendedCovariance{};
  c.extended_covariance->cross.fill(0.5);
  // The A1-A3 covariance can come from two places, so the two are given different contents: 1 to 9
  // here and all nines in the block of row 2. The value that arrives in the record then tells
  // which source was used.
  c.extended_covariance->params = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  auto table = table_of({c, c, c});
  table.non_grav()[1] = orbits::NonGravParams{.a2 = 1e-9};  // no covariance of its own
  table.non_grav()[2] = orbits::NonGravParams{.covariance = orbits::Matrix3{9, 9, 9, 9, 9, 9, 9, 9, 9}};
  OwnedBatch owned;
  owned.batch = *orbits_to_c_batch(table);
  const COrbit* r = owned.batch.orbits;
  // Row 0 has no Marsden block: no A1-A3 covariance either, only the cross rows.
  EXPECT_EQ(r[0].has_non_grav_cov, 0);
  EXPECT_EQ(r[0].non_grav_cov[0], 0.0);
  EXPECT_EQ(r[0].state.has_non_grav_cross, 1);
  // Index 3 * 2 is state row 2, the first angle, and parameter column 0. Its 0.5 becomes about
  // 28.65, while row 0 of the same block is not an angle and keeps 0.5.
  EXPECT_DOUBLE_EQ(r[0].state.non_grav_cross[3 * 2], 0.5 * 180.0 / kPi);
  EXPECT_EQ(r[0].state.non_grav_cross[0], 0.5);
  EXPECT_EQ(r[1].has_non_grav_cov, 1);
  EXPECT_EQ(r[1].non_grav_cov[8], 9.0);  // the extended block's A1-A3 covariance
  EXPECT_EQ(r[1].non_grav_cov[0], 1.0);
  EXPECT_EQ(r[2].has_non_grav_cov, 1);
  EXPECT_EQ(r[2].non_grav_cov[0], 9.0);  // its own covariance first

  // Row 0 read back has no non-gravitational block.
  const auto back = impact_orbits_from_c_records(r, 3);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_FALSE(back->non_grav()[0].has_value());
  EXPECT_EQ(back->non_grav()[1]->a2, 1e-9);
  // The table's block in row 1 had no covariance of its own. After the round trip it has one,
  // filled from the extended block's values.
  EXPECT_EQ(back->non_grav()[1]->covariance, (orbits::Matrix3{1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(OutboundConversionTest, BlocksAreWrittenAsStored) {
  auto table = table_of({keplerian()});
  table.non_grav()[0] = orbits::NonGravParams{.non_grav_dt = 12.5, .a1 = 1e-8, .ng_m = 2.15};
  table.srp()[0] = orbits::SRPForceParams{.srp_amrat = 0.01, .srp_cr = 1.2};
  table.photometry()[0] = orbits::PhotometricParams{.covariance = orbits::Matrix3{1, 0, 0, 0, 1, 0, 0, 0, 1},
                                                    .h = 19.1,
                                                    .slope1 = 0.2,
                                                    .slope2 = 0.3,
                                                    .model = orbits::PhotometricModel::HG1G2};
  OwnedBatch owned;
  owned.batch = *orbits_to_c_batch(table);
  const COrbit& r = owned.batch.orbits[0];
  EXPECT_EQ(r.non_grav_dt, 12.5);
  // The variance was not set in the block, so it is written as NaN although dt itself is present.
  EXPECT_TRUE(std::isnan(r.non_grav_dt_variance));
  EXPECT_EQ(r.a1, 1e-8);
  // Not set above, so this is the default that NonGravParams gives ng_alpha.
  EXPECT_EQ(r.ng_alpha, 1.0);
  EXPECT_EQ(r.ng_m, 2.15);
  EXPECT_EQ(r.has_non_grav_cov, 0);
  EXPECT_EQ(r.has_srp, 1);
  EXPECT_EQ(r.srp_amrat, 0.01);
  EXPECT_EQ(r.srp_cr, 1.2);
  EXPECT_TRUE(std::isnan(r.srp_amrat_variance));  // read back as no prior
  EXPECT_EQ(r.phot_system, 1);
  EXPECT_EQ(r.h_mag, 19.1);
  EXPECT_EQ(r.slope2, 0.3);
  EXPECT_EQ(r.has_phot_covariance, 1);
  EXPECT_EQ(r.phot_covariance[4], 1.0);
  const auto back = ephemeris_orbits_from_c_records(&r, 1);
  ASSERT_TRUE(back.has_value()) << back.error();
  // NaN is not equal to itself, so these comparisons can hold only if the NaN variances are read
  // back as absent values.
  EXPECT_EQ(back->non_grav()[0], table.non_grav()[0]);
  EXPECT_EQ(back->srp()[0], table.srp()[0]);
  EXPECT_EQ(back->photometry()[0], table.photometry()[0]);
}

TEST(OutboundConversionTest, ThrustIsExportedAndReadBack) {
  orbits::ThrustParams thrust;
  // The three arcs cover the three steering tags: the constant RTN angles are written as 0, the
  // fixed inertial direction as 2, and the arc that leaves steering at its default as 1.
  thrust.arcs.push_back(orbits::ThrustArc{.isp_s = 3000.0,
                                          .steering = orbits::ConstantRTN{0.1, -0.2},
                                          .central_body = coords::Origin::Earth,
                                          .start_mjd_tdb = 60000.0,
                                          .end_mjd_tdb = 60010.0,
                                          .thrust_n = 0.09,
                                          .mass_kg = 500.0,
                                          .sharpness = 50.0});
  thrust.arcs.push_back(orbits::ThrustArc{.steering = orbits::InertialFixed{{0.0, 0.6, 0.8}},
                                          .start_mjd_tdb = 60020.0,
                                          .end_mjd_tdb = 60030.0,
                                          .sharpness = 10.0});
  thrust.arcs.push_back(orbits::ThrustArc{.start_mjd_tdb = 60040.0, .end_mjd_tdb = 60041.0, .sharpness = 1.0});
  thrust.dv_corrections = {{1e-6, 2e-6, 3e-6}, {4e-6, 5e-6, 6e-6}};
  thrust.correction_covariances = {{1, 0, 0, 0, 2, 0, 0, 0, 3}, {4, 0, 0, 0, 5, 0, 0, 0, 6}};
  auto table = table_of({keplerian()});
  table.set_thrust_params(0, thrust);
  OwnedBatch owned;
  owned.batch = *orbits_to_c_batch(table);
  const COrbit& r = owned.batch.orbits[0];
  ASSERT_EQ(r.thrust_arcs_len, 3u);
  EXPECT_EQ(r.thrust_arcs[0].steering_law, 0);
  // Thrust angles are in radians on both sides, unlike the orbital elements, so -0.2 is copied
  // unchanged.
  EXPECT_EQ(r.thrust_arcs[0].beta_rad, -0.2);
  EXPECT_EQ(r.thrust_arcs[0].central_body, 399);
  EXPECT_EQ(r.thrust_arcs[0].isp_s, 3000.0);
  EXPECT_EQ(r.thrust_arcs[1].steering_law, 2);
  EXPECT_EQ(r.thrust_arcs[1].direction[2], 0.8);
  EXPECT_TRUE(std::isnan(r.thrust_arcs[1].isp_s));
  EXPECT_EQ(r.thrust_arcs[2].steering_law, 1);
  // The arc names no central body, and the default is written as the Sun, NAIF 10.
  EXPECT_EQ(r.thrust_arcs[2].central_body, 10);
  ASSERT_EQ(r.dv_corrections_len, 2u);
  EXPECT_EQ(r.dv_corrections[1][2], 6e-6);
  ASSERT_EQ(r.correction_covariances_len, 2u);
  EXPECT_EQ(r.correction_covariances[1][8], 6.0);
  const auto back = impact_orbits_from_c_records(&r, 1);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->thrust()[0], thrust);
}

TEST(OutboundConversionTest, WideCrossCovarianceArraysInAscendingOrderAndDegrees) {
  orbits::WideCrossCovariance wide;
  // Inserted in descending order, thrust before Marsden, so that the ascending order found in the
  // record cannot be just the order of insertion.
  orbits::insert_state_param_cross(wide.state_param_cross, ParameterIdentity::thrust(1, 2), {1, 1, 1, 1, 1, 1});
  orbits::insert_state_param_cross(wide.state_param_cross, ParameterIdentity::marsden(1), {1, 2, 3, 4, 5, 6});
  // The pair is also given the wrong way round. It comes out with dt (kind 1) as a and amrat (kind
  // 2) as b.
  orbits::insert_param_pair_cross(wide.param_pair_cross, ParameterIdentity::amrat(), ParameterIdentity::dt(), 7.0);
  auto table = table_of({keplerian()});
  table.set_wide_cross_covariance(0, wide);
  OwnedBatch owned;
  owned.batch = *orbits_to_c_batch(table);
  const COrbit& r = owned.batch.orbits[0];
  ASSERT_EQ(r.state_param_cross_len, 2u);
  const CParamColumn marsden = r.state_param_cross[0].column;
  const CParamColumn thrust = r.state_param_cross[1].column;
  EXPECT_TRUE(marsden.kind == 0 && marsden.index == 1 && marsden.segment == 0 && marsden.component == 0);
  EXPECT_TRUE(thrust.kind == 3 && thrust.index == 0 && thrust.segment == 1 && thrust.component == 2);
  EXPECT_EQ(r.state_param_cross[0].values[1], 2.0);
  // Entry 5 belongs to an angle, so 6 becomes about 343.77. Entry 1 above is not an angle and
  // stays 2.
  EXPECT_DOUBLE_EQ(r.state_param_cross[0].values[5], 6.0 * 180.0 / kPi);
  ASSERT_EQ(r.param_pair_cross_len, 1u);
  EXPECT_EQ(r.param_pair_cross[0].a.kind, 1);
  EXPECT_EQ(r.param_pair_cross[0].b.kind, 2);
  EXPECT_EQ(r.param_pair_cross[0].value, 7.0);

  // A block without entries gives null arrays and zero lengths, which leaves nothing to free.
  const auto arrays = covariance_to_c(orbits::WideCrossCovariance{});
  ASSERT_TRUE(arrays.has_value());
  EXPECT_EQ(arrays->state_param_cross, nullptr);
  EXPECT_EQ(arrays->param_pair_cross, nullptr);
  EXPECT_EQ(arrays->state_param_cross_len + arrays->param_pair_cross_len, 0u);
}

TEST(OutboundConversionTest, IdentifiersWithANulByteBecomeEmpty) {
  // The explicit length keeps the NUL inside the string. A C string would end there, and the
  // conversion writes an empty id rather than the shortened "ab".
  std::vector<std::optional<std::string>> object_ids = {std::string("ab\0cd", 5), std::nullopt};
  auto table = *orbits::Orbits::try_new({std::string("x\0y", 3), "plain"}, object_ids, {keplerian(), keplerian()});
  OwnedBatch owned;
  owned.batch = *orbits_to_c_batch(table);
  EXPECT_STREQ(owned.batch.orbit_ids[0], "");
  EXPECT_STREQ(owned.batch.orbit_ids[1], "plain");
  // The object id is present but empty, so its pointer must not be null; null is kept for a row
  // without an object id.
  ASSERT_NE(owned.batch.object_ids[0], nullptr);
  EXPECT_STREQ(owned.batch.object_ids[0], "");
  EXPECT_EQ(owned.batch.object_ids[1], nullptr);
}

TEST(OutboundConversionTest, ObservatoryOriginFailsTheBatch) {
  coords::Coordinate c = keplerian();
  c.origin = coords::Origin::observatory("703");
  orbits::WideCrossCovariance wide;
  orbits::insert_state_param_cross(wide.state_param_cross, ParameterIdentity::dt(), {1, 1, 1, 1, 1, 1});
  auto table = table_of({keplerian(), c});
  table.set_wide_cross_covariance(0, wide);  // allocated for row 0, released on failure
  const auto b = orbits_to_c_batch(table);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error(),
            "orbit 1: Invalid argument: origin MPC observatory 703 has no NAIF ID and cannot be marshaled into a "
            "CoordinateState; MPC site codes are resolved through Observer, not through the SPK chain");
}

TEST(OutboundConversionTest, ReleaseZeroesTheBatchAndToleratesMissingArrays) {
  auto table = table_of({keplerian(), keplerian()});
  COrbitsBatch b = *orbits_to_c_batch(table);
  // Released by hand and then set to null, because release_c_orbits_batch would otherwise free the
  // same array again.
  std::free(b.object_ids);  // a batch without object ids
  b.object_ids = nullptr;
  release_c_orbits_batch(b);
  EXPECT_EQ(b.orbits, nullptr);
  EXPECT_EQ(b.orbit_ids, nullptr);
  EXPECT_EQ(b.count, 0u);
  release_c_orbits_batch(b);  // a second release finds nothing
}

TEST(OutboundConversionTest, OrbitToIcrfTakesTheFirstCartesianRow) {
  double covariance[36];
  for (int i = 0; i < 36; ++i) covariance[i] = i;
  // The covariance is a separate argument, but the table must still have a row to take the epoch
  // and elements from.
  EXPECT_EQ(orbit_to_icrf(table_of({}), covariance).error(), "OD result orbit is empty");
  EXPECT_EQ(orbit_to_icrf(table_of({keplerian()}), covariance).error(),
            "OD result orbit is not in Cartesian representation");

  coords::Coordinate c;
  c.t = time::Epoch::tdb(60100.25);
  c.origin = coords::Origin::SolarSystemBarycenter;
  c.frame = coords::Frame::EclipticJ2000;
  c.elements = {1, 2, 3, 4, 5, 6};
  const auto row = orbit_to_icrf(table_of({c}), covariance);
  ASSERT_TRUE(row.has_value()) << row.error();
  EXPECT_EQ(row->epoch_mjd_tdb, 60100.25);
  EXPECT_EQ(row->elements[5], 6.0);
  // The origin and frame are passed on as codes, 0 for the barycenter and 1 for EclipticJ2000. The
  // elements are not rotated: the last one is still 6.0.
  EXPECT_EQ(row->origin, 0);
  EXPECT_EQ(row->frame, 1);
  // The row itself has no covariance; this one comes from the argument, where entry i holds the
  // value i.
  EXPECT_EQ(row->covariance[35], 35.0);
  EXPECT_EQ(row->has_covariance, 1);
  for (std::uint8_t byte : row->reserved) ASSERT_EQ(byte, 0);

  c.origin = coords::Origin::observatory("703");
  EXPECT_FALSE(orbit_to_icrf(table_of({c}), covariance).has_value());
}

}  // namespace
}  // namespace korvanis::capi
