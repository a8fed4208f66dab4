// Covariance read-back: the higher-order moments against a Monte Carlo of the
// very polynomial map they describe (so only sampling error separates them),
// the scalar check of the quadratic term, the order of the refusals, the
// quality tags, the mixture moments and the 6×6 helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "math/linalg.h"
#include "math/random.h"
#include "propagation/readback.h"

namespace korvanis::propagation {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The matrices are stored row by row, so index 6*i + i = 7*i walks the diagonal.
Stm identity() {
  Stm m{};
  for (int i = 0; i < 6; ++i) m[7 * i] = 1.0;
  return m;
}

// A random map y = Φx + ½T:xx + ⅙T3:xxx with symmetric tensors and a random P.
struct PolyMap {
  Stm phi{}, p{};
  Stt t{};
  Stt3 t3{};

  // The sums run over ordered index pairs and triples. For a ≠ b the terms (a, b) and (b, a) each
  // add a half, so together they give T·x_a·x_b once; the sixth does the same for the permutations
  // of a triple.
  std::array<double, 6> apply(const std::array<double, 6>& x) const {
    std::array<double, 6> y{};
    for (int i = 0; i < 6; ++i) {
      double s = 0.0;
      for (int a = 0; a < 6; ++a) {
        s += phi[6 * i + a] * x[a];
        for (int b = 0; b < 6; ++b) {
          s += 0.5 * t[36 * i + 6 * a + b] * x[a] * x[b];
          for (int c = 0; c < 6; ++c) s += t3[216 * i + 36 * a + 6 * b + c] * x[a] * x[b] * x[c] / 6.0;
        }
      }
      y[i] = s;
    }
    return y;
  }
};

PolyMap random_map(math::ChaCha12& rng, double t_scale, double t3_scale) {
  PolyMap m;
  Stm a{};
  for (double& v : a) v = 0.5 * math::standard_normal(rng);
  // P is A·Aᵀ plus 0.2 on the diagonal, hence positive definite, which the Cholesky factor in
  // monte_carlo depends on.
  m.p = math::covariance_congruence_6x6(a, identity());
  for (int i = 0; i < 6; ++i) m.p[7 * i] += 0.2;
  for (double& v : m.phi) v = math::standard_normal(rng);
  // Values are drawn for y >= x and written to both places, because a separate draw for each would
  // break the symmetry that the moment formulas assume. A scale of 0 gives a zero tensor.
  for (int i = 0; i < 6; ++i)
    for (int x = 0; x < 6; ++x)
      for (int y = x; y < 6; ++y) m.t[36 * i + 6 * x + y] = m.t[36 * i + 6 * y + x] = t_scale * math::standard_normal(rng);
  for (int i = 0; i < 6; ++i)
    for (int x = 0; x < 6; ++x)
      for (int y = x; y < 6; ++y)
        for (int z = y; z < 6; ++z) {
          const double v = t3_scale * math::standard_normal(rng);
          // One draw fills all six orders of the triple. Where indices coincide, the same value is
          // simply written again.
          const int ix[6][3] = {{x, y, z}, {x, z, y}, {y, x, z}, {y, z, x}, {z, x, y}, {z, y, x}};
          for (const auto& o : ix) m.t3[216 * i + 36 * o[0] + 6 * o[1] + o[2]] = v;
        }
  return m;
}

// Sample covariance of y over n draws of x ~ N(0, P), and the sample mean.
struct Moments {
  Stm cov{};
  std::array<double, 6> mean{};
};
Moments monte_carlo(const PolyMap& m, math::ChaCha12& rng, int n) {
  // With P = L·Lᵀ and z a vector of independent unit normals, x = L·z has covariance P. The inner
  // loop stops at j = i because L is lower triangular.
  const auto l = math::cholesky_lower_6x6(m.p);
  EXPECT_TRUE(l.has_value());
  // The samples are kept because the covariance needs the finished mean, so it takes a second
  // pass. The divisor n - 1 makes n = 1 invalid.
  std::vector<std::array<double, 6>> ys(n);
  Moments out;
  for (int s = 0; s < n; ++s) {
    std::array<double, 6> z{}, x{};
    for (double& v : z) v = math::standard_normal(rng);
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j <= i; ++j) x[i] += (*l)[6 * i + j] * z[j];
    ys[s] = m.apply(x);
    for (int i = 0; i < 6; ++i) out.mean[i] += ys[s][i] / n;
  }
  for (const auto& y : ys)
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 6; ++j) out.cov[6 * i + j] += (y[i] - out.mean[i]) * (y[j] - out.mean[j]) / (n - 1);
  return out;
}

