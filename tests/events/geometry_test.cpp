// The surface radius along a direction and the flight-path angle.
#include <gtest/gtest.h>

#include <cmath>

#include "encounter_context.h"
#include "events/geometry.h"
#include "forces/system.h"

namespace korvanis::events {
namespace {

// Latitudes are measured from the body's own equator in the frame the run
// integrates in: the Earth's pole is the ICRF z axis, tilted by the obliquity
// in ecliptic coordinates; Mars's pole is its own.
TEST(SurfaceRadius, FollowsTheEllipsoidFromEquatorToThePoleInTheIntegrationFrame) {
  constexpr double sin_eps = 0.39777715593191365, cos_eps = 0.9174820620691818;
  const auto ecliptic = testing::encounter_record(coords::Origin::Earth, "Earth", testing::kGmEarth, 0.01);
  const auto icrf =
      testing::encounter_record(coords::Origin::Earth, "Earth", testing::kGmEarth, 0.01, coords::Frame::ICRF);
  const double a = *ecliptic.equatorial_radius, b = *ecliptic.polar_radius;
  const double tilted = 1.0 / std::sqrt(sin_eps * sin_eps / (a * a) + cos_eps * cos_eps / (b * b));
  struct Case {
    const forces::EncounterBody* body;
    std::array<double, 3> r;
    double radius;
  };
  const Case cases[] = {
      {&ecliptic, {1, 0, 0}, a},           {&ecliptic, {0, sin_eps, cos_eps}, b}, {&ecliptic, {0, 0, 1}, tilted},
      {&ecliptic, {0, 0, 0}, a},           {&icrf, {1, 0, 0}, a},                  {&icrf, {0, 0, -2}, b},
      {&icrf, {0, -sin_eps, cos_eps}, tilted}, {&icrf, {0, 1, 0}, a},
  };
  for (const Case& c : cases) EXPECT_NEAR(*surface_radius_along(*c.body, c.r), c.radius, 1e-20);
  // 80 degrees north of the Earth's equator in ICRF: the textbook geocentric radius.
  const double lat = 80.0 * M_PI / 180.0;
  const double expected = 1.0 / std::sqrt(std::cos(lat) * std::cos(lat) / (a * a) + std::sin(lat) * std::sin(lat) / (b * b));
  EXPECT_NEAR(*surface_radius_along(icrf, {std::cos(lat), 0, std::sin(lat)}), expected, 1e-20);
  const auto mars = testing::encounter_record(coords::Origin::MarsBarycenter, "Mars", 9.5e-11, 0.01, coords::Frame::ICRF);
  const auto pole = *forces::fixed_pole(coords::Origin::MarsBarycenter, coords::Frame::ICRF);
  EXPECT_NEAR(*surface_radius_along(mars, pole), *mars.polar_radius, 1e-20);
  const auto moon = testing::encounter_record(coords::Origin::Moon, "Moon", testing::kGmMoon, 0.01);
  EXPECT_EQ(surface_radius_along(moon, {0, 0, 1}), moon.radius);
  const auto ceres = testing::encounter_record(coords::Origin::asteroid(1), "Ceres", 1e-13, 0.01);
  EXPECT_FALSE(surface_radius_along(ceres, {0, 0, 1}).has_value());
}

TEST(FlightPathAngle, SignedAngleAboveTheHorizontal) {
  EXPECT_NEAR(*flight_path_angle({1, 0, 0}, {-1, 1, 0}), -M_PI / 4, 1e-15);
  EXPECT_NEAR(*flight_path_angle({1, 0, 0}, {2, 0, 0}), M_PI / 2, 1e-15);
  EXPECT_FALSE(flight_path_angle({0, 0, 0}, {1, 0, 0}).has_value());
  EXPECT_FALSE(flight_path_angle({1, 0, 0}, {0, 0, 0}).has_value());
}

}  // namespace
}  // namespace korvanis::events
