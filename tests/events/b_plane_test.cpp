// The B-plane against an independent NumPy computation from the encounter
// state (tests/events/b_plane_reference.py), its geometry fallbacks, and the
// refusal of a body without a radius.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <vector>

#include "events/b_plane.h"
#include "support/command_output.h"

namespace korvanis::events {
namespace {

// In km³/s², while the states below are in AU and AU/day; both sides of the comparison have to
// convert before they combine them.
constexpr double kGmEarthKm = 398600.4418;

// Position fills the first three elements of state and velocity the last three. The covariance
// flag decides whether the uncertainty ellipse is computed and how many numbers the reference
// prints.
struct Case {
  const char* what;
  std::array<double, 6> state;  // AU, AU/day
  double gm;                    // km³/s²
  bool covariance;
};

// The sign of v²/2 − GM/r separates the first and third cases. The first has 7.94 km/s at 15263
// km, so 31.5 − 26.1 is positive and an asymptote exists. The third has 0.52 km/s at 14960 km, so
// 0.13 − 26.6 is negative and there is none. In the last the velocity is purely along z, where a
// cross product with that axis vanishes.
const Case kCases[] = {
    {"hyperbolic Earth pass", {1e-4, 2e-5, 3e-6, 1e-3, 4e-3, -2e-3}, kGmEarthKm, true},
    {"straight line without GM", {1e-4, 2e-5, 3e-6, 1e-3, 4e-3, -2e-3}, 0.0, true},
    {"bound orbit falls back to the straight line", {1e-4, 0, 0, 0, 3e-4, 0}, kGmEarthKm, false},
    {"approach along the ecliptic pole", {3e-5, 1e-5, 2e-4, 0, 0, -5e-3}, 0.0, true},
};

// A position block with correlations: L Lᵀ for a fixed lower-triangular L.
std::array<double, 36> covariance() {
  const double l[3][3] = {{2e-7, 0, 0}, {1e-7, 3e-7, 0}, {-5e-8, 4e-8, 1e-7}};
  std::array<double, 36> c{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double s = 0;
      for (int k = 0; k < 3; ++k) s += l[i][k] * l[j][k];
      // A product L Lᵀ is symmetric with no negative eigenvalue, as a covariance must be. For
      // example, the first two entries of row 0 are (2e-7)² = 4e-14 and 2e-7 · 1e-7 = 2e-14.
      c[i * 6 + j] = s;
    }
  // Index i · 7 is the diagonal of a row-major 6×6 matrix. Position and velocity stay
  // uncorrelated.
  for (int i = 3; i < 6; ++i) c[i * 7] = 1e-12;
  return c;
}

TEST(BPlane, AgreesWithNumPyFromTheEncounterState) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    BPlaneInput in;
    for (int i = 0; i < 3; ++i) {
      in.relative_position[i] = c.state[i];
      in.relative_velocity[i] = c.state[3 + i];
    }
    in.body_name = "Earth";
    in.gm = c.gm;
    in.code = 7;
    in.epoch = 61000.5;
    std::ostringstream args;
    // Seventeen significant digits bring a double back unchanged from text, so both programs start
    // from the same state.
    args.precision(17);
    for (double x : c.state) args << x << ' ';
    args << c.gm;
    if (c.covariance) {
      in.covariance = covariance();
      for (double x : *in.covariance) args << ' ' << x;
    }
    std::istringstream out(korvanis::testing::python_output("tests/events/b_plane_reference.py", args.str()));
    std::vector<double> want;
    for (double x; out >> x;) want.push_back(x);
    // The reference prints B·T, B·R, |B| and the speed, and with a covariance also its three plane
    // terms, the two 3σ semi-axes and the angle. The count is asserted because the checks below
    // index by position.
    ASSERT_EQ(want.size(), c.covariance ? 10u : 4u);

    const auto got = compute_b_plane(in);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    // Tolerances scale with |B|, with a floor of 1 km, so a component close to zero is not held to
    // a fraction of itself.
    const double km = std::fmax(std::fabs(want[2]), 1.0);
    EXPECT_NEAR(got->b_dot_t, want[0], 1e-10 * km);
    EXPECT_NEAR(got->b_dot_r, want[1], 1e-10 * km);
    EXPECT_NEAR(got->b_magnitude, want[2], 1e-10 * km);
    EXPECT_NEAR(got->encounter_speed, want[3], 1e-12 * want[3]);
    EXPECT_EQ(got->radius_used, 6371.0);
    EXPECT_EQ(got->code, 7);
    EXPECT_EQ(got->epoch, 61000.5);
    EXPECT_EQ(got->has_covariance, c.covariance);
    if (c.covariance) {
      // The cross term can be small by cancellation, so all three terms share the larger diagonal
      // one as their scale.
      const double scale = std::fmax(want[4], want[6]);
      EXPECT_NEAR(got->sigma_tt, want[4], 1e-10 * scale);
      EXPECT_NEAR(got->sigma_tr, want[5], 1e-10 * scale);
      EXPECT_NEAR(got->sigma_rr, want[6], 1e-10 * scale);
      EXPECT_NEAR(*got->semi_major_3sigma, want[7], 1e-9 * want[7]);
      EXPECT_NEAR(*got->semi_minor_3sigma, want[8], 1e-9 * want[7]);
      // An ellipse axis turned by π is the same axis. The remainder removes whole half-turns, so
      // angles of 3.1 and 3.1 − π compare as equal.
      const double angle = std::remainder(*got->ellipse_angle - want[9], M_PI);
      EXPECT_NEAR(angle, 0.0, 1e-9);
    } else {
      EXPECT_FALSE(got->semi_major_3sigma.has_value());
      EXPECT_FALSE(got->ellipse_angle.has_value());
    }
  }
}

