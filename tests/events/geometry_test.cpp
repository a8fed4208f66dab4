// The surface radius along a direction and the flight-path angle.
#include <gtest/gtest.h>

#include <cmath>

#include "encounter_context.h"
#include "events/geometry.h"

namespace korvanis::events {
namespace {

TEST(SurfaceRadius, FollowsTheEllipsoidFromEquatorToThePoleOfTheEquator) {
  const auto earth = testing::encounter_record(coords::Origin::Earth, "Earth", testing::kGmEarth, 0.01);
  const double a = *earth.equatorial_radius, b = *earth.polar_radius;
  constexpr double sin_eps = 0.39777715593191365, cos_eps = 0.9174820620691818;
  EXPECT_EQ(*surface_radius_along(earth, {1, 0, 0}), a);
  EXPECT_NEAR(*surface_radius_along(earth, {0, sin_eps, cos_eps}), b, 1e-20);   // the equator's pole
  EXPECT_NEAR(*surface_radius_along(earth, {0, 0, 1}),                          // the ecliptic's pole
              1.0 / std::sqrt(sin_eps * sin_eps / (a * a) + cos_eps * cos_eps / (b * b)), 1e-20);
  EXPECT_EQ(*surface_radius_along(earth, {0, 0, 0}), a);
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
