// Every root of Gauss's polynomial, on one observation a night of a
// near-Earth object over three nights: the truth is among the solutions
// where the fixed-point iteration of the single solution finds none, and a
// geometry near quadrature offers two far apart.
#include <gtest/gtest.h>

#include <cmath>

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

}  // namespace
}  // namespace korvanis::iod
