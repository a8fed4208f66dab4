// The linear impact probability against a Monte Carlo estimate through the
// same linear map onto the target plane and against SciPy's integral of the
// target-plane Gaussian over the capture disc; its edge cases, the keyhole
// indicator and the body filter.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>

#include "events/geometry.h"
#include "events/impact_probability.h"
#include "support/command_output.h"
#include "text/fault.h"

namespace korvanis::events {
namespace {

using J6 = math::Jet1<6>;
constexpr double kR = 4.26e-5;  // AU, about the Earth's radius

// A close approach at distance d along a fixed direction whose relative
// position depends on the six initial variables through the 3 × 6 map M.
DetectedCloseApproach<J6> approach(double d) {
  static const double m[3][6] = {{3.0, -1.0, 0.5, 20.0, 5.0, -2.0},
                                 {0.7, 2.0, -0.3, -4.0, 30.0, 1.0},
                                 {-0.2, 0.4, 1.5, 2.0, -3.0, 10.0}};
  const std::array<double, 3> dir = {0.6, -0.48, 0.64};
  const std::array<double, 3> track = {0.48 / 0.768375, 0.6 / 0.768375, 0.0};  // across dir
  DetectedCloseApproach<J6> ca;
  ca.body = coords::Origin::Earth;
  ca.body_name = "Earth";
  ca.impact_radius = kR;
  ca.t_ca = 61000.0;
  ca.distance_au = d;
  ca.distance_km = d * kKmPerAu;
  ca.relative_speed = 0.01;
  for (int k = 0; k < 3; ++k) {
    ca.relative_position[k] = d * dir[k];
    ca.relative_velocity[k] = 0.01 * track[k];
    std::array<double, 6> g;
    for (int j = 0; j < 6; ++j) g[j] = m[k][j];
    ca.relative_position_jet[k] = J6(d * dir[k], g);
  }
  return ca;
}

// Σ = s² L Lᵀ: a correlated covariance of the initial state.
std::array<double, 36> covariance(double s) {
  std::array<double, 36> l{};
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j <= i; ++j) l[i * 6 + j] = i == j ? 1.0 + 0.1 * i : 0.05 * (i - j);
  std::array<double, 36> c{};
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j)
      for (int k = 0; k < 6; ++k) c[i * 6 + j] += s * s * l[i * 6 + k] * l[j * 6 + k];
  return c;
}

// The target-plane axes of the approach: r̂ and v̂ × r̂.
std::array<std::array<double, 3>, 2> plane_axes(const DetectedCloseApproach<J6>& ca) {
  std::array<double, 3> e1, v = ca.relative_velocity;
  const double s = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  for (int k = 0; k < 3; ++k) {
    e1[k] = ca.relative_position[k] / ca.distance_au;
    v[k] /= s;
  }
  return {e1, {v[1] * e1[2] - v[2] * e1[1], v[2] * e1[0] - v[0] * e1[2], v[0] * e1[1] - v[1] * e1[0]}};
}

// The probability that r + Mδu, seen on the plane across the relative velocity,
// lies within R of the body, δu drawn from N(0, Σ) through the Cholesky
// factor; the standard error of the estimate.
std::pair<double, double> monte_carlo(const DetectedCloseApproach<J6>& ca, const std::array<double, 36>& cov, int n) {
  std::array<double, 36> l{};
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j <= i; ++j) {
      double s = cov[i * 6 + j];
      for (int k = 0; k < j; ++k) s -= l[i * 6 + k] * l[j * 6 + k];
      l[i * 6 + j] = i == j ? std::sqrt(s) : s / l[j * 6 + j];
    }
  const auto axes = plane_axes(ca);
  std::mt19937_64 rng(20261214);
  std::normal_distribution<double> normal;
  int hits = 0;
  for (int s = 0; s < n; ++s) {
    std::array<double, 6> z, du{};
    for (double& x : z) x = normal(rng);
    for (int i = 0; i < 6; ++i)
      for (int k = 0; k <= i; ++k) du[i] += l[i * 6 + k] * z[k];
    double b[2] = {0.0, 0.0};
    for (int k = 0; k < 3; ++k) {
      double rk = ca.relative_position[k];
      for (int j = 0; j < 6; ++j) rk += ca.relative_position_jet[k].grad(j) * du[j];
      b[0] += axes[0][k] * rk;
      b[1] += axes[1][k] * rk;
    }
    hits += std::hypot(b[0], b[1]) < kR;
  }
  const double p = static_cast<double>(hits) / n;
  return {p, std::sqrt(std::fmax(p * (1 - p), 1.0 / n) / n)};
}