// The mean radii by exact name, cell by cell; every other name has none.
TEST(BPlane, RadiusTableIsTheMeanRadii) {
  const struct {
    const char* name;
    double km;
  } table[] = {{"Sun", 695700.0}, {"Mercury", 2439.7}, {"Venus", 6051.8},   {"Earth", 6371.0},
               {"Moon", 1737.4},  {"Mars", 3389.5},    {"Jupiter", 69911.0}, {"Saturn", 58232.0}};
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(b_plane_body_radius(row.name).has_value());
    EXPECT_EQ(*b_plane_body_radius(row.name), row.km);
  }
  using namespace std::string_view_literals;
  // The sv suffix keeps the literal's full length, so "Sun\0" is four characters and must not
  // match "Sun". A trailing space or another case must not match either.
  for (const std::string_view other : {"Uranus"sv, "Neptune"sv, "Pluto"sv, "Ceres"sv, "earth"sv, "Earth "sv, ""sv,
                                       "Sun\0"sv}) {
    EXPECT_FALSE(b_plane_body_radius(other).has_value()) << other;
  }
}

TEST(BPlane, ABodyWithoutATabulatedRadiusTakesTheCallersOrIsRefused) {
  // One input is changed step by step through this test, so every setting stays in force for the
  // checks after it.
  BPlaneInput in;
  in.relative_position = {1e-4, 0, 0};
  in.relative_velocity = {0, 1e-3, 0};
  in.body_name = "Pluto";
  const auto refused = compute_b_plane(in);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "no radius is known for the body \"Pluto\" and none was given (0 km)");
  // Taken as radius 0 where the caller leaves what needs a radius undefined:
  // the plane is the one a given radius has.
  in.radius_optional = true;
  const auto zero = compute_b_plane(in);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->radius_lookup, 0.0);
  EXPECT_EQ(zero->radius_used, 0.0);
  in.radius_optional = false;
  in.radius = 1188.3;  // from the encounter bodies
  const auto pluto = compute_b_plane(in);
  ASSERT_TRUE(pluto.has_value());
  EXPECT_EQ(pluto->radius_used, 1188.3);
  // The radius does not enter these values, so they are equal bit for bit for 0 and 1188.3 km.
  EXPECT_EQ(pluto->b_dot_t, zero->b_dot_t);
  EXPECT_EQ(pluto->b_dot_r, zero->b_dot_r);
  EXPECT_EQ(pluto->encounter_speed, zero->encounter_speed);
  in.body_name = "earth";  // lower case is not the Earth's row
  in.radius = 6378.137;
  EXPECT_EQ(compute_b_plane(in)->radius_used, 6378.137);
  in.body_name = "Earth";
  // For a name in the table the tabulated 6371.0 wins over the caller's 6378.137, until
  // use_caller_radius reverses that.
  EXPECT_EQ(compute_b_plane(in)->radius_used, 6371.0);
  in.use_caller_radius = true;
  EXPECT_EQ(compute_b_plane(in)->radius_used, 6378.137);
  in.report_imposed_radius = true;
  in.reported_radius = 7000.0;
  const auto imposed = compute_b_plane(in);
  EXPECT_EQ(imposed->radius_used, 7000.0);
  // An imposed radius replaces only the one reported as used; radius_lookup keeps the 6378.137
  // chosen before it.
  EXPECT_EQ(imposed->radius_lookup, 6378.137);
  // A diagonal covariance: angle 0, semi-axes in descending order.
  in.covariance = std::array<double, 36>{};
  (*in.covariance)[0] = 1e-12;   // x: along B, the R axis here
  (*in.covariance)[14] = 4e-12;  // z: the T axis
  const auto diag = compute_b_plane(in);
  EXPECT_EQ(*diag->ellipse_angle, 0.0);
  // The larger variance gives 3 · 2e-6 AU, about 898 km, and the smaller 3 · 1e-6 AU, about 449
  // km.
  EXPECT_NEAR(*diag->semi_major_3sigma, 3 * std::sqrt(4e-12) * kKmPerAu, 1e-9);
  EXPECT_NEAR(*diag->semi_minor_3sigma, 3 * std::sqrt(1e-12) * kKmPerAu, 1e-9);
}

}  // namespace
}  // namespace korvanis::events
