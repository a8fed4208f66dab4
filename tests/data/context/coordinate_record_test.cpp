// The 512-byte coordinate record: decoding with its refusals in their order,
// encoding, and the round trip of a record.
#include <gtest/gtest.h>

#include <cstring>

#include "data/coordinate_record.h"

namespace korvanis::data {
namespace {

using namespace coords;

// Fills a record with values that can be told apart: the elements run from 1.5 to 6.5 and
// covariance entry i is 0.125 * i. The initialisation leaves both flags and the last block at
// zero, so a test that wants the covariance decoded has to set has_covariance itself. The three
// codes are stored unchecked, which lets the refusal cases pass in values that the decoder
// rejects.
CoordinateState record(std::int32_t frame, std::int32_t origin, std::int32_t representation) {
  CoordinateState r{};
  r.epoch_mjd_tdb = 60000.25;
  for (int i = 0; i < 6; ++i) r.elements[i] = 1.5 + i;
  for (int i = 0; i < 36; ++i) r.covariance[i] = 0.125 * i;
  r.frame = frame;
  r.origin = origin;
  r.representation = representation;
  return r;
}

// Rows that are wrong in several fields show which check comes first: {4, 3000000, 9} is refused
// for its frame and {0, 3000000, 9} for its origin, although 9 is no representation code either.
TEST(CoordinateRecord, RefusalsInTheirOrder) {
  const struct {
    std::int32_t frame, origin, representation;
    const char* text;
  } cases[] = {
      {4, 3000000, 9, "unknown frame code: 4"},
      {-1, 10, 0, "unknown frame code: -1"},
      {0, 3000000, 9, "unknown NAIF ID: 3000000"},
      {0, 2000000, 0, "unknown NAIF ID: 2000000"},
      {0, 3, 0, "unknown NAIF ID: 3"},
      {0, 1, 0, "unknown NAIF ID: 1"},
      {0, 499, 0, "unknown NAIF ID: 499"},
      {0, -5, 0, "unknown NAIF ID: -5"},
      {3, 10, 4, "unknown representation code: 4"},
      {3, 10, -2, "unknown representation code: -2"},
  };
  for (const auto& k : cases) {
    auto c = frame_origin_from_c_orbit(record(k.frame, k.origin, k.representation));
    ASSERT_FALSE(c) << k.text;
    const auto* invalid = c.error().get<data::ContextError::InvalidArgument>();
    ASSERT_NE(invalid, nullptr) << k.text;
    EXPECT_EQ(invalid->message, k.text);
    EXPECT_EQ(c.error().to_string(), std::string("Invalid argument: ") + k.text);
  }
}

TEST(CoordinateRecord, DecodesEveryOriginAndCode) {
  // An asteroid's code is 2000000 plus its number, so 2000001 is asteroid 1 and 2999999 is
  // asteroid 999999. These are the two ends of the range; 2000000 and 3000000 just outside it are
  // among the refusals above.
  const struct {
    std::int32_t naif;
    Origin origin;
  } origins[] = {{0, Origin::SolarSystemBarycenter}, {10, Origin::Sun}, {199, Origin::Mercury},
                 {299, Origin::Venus}, {399, Origin::Earth}, {301, Origin::Moon}, {4, Origin::MarsBarycenter},
                 {9, Origin::PlutoBarycenter}, {2000001, Origin::asteroid(1)}, {2999999, Origin::asteroid(999999)}};
  for (const auto& o : origins) {
    auto c = frame_origin_from_c_orbit(record(1, o.naif, 2));
    ASSERT_TRUE(c) << o.naif;
    EXPECT_EQ(c->origin, o.origin);
    EXPECT_EQ(c->frame, Frame::EclipticJ2000);
    EXPECT_EQ(c->representation, Representation::Cometary);
  }
}

TEST(CoordinateRecord, CovarianceOnlyWhenFlaggedAndNoExtendedBlock) {
  CoordinateState r = record(0, 10, 1);
  // The covariance numbers are non-zero but has_covariance is still 0, so the decoder must go by
  // the flag and not by the values. The cross block is flagged and filled, and still must not come
  // back.
  r.has_non_grav_cross = 1;
  r.non_grav_cross[0] = 5.0;
  auto c = frame_origin_from_c_orbit(r);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->covariance);
  EXPECT_FALSE(c->extended_covariance);
  EXPECT_EQ(c->t, time::Epoch::tdb(60000.25));
  EXPECT_EQ(c->elements[5], 6.5);
  r.has_covariance = 7;  // any non-zero value
  c = frame_origin_from_c_orbit(r);
  ASSERT_TRUE(c && c->covariance);
  EXPECT_EQ((*c->covariance)[35], 0.125 * 35);
}

TEST(CoordinateRecord, EncodesAndDecodesBack) {
  Coordinate c;
  c.representation = Representation::Spherical;
  c.t = time::Epoch::tdb(59000.75);
  c.origin = Origin::asteroid(433);
  c.frame = Frame::Galactic;
  c.elements = {1, 2, 3, 4, 5, 6};
  c.covariance = StateCovariance{};
  (*c.covariance)[7] = 2.0;
  auto r = marshal_coordinate_state(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->origin, 2000433);
  EXPECT_EQ(r->frame, 3);
  EXPECT_EQ(r->representation, 3);
  EXPECT_EQ(r->has_covariance, 1);
  EXPECT_EQ(r->has_non_grav_cross, 0);
  auto back = frame_origin_from_c_orbit(*r);
  ASSERT_TRUE(back);
  // The round trip can be exact because c has no extended covariance, which the decoder would not
  // return.
  EXPECT_EQ(*back, c);

  // Without covariance: 36 zeros and the flag clear; with an extended
  // covariance the whole-record writer fills the last block.
  c.covariance.reset();
  // marshal_coordinate_state leaves this block out, so its flag stays 0; marshal_coordinate_record
  // writes it. Index 17 is the last of the cross entries.
  c.extended_covariance = ExtendedCovariance{};
  c.extended_covariance->cross[17] = 9.0;
  r = marshal_coordinate_state(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->has_covariance, 0);
  for (double v : r->covariance) EXPECT_EQ(v, 0.0);
  EXPECT_EQ(r->has_non_grav_cross, 0);
  auto full = marshal_coordinate_record(c);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->has_non_grav_cross, 1);
  EXPECT_EQ(full->non_grav_cross[17], 9.0);
  c.extended_covariance.reset();
  full = marshal_coordinate_record(c);
  EXPECT_EQ(full->has_non_grav_cross, 0);
  for (double v : full->non_grav_cross) EXPECT_EQ(v, 0.0);
}