struct Encounter {
  const char* what;
  double d;      // in radii
  double scale;  // of the covariance
};

TEST(LinearImpactProbability, AgreesWithMonteCarloAndWithTheCaptureDiscIntegral) {
  for (const Encounter& e : {Encounter{"near miss", 3.0, 3e-6}, Encounter{"likely impactor", 0.3, 8e-7}}) {
    SCOPED_TRACE(e.what);
    const auto ca = approach(e.d * kR);
    const auto cov = covariance(e.scale);
    const auto ip = compute_ip_jet1<6>(ca, kR, cov);
    const auto [p, se] = monte_carlo(ca, cov, 200000);
    EXPECT_LT(std::fabs(ip.ip_linear - p), 3.0 * se) << ip.ip_linear << " vs " << p;
    EXPECT_GT(ip.ip_linear, e.d < 1.0 ? 0.5 : 0.01);

    // The target-plane Gaussian of the approach, integrated over the disc by SciPy.
    const auto axes = plane_axes(ca);
    std::array<std::array<double, 6>, 2> g{};
    for (int a = 0; a < 2; ++a)
      for (int k = 0; k < 3; ++k)
        for (int j = 0; j < 6; ++j) g[a][j] += axes[a][k] * ca.relative_position_jet[k].grad(j);
    double c[2][2] = {};
    for (int a = 0; a < 2; ++a)
      for (int b = 0; b < 2; ++b)
        for (int i = 0; i < 6; ++i)
          for (int j = 0; j < 6; ++j) c[a][b] += g[a][i] * cov[i * 6 + j] * g[b][j];
    std::ostringstream args;
    args.precision(17);
    args << e.d * kR << " 0 " << c[0][0] << ' ' << c[0][1] << ' ' << c[1][1] << ' ' << kR;
    std::istringstream out(korvanis::testing::python_output("tests/events/ip_disc_reference.py", args.str()));
    double disc = 0;
    out >> disc;
    EXPECT_NEAR(ip.ip_linear, disc, 1.5e-7);  // the normal distribution's polynomial
    // The spread across the track matters here: the distance alone says otherwise.
    const double along_distance = normal_cdf((kR - e.d * kR) / ip.sigma) - normal_cdf((-kR - e.d * kR) / ip.sigma);
    EXPECT_GT(std::fabs(ip.ip_linear - along_distance), 0.01);
  }
}