// Largest deviation of q from the sample covariance in units of the element's
// sampling error √((Q_ii Q_jj + Q_ij²)/n), a Gaussian estimate that the mild
// maps here do not strain by more than a small factor.
double worst_z(const Stm& q, const Stm& mc, int n) {
  double worst = 0.0;
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) {
      // On the diagonal the error reduces to Q·√(2/n), about 0.45 % of the variance for n =
      // 100000. Dividing by it makes elements of very different size comparable under one limit.
      const double se = std::sqrt((mc[7 * i] * mc[7 * j] + mc[6 * i + j] * mc[6 * i + j]) / n);
      worst = std::fmax(worst, std::fabs(q[6 * i + j] - mc[6 * i + j]) / se);
    }
  return worst;
}

TEST(SecondOrderCovariance, ScalarQuadraticTermIsHalfHSquaredPSquared) {
  // y = x + ½hx², x ~ N(0, p): Var y = p + ½h²p², E y = ½hp.
  const double p = 0.3, h = 2.0;
  Stm cov{};
  cov[0] = p;
  Stt t{};
  t[0] = h;
  const auto r = second_order_covariance(identity(), t, cov);
  EXPECT_DOUBLE_EQ(r.covariance[0], p + 0.5 * h * h * p * p);
  EXPECT_DOUBLE_EQ(r.mean_shift[0], 0.5 * h * p);
}

TEST(SecondOrderCovariance, MatchesMonteCarloOfTheQuadraticMap) {
  math::ChaCha12 rng = math::ChaCha12::from_seed(7);
  // The cubic scale is 0, so the sampled map is exactly quadratic and the formula has no
  // truncation error to excuse a mismatch.
  const PolyMap m = random_map(rng, 1.0, 0.0);
  const int n = 100000;
  const Moments mc = monte_carlo(m, rng, n);
  const auto second = second_order_covariance(m.phi, m.t, m.p);
  EXPECT_LT(worst_z(second.covariance, mc.cov, n), 4.0);
  // Half the fourth-moment sum more (the old factor) is far outside.
  Stm doubled = second.covariance;
  const Stm lin = math::covariance_congruence_6x6(m.phi, m.p);
  // Subtracting the linear part isolates the quadratic contribution, which is then added a second
  // time. That this and the bare linear result both miss by over 20 errors shows the sample can
  // tell the factors apart.
  for (int i = 0; i < 36; ++i) doubled[i] += second.covariance[i] - lin[i];
  EXPECT_GT(worst_z(doubled, mc.cov, n), 20.0);
  EXPECT_GT(worst_z(lin, mc.cov, n), 20.0);
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(second.mean_shift[i], mc.mean[i], 5.0 * std::sqrt(mc.cov[7 * i] / n));
}

TEST(ThirdOrderCovariance, MatchesMonteCarloOfTheCubicMap) {
  // A cubic term small enough that the T3·T3 moments it omits stay inside the
  // sampling error, large enough that the Φ·T3 terms it keeps do not.
  math::ChaCha12 rng = math::ChaCha12::from_seed(11);
  // The quadratic scale is 0, so whatever separates the sample from the linear covariance comes
  // from the cubic tensor.
  const PolyMap m = random_map(rng, 0.0, 0.008);
  const int n = 100000;
  const Moments mc = monte_carlo(m, rng, n);
  const auto third = third_order_covariance(m.phi, m.t, m.t3, m.p);
  EXPECT_LT(worst_z(third.covariance, mc.cov, n), 4.0);
  // The linear result alone must miss clearly. Otherwise the limit of 4 above would pass even if
  // the cubic terms were dropped.
  EXPECT_GT(worst_z(math::covariance_congruence_6x6(m.phi, m.p), mc.cov, n), 15.0);
}

TEST(ThirdOrderCovariance, ZeroTensorsGiveTheLowerOrders) {
  math::ChaCha12 rng = math::ChaCha12::from_seed(3);
  const PolyMap m = random_map(rng, 1.0, 0.0);
  const auto second = second_order_covariance(m.phi, m.t, m.p);
  const auto third = third_order_covariance(m.phi, m.t, Stt3{}, m.p);
  // These comparisons are exact, not within a tolerance: a zero tensor must not change even the
  // last bit. Summing the terms in another order can break this without being wrong to first
  // sight.
  EXPECT_EQ(second.covariance, third.covariance);
  const auto lin = second_order_covariance(m.phi, Stt{}, m.p);
  EXPECT_EQ(lin.covariance, math::covariance_congruence_6x6(m.phi, m.p));
  EXPECT_EQ(lin.mean_shift, (std::array<double, 6>{}));
}

// A false flag leaves its tensor vector empty, which stt_covariance reports as an order that is
// not available. Zero tensors are present and count as available.
OrbitSensitivityChain chain_of(std::optional<Stm> p0, int rows, bool stt, bool stt3) {
  OrbitSensitivityChain c;
  c.initial_covariance = p0;
  for (int r = 0; r < rows; ++r) {
    c.epochs.push_back(60000.0 + r);
    c.stms.push_back(identity());
    if (stt) c.stts.push_back(Stt{});
    if (stt3) c.stts3.push_back(Stt3{});
    c.resolved_kinds.push_back({});
  }
  return c;
}

