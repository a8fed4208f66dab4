// Lambert arcs: round trips through the two-body propagation, a table of
// transfers checked by an independent propagation, circular closed forms, the
// exact slope, Newton's quadratic convergence and the refusals with their texts.
#include "math/lambert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <limits>
#include <numbers>
#include <sstream>
#include <unistd.h>
#include <string>
#include <vector>

#include "coords/twobody.h"
#include "math/kepler.h"
#include "support/command_output.h"
#include "text/format.h"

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

// F(z) written out from the solution's geometry, with 1 - cos s as
// 2 sin^2(s/2) so that its differences keep their digits.
double time_equation(const LambertSolution& s, double z, double dt) {
  auto st = stumpff_c2_c3(z);
  if (z >= 0.1) {
    const double r = std::sqrt(z), half = std::sin(r / 2);
    st.c2 = 2.0 * half * half / z;
    st.c3 = (r - std::sin(r)) / (r * r * r);
  } else if (z <= -0.1) {
    const double r = std::sqrt(-z), half = std::sinh(r / 2);
    st.c2 = 2.0 * half * half / -z;
    st.c3 = (std::sinh(r) - r) / (r * r * r);
  }
  const double y = s.r1 + s.r2 + s.a_coefficient * (z * st.c3 - 1.0) / std::sqrt(st.c2);
  return std::pow(y / st.c2, 1.5) * st.c3 + s.a_coefficient * std::sqrt(y) - std::sqrt(kMuSun) * dt;
}

TEST(Lambert, SlopeIsTheDerivativeOfTheTimeEquation) {
  for (const auto& t : kTransfers) {
    SCOPED_TRACE(t.name);
    const auto s = kepler_universal_series_f64(t.first, t.second, 100, t.dt, kMuSun, 1e-12);
    ASSERT_TRUE(s.has_value());
    // A step growing with |z|: F carries rounding of about 1e-16 relative to
    // terms near 1, which a step of 1e-4 at z = -45 magnifies past 1e-9
    // (checked against 40-digit arithmetic for the long-way hyperbolic arc).
    const double h = 1e-4 * std::fmax(1.0, std::fabs(s->z));
    const double d1 = (time_equation(*s, s->z + h, t.dt) - time_equation(*s, s->z - h, t.dt)) / (2.0 * h);
    const double d2 = (time_equation(*s, s->z + h / 2, t.dt) - time_equation(*s, s->z - h / 2, t.dt)) / h;
    EXPECT_NEAR(s->slope, (4.0 * d2 - d1) / 3.0, 1e-9 * std::fabs(s->slope));
  }
}

TEST(Lambert, NewtonConvergesQuadratically) {
  // The z after n evaluations is the last z of a run limited to n. Newton on
  // ln t(z) squares the error times |(ln t)''/(2 (ln t)')|, below 2 here.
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
        EXPECT_LT(error, 2.0 * previous * previous) << "after " << n << " evaluations";
        ++squared;
      }
      previous = error;
    }
    EXPECT_GE(squared, 1);
  }
}

Vec3<double> turned(double degrees, double scale, double z) {
  const double t = degrees * std::numbers::pi / 180.0;
  return {scale * std::cos(t), scale * std::sin(t), z};
}

// Whole revolutions an elliptic arc from r1 with v1 makes in dt before it
// reaches r2: the mean anomaly it runs through, less the part between the two
// positions, in units of 2 pi.
long revolutions_made(const Vec3<double>& r1, const Vec3<double>& v1, const Vec3<double>& r2, double dt) {
  const double n1 = norm(r1), v_sq = jet_vec3_norm_squared(v1);
  const double alpha = 2.0 / n1 - v_sq / kMuSun;  // 1/a
  if (!(alpha > 0.0)) return 0;
  const Vec3<double> h = jet_vec3_cross(r1, v1);
  // The eccentric anomaly of a position on this orbit, from e cos E = 1 - r/a
  // and the sense of the angle from perihelion about h.
  const Vec3<double> hv = jet_vec3_cross(v1, h);
  Vec3<double> e_vec;
  for (int k = 0; k < 3; ++k) e_vec[k] = hv[k] / kMuSun - r1[k] / n1;
  const double e = norm(e_vec);
  auto mean_anomaly = [&](const Vec3<double>& r) {
    const double ecos = 1.0 - norm(r) * alpha;
    double big_e = std::acos(std::clamp(ecos / e, -1.0, 1.0));
    if (jet_vec3_dot(jet_vec3_cross(e_vec, r), h) < 0.0) big_e = 2.0 * std::numbers::pi - big_e;
    return big_e - e * std::sin(big_e);
  };
  double between = mean_anomaly(r2) - mean_anomaly(r1);
  if (between < 0.0) between += 2.0 * std::numbers::pi;
  const double run = std::sqrt(kMuSun * alpha * alpha * alpha) * dt;
  return std::lround((run - between) / (2.0 * std::numbers::pi));
}

