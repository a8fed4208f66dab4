// Lambert arcs: round trips through the two-body propagation, the circular
// quarter turn, the exact slope, Newton's quadratic convergence and the
// refusals with their texts.
#include "math/lambert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <sstream>
#include <string>

#include "coords/twobody.h"
#include "math/kepler.h"
#include "support/command_output.h"

namespace korvanis::math {
namespace {

constexpr double kMuSun = 0.00029591220828411956;

double norm(const Vec3<double>& a) { return std::sqrt(jet_vec3_norm_squared(a)); }

struct Transfer {
  const char* name;
  Vec3<double> first, second;
  double dt;
  double z_sign;          // +1 elliptic, -1 hyperbolic
  bool long_way = false;  // cross product towards -z: more than 180 degrees
};

const Transfer kTransfers[] = {
    {"short way, elliptic", {1.0, 0.1, 0.02}, {-0.3, 1.4, 0.1}, 150.0, 1.0},
    {"short way, near-parabolic (series branch)", {1.0, 0.0, 0.0}, {0.2, 2.0, 0.1}, 105.0, -1.0},
    {"short way, hyperbolic", {1.0, 0.0, 0.0}, {0.2, 2.0, 0.1}, 40.0, -1.0},
    {"long way, elliptic", {1.0, 0.0, 0.0}, {-0.8, -1.1, 0.05}, 200.0, 1.0, true},
    {"long way, hyperbolic", {1.2, 0.3, 0.0}, {0.5, -2.5, 0.3}, 60.0, -1.0, true},
};

TEST(Lambert, VelocitiesCarryTheFirstPositionToTheSecondUnderTwoBodyMotion) {
  for (const auto& t : kTransfers) {
    SCOPED_TRACE(t.name);
    const auto solution = kepler_universal_series_f64(t.first, t.second, 100, t.dt, kMuSun, 1e-12);
    ASSERT_TRUE(solution.has_value()) << to_string(solution.error());
    EXPECT_GT(solution->z * t.z_sign, 0.0);
    EXPECT_EQ(solution->sin_transfer_angle < 0.0, t.long_way);
    EXPECT_EQ(solution->r1, norm(t.first));
    EXPECT_EQ(solution->r2, norm(t.second));

    const auto v = kepler_state_f64(t.first, t.second, 100, t.dt, kMuSun, 1e-12);
    ASSERT_TRUE(v.has_value()) << to_string(v.error());
    EXPECT_EQ(v->iterations, solution->iterations);
    const coords::CartesianCoordinates<double> start{
        time::Epoch::tdb(60000.0), t.first[0],         t.first[1], t.first[2], v->v1[0], v->v1[1], v->v1[2],
        coords::Frame::ICRF,       coords::Origin::Sun};
    const auto end = coords::propagate_two_body(start, t.dt, kMuSun);
    ASSERT_TRUE(end.has_value());
    const Vec3<double> position{end->x, end->y, end->z}, velocity{end->vx, end->vy, end->vz};
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(position[k], t.second[k], 1e-10 * norm(t.second)) << k;
      EXPECT_NEAR(velocity[k], v->v2[k], 1e-10 * norm(v->v2)) << k;
    }
    // Prograde: the angular momentum points to +z.
    EXPECT_GT(jet_vec3_cross(t.first, v->v1)[2], 0.0);
  }
}

// Against SciPy's brentq on the time equation over the whole single-revolution
// range of z (lambert_reference.py): both ways round, near 180 degrees, near
// the parabola, hyperbolic, and transfer times from hours to two years.
TEST(Lambert, AgreesWithAnIndependentRootOfTheTimeEquation) {
  std::istringstream in(korvanis::testing::python_output("tests/math/kepler/lambert_reference.py"));
  std::string name;
  int cases = 0;
  double tol;
  while (in >> name >> tol) {
    SCOPED_TRACE(name);
    double v[14];
    for (double& x : v) ASSERT_TRUE(in >> x);
    const Vec3<double> first{v[0], v[1], v[2]}, second{v[3], v[4], v[5]};
    const double dt = v[6], z = v[7];
    const auto s = kepler_universal_series_f64(first, second, 100, dt, kMuSun, 1e-12);
    ASSERT_TRUE(s.has_value()) << to_string(s.error());
    EXPECT_NEAR(s->z, z, tol * std::fmax(1.0, std::fabs(z)));
    const auto arc = kepler_state_f64(first, second, 100, dt, kMuSun, 1e-12);
    ASSERT_TRUE(arc.has_value()) << to_string(arc.error());
    const Vec3<double> v1{v[8], v[9], v[10]}, v2{v[11], v[12], v[13]};
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(arc->v1[k], v1[k], tol * norm(v1)) << k;
      EXPECT_NEAR(arc->v2[k], v2[k], tol * norm(v2)) << k;
    }
    ++cases;
  }
  EXPECT_EQ(cases, 9);
}