TEST(SttCovariance, RefusalsInTheirOrder) {
  struct Case {
    OrbitSensitivityChain chain;
    std::size_t index;
    CovarianceOrder order;
    std::string text;
  };
  // The first case fails in several ways at once, with no covariance, no rows and a third-order
  // request, so its text shows which check comes first. In the second, index 2 is one past the end
  // of two rows.
  const std::vector<Case> cases = {
      {chain_of(std::nullopt, 0, false, false), 5, CovarianceOrder::ThirdOrder,
       "sensitivity chain has no initial covariance (propagation was f64-only or the input orbit had no covariance)"},
      {chain_of(identity(), 2, true, true), 2, CovarianceOrder::Linear, "no STM stored at this epoch"},
      {chain_of(identity(), 2, false, false), 1, CovarianceOrder::SecondOrder,
       "covariance order SecondOrder unavailable: no STT — propagation was not SecondOrder/ThirdOrder"},
      {chain_of(identity(), 2, true, false), 1, CovarianceOrder::ThirdOrder,
       "covariance order ThirdOrder unavailable: no STT3 — propagation was not ThirdOrder"},
  };
  for (const Case& c : cases) {
    const auto r = stt_covariance(c.chain, c.index, c.order);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.text);
  }
}

TEST(SttCovariance, QualityTags) {
  // y = x + ½hx² on the first component; a large h is strongly nonlinear.
  for (const auto& [h, quality] : std::vector<std::pair<double, CovarianceQuality>>{
           {0.0, CovarianceQuality::Ok}, {0.1, CovarianceQuality::Ok}, {100.0, CovarianceQuality::HighNonlinearity}}) {
    OrbitSensitivityChain c = chain_of(identity(), 1, true, true);
    (*c.stts[0])[0] = h;
    // The covariance is diagonal with 1 + ½h² first and ones after it. For h = 100 the index is
    // √(0.75·10000/3) = 50 and the tag changes; for h = 0.1 the same formula gives 0.05, the tag
    // stays Ok and the reported value is 1.0, the smallest eigenvalue.
    const auto r = stt_covariance(c, 0, CovarianceOrder::SecondOrder);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->quality, quality) << h;
    EXPECT_EQ(r->kind, CovarianceSourceKind::SecondOrder);
    ASSERT_TRUE(r->mean_shift_prop.has_value());
    EXPECT_DOUBLE_EQ((*r->mean_shift_prop)[0], 0.5 * h);
    if (quality == CovarianceQuality::HighNonlinearity) {
      // excess ½h² + ¼h² over a position trace of 3.
      EXPECT_DOUBLE_EQ(r->quality_value, std::sqrt(0.75 * h * h / 3.0));
    } else {
      EXPECT_DOUBLE_EQ(r->quality_value, 1.0);
    }
  }
  OrbitSensitivityChain c = chain_of(identity(), 1, false, false);
  // The tag judges the propagated matrix, not the initial one. A zero first row turns Φ·P·Φᵀ into
  // the zero matrix, and putting the 1 back lets the variance of -1 through.
  c.stms[0][0] = 0.0;
  c.initial_covariance = Stm{};
  (*c.initial_covariance)[0] = -1.0;
  const auto r = stt_covariance(c, 0, CovarianceOrder::Linear);
  EXPECT_EQ(r->quality, CovarianceQuality::Ok);  // the zeroed row hides the negative variance
  c.stms[0][0] = 1.0;
  EXPECT_EQ(stt_covariance(c, 0, CovarianceOrder::Linear)->quality, CovarianceQuality::NotPositiveSemidefinite);
}

TEST(NonlinearityIndex, ZeroAndInfinite) {
  const Stm l = identity();
  // Equal matrices have no excess, so the index is 0. An excess over a zero linear covariance
  // gives infinity, not a division that ends in NaN.
  EXPECT_EQ(state_nonlinearity_index(l, l, {}), 0.0);
  Stm zero{}, q{};
  q[0] = 1.0;
  EXPECT_EQ(state_nonlinearity_index(q, zero, {}), kInf);
}