// A table over transfer angles from 1 to 359 degrees, times of flight from two
// days to five and a half years, both senses, and 1 to 3 whole revolutions on
// both branches. Every arc is carried from r1 with the solved v1 by
// lambert_arc_check.py, a two-body propagation written independently of the
// engine, and must reach r2 at the time of flight within 1e-10 relative. Some
// arcs amplify a small change of v1 a thousandfold (the long way round in two
// days grazes the Sun; near 180 degrees over years the orbit is nearly
// radial): the check measures that gain, and the solved v1 and its own
// propagation each carry relative errors up to about 1e-12, so such an arc may
// miss by 1e-11 times its gain.
TEST(Lambert, EveryTransferOfTheTableReachesTheSecondPosition) {
  const double angles[] = {1.0, 10.0, 45.0, 90.0, 135.0, 170.0, 179.0, 181.0, 190.0, 250.0, 300.0, 350.0, 359.0};
  const double times[] = {2.0, 20.0, 120.0, 365.25, 2000.0};
  struct Case {
    std::string name;
    Vec3<double> first, second, v1;
    double dt;
    LambertArc arc;
  };
  std::vector<Case> cases;
  const Vec3<double> first{1.0, 0.0, 0.01};
  for (const double angle : angles)
    for (const double dt : times)
      for (const LambertDirection sense : {LambertDirection::Prograde, LambertDirection::Retrograde}) {
        Case c{std::to_string(static_cast<int>(angle)) + "deg_" + std::to_string(dt) + "d_" +
                   (sense == LambertDirection::Prograde ? "pro" : "retro"),
               first, turned(angle, 1.3, -0.02), {}, dt, LambertArc{0, LambertBranch::Left, sense}};
        cases.push_back(c);
      }
  // Whole revolutions: four periods of an orbit with a = 2 AU leave room for
  // up to three revolutions of every such arc.
  const double long_time = 4.0 * 2.0 * std::numbers::pi * std::sqrt(8.0 / kMuSun);
  for (std::uint32_t revs = 1; revs <= 3; ++revs)
    for (const double angle : {30.0, 200.0})
      for (const LambertBranch branch : {LambertBranch::Left, LambertBranch::Right})
        for (const LambertDirection sense : {LambertDirection::Prograde, LambertDirection::Retrograde})
          cases.push_back({"N" + std::to_string(revs) + "_" + std::to_string(static_cast<int>(angle)) + "deg_" +
                               (branch == LambertBranch::Left ? "left" : "right") + "_" +
                               (sense == LambertDirection::Prograde ? "pro" : "retro"),
                           first, turned(angle, 1.3, -0.02), {}, long_time, LambertArc{revs, branch, sense}});

  const std::string path = ::testing::TempDir() + "lambert_arcs_" + std::to_string(::getpid()) + ".txt";
  {
    std::ofstream out(path);
    out.precision(17);
    for (auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto v = kepler_state_f64(c.first, c.second, 100, c.dt, kMuSun, 1e-12, c.arc);
      ASSERT_TRUE(v.has_value()) << to_string(v.error());
      c.v1 = v->v1;
      const double h_z = jet_vec3_cross(c.first, v->v1)[2];
      EXPECT_EQ(h_z > 0.0, c.arc.direction == LambertDirection::Prograde);
      if (c.arc.revolutions > 0) {
        EXPECT_EQ(revolutions_made(c.first, v->v1, c.second, c.dt), static_cast<long>(c.arc.revolutions));
      }
      out << c.name << ' ' << kMuSun;
      for (double x : c.first) out << ' ' << x;
      for (double x : c.v1) out << ' ' << x;
      out << ' ' << c.dt;
      for (double x : c.second) out << ' ' << x;
      out << '\n';
    }
  }
  std::istringstream in(korvanis::testing::python_output("tests/math/kepler/lambert_arc_check.py", path));
  std::remove(path.c_str());
  std::map<std::string, std::pair<double, double>> misses;
  std::string name;
  double miss, gain;
  while (in >> name >> miss >> gain) misses[name] = {miss, gain};
  ASSERT_EQ(misses.size(), cases.size());
  for (const auto& c : cases) {
    const auto [m, g] = misses.at(c.name);
    EXPECT_LT(m, std::fmax(1e-10, 1e-11 * g)) << c.name << " gain " << g;
  }

  // The two branches of one revolution count are different arcs.
  for (std::size_t k = 13 * 5 * 2; k + 3 < cases.size(); k += 4)
    for (std::size_t sense = 0; sense < 2; ++sense) {
      const Vec3<double>& left = cases[k + sense].v1;
      const Vec3<double>& right = cases[k + sense + 2].v1;
      const Vec3<double> apart{left[0] - right[0], left[1] - right[1], left[2] - right[2]};
      EXPECT_GT(norm(apart), 1e-6 * norm(left)) << cases[k + sense].name;
    }
}

