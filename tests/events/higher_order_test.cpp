// Second-order close-approach quantities on an exact quadratic relative
// position: the distance Hessian against central differences of |r(u)|, the
// second-order moments against a Monte Carlo of the quadratic distance, and the
// fold and cusp indicators.
#include <gtest/gtest.h>

#include <cmath>

#include "encounter_context.h"
#include "events/higher_order.h"
#include "math/random.h"

namespace korvanis::events {
namespace {

using testing::norm;

// r_k(u) = r0_k + Σ_j a_kj u_j + ½ Σ_ij b_kij u_i u_j over six variables.
struct Quadratic {
  std::array<double, 3> r0{};
  std::array<std::array<double, 6>, 3> a{};
  std::array<std::array<double, 36>, 3> b{};

  std::array<double, 3> at(const std::array<double, 6>& u) const {
    std::array<double, 3> r = r0;
    for (int k = 0; k < 3; ++k)
      for (int i = 0; i < 6; ++i) {
        r[k] += a[k][i] * u[i];
        for (int j = 0; j < 6; ++j) r[k] += 0.5 * b[k][6 * i + j] * u[i] * u[j];
      }
    return r;
  }
  template <class J>
  DetectedCloseApproach<J> approach(std::optional<double> radius) const {
    DetectedCloseApproach<J> ca;
    ca.impact_radius = radius;
    ca.body = coords::Origin::Earth;
    ca.body_name = "Earth";
    for (int k = 0; k < 3; ++k) {
      ca.relative_position[k] = r0[k];
      ca.relative_position_jet[k] = J::constant(r0[k]);
      for (int i = 0; i < 6; ++i) {
        ca.relative_position_jet[k].grad(i) = a[k][i];
        for (int j = 0; j <= i; ++j) ca.relative_position_jet[k].hess(i, j) = b[k][6 * i + j];
      }
    }
    ca.distance_au = std::sqrt(r0[0] * r0[0] + r0[1] * r0[1] + r0[2] * r0[2]);
    return ca;
  }
};

Quadratic random_quadratic(std::uint64_t seed) {
  math::ChaCha12 rng = math::ChaCha12::from_seed(seed);
  Quadratic q;
  q.r0 = {3.0, 1.0, -0.5};
  for (int k = 0; k < 3; ++k) {
    for (double& v : q.a[k]) v = math::standard_normal(rng);
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j <= i; ++j) q.b[k][6 * i + j] = q.b[k][6 * j + i] = 0.5 * math::standard_normal(rng);
  }
  return q;
}

// h against central differences of f over every pair of the six variables.
template <class F>
void expect_central_differences(const std::array<double, 36>& h, F f) {
  const double e = 1e-4;
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) {
      std::array<double, 6> pp{}, pm{}, mp{}, mm{};
      pp[i] += e, pp[j] += e, pm[i] += e, pm[j] -= e, mp[i] -= e, mp[j] += e, mm[i] -= e, mm[j] -= e;
      const double fd = (f(pp) - f(pm) - f(mp) + f(mm)) / (4 * e * e);
      EXPECT_NEAR(h[6 * i + j], fd, 1e-6 * (1.0 + std::fabs(fd))) << i << "," << j;
    }
}

template <class J>
void check_hessian_against_differences() {
  const Quadratic q = random_quadratic(1);
  const auto ca = q.approach<J>(std::nullopt);
  const auto g = distance_gradient_jets(ca);
  expect_central_differences(distance_hessian(ca, g), [&](const std::array<double, 6>& u) { return norm(q.at(u)); });
}

TEST(DistanceHessian, MatchesCentralDifferencesOfTheDistance) {
  check_hessian_against_differences<math::Jet2<6>>();
  check_hessian_against_differences<math::Jet3<6>>();
  check_hessian_against_differences<math::Jet2<9>>();
}