TEST(LinearImpactProbability, EdgeCases) {
  const auto cov = covariance(1e-6);
  // Zero covariance: certain inside the radius, impossible outside.
  const std::array<double, 36> zero{};
  EXPECT_EQ(compute_ip_jet1<6>(approach(0.5 * kR), kR, zero).ip_linear, 1.0);
  EXPECT_EQ(compute_ip_jet1<6>(approach(1.5 * kR), kR, zero).ip_linear, 0.0);
  EXPECT_EQ(compute_ip_jet1<6>(approach(1.5 * kR), kR, zero).sigma, 0.0);
  // R = 0: nothing to hit.
  EXPECT_EQ(compute_ip_jet1<6>(approach(0.5 * kR), 0.0, cov).ip_linear, 0.0);
  // At the centre: certain, with nothing else computed.
  const auto centre = compute_ip_jet1<6>(approach(0.0), kR, cov);
  EXPECT_EQ(centre.ip_linear, 1.0);
  EXPECT_EQ(centre.sigma, 0.0);
  EXPECT_EQ(centre.gradient, (std::array<double, 6>{}));
  // An approach whose position and distance disagree is the detector's fault.
  auto broken = approach(kR);
  broken.distance_au *= 1.001;
  EXPECT_THROW(compute_ip_jet1<6>(broken, kR, cov), InternalFault);
  CloseApproachRequest request;
  request.covariance.assign(cov.begin(), cov.end());
  try {
    close_approach_products_jet1<6>(std::span(&broken, 1), request);
    ADD_FAILURE() << "no fault";
  } catch (const InternalFault& f) {
    EXPECT_EQ(std::string(f.what()).rfind("DetectedCloseApproach<Jet1<6>> field-consistency invariant violated: ", 0),
              0u)
        << f.what();
  }

  EXPECT_NEAR(normal_cdf(0.0), 0.5, 1e-7);
  EXPECT_LT(normal_cdf(8.0), 1.0);  // the polynomial, not the clamp
  EXPECT_GT(normal_cdf(-8.0), 0.0);
  EXPECT_EQ(normal_cdf(8.0000001), 1.0);
  EXPECT_EQ(normal_cdf(-8.0000001), 0.0);
  for (double z : {-3.0, -1.0, 0.5, 2.0}) EXPECT_NEAR(normal_cdf(z), 0.5 * std::erfc(-z / std::sqrt(2.0)), 7.5e-8);
}

TEST(LinearImpactProbability, ProductsFollowTheRequestAndTheBodyFilter) {
  const std::vector<DetectedCloseApproach<J6>> cas = {approach(2 * kR), approach(5 * kR)};
  CloseApproachRequest request;
  request.orbit_id = "2026 XA";
  request.possible_impacts = true;
  request.keyholes = true;
  const auto cov = covariance(1e-6);
  request.covariance.assign(cov.begin(), cov.end());
  request.state_covariance = cov;
  auto products = close_approach_products_jet1<6>(cas, request);
  ASSERT_EQ(products.possible_impacts.size(), 2u);
  ASSERT_EQ(products.keyhole_indicators.size(), 2u);
  const auto& p = products.possible_impacts[0];
  EXPECT_EQ(p.orbit_id, "2026 XA");
  EXPECT_EQ(p.effective_radius_km, kR * kKmPerAu);
  EXPECT_EQ(p.ip_linear, compute_ip_jet1<6>(cas[0], kR, cov).ip_linear);
  EXPECT_EQ(p.t_ca, time::Epoch::tdb(61000.0));
  const auto& k = products.keyhole_indicators[0];
  EXPECT_NEAR(k.radius_sq_over_distance_au, kR / 2, 1e-20);
  double g2 = 0, q = 0;
  for (int i = 0; i < 6; ++i) {
    g2 += p.gradient[i] * p.gradient[i];
    for (int j = 0; j < 6; ++j) q += p.gradient[i] * cov[i * 6 + j] * p.gradient[j];
  }
  EXPECT_NEAR(k.keyhole_ratio, std::sqrt(g2 * q) / (2 * kR), 1e-12 * k.keyhole_ratio);
  EXPECT_EQ(k.keyhole_flag, k.keyhole_ratio > 1.0);

  request.body_filter = std::vector<coords::Origin>{coords::Origin::Moon};
  products = close_approach_products_jet1<6>(cas, request);
  EXPECT_TRUE(products.possible_impacts.empty());
  EXPECT_TRUE(products.keyhole_indicators.empty());
  request.body_filter = std::vector<coords::Origin>{};
  EXPECT_TRUE(close_approach_products_jet1<6>(cas, request).keyhole_indicators.empty());
  request.body_filter = std::vector<coords::Origin>{coords::Origin::Earth};
  request.possible_impacts = false;
  products = close_approach_products_jet1<6>(cas, request);
  EXPECT_TRUE(products.possible_impacts.empty());
  EXPECT_EQ(products.keyhole_indicators.size(), 2u);
}

}  // namespace
}  // namespace korvanis::events
