// Every root of Gauss's polynomial, on one observation a night of a
// near-Earth object over three nights: the truth is among the solutions
// where the fixed-point iteration of the single solution finds none, and a
// geometry near quadrature offers two far apart.
#include <gtest/gtest.h>

#include <cmath>
#include <expected>
#include <vector>

#include "iod/gauss.h"
#include "iod/synthetic.h"
#include "iod/vec.h"

namespace korvanis::iod {
namespace {

using testing::Observations;
using V3 = Vec3<double>;

struct Geometry {
  int node_deg, nu_deg;
};

// a = 1.05 AU, e = 0.43, i = 30 deg, perihelion argument 120 deg; 0.2-0.4 AU
// from the Earth at these anomalies.
Observations nights(const Geometry& g, testing::State& truth_at_middle) {
  const testing::State truth = testing::conic_state(1.05 * 0.57, 0.43, 30 * testing::kDeg, g.node_deg * testing::kDeg,
                                                    120 * testing::kDeg, g.nu_deg * testing::kDeg, true);
  const Observations o = testing::observe(truth, testing::tracklets(3, 1.0, 1), 0.0, 1);
  truth_at_middle = testing::propagate(truth, o.t[1] - testing::kEpoch0);
  return o;
}

std::vector<GaussSolution> roots_on(const Observations& o) {
  return gauss_iod_all_roots(kGmSun, {o.ra[0], o.ra[1], o.ra[2]}, {o.dec[0], o.dec[1], o.dec[2]},
                             {o.t[0], o.t[1], o.t[2]}, {o.R[0], o.R[1], o.R[2]}, GaussConfig{});
}

double deviation(const GaussSolution& s, const testing::State& truth) {
  return norm(s.state.position - truth.r) / norm(truth.r);
}

TEST(GaussRoots, TheTruthIsAmongTheRoots) {
  for (const Geometry g : {Geometry{90, -90}, Geometry{240, 90}, Geometry{120, -135}}) {
    SCOPED_TRACE(g.node_deg);
    testing::State truth;
    const Observations o = nights(g, truth);
    const auto roots = roots_on(o);
    ASSERT_FALSE(roots.empty());
    bool found = false;
    for (const GaussSolution& s : roots) {
      EXPECT_EQ(s.state.epoch, time::Epoch::tdb(o.t[1]));
      EXPECT_EQ(s.state.origin, Origin::Sun);
      // On the middle line of sight, in front of the observer.
      const V3 d = s.state.position - o.R[1];
      const V3 l = line_of_sight(o.ra[1], o.dec[1]);
      EXPECT_GT(dot(d, l), 0.0);
      EXPECT_LT(norm(cross(d, l)), 1e-12 * norm(d));
      found = found || (deviation(s, truth) < 1e-8 &&
                        norm(s.state.velocity - truth.v) < 1e-6 * norm(truth.v));
    }
    EXPECT_TRUE(found);
  }
}

TEST(GaussRoots, TwoSolutionsNearQuadrature) {
  // Measured: roots at 0.711 and 0.488 AU from the Sun, the first 6e-4 of
  // its distance from the truth (one night apart, unconverged).
  for (const Geometry g : {Geometry{270, 60}, Geometry{300, 45}}) {
    SCOPED_TRACE(g.node_deg);
    testing::State truth;
    const auto roots = roots_on(nights(g, truth));
    ASSERT_GE(roots.size(), 2u);
    double nearest = 1e9, spread = 0.0;
    for (const GaussSolution& a : roots) {
      nearest = std::fmin(nearest, deviation(a, truth));
      for (const GaussSolution& b : roots) spread = std::fmax(spread, norm(a.state.position - b.state.position));
    }
    EXPECT_LT(nearest, 1e-3);
    EXPECT_GT(spread, 0.1);
  }
}

// Gauss's classical solution itself (no improvement through Lambert arcs), on
// exact observations a night apart: its only error is the truncation of the
// f and g series, far below what a wrong range or line of sight would give.
TEST(GaussRoots, TheClassicalSolutionIsTheTruthToTheSeriesTruncation) {
  GaussConfig classical;
  classical.max_iterations = 0;
  for (const auto& kind : testing::orbit_cases()) {
    // A near-Earth object a night apart offers several roots; gauss_iod's
    // iteration is free to land on another (see the tests above).
    if (kind.name == "near_earth") continue;
    SCOPED_TRACE(kind.name);
    const testing::State truth = testing::truth_state(kind);
    const Observations o = testing::observe(truth, testing::tracklets(3, 1.0, 1), 0.0, 1);
    const testing::State mid = testing::propagate(truth, o.t[1] - testing::kEpoch0);
    const auto solved = gauss_iod(kGmSun, {o.ra[0], o.ra[1], o.ra[2]}, {o.dec[0], o.dec[1], o.dec[2]},
                                  {o.t[0], o.t[1], o.t[2]}, {o.R[0], o.R[1], o.R[2]}, classical);
    ASSERT_TRUE(solved.has_value()) << to_string(solved.error());
    const double dr = norm(solved->state.position - mid.r) / norm(mid.r);
    const double dv = norm(solved->state.velocity - mid.v) / norm(mid.v);
    // Measured: 3-6% of the position, 4-11% of the velocity (these stand
    // near opposition, where the series converge slowest).
    EXPECT_LT(dr, 0.1);
    EXPECT_LT(dv, 0.2);
  }
}

// Gauss's coefficients of one triplet as documented for the Sun-centred first
// estimate: rho2 = A + B/r^3, B = mu (tau^2 - tau1 tau3)/(6 D0) without a D
// factor, and r^2 = rho2^2 + 2 rho2 E + F.
struct Coefficients {
  double A, B, E, F;
  V3 L2, R2;
};

Coefficients coefficients(const Observations& o) {
  V3 L[3];
  for (int m = 0; m < 3; ++m)
    L[m] = V3{std::cos(o.dec[m]) * std::cos(o.ra[m]), std::cos(o.dec[m]) * std::sin(o.ra[m]), std::sin(o.dec[m])};
  const V3 p1 = cross(L[1], L[2]), p2 = cross(L[0], L[2]);
  const double d0 = dot(L[0], p1);
  const double tau1 = o.t[0] - o.t[1], tau3 = o.t[2] - o.t[1], tau = tau3 - tau1;
  const double A = (dot(o.R[1], p2) - tau3 / tau * dot(o.R[0], p2) + tau1 / tau * dot(o.R[2], p2)) / d0;
  const double B = kGmSun * (tau * tau - tau1 * tau3) / (6.0 * d0);
  return {A, B, dot(L[1], o.R[1]), dot(o.R[1], o.R[1]), L[1], o.R[1]};
}

std::expected<GaussSolution, IodError> first_estimate(const Observations& o) {
  GaussConfig none;
  none.max_iterations = 0;
  return gauss_iod(kGmSun, {o.ra[0], o.ra[1], o.ra[2]}, {o.dec[0], o.dec[1], o.dec[2]}, {o.t[0], o.t[1], o.t[2]},
                   {o.R[0], o.R[1], o.R[2]}, none);
}

// Where B/r^3 stays below a positive A the first estimate keeps it: the
// distance is a root of Gauss's eighth-degree polynomial
// The distances where the polynomial r^8 - (A^2 + 2AE + F) r^6 - 2B(A + E) r^3
// - B^2 vanishes with a positive slant range, the largest first. The first
// row's roots are NumPy's (numpy.roots); its third real root, 1.4776, has
// a negative slant range. In the second the polynomial is exactly zero at a
// point of the logarithmic scan (B = 0, r^2 - 1 - F), so the bracket starts
// on the root itself. The next two lie in the scan's first and last interval;
// one beyond 100 AU is not sought. With B = 0 the slant range is A at every
// root: at A = 0 the only root is the observer's own position (range exactly
// zero, not returned); at A = 1e-12 it is returned, r² = F + 2AE + A².
TEST(GaussRoots, PositiveDistanceRootsLargestFirst) {
  const double r0 = std::exp(std::log(1e-8) + (std::log(100.0) - std::log(1e-8)) * 323 / 400);
  const double f0 = r0 * r0 - 1.0;
  ASSERT_EQ(1.0 + f0, r0 * r0);
  struct Case {
    double A, B, E, F;
    std::vector<double> roots;
  };
  for (const Case& c : {Case{-0.596, 0.2749, -0.903, 1.0, {0.6469241467351272, 0.5330885235277285}},
                        Case{1.0, 0.0, 0.0, f0, {r0}}, Case{1e-9, 0.0, 0.0, 1.0609e-16 - 1e-18, {1.03e-8}},
                        Case{1.0, 0.0, 0.0, 99.0 * 99.0 - 1.0, {99.0}}, Case{1.0, 0.0, 0.0, 105.0 * 105.0 - 1.0, {}},
                        Case{0.0, 0.0, 0.5, 2.0, {}}, Case{1e-12, 0.0, 0.5, 2.0, {std::sqrt(2.0 + 1e-12)}}}) {
    SCOPED_TRACE(c.A);
    const auto roots = positive_distance_roots(c.A, c.B, c.E, c.F);
    ASSERT_EQ(roots.size(), c.roots.size());
    for (std::size_t i = 0; i < roots.size(); ++i) EXPECT_NEAR(roots[i], c.roots[i], 1e-13 * c.roots[i]);
  }
}

// r^8 - (A^2 + 2AE + F) r^6 - 2B(A + E) r^3 - B^2 = 0 (found here by a scan
// and bisection) and the slant range is A + B/r^3 there. The retrograde kind
// over 10 to 40 days (a night apart B/r^3 outweighs A and is dropped).
TEST(GaussRoots, FirstEstimateSolvesGaussPolynomial) {
  const auto kind = testing::orbit_cases()[3];
  ASSERT_EQ(kind.name, "retrograde");
  for (const double spacing : {5.0, 10.0, 20.0}) {
    SCOPED_TRACE(spacing);
    const Observations o = testing::observe(testing::truth_state(kind), {0.0, spacing, 2 * spacing}, 0.0, 1);
    const Coefficients c = coefficients(o);
    const auto poly = [&](double r) {
      const double r3 = r * r * r;
      return r3 * r3 * r * r - (c.A * c.A + 2 * c.A * c.E + c.F) * r3 * r3 - 2 * c.B * (c.A + c.E) * r3 -
             c.B * c.B;
    };
    std::vector<double> roots;
    for (double lo = 0.5; lo < 20.0; lo += 0.01) {
      double a = lo, b = lo + 0.01;
      if ((poly(a) > 0) == (poly(b) > 0)) continue;
      for (int k = 0; k < 100; ++k) {
        const double m = 0.5 * (a + b);
        if ((poly(m) > 0) == (poly(a) > 0)) a = m;
        else b = m;
      }
      roots.push_back(0.5 * (a + b));
    }
    ASSERT_FALSE(roots.empty());
    const auto g = first_estimate(o);
    ASSERT_TRUE(g.has_value()) << to_string(g.error());
    const double r = norm(g->state.position);
    double nearest = roots.front();
    for (const double root : roots)
      if (std::fabs(root - r) < std::fabs(nearest - r)) nearest = root;
    EXPECT_NEAR(r, nearest, 1e-9 * nearest);
    const double q = c.B / (nearest * nearest * nearest);
    ASSERT_LT(std::fabs(q), c.A);  // kept, and large enough to matter
    ASSERT_GT(std::fabs(q), 0.1);
    EXPECT_NEAR(dot(g->state.position - c.R2, c.L2), c.A + q, 1e-9 * c.A);
  }
}

// The distance iteration runs at most 100 steps from max(|R2|, 1 AU). Where
// the rule that drops B/r^3 when it outweighs A switches on and off, it
// alternates between r_b = sqrt(A^2 + 2AE + F) (dropped) and the distance of
// A + B/r_b^3 (kept), starting on r_b; after the hundredth step it stands on
// the other one, so the first estimate's slant range is A and its distance
// r_b. A cap one step off delivers A + B/r_b^3.
TEST(GaussRoots, FirstEstimateStopsAtTheIterationCap) {
  const auto kind = testing::orbit_cases()[4];
  ASSERT_EQ(kind.name, "near_equatorial");
  const Observations o = testing::observe(testing::truth_state(kind), {0.0, 20.0, 40.0}, 0.0, 1);
  const Coefficients c = coefficients(o);
  const auto distance = [&](double rho) { return std::sqrt(rho * rho + 2 * rho * c.E + c.F); };
  const auto q_at = [&](double r) { return c.B / (r * r * r); };
  const double start = std::fmax(std::sqrt(c.F), 1.0);
  const double r_b = distance(c.A);
  const double r_a = distance(c.A + q_at(r_b));
  ASSERT_GT(c.A, 0.0);
  ASSERT_GT(std::fabs(q_at(start)), c.A);  // dropped: the first step lands on r_b
  ASSERT_LT(std::fabs(q_at(r_b)), c.A);    // kept
  ASSERT_GT(std::fabs(q_at(r_a)), c.A);    // dropped again: a two-cycle
  ASSERT_GT(std::fabs(r_a - r_b), 1.0);
  const auto g = first_estimate(o);
  ASSERT_TRUE(g.has_value()) << to_string(g.error());
  EXPECT_NEAR(dot(g->state.position - c.R2, c.L2), c.A, 1e-12 * c.A);
  EXPECT_NEAR(norm(g->state.position), r_b, 1e-12 * r_b);
}

}  // namespace
}  // namespace korvanis::iod
