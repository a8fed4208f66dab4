// The adaptive Gaussian mixture on a synthetic encounter whose relative
// position is an exact quadratic in the initial state, r = (s + u0 + κu1²,
// λu1, 0): the distance bends away from the body along u1, so the linear
// estimate, blind to the bend, gives more than twice the impacts, while the
// mixture agrees with a direct Monte Carlo of the same map (within three
// standard errors). The components of a split sit at the Gauss–Hermite nodes
// of the split functional, so that the mixture keeps the Gaussian's moments
// to order 2f − 1 (checked against the rule's closed forms and the normal
// moments), and a probability decided inside the spread survives the split.
// The component run evaluates the map on second-order jets at the component
// mean, as a re-propagation would.
#include <gtest/gtest.h>

#include <cmath>

#include "support/covariance_checks.h"
#include "math/random.h"
#include "propagation/mixture.h"

namespace korvanis::propagation {
namespace {

struct Banana {
  double s = 1.2, kappa = 0.5, lambda = 0.3, radius = 1.0, t_ca = 60010.0;

  std::array<double, 3> position(const std::array<double, 6>& u) const {
    return {s + u[0] + kappa * u[1] * u[1], lambda * u[1], 0.0};
  }

  // The approach seen by a run started at x0 + m: jets over the offset from m.
  CloseApproachJet2 approach(const std::array<double, 6>& m) const {
    CloseApproachJet2 ca;
    ca.impact_radius = radius;
    ca.body_name = "Earth";
    ca.body = coords::Origin::Earth;
    ca.t_ca = t_ca;
    const auto r = position(m);
    for (int k = 0; k < 3; ++k) {
      ca.relative_position[k] = r[k];
      ca.relative_position_jet[k] = math::Jet2<6>::constant(r[k]);
    }
    ca.relative_position_jet[0].grad(0) = 1.0;
    ca.relative_position_jet[0].grad(1) = 2.0 * kappa * m[1];
    ca.relative_position_jet[0].hess(1, 1) = 2.0 * kappa;
    ca.relative_position_jet[1].grad(1) = lambda;
    ca.distance_au = std::sqrt(r[0] * r[0] + r[1] * r[1]);
    ca.distance_km = ca.distance_au * events::kKmPerAu;
    return ca;
  }
};

Stm covariance() {
  Stm p{};
  const double sd[6] = {0.3, 1.0, 0.1, 0.1, 0.1, 0.1};
  for (int i = 0; i < 6; ++i) p[7 * i] = sd[i] * sd[i];
  return p;
}

TEST(MixtureImpactProbability, AgreesWithMonteCarloWhereTheLinearEstimateFails) {
  const Banana map;
  const Stm p = covariance();
  int runs = 0;
  ComponentRunner runner;
  runner.run = [&](const std::array<double, 6>& mean, double t_end) {
    ++runs;
    EXPECT_EQ(t_end, map.t_ca + 1.0);
    return std::optional<std::vector<CloseApproachJet2>>(std::vector{map.approach(mean)});
  };
  runner.body_state = [](const coords::Origin&, double) { return std::array<double, 6>{}; };
  const auto parent = agm_impact_probability_helper(map.approach({}), p, "a", std::nullopt);
  ASSERT_TRUE(parent.has_value());
  ASSERT_GT(*parent->nonlinearity, 1.0);

  // Monte Carlo of the same map.
  math::ChaCha12 rng = math::ChaCha12::from_seed(5);
  const int n = 20000;
  int hits = 0;
  for (int i = 0; i < n; ++i) {
    std::array<double, 6> u{};
    for (int k = 0; k < 6; ++k) u[k] = std::sqrt(p[7 * k]) * math::standard_normal(rng);
    const auto r = map.position(u);
    hits += r[0] * r[0] + r[1] * r[1] < map.radius * map.radius;
  }
  const double ip_mc = static_cast<double>(hits) / n;
  const double se = std::sqrt(ip_mc * (1.0 - ip_mc) / n);

  MixtureState state{60000.0, coords::Origin::Sun, {}, coords::Frame::ICRF};
  std::vector<MixtureComponent> sink;
  const auto agm = impact_probability_agm(*parent, state, p, runner, {0.2, 4, 4}, 0, &sink);
  ASSERT_TRUE(agm.has_value());
  EXPECT_NEAR(agm->probability, ip_mc, 3.0 * se);
  EXPECT_GT(std::fabs(parent->ip_linear - ip_mc), 10.0 * se);
  EXPECT_EQ(sink.size(), 4u);
  // Every run that was not split further is a leaf.
  EXPECT_GE(agm->leaves, 4u);
  EXPECT_LT(static_cast<int>(agm->leaves), runs);
}

TEST(MixtureImpactProbability, StopsAndCounts) {
  const Banana map;
  const Stm p = covariance();
  int runs = 0;
  ComponentRunner failing;
  failing.run = [&](const std::array<double, 6>&, double) {
    ++runs;
    return std::optional<std::vector<CloseApproachJet2>>();
  };
  const auto parent = agm_impact_probability_helper(map.approach({}), p, "a", std::nullopt);
  MixtureState state{60000.0, coords::Origin::Sun, {}, coords::Frame::ICRF};
  // Failed runs count as leaves of probability 0: three runs, three leaves.
  const auto r = impact_probability_agm(*parent, state, p, failing, {0.2, 1, 3}, 0, nullptr);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->probability, 0.0);
  EXPECT_EQ(r->leaves, 3u);
  EXPECT_EQ(runs, 3);
  // Depth, threshold (equal does not split) and zero components give no estimate.
  EXPECT_FALSE(impact_probability_agm(*parent, state, p, failing, {0.2, 0, 3}, 0, nullptr));
  EXPECT_FALSE(impact_probability_agm(*parent, state, p, failing, {*parent->nonlinearity, 3, 3}, 0, nullptr));
  EXPECT_FALSE(impact_probability_agm(*parent, state, p, failing, {0.2, 3, 0}, 0, nullptr));
  EXPECT_EQ(runs, 3);
}

TEST(MixtureImpactProbability, SplitsAlongTheMostCurvedDirectionNotTheWidestSpread) {
  // The distance bends along u1 only, while the initial spread is widest
  // along u2: H·P's dominant eigenvector is u1, P's own is u2.
  events::PossibleImpact parent;
  parent.nonlinearity = 5.0;
  parent.t_ca = time::Epoch::tdb(60010.0);
  parent.body = coords::Origin::Earth;
  Stm h{};
  h[7 * 1] = 2.0;
  parent.distance_hessian = h;
  Stm p{};
  const double var[6] = {0.01, 0.04, 1.0, 0.01, 0.01, 0.01};
  for (int i = 0; i < 6; ++i) p[7 * i] = var[i];
  const MixtureState state{60000.0, coords::Origin::Sun, {0.5, -0.2, 0.1, 0.01, 0.02, -0.01}, coords::Frame::ICRF};
  std::vector<std::array<double, 6>> means;
  ComponentRunner runner;
  runner.run = [&](const std::array<double, 6>& mean, double) {
    means.push_back(mean);
    return std::optional<std::vector<CloseApproachJet2>>();
  };
  ASSERT_TRUE(impact_probability_agm(parent, state, p, runner, {1.0, 1, 3}, 0, nullptr));
  ASSERT_EQ(means.size(), 3u);
  // Offsets −√1.5, 0, +√1.5 standard deviations (0.2) along u1 (the nodes ±√3
  // over √2), none along the rest.
  for (std::size_t c = 0; c < 3; ++c) {
    for (int k = 0; k < 6; ++k) {
      const double offset = means[c][k] - state.mean[k];
      EXPECT_NEAR(std::fabs(offset), k == 1 && c != 1 ? 0.2 * std::sqrt(1.5) : 0.0, 1e-12)
          << "component " << c << ", axis " << k;
    }
  }
}

TEST(MixtureImpactProbability, TheSplitIsTheGaussHermiteRule) {
  // Closed forms for two to four points: the roots of He₂, He₃, He₄ and their
  // Christoffel weights.
  const double r6 = std::sqrt(6.0);
  struct Rule {
    std::vector<double> nodes, weights;
  } known[] = {
      {{0.0}, {1.0}},
      {{-1.0, 1.0}, {0.5, 0.5}},
      {{-std::sqrt(3.0), 0.0, std::sqrt(3.0)}, {1.0 / 6.0, 2.0 / 3.0, 1.0 / 6.0}},
      {{-std::sqrt(3.0 + r6), -std::sqrt(3.0 - r6), std::sqrt(3.0 - r6), std::sqrt(3.0 + r6)},
       {(3.0 - r6) / 12.0, (3.0 + r6) / 12.0, (3.0 + r6) / 12.0, (3.0 - r6) / 12.0}},
  };
  for (std::size_t f = 1; f <= 4; ++f) {
    const HermiteRule rule = gauss_hermite_rule(f);
    ASSERT_EQ(rule.nodes.size(), f);
    for (std::size_t i = 0; i < f; ++i) {
      EXPECT_NEAR(rule.nodes[i], known[f - 1].nodes[i], 1e-13) << f << ", " << i;
      EXPECT_NEAR(rule.weights[i], known[f - 1].weights[i], 1e-14) << f << ", " << i;
    }
  }
  // Every even moment up to 2f − 2 is the normal one, (2k − 1)!!; odd ones vanish.
  for (std::uint64_t f : {5u, 8u, 13u, 20u}) {
    const HermiteRule rule = gauss_hermite_rule(f);
    double normal = 1.0;
    for (std::uint64_t k = 0; 2 * k + 1 < 2 * f; ++k) {
      double even = 0.0, odd = 0.0;
      for (std::size_t i = 0; i < f; ++i) {
        even += rule.weights[i] * std::pow(rule.nodes[i], 2.0 * static_cast<double>(k));
        odd += rule.weights[i] * std::pow(rule.nodes[i], 2.0 * static_cast<double>(k) + 1.0);
      }
      EXPECT_NEAR(even, normal, 1e-9 * normal) << f << ", " << 2 * k;
      EXPECT_NEAR(odd, 0.0, 1e-9 * normal) << f << ", " << 2 * k + 1;
      normal *= static_cast<double>(2 * k + 1);
    }
  }
  EXPECT_TRUE(gauss_hermite_rule(0).nodes.empty());
}

using ::korvanis::testing::smallest_correlation_pivot;

// A correlated covariance (ρ = 0.9 between u0 and u1) and a distance that
// bends along u0 alone: H·P's dominant eigenvector is u0, which is not an
// eigenvector of P. Removing half of σ² along u0 itself would leave the
// (u0, u1) block [[1/2, 0.9], [0.9, 1]], indefinite. The components move
// along a = P u0 / σ = (1, 0.9, 0, …) instead, and each keeps
// P − ½ a aᵀ, in closed form; the mixture still has P's mean and
// covariance. The runs are the identity map, so the collected component
// covariances are the components' own.
TEST(MixtureImpactProbability, ComponentCovariancesOfACorrelatedGaussianArePositiveDefinite) {
  events::PossibleImpact parent;
  parent.nonlinearity = 5.0;
  parent.t_ca = time::Epoch::tdb(60010.0);
  parent.body = coords::Origin::Earth;
  Stm h{};
  h[0] = 1.0;
  parent.distance_hessian = h;
  Stm p{};
  for (int i = 0; i < 6; ++i) p[7 * i] = i < 2 ? 1.0 : 0.25;
  p[1] = p[6] = 0.9;
  const MixtureState state{60000.0, coords::Origin::Sun, {0.5, -0.2, 0.1, 0.01, 0.02, -0.01}, coords::Frame::ICRF};
  ComponentRunner runner;
  runner.run = [](const std::array<double, 6>& m, double) {
    CloseApproachJet2 ca;
    ca.impact_radius = 1e-5;
    ca.body = coords::Origin::Earth;
    ca.t_ca = 60010.0;
    for (int k = 0; k < 3; ++k) {
      ca.relative_position[k] = m[k];
      ca.relative_velocity[k] = m[3 + k];
      ca.relative_position_jet[k] = math::Jet2<6>::constant(m[k]);
      ca.relative_position_jet[k].grad(k) = 1.0;
      ca.relative_velocity_jet[k] = math::Jet2<6>::constant(m[3 + k]);
      ca.relative_velocity_jet[k].grad(3 + k) = 1.0;
    }
    ca.distance_au = std::sqrt(m[0] * m[0] + m[1] * m[1] + m[2] * m[2]);
    return std::optional<std::vector<CloseApproachJet2>>(std::vector{ca});
  };
  runner.body_state = [](const coords::Origin&, double) { return std::array<double, 6>{}; };
  const std::array<double, 6> a{1.0, 0.9, 0.0, 0.0, 0.0, 0.0};
  for (const std::uint64_t f : {2u, 3u, 4u}) {
    SCOPED_TRACE(f);
    std::vector<MixtureComponent> sink;
    ASSERT_TRUE(impact_probability_agm(parent, state, p, runner, {1.0, 1, f}, 0, &sink));
    ASSERT_EQ(sink.size(), f);
    const double k = 0.5;
    // Offsets ξ/√2 along a at the Gauss–Hermite nodes ξ, with their weights.
    const HermiteRule rule = gauss_hermite_rule(f);
    Stm total{};
    for (std::size_t c = 0; c < f; ++c) {
      const MixtureComponent& mc = sink[c];
      EXPECT_EQ(mc.weight, rule.weights[c]);
      const double x = std::sqrt(k) * rule.nodes[c];
      std::array<double, 6> d{};
      for (int i = 0; i < 6; ++i) {
        d[i] = mc.mean[i] - state.mean[i];
        EXPECT_NEAR(d[i], x * a[i], 1e-15) << "component " << c << ", axis " << i;
      }
      for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j) {
          EXPECT_NEAR(mc.covariance[6 * i + j], p[6 * i + j] - k * a[i] * a[j], 1e-15) << i << ", " << j;
          total[6 * i + j] += mc.weight * (mc.covariance[6 * i + j] + d[i] * d[j]);
        }
      EXPECT_GT(smallest_correlation_pivot(mc.covariance), 0.1) << "component " << c;
    }
    for (int i = 0; i < 36; ++i) EXPECT_NEAR(total[i], p[i], 1e-15) << i;
  }
}

}  // namespace
}  // namespace korvanis::propagation
