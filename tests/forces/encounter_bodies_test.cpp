// The body table of the encounter records, row by row against its sources
// (the IAU 2015 nominal solar radius and the mean radii of the IAU Working
// Group report of 2015, Archinal et al. 2018, Table 5, with the Earth's WGS-84
// equatorial radius and the planets' equatorial radii for their barycentres;
// the WGS-84 and IAU Mars ellipsoids), and the zone rule at each of its bounds.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "forces/encounter_body.h"

namespace korvanis::forces {
namespace {

using coords::Frame;
using coords::Origin;

constexpr double kAuKm = 149597870.7;  // IAU 2012 Resolution B2

PerturberNode node_of(const Origin& origin, double hill_radius) {
  PerturberNode node;
  node.origin = origin;
  node.name = coords::debug(origin);
  node.gm = 1e-9;
  node.hill_radius = hill_radius;
  return node;
}

TEST(EncounterBodies, EveryRowOfTheBodyTable) {
  struct Row {
    Origin origin;
    double radius_km;
    std::optional<double> equatorial_km, polar_km;
  };
  const Row rows[] = {
      {Origin::Sun, 695700.0, {}, {}},
      {Origin::Mercury, 2439.4, {}, {}},
      {Origin::Venus, 6051.8, {}, {}},
      {Origin::Earth, 6378.137, 6378.137, 6356.752314245179},
      {Origin::Moon, 1737.4, {}, {}},
      {Origin::MarsBarycenter, 3389.5, 3396.19, 3376.2},
      {Origin::JupiterBarycenter, 71492.0, {}, {}},
      {Origin::SaturnBarycenter, 60330.0, {}, {}},
      {Origin::UranusBarycenter, 25559.0, {}, {}},
      {Origin::NeptuneBarycenter, 24764.0, {}, {}},
      {Origin::PlutoBarycenter, 1188.3, {}, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(coords::debug(r.origin));
    const EncounterBody b = encounter_body(node_of(r.origin, 0.01), Frame::EclipticJ2000);
    ASSERT_TRUE(b.radius.has_value());
    EXPECT_EQ(*b.radius, r.radius_km / kAuKm);
    ASSERT_EQ(b.equatorial_radius.has_value(), r.equatorial_km.has_value());
    ASSERT_EQ(b.polar_radius.has_value(), r.polar_km.has_value());
    if (r.equatorial_km) {
      EXPECT_NEAR(*b.equatorial_radius, *r.equatorial_km / kAuKm, 1e-19);
      EXPECT_NEAR(*b.polar_radius, *r.polar_km / kAuKm, 1e-19);
      EXPECT_TRUE(b.pole.has_value());
    } else {
      EXPECT_FALSE(b.pole.has_value());
    }
    EXPECT_EQ(b.has_atmosphere, r.origin == Origin::Earth);
    EXPECT_NEAR(b.atmosphere_radius, (6378.137 + 100.0) / kAuKm, 1e-20);
  }
  // Bodies outside the table have no radius.
  for (const Origin& o : {Origin::asteroid(1), Origin::SolarSystemBarycenter, Origin::observatory("500")}) {
    EXPECT_FALSE(encounter_body(node_of(o, 0.01), Frame::ICRF).radius.has_value()) << coords::debug(o);
  }
}

// 0.387 AU for an infinite sphere radius x, min(3x, 0.5) for x > 0 and 0.01
// otherwise; the current origin's record takes min(3x, 0.5) for every finite x.
TEST(EncounterBodies, ZoneRadiusAtEachBound) {
  const double inf = std::numeric_limits<double>::infinity(), sixth = 0.5 / 3.0;
  const double above = std::nextafter(sixth, 1.0), below = std::nextafter(sixth, 0.0);
  const double tiny = std::numeric_limits<double>::denorm_min();
  struct Case {
    double x, encounter, current;
  };
  const Case cases[] = {
      {inf, 0.387, 0.387},       {-inf, 0.387, 0.387},        {sixth, 0.5, 0.5},
      {above, 0.5, 0.5},         {below, 3.0 * below, 3.0 * below}, {tiny, 3.0 * tiny, 3.0 * tiny},
      {0.0, 0.01, 0.0},          {-0.0, 0.01, -0.0},          {-0.2, 0.01, -0.6000000000000001},
  };
  ASSERT_EQ(3.0 * sixth, 0.5);
  ASSERT_LT(3.0 * below, 0.5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    const PerturberNode node = node_of(Origin::Earth, c.x);
    EXPECT_EQ(encounter_body(node, Frame::ICRF).zone_radius, c.encounter);
    EXPECT_EQ(encounter_body(node, Frame::ICRF, ZoneRule::CurrentOrigin).zone_radius, c.current);
    EXPECT_EQ(encounter_body(node, Frame::ICRF).has_sphere_radius, c.x > 0.0 && c.x < inf);
  }
  const PerturberNode nan = node_of(Origin::Earth, std::nan(""));
  EXPECT_EQ(encounter_body(nan, Frame::ICRF).zone_radius, 0.01);
  EXPECT_FALSE(encounter_body(nan, Frame::ICRF).has_sphere_radius);
}

}  // namespace
}  // namespace korvanis::forces