// A straight-line pass (no GM) with position r₀ + Au and velocity x̂ + Bu: the
// miss distance, minimised over time, is |r × v|/|v|, and its Hessian in u is
// the fixed-time one less the timing coupling, over every pair of variables.
template <class J>
void check_minimum_distance_hessian() {
  math::ChaCha12 rng = math::ChaCha12::from_seed(5);
  std::array<std::array<double, 6>, 3> a{}, b{};
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < 6; ++i) a[k][i] = math::standard_normal(rng), b[k][i] = 0.3 * math::standard_normal(rng);
  const std::array<double, 3> r0{0.0, 2.0, 0.5}, v0{1.0, 0.0, 0.0};
  const auto miss = [&](const std::array<double, 6>& u) {
    std::array<double, 3> r = r0, v = v0;
    for (int k = 0; k < 3; ++k)
      for (int i = 0; i < 6; ++i) r[k] += a[k][i] * u[i], v[k] += b[k][i] * u[i];
    const std::array<double, 3> c{r[1] * v[2] - r[2] * v[1], r[2] * v[0] - r[0] * v[2], r[0] * v[1] - r[1] * v[0]};
    return norm(c) / norm(v);
  };
  DetectedCloseApproach<J> ca;
  ca.relative_position = r0;
  ca.relative_velocity = v0;
  ca.distance_au = norm(r0);
  ca.relative_speed = 1.0;
  for (int k = 0; k < 3; ++k) {
    ca.relative_position_jet[k] = J::constant(r0[k]);
    ca.relative_velocity_jet[k] = J::constant(v0[k]);
    for (int i = 0; i < 6; ++i) {
      ca.relative_position_jet[k].grad(i) = a[k][i];
      ca.relative_velocity_jet[k].grad(i) = b[k][i];
    }
  }
  const auto g = distance_gradient_jets(ca);
  expect_central_differences(closest_approach_distance_hessian(ca, g), miss);
}

TEST(DistanceHessian, MinimisedOverTimeMatchesCentralDifferencesOfTheStraightLineMiss) {
  check_minimum_distance_hessian<math::Jet2<6>>();
  check_minimum_distance_hessian<math::Jet3<6>>();
  check_minimum_distance_hessian<math::Jet2<9>>();
}

TEST(SecondOrderImpactProbability, MomentsMatchMonteCarloOfTheQuadraticDistance) {
  // d(u) to second order; its mean and spread against samples of that very
  // quadratic form, and the probability against the sampled frequency.
  const Quadratic q = random_quadratic(2);
  const auto ca = q.approach<math::Jet2<6>>(2.9);
  std::array<double, 36> p{};
  for (int i = 0; i < 6; ++i) p[7 * i] = 0.01;
  const auto ip = higher_order_possible_impact(ca, std::span<const double>(p), p, "o", std::nullopt);
  ASSERT_TRUE(ip.has_value());
  const auto& h = *ip->distance_hessian;
  math::ChaCha12 rng = math::ChaCha12::from_seed(3);
  const int n = 100000;
  double s1 = 0.0, s2 = 0.0, hits = 0.0;
  for (int s = 0; s < n; ++s) {
    std::array<double, 6> u{};
    for (double& v : u) v = 0.1 * math::standard_normal(rng);
    double d = ca.distance_au;
    for (int i = 0; i < 6; ++i) {
      d += ip->gradient[i] * u[i];
      for (int j = 0; j < 6; ++j) d += 0.5 * h[6 * i + j] * u[i] * u[j];
    }
    s1 += d, s2 += d * d, hits += std::fabs(d) < 2.9;
  }
  const double mean = s1 / n, sd = std::sqrt(s2 / n - mean * mean);
  EXPECT_NEAR(*ip->mean_distance_second_order_au, mean, 4.0 * sd / std::sqrt(n));
  EXPECT_NEAR(*ip->sigma_distance_second_order_au, sd, 0.01 * sd);
  const double f = hits / n;
  EXPECT_NEAR(*ip->ip_second_order, f, 0.01);
  EXPECT_GT(*ip->nonlinearity, 0.0);
  EXPECT_FALSE(higher_order_possible_impact(q.approach<math::Jet2<6>>(std::nullopt), std::span<const double>(p), p,
                                            "o", std::nullopt));
}

