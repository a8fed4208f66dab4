// The covariance read back at first, second and third order 20 days after a
// close Earth approach, against the sample covariance of initial states drawn
// from the same Gaussian and propagated one by one (plain numbers, same force
// model and tolerance). The encounter leaves the end states far from Gaussian,
// so each entry's sampling error comes from the samples' own fourth moments
// (the Gaussian formula understates it about twofold). With 1,000 samples the
// linear covariance misses by 6.5 to 10 of these errors (over seeds 20 to 26),
// the second- and third-order ones by at most 3, as a draw from the right
// covariance would: the largest of 21 entries exceeds 4 once in a thousand.
#include <gtest/gtest.h>

#include <cmath>

#include "batch_fixtures.h"
#include "math/linalg.h"
#include "math/random.h"
#include "propagation/readback.h"
#include "propagation/uncertainty.h"

namespace korvanis::propagation {
namespace {

using namespace testing;

TEST(ReadbackMonteCarlo, HigherOrdersApproachTheSampleCovariance) {
  auto c = earth_approach(0.05, 0.01, 0.0015, {1.0, 0.3, 0.1});
  c.covariance = diagonal_covariance(2.5e-4, 2.5e-6);
  const double t_end = kT0 + 20.0;
  PropagationConfig cfg;
  cfg.uncertainty_method = ThirdOrder{};
  cfg.epsilon = 1e-12;
  auto third = propagate_orbits_with_events(table({"neo"}, {c}), tdb_epochs({t_end}), system(), cfg);
  ASSERT_TRUE(third.has_value()) << third.error().to_string();
  const OrbitSensitivityChain& chain = third->sensitivity[0];

  const int n = 1000;
  const auto l = math::cholesky_lower_6x6(*c.covariance);
  ASSERT_TRUE(l.has_value());
  math::ChaCha12 rng = math::ChaCha12::from_seed(20);
  std::vector<std::string> ids;
  std::vector<coords::Coordinate> samples;
  for (int s = 0; s < n; ++s) {
    coords::Coordinate x = c;
    x.covariance.reset();
    std::array<double, 6> z{};
    for (double& v : z) v = math::standard_normal(rng);
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j <= i; ++j) x.elements[i] += (*l)[6 * i + j] * z[j];
    ids.push_back("s" + std::to_string(s));
    samples.push_back(x);
  }
  PropagationConfig plain;
  plain.compute_stm = false;
  plain.epsilon = 1e-12;
  auto mc = propagate_orbits_with_events(table(ids, samples), tdb_epochs({t_end}), system(), plain);
  ASSERT_TRUE(mc.has_value()) << mc.error().to_string();
  ASSERT_EQ(mc->states.size(), static_cast<std::size_t>(n));
  std::array<double, 6> mean{};
  for (const auto& s : mc->states.coordinates)
    for (int i = 0; i < 6; ++i) mean[i] += s.elements[i] / n;
  Stm cov{};
  for (const auto& s : mc->states.coordinates)
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 6; ++j) cov[6 * i + j] += (s.elements[i] - mean[i]) * (s.elements[j] - mean[j]) / (n - 1);

  // The variance of each product of deviations: n times the squared sampling
  // error of its mean, the covariance entry.
  Stm spread{};
  for (const auto& s : mc->states.coordinates)
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 6; ++j) {
        const double d = (s.elements[i] - mean[i]) * (s.elements[j] - mean[j]) - cov[6 * i + j];
        spread[6 * i + j] += d * d / (n - 1);
      }
  // Largest deviation from the sample covariance in units of its sampling error.
  const auto worst_z = [&](const Stm& q) {
    double worst = 0.0;
    for (int k = 0; k < 36; ++k) worst = std::fmax(worst, std::fabs(q[k] - cov[k]) / std::sqrt(spread[k] / n));
    return worst;
  };
  double z[3];
  CovarianceQuality quality[3];
  for (int order = 0; order < 3; ++order) {
    const auto q = stt_covariance(chain, 0, static_cast<CovarianceOrder>(order));
    ASSERT_TRUE(q.has_value());
    z[order] = worst_z(q->matrix);
    quality[order] = q->quality;
  }
  // The linear covariance is off by many sampling errors; the higher orders
  // agree within a few. Dropping the second-order term or turning its sign
  // puts them beyond 7, halving it beyond 4.
  EXPECT_GT(z[0], 5.0);
  EXPECT_LT(z[1], 4.0);
  EXPECT_LT(z[2], 4.0);
  // Not so nonlinear that the expansion itself is in doubt.
  for (const CovarianceQuality q : quality) EXPECT_EQ(q, CovarianceQuality::Ok);
}

}  // namespace
}  // namespace korvanis::propagation