TEST(Lambert, QuarterOfACircularOrbitStartsWithTheCircularSpeedAcrossTheRadius) {
  const double quarter = 0.5 * std::numbers::pi / std::sqrt(kMuSun);
  const auto v = kepler_state_f64({1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, 100, quarter, kMuSun, 1e-12);
  ASSERT_TRUE(v.has_value()) << to_string(v.error());
  EXPECT_NEAR(norm(v->v1), std::sqrt(kMuSun), 1e-14);
  EXPECT_NEAR(v->v1[0], 0.0, 1e-14);
  EXPECT_NEAR(v->v2[1], 0.0, 1e-14);
  EXPECT_NEAR(v->v2[0], -std::sqrt(kMuSun), 1e-14);
}

// F(z) written out from the solution's geometry.
double time_equation(const LambertSolution& s, double z, double dt) {
  const auto st = stumpff_c2_c3(z);
  const double y = s.r1 + s.r2 + s.a_coefficient * (z * st.c3 - 1.0) / std::sqrt(st.c2);
  return std::pow(y / st.c2, 1.5) * st.c3 + s.a_coefficient * std::sqrt(y) - std::sqrt(kMuSun) * dt;
}

TEST(Lambert, SlopeIsTheDerivativeOfTheTimeEquation) {
  for (const auto& t : kTransfers) {
    SCOPED_TRACE(t.name);
    const auto s = kepler_universal_series_f64(t.first, t.second, 100, t.dt, kMuSun, 1e-12);
    ASSERT_TRUE(s.has_value());
    const double h = 1e-4;
    const double d1 = (time_equation(*s, s->z + h, t.dt) - time_equation(*s, s->z - h, t.dt)) / (2.0 * h);
    const double d2 = (time_equation(*s, s->z + h / 2, t.dt) - time_equation(*s, s->z - h / 2, t.dt)) / h;
    EXPECT_NEAR(s->slope, (4.0 * d2 - d1) / 3.0, 1e-9 * std::fabs(s->slope));
  }
}

TEST(Lambert, NewtonConvergesQuadratically) {
  // The z after n evaluations is the last z of a run limited to n.
  for (const auto& t : kTransfers) {
    SCOPED_TRACE(t.name);
    const auto root = kepler_universal_series_f64(t.first, t.second, 100, t.dt, kMuSun, 1e-12);
    ASSERT_TRUE(root.has_value());
    double previous = std::numeric_limits<double>::infinity();
    int squared = 0;
    for (std::uint64_t n = 1; n < root->iterations; ++n) {
      const auto cut = kepler_universal_series_f64(t.first, t.second, n, t.dt, kMuSun, 1e-12);
      ASSERT_FALSE(cut.has_value());
      const double error = std::fabs(cut.error().last_z - root->z) / std::fmax(1.0, std::fabs(root->z));
      if (previous < 0.1 && error > 1e-13) {
        EXPECT_LT(error, previous * previous) << "after " << n << " evaluations";
        ++squared;
      }
      previous = error;
    }
    EXPECT_GE(squared, 1);
  }
}

TEST(Lambert, RefusalsAndTheirTexts) {
  constexpr const char* kDegenerate =
      "degenerate Lambert geometry: a position of zero length, two positions on one line through the centre (a "
      "transfer of 0 or 180 degrees), or a vanishing Lagrange coefficient g";
  struct Refusal {
    const char* name;
    Vec3<double> first, second;
    std::uint64_t max_evaluations;
    double dt, tolerance;
    LambertError error;
    const char* text;
  };
  const Refusal refusals[] = {
      {"positions along one direction",
       {1.0, 0.5, 0.1},
       {2.0, 1.0, 0.2},
       100,
       100.0,
       1e-12,
       {LambertError::Kind::DegenerateGeometry, 0, 0.0},
       kDegenerate},
      {"a transfer of 180 degrees",
       {0.0, 1.0, 0.0},
       {0.0, -1.5, 0.0},
       100,
       100.0,
       1e-12,
       {LambertError::Kind::DegenerateGeometry, 0, 0.0},
       kDegenerate},
      {"a position of zero length",
       {0.0, 0.0, 0.0},
       {1.0, 0.0, 0.0},
       100,
       100.0,
       1e-12,
       {LambertError::Kind::DegenerateGeometry, 0, 0.0},
       kDegenerate},
      {"no evaluation allowed",
       {1.0, 0.0, 0.0},
       {0.0, 1.5, 0.0},
       0,
       100.0,
       1e-12,
       {LambertError::Kind::NotConverged, 0, 0.0},
       "the Lambert iteration did not converge in 0 evaluations (last z = 0)"},
      // Two Newton steps from z = 0 of the long-way elliptic transfer.
      {"too few evaluations",
       {1.0, 0.0, 0.0},
       {-0.8, -1.1, 0.05},
       2,
       200.0,
       1e-12,
       {LambertError::Kind::NotConverged, 2, 19.526923333542793},
       "the Lambert iteration did not converge in 2 evaluations (last z = 19.526923333542793)"},
      // A tolerance that accepts the first Newton step, which overshoots a
      // one-day hyperbolic transfer into y < 0.
      {"y < 0 at the accepted z",
       {1.0, 0.0, 0.0},
       {0.5, 1.0, 0.0},
       100,
       1.0,
       1e300,
       {LambertError::Kind::NegativeY, 0, 0.0},
       "the converged Lambert solution has y < 0, so no transfer velocities exist"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    const auto v = kepler_state_f64(r.first, r.second, r.max_evaluations, r.dt, kMuSun, r.tolerance);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error(), r.error) << to_string(v.error());
    EXPECT_EQ(to_string(v.error()), r.text);
    if (r.error.kind != LambertError::Kind::NegativeY) {
      const auto s = kepler_universal_series_f64(r.first, r.second, r.max_evaluations, r.dt, kMuSun, r.tolerance);
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error(), r.error);
    }
  }
}

}  // namespace
}  // namespace korvanis::math