// A straight pass (no GM) across v = x̂ whose impact parameter is the exact
// quadratic b = (0, 1 + 0.3u₁ + 0.4u₂², 0.3u₂) of a unit normal u: its
// distribution is far from the linear one (0.44 of it inside the unit disc
// against 0.24), and the Gaussian of its second-order moments, mean
// (1.4, 0) and variances 0.41 and 0.09, holds what a Monte Carlo of the
// quadratic itself finds.
template <class J>
DetectedCloseApproach<J> bent_pass(double curvature) {
  DetectedCloseApproach<J> ca;
  ca.impact_radius = 1.0;
  ca.body = coords::Origin::Earth;
  ca.body_name = "Earth";
  ca.relative_position = {0.0, 1.0, 0.0};
  ca.relative_velocity = {1.0, 0.0, 0.0};
  ca.distance_au = 1.0;
  ca.relative_speed = 1.0;
  for (int k = 0; k < 3; ++k) {
    ca.relative_position_jet[k] = J::constant(ca.relative_position[k]);
    ca.relative_velocity_jet[k] = J::constant(ca.relative_velocity[k]);
  }
  ca.relative_position_jet[1].grad(1) = 0.3;
  ca.relative_position_jet[1].hess(2, 2) = curvature;
  ca.relative_position_jet[2].grad(2) = 0.3;
  return ca;
}

template <class J>
void check_second_order_plane() {
  math::ChaCha12 rng = math::ChaCha12::from_seed(4);
  const int n = 200000;
  int hits = 0;
  for (int s = 0; s < n; ++s) {
    const double u1 = math::standard_normal(rng), u2 = math::standard_normal(rng);
    const double by = 1.0 + 0.3 * u1 + 0.4 * u2 * u2, bz = 0.3 * u2;
    hits += by * by + bz * bz < 1.0;
  }
  const double mc = static_cast<double>(hits) / n;
  std::vector<double> cov(J::width * J::width, 0.0);
  for (int i = 0; i < J::width; ++i) cov[(J::width + 1) * i] = 1.0;
  std::array<double, 36> p6{};
  for (int i = 0; i < 6; ++i) p6[7 * i] = 1.0;
  auto ca = bent_pass<J>(0.8);
  const auto ip = higher_order_possible_impact(ca, std::span<const double>(cov), p6, "o", std::nullopt);
  ASSERT_TRUE(ip && ip->ip_second_order);
  EXPECT_NEAR(*ip->ip_second_order, mc, 0.01);
  EXPECT_GT(std::fabs(ip->ip_linear - mc), 0.15);
  // The second partials are read on the approach when it is known: a curved
  // encounter point with a straight approach is the linear estimate.
  auto straight = bent_pass<J>(0.0);
  ca.approach = RelativeState<J>{0.0, straight.relative_position, straight.relative_velocity,
                                 straight.relative_position_jet, straight.relative_velocity_jet};
  const auto read_there = higher_order_possible_impact(ca, std::span<const double>(cov), p6, "o", std::nullopt);
  EXPECT_NEAR(*read_there->ip_second_order, read_there->ip_linear, 1e-9);
  straight.approach = RelativeState<J>{0.0, ca.relative_position, ca.relative_velocity, ca.relative_position_jet,
                                       ca.relative_velocity_jet};
  const auto bent_there = higher_order_possible_impact(straight, std::span<const double>(cov), p6, "o", std::nullopt);
  EXPECT_NEAR(*bent_there->ip_second_order, mc, 0.01);
}

TEST(SecondOrderImpactProbability, OnTheTargetPlaneMatchesMonteCarloOfTheQuadraticImpactParameter) {
  check_second_order_plane<math::Jet2<6>>();
  check_second_order_plane<math::Jet2<9>>();
  check_second_order_plane<math::Jet3<6>>();
}