// Closed forms on the unit circle: the arc through theta + 2 pi N in the time
// a circular orbit takes for it is that circle on one of the two branches,
// either sense (theta the other way round for the retrograde one).
TEST(Lambert, CircularArcsOfWholeRevolutionsStartWithTheCircularVelocity) {
  const double mean_motion = std::sqrt(kMuSun);
  const double v_circ = std::sqrt(kMuSun);
  for (std::uint32_t revs = 0; revs <= 3; ++revs)
    for (const LambertDirection sense : {LambertDirection::Prograde, LambertDirection::Retrograde}) {
      const double theta = 1.0;  // radians, prograde from the first position
      const double swept = (sense == LambertDirection::Prograde ? theta : 2.0 * std::numbers::pi - theta) +
                           2.0 * std::numbers::pi * revs;
      const double dt = swept / mean_motion;
      const Vec3<double> first{1.0, 0.0, 0.0}, second{std::cos(theta), std::sin(theta), 0.0};
      const double along = sense == LambertDirection::Prograde ? 1.0 : -1.0;
      int circular = 0;
      for (const LambertBranch branch : {LambertBranch::Left, LambertBranch::Right}) {
        if (revs == 0 && branch == LambertBranch::Right) continue;
        SCOPED_TRACE(std::to_string(revs) + (branch == LambertBranch::Left ? " left" : " right"));
        const auto v = kepler_state_f64(first, second, 100, dt, kMuSun, 1e-12, LambertArc{revs, branch, sense});
        ASSERT_TRUE(v.has_value()) << to_string(v.error());
        if (std::fabs(v->v1[1] - along * v_circ) < 1e-12 && std::fabs(v->v1[0]) < 1e-12) ++circular;
      }
      EXPECT_EQ(circular, 1) << revs << (sense == LambertDirection::Prograde ? " prograde" : " retrograde");
    }
}

TEST(Lambert, ShortWayIsTheSenseOfTheCrossProduct) {
  EXPECT_EQ(short_way({1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}), LambertDirection::Prograde);
  EXPECT_EQ(short_way({1.0, 0.0, 0.0}, {0.0, -1.0, 0.0}), LambertDirection::Retrograde);
  // The default arc is the prograde one: the long way round here.
  const auto long_way = kepler_universal_series_f64({1.0, 0.0, 0.0}, {0.0, -1.0, 0.0}, 100, 300.0, kMuSun, 1e-12);
  ASSERT_TRUE(long_way.has_value());
  EXPECT_LT(long_way->sin_transfer_angle, 0.0);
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
      // Two evaluations from z = 0 of the long-way elliptic transfer.
      {"too few evaluations",
       {1.0, 0.0, 0.0},
       {-0.8, -1.1, 0.05},
       2,
       200.0,
       1e-12,
       {LambertError::Kind::NotConverged, 2, 12.506851840469709},
       "the Lambert iteration did not converge in 2 evaluations (last z = 12.506851840469709)"},
      {"positions within 1e-10 of 180 degrees",
       {1.0, 0.0, 0.0},
       {-1.2, 1e-11, 0.0},
       100,
       100.0,
       1e-12,
       {LambertError::Kind::DegenerateGeometry, 0, 0.0},
       kDegenerate},
      {"positions within 1e-10 of one direction",
       {1.0, 0.0, 0.0},
       {1.2, 1e-11, 0.0},
       100,
       100.0,
       1e-12,
       {LambertError::Kind::DegenerateGeometry, 0, 0.0},
       kDegenerate},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    const auto v = kepler_state_f64(r.first, r.second, r.max_evaluations, r.dt, kMuSun, r.tolerance);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error(), r.error) << to_string(v.error());
    EXPECT_EQ(to_string(v.error()), r.text);
    const auto s = kepler_universal_series_f64(r.first, r.second, r.max_evaluations, r.dt, kMuSun, r.tolerance);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), r.error);
  }

  // One revolution of an orbit through 1 AU and 1.3 AU takes at least about
  // a year; 100 days is too short, and the error names the shortest arc.
  const auto none = kepler_state_f64({1.0, 0.0, 0.0}, {0.0, 1.3, 0.0}, 100, 100.0, kMuSun, 1e-12,
                                     LambertArc{1, LambertBranch::Right, LambertDirection::Prograde});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, LambertError::Kind::NoTransfer);
  EXPECT_EQ(none.error().revolutions, 1u);
  EXPECT_GT(none.error().shortest_time, 365.25 * 0.8);
  EXPECT_EQ(to_string(none.error()), "no Lambert arc of 1 revolutions is that short: the shortest takes " +
                                         text::plain(none.error().shortest_time));
}

}  // namespace
}  // namespace korvanis::math