TEST(MixtureMoments, WeightsBasisAndMoments) {
  OrbitSensitivityChain c = chain_of(identity(), 1, false, false);
  MixtureComponent a;
  a.weight = 0.3;
  a.mean = {1, 2, 3, 4, 5, 6};
  a.covariance = identity();
  // The object refers to the chain by address and later to the components through a span. Both
  // must outlive it, and the edits to the vector below are seen without assigning the span again.
  Uncertainty u{{3, 0}, &c, 0, std::nullopt};
  EXPECT_EQ(covariance_at_cartesian(u).error().to_string(),
            "epoch resolved to Mixture but no mixture components were retained");
  std::vector<MixtureComponent> one = {a};
  u.components = std::span<const MixtureComponent>(one);
  auto r = covariance_at_cartesian(u);
  ASSERT_TRUE(r.has_value());
  // A lone component of weight 0.3 returns its covariance unscaled, so the weights are normalised
  // by their sum.
  EXPECT_EQ(r->matrix, identity());
  EXPECT_EQ(r->kind, CovarianceSourceKind::Mixture);
  EXPECT_FALSE(r->mean_shift_prop.has_value());
  // Two components ±1 apart on x: variance 1 + 1.
  MixtureComponent b = a;
  b.mean[0] = 3.0;
  std::vector<MixtureComponent> two = {a, b};
  u.components = std::span<const MixtureComponent>(two);
  // Equal weights put the mean at 2. The variance is the average inner 1 plus the spread of the
  // means, ((1 - 2)² + (3 - 2)²)/2 = 1.
  EXPECT_DOUBLE_EQ(covariance_at_cartesian(u)->matrix[0], 2.0);
  // Weights of 0.3 and -0.3 add up to zero, which cannot be normalised, so the call returns an
  // error.
  two[1].weight = -0.3;
  EXPECT_FALSE(covariance_at_cartesian(u).has_value());
  // The weight is put back first, so the frame is the one remaining reason to refuse.
  two[1].weight = 0.3;
  two[1].frame = coords::Frame::EclipticJ2000;
  EXPECT_TRUE(std::holds_alternative<SensitivityError::BasisMismatch>(covariance_at_cartesian(u).error().value));
  // The frame mismatch is still in place, yet the other error comes back, so the kind code is
  // examined before the components.
  u.kind.code = 4;
  EXPECT_TRUE(std::holds_alternative<SensitivityError::MonteCarloElsewhere>(covariance_at_cartesian(u).error().value));
}

TEST(PsdCheck, Thresholds) {
  struct Case {
    double last;
    bool not_psd;
    double min;
  };
  // A small negative eigenvalue of -1e-13 passes as rounding and -2e-12 does not. The reported
  // minimum is the raw value in both cases, not clamped to zero. The matrix is diagonal, which
  // allows the exact comparison.
  for (const Case& k : {Case{1.0, false, 1.0}, Case{-1e-13, false, -1e-13}, Case{-2e-12, true, -2e-12}}) {
    Stm m = identity();
    m[35] = k.last;
    const PsdCheck r = check_psd_6x6(m);
    EXPECT_EQ(r.not_psd, k.not_psd);
    EXPECT_EQ(r.min_eigenvalue, k.min);
  }
  EXPECT_EQ(check_psd_6x6(Stm{}).min_eigenvalue, 0.0);
  // A rotated indefinite matrix: Jacobi finds the negative eigenvalue.
  Stm m{};
  // The block [[1, 2], [2, 1]] has eigenvalues 3 and -1. Its diagonal is positive, so a test of
  // the variances alone would miss it.
  m[0] = m[7] = 1.0;
  m[1] = m[6] = 2.0;
  const PsdCheck r = check_psd_6x6(m);
  EXPECT_TRUE(r.not_psd);
  EXPECT_NEAR(r.min_eigenvalue, -1.0, 1e-15);
}

TEST(PowerIteration, ZeroNegativeAndSingularValues) {
  // On a zero matrix the iteration has nothing to normalise and returns value 0 with the unit
  // vector of equal parts, 1/√6 = 0.408.
  const auto z = power_iteration_6x6(Stm{}, 100, 1e-10);
  EXPECT_EQ(z.value, 0.0);
  for (double v : z.vector) EXPECT_EQ(v, 0.4082482904638631);
  Stm m = identity();
  m[0] = -3.0;
  // The dominant eigenvalue is the largest in magnitude and keeps its sign, -3 here. An
  // eigenvector is fixed only up to sign, hence the absolute value below.
  const auto r = power_iteration_6x6(m, 200, 1e-12);
  EXPECT_NEAR(r.value, -3.0, 1e-12);
  EXPECT_NEAR(std::fabs(r.vector[0]), 1.0, 1e-12);
  // The rotation block has the complex eigenvalues cos 0.3 ± i·sin 0.3, while its singular values
  // are 1. The result must therefore be a singular value, not an eigenvalue.
  Stm rot = identity();
  rot[0] = rot[7] = std::cos(0.3);
  rot[1] = -std::sin(0.3);
  rot[6] = std::sin(0.3);
  EXPECT_NEAR(covariance_max_sigma(rot), 1.0, 1e-12);
  EXPECT_EQ(covariance_max_sigma(Stm{}), 0.0);
}

}  // namespace
}  // namespace korvanis::propagation