TEST(BifurcationIndicators, FoldCuspAndFlag) {
  // A straight line past the body: r = (d, u0, u1) gives the position block
  // diag(0, 1/d, 1/d) about u0, u1 plus a zero row for x: a fold and a cusp.
  Quadratic line;
  line.r0 = {2.0, 0.0, 0.0};
  line.a[0][0] = 1.0, line.a[1][1] = 1.0, line.a[2][2] = 1.0;
  // Curved on every axis: r = (d + u0² + u1² + u2², u1, u2).
  Quadratic bowl = line;
  for (int k = 0; k < 3; ++k) bowl.b[0][7 * k] = 2.0;
  const std::vector<DetectedCloseApproach<math::Jet2<6>>> cas = {line.approach<math::Jet2<6>>(std::nullopt),
                                                                  bowl.approach<math::Jet2<6>>(std::nullopt)};
  std::vector<BifurcationIndicator> ind;
  std::vector<integrators::PropagationRecord> recs;
  bifurcation_indicators(std::span(cas), std::nullopt, "o", std::nullopt, false, ind, recs);
  EXPECT_TRUE(ind.empty() && recs.empty());
  bifurcation_indicators(std::span(cas), std::nullopt, "o", std::nullopt, true, ind, recs);
  ASSERT_EQ(ind.size(), 2u);
  EXPECT_TRUE(ind[0].fold);
  EXPECT_TRUE(ind[0].cusp);
  EXPECT_FALSE(ind[1].fold);
  EXPECT_FALSE(ind[1].cusp);
  // (r·∇²r + JᵀJ − ggᵀ)/d = diag(4 + 1 − 1, 4 + 1, 4 + 1)/2.
  EXPECT_NEAR(ind[1].hessian_det, 2.0 * 2.5 * 2.5, 1e-12);
  EXPECT_NEAR(ind[1].condition_ratio, 1.25, 1e-8);  // trigonometric eigenvalues near a double root
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(std::get<integrators::BifurcationRecord>(recs[0]).kind, "fold+cusp");
  // A position block with every cross term: its determinant and the sum and
  // product of its eigenvalues against central differences of |r(u)|.
  const Quadratic q = random_quadratic(4);
  const std::vector<DetectedCloseApproach<math::Jet2<6>>> general = {q.approach<math::Jet2<6>>(std::nullopt)};
  ind.clear();
  bifurcation_indicators(std::span(general), std::nullopt, "o", std::nullopt, true, ind, recs);
  ASSERT_EQ(ind.size(), 1u);
  double m[3][3];
  const double e = 1e-4;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      std::array<double, 6> pp{}, pm{}, mp{}, mm{};
      pp[i] += e, pp[j] += e, pm[i] += e, pm[j] -= e, mp[i] -= e, mp[j] += e, mm[i] -= e, mm[j] -= e;
      m[i][j] = (norm(q.at(pp)) - norm(q.at(pm)) - norm(q.at(mp)) + norm(q.at(mm))) / (4 * e * e);
    }
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  const auto& l = ind[0].eigenvalues;
  EXPECT_NEAR(ind[0].hessian_det, det, 1e-5 * std::fabs(det));
  EXPECT_NEAR(l[0] * l[1] * l[2], det, 1e-5 * std::fabs(det));
  EXPECT_NEAR(l[0] + l[1] + l[2], m[0][0] + m[1][1] + m[2][2], 1e-6 * (1.0 + std::fabs(m[0][0] + m[1][1] + m[2][2])));
  // An empty filter examines nothing.
  ind.clear();
  bifurcation_indicators(std::span(cas), std::optional<std::vector<coords::Origin>>(std::vector<coords::Origin>{}),
                         "o", std::nullopt, true, ind, recs);
  EXPECT_TRUE(ind.empty());
}

}  // namespace
}  // namespace korvanis::events