TEST(CoordinateRecord, UtcEpochIsWrittenAsTdb) {
  Coordinate c;
  c.t = time::Epoch{60000.0, time::TimeScale::UTC};
  auto r = marshal_coordinate_state(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->epoch_mjd_tdb, c.t.mjd_tdb());
  // TT was 69.184 s ahead of UTC at this date: 37 leap seconds plus 32.184 s. TDB stays within
  // about 2 ms of TT, and the tolerance of 2e-8 days is about 1.7 ms.
  EXPECT_NEAR(r->epoch_mjd_tdb - 60000.0, 69.184 / 86400.0, 2e-8);
  auto back = frame_origin_from_c_orbit(*r);
  ASSERT_TRUE(back);
  // The record has no field for a time scale, so a UTC epoch comes back as the same instant in
  // TDB.
  EXPECT_EQ(back->t.scale, time::TimeScale::TDB);
}

TEST(CoordinateRecord, ObservatoryOriginIsRefused) {
  Coordinate c;
  c.origin = Origin::observatory("F51");
  auto r = marshal_coordinate_state(c);
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().get<data::ContextError::InvalidArgument>(), nullptr);
  EXPECT_EQ(r.error().get<data::ContextError::InvalidArgument>()->message,
            "origin MPC observatory F51 has no NAIF ID and cannot be marshaled into a CoordinateState; MPC site "
            "codes are resolved through Observer, not through the SPK chain");
  c.origin = Origin::observatory(Origin::Code{0xff, 'A', 'B'});
  r = marshal_coordinate_state(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string().substr(0, 44), "Invalid argument: origin MPC observatory ???");
}

// The record as bytes: fields at their offsets, little-endian.
TEST(CoordinateRecord, BytesSitAtTheirOffsets) {
  CoordinateState r = record(1, 399, 2);
  r.has_covariance = 1;
  r.has_non_grav_cross = 1;
  r.non_grav_cross[17] = -2.0;
  // The buffer has the record's exact size, so CoordinateState must stay at 512 bytes. The
  // elements start at 8, the covariance at 56 (8 + 6 * 8), and the flags and codes at 344 (56 + 36
  // * 8). The cross block starts at 368, and its entry 17 at 504 ends the record.
  unsigned char bytes[512];
  std::memcpy(bytes, &r, sizeof r);
  double d;
  std::int32_t n;
  std::memcpy(&d, bytes + 8 + 5 * 8, 8);
  EXPECT_EQ(d, 6.5);
  std::memcpy(&d, bytes + 56 + 35 * 8, 8);
  EXPECT_EQ(d, 0.125 * 35);
  EXPECT_EQ(bytes[344], 1);
  std::memcpy(&n, bytes + 348, 4);
  EXPECT_EQ(n, 2);
  std::memcpy(&n, bytes + 352, 4);
  EXPECT_EQ(n, 1);
  // 399 is 0x018f, so the low byte 0x8f comes first and 0x01 follows.
  EXPECT_EQ(bytes[356], 399 & 0xff);  // little-endian
  EXPECT_EQ(bytes[357], 399 >> 8);
  EXPECT_EQ(bytes[360], 1);
  std::memcpy(&d, bytes + 504, 8);
  EXPECT_EQ(d, -2.0);
}

}  // namespace
}  // namespace korvanis::data
