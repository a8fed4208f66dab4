/*
 * Checks the Jacobi eigensolver and the Monte Carlo draws that rest on a joint covariance of state
 * and parameters. A test builds a synthetic joint, passes it with its 6x6 state block to
 * build_sampling_factor, and hands the resulting factor, a mean and a seed to draw_samples. The
 * build has three outcomes to tell apart: a plan with a factor, a plan that holds only a reason
 * for not sampling, and an error. Seeds are fixed, so the statistical bounds give the same verdict
 * on each run.
 */
#include "propagation/mc_sampling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace korvanis::propagation {
namespace {

// Row stride of each JointMatrix, whatever width is in use: entry (r, c) sits at r * W + c, and
// slots from `width` on stay zero.
constexpr std::size_t W = kMaxWide;

// A correlated covariance over `width` slots: A = B·Bᵀ with a fixed B, scaled
// per slot so that positions and parameters have very different magnitudes.
JointMatrix correlated_joint(std::size_t width) {
  // B is lower triangular with a unit diagonal, hence invertible, which makes B·Bᵀ positive
  // definite for any width.
  JointMatrix b{};
  for (std::size_t i = 0; i < width; ++i)
    for (std::size_t j = 0; j <= i; ++j) b[i * W + j] = (i == j) ? 1.0 : 0.3 * std::sin(1.0 + i * 7.0 + j * 3.0);
  JointMatrix a{};
  for (std::size_t i = 0; i < width; ++i)
    for (std::size_t j = 0; j < width; ++j) {
      double s = 0.0;
      for (std::size_t k = 0; k < width; ++k) s += b[i * W + k] * b[j * W + k];
      a[i * W + j] = s;
    }
  std::array<double, W> scale{};
  // The scales run from 1e-8 to 1e-4 and start again at slot 5, so variances span about eight
  // orders of magnitude.
  for (std::size_t i = 0; i < width; ++i) scale[i] = std::pow(10.0, -8.0 + static_cast<double>(i % 5));
  // Scaling row and column by the same factors changes the variances but leaves the correlations
  // and the positive definiteness as they were.
  for (std::size_t i = 0; i < width; ++i)
    for (std::size_t j = 0; j < width; ++j) a[i * W + j] *= scale[i] * scale[j];
  return a;
}

// Repacks the state block from stride W to stride 6. Copying the first 36 values in one go would
// take them from the wrong rows.
Matrix6 leading6(const JointMatrix& j) {
  Matrix6 p{};
  for (std::size_t r = 0; r < 6; ++r)
    for (std::size_t c = 0; c < 6; ++c) p[r * 6 + c] = j[r * W + c];
  return p;
}

// Means are 0.5, 1.5, 2.5 and so on: they differ from slot to slot, so swapped slots or a dropped
// mean shift the sample mean far beyond its bound.
WideVector mean_vector(std::size_t width) {
  WideVector mu{};
  for (std::size_t i = 0; i < width; ++i) mu[i] = 0.5 + static_cast<double>(i);
  return mu;
}

// Sample mean and covariance of many draws against the joint they came from,
// entry by entry within five standard errors.
void expect_matches_within_sampling_error(const std::vector<WideVector>& xs, const JointMatrix& j,
                                          const WideVector& mu, std::size_t width) {
  const double n = static_cast<double>(xs.size());
  WideVector m{};
  for (const auto& x : xs)
    for (std::size_t i = 0; i < width; ++i) m[i] += x[i];
  // The standard error of a mean is sqrt(variance / n). For a slot with zero variance the bound is
  // 0, so the mean must come out exact; 5.5 summed 20000 times and divided again does.
  for (std::size_t i = 0; i < width; ++i) {
    m[i] /= n;
    EXPECT_LE(std::abs(m[i] - mu[i]), 5.0 * std::sqrt(j[i * W + i] / n)) << "mean " << i;
  }
  // This second pass needs the finished means from the loop above. The upper triangle is enough
  // because a covariance is symmetric.
  for (std::size_t r = 0; r < width; ++r)
    for (std::size_t c = r; c < width; ++c) {
      double s = 0.0;
      for (const auto& x : xs) s += (x[r] - m[r]) * (x[c] - m[c]);
      s /= n - 1.0;
      // Sampling error of a covariance of Gaussian draws. On the diagonal it becomes sqrt(2 / n)
      // times the variance, so 100000 draws must match each variance within about 2.2 %.
      const double se = std::sqrt((j[r * W + r] * j[c * W + c] + j[r * W + c] * j[r * W + c]) / n);
      EXPECT_LE(std::abs(s - j[r * W + c]), 5.0 * se) << "covariance " << r << "," << c;
    }
  // Slots beyond the layout must be zero bit for bit. A failed ASSERT here leaves only this
  // helper, not the test that called it.
  for (const auto& x : xs)
    for (std::size_t i = width; i < W; ++i) ASSERT_EQ(x[i], 0.0);
}

// The identity is already diagonal, so values and vectors can be compared exactly; the
// eigenvectors are again the identity, which is why they are compared with r itself.
TEST(JacobiCorrelationEigen, DiagonalNeedsNoRotation) {
  JointMatrix r{};
  for (std::size_t i = 0; i < W; ++i) r[i * W + i] = 1.0;
  const CorrelationEigen e = jacobi_correlation_eigen(r);
  EXPECT_TRUE(e.converged);
  for (std::size_t k = 0; k < W; ++k) EXPECT_EQ(e.values[k], 1.0);
  EXPECT_EQ(e.vectors, r);
}

TEST(JacobiCorrelationEigen, ReconstructsTheMatrixWithOrthonormalVectors) {
  JointMatrix j = correlated_joint(W);
  JointMatrix r{};
  // Dividing by both standard deviations turns the covariance into a correlation matrix with a
  // unit diagonal, the form the solver takes.
  for (std::size_t a = 0; a < W; ++a)
    for (std::size_t b = 0; b < W; ++b) r[a * W + b] = j[a * W + b] / std::sqrt(j[a * W + a] * j[b * W + b]);
  for (std::size_t a = 0; a < W; ++a)
    for (std::size_t b = a + 1; b < W; ++b) r[b * W + a] = r[a * W + b];
  const CorrelationEigen e = jacobi_correlation_eigen(r);
  ASSERT_TRUE(e.converged);
  // Eigenvalues are expected in descending order.
  for (std::size_t k = 1; k < W; ++k) EXPECT_GE(e.values[k - 1], e.values[k]);
  for (std::size_t a = 0; a < W; ++a)
    for (std::size_t b = 0; b < W; ++b) {
      // Eigenvectors are the columns of `vectors`: rec forms V·Λ·Vᵀ, while dot multiplies columns
      // a and b and so forms Vᵀ·V. Swapping the index order would test the transposed layout.
      double rec = 0.0, dot = 0.0;
      for (std::size_t k = 0; k < W; ++k) {
        rec += e.vectors[a * W + k] * e.values[k] * e.vectors[b * W + k];
        dot += e.vectors[k * W + a] * e.vectors[k * W + b];
      }
      EXPECT_NEAR(rec, r[a * W + b], 5e-14);
      EXPECT_NEAR(dot, a == b ? 1.0 : 0.0, 5e-14);
    }
}

TEST(SamplingFactor, DrawsMatchTheJointCovariance) {
  // State, Marsden block, DT and AMRAT: width 11.
  const ParamLayout layout = ParamLayout::make(true, true, true, 0);
  // Six state slots, three for the Marsden block, and one each for DT and AMRAT.
  ASSERT_EQ(layout.width, 11u);
  const JointMatrix j = correlated_joint(layout.width);
  auto plan = build_sampling_factor(layout, leading6(j), j, "o");
  ASSERT_TRUE(plan && plan->factor);
  EXPECT_FALSE(plan->factor->six_slot);
  const WideVector mu = mean_vector(layout.width);
  expect_matches_within_sampling_error(draw_samples(*plan->factor, mu, 100000, 42), j, mu, layout.width);
}

TEST(SamplingFactor, SixSlotDrawsMatchTheStateCovariance) {
  const ParamLayout layout = ParamLayout::make(false, false, false, 0);
  const JointMatrix j = correlated_joint(6);
  auto plan = build_sampling_factor(layout, leading6(j), j, "o");
  ASSERT_TRUE(plan && plan->factor);
  // A layout without parameters is flagged as six_slot; the width 11 plan above is not.
  EXPECT_TRUE(plan->factor->six_slot);
  const WideVector mu = mean_vector(6);
  expect_matches_within_sampling_error(draw_samples(*plan->factor, mu, 100000, 7), j, mu, 6);
}

TEST(SamplingFactor, SingularStateCovarianceIsSampledInItsRange) {
  // vz held fixed (zero row), and z and vx perfectly correlated: no Cholesky
  // factor, but a valid covariance.
  JointMatrix j = correlated_joint(5);
  // Column 3 becomes column 2 times q = sqrt(var3 / var2), mirrored into row 3. At i = 3 the entry
  // written at i = 2 is read back, giving var2 · q² = var3, so the variance survives to rounding
  // while its covariances are replaced.
  for (std::size_t i = 0; i < 5; ++i) {
    j[i * W + 3] = j[i * W + 2] * std::sqrt(j[3 * W + 3] / j[2 * W + 2]);
    j[3 * W + i] = j[i * W + 3];
  }
  j[3 * W + 3] = j[2 * W + 2] * (j[3 * W + 3] / j[2 * W + 2]);
  // The geometric mean of two variances is the covariance at correlation 1.
  j[3 * W + 2] = j[2 * W + 3] = std::sqrt(j[2 * W + 2] * j[3 * W + 3]);
  const ParamLayout layout = ParamLayout::make(false, false, false, 0);
  auto plan = build_sampling_factor(layout, leading6(j), j, "o");
  ASSERT_TRUE(plan);
  ASSERT_TRUE(plan->factor) << plan->unsampled_reason;
  const WideVector mu = mean_vector(6);
  const auto xs = draw_samples(*plan->factor, mu, 20000, 3);
  // A slot without variance returns its mean bit for bit.
  for (const auto& x : xs) ASSERT_EQ(x[5], mu[5]);
  const double ratio = std::sqrt(j[3 * W + 3] / j[2 * W + 2]);
  // Perfect correlation ties each draw of slot 3 to slot 2 by the ratio of their deviations, about
  // 10 here, not merely on average.
  for (std::size_t i = 0; i < 100; ++i) EXPECT_NEAR(xs[i][3] - mu[3], ratio * (xs[i][2] - mu[2]), 1e-12);
  expect_matches_within_sampling_error(xs, j, mu, 6);
}

// With a state-only layout an unusable covariance still gives a plan, without a factor but with a
// reason. EigenvalueFloor shows the seven-slot layout returning an error instead.
TEST(SamplingFactor, StateCovarianceThatCannotBeSampledGivesAReason) {
  const ParamLayout layout = ParamLayout::make(false, false, false, 0);
  struct Case {
    const char* name;
    Matrix6 p0;
    const char* reason_start;
  };
  Matrix6 negative{};
  for (std::size_t i = 0; i < 6; ++i) negative[i * 6 + i] = 1.0;
  negative[1] = negative[6] = 1.5;  // correlation 1.5: eigenvalue -0.5
  Matrix6 nan = negative;
  // Overwrites only the correlated pair. The reason names joint[0][1], the first of the two
  // entries in row order.
  nan[1] = nan[6] = std::nan("");
  for (const Case& c : {Case{"zero", Matrix6{}, "no state element has a positive variance"},
                        Case{"negative", negative, "the state↔parameter joint has correlation eigenvalue -5e-1"},
                        Case{"nan", nan, "joint[0][1] = NaN is not finite"}}) {
    JointMatrix j{};
    for (std::size_t r = 0; r < 6; ++r)
      for (std::size_t s = 0; s < 6; ++s) j[r * W + s] = c.p0[r * 6 + s];
    auto plan = build_sampling_factor(layout, c.p0, j, "o");
    ASSERT_TRUE(plan) << c.name;
    EXPECT_FALSE(plan->factor) << c.name;
    EXPECT_EQ(plan->unsampled_reason.rfind(c.reason_start, 0), 0u) << c.name << ": " << plan->unsampled_reason;
  }
}

TEST(SamplingFactor, EigenvalueFloor) {
  // Slots 0 and 1 with correlation 1 + eps: eigenvalues 2 + eps and -eps.
  const ParamLayout layout = ParamLayout::make(false, false, true, 0);
  auto joint_with = [](double corr) {
    JointMatrix j{};
    for (std::size_t i = 0; i < 7; ++i) j[i * W + i] = 1.0;
    // Entries (0, 1) and (1, 0), set together to keep the matrix symmetric.
    j[1] = j[W] = corr;
    return j;
  };
  // The eigenvalue -5e-10 lies within the -1e-9 bound and is accepted. The state block passed here
  // is zero, yet a factor results, as the joint describes the spread for this layout.
  auto accepted = build_sampling_factor(layout, Matrix6{}, joint_with(1.0 + 5e-10), "o");
  ASSERT_TRUE(accepted && accepted->factor);
  // The negative eigenvalue adds no spread: the two slots move as one.
  for (const auto& x : draw_samples(*accepted->factor, WideVector{}, 50, 2)) EXPECT_NEAR(x[0], x[1], 1e-12);

  // The eigenvalue of about -2e-9 lies beyond the bound. Doubles just above 1 are 2.2e-16 apart,
  // about 1e-7 of 2e-9, so the printed value is not a round -2 and the expected prefix stops
  // within its digits.
  auto refused = build_sampling_factor(layout, Matrix6{}, joint_with(1.0 + 2e-9), "o");
  ASSERT_FALSE(refused);
  const std::string text = refused.error().to_string();
  EXPECT_EQ(text.rfind("orbit o: the supplied state↔parameter joint covariance is not a covariance (the "
                       "state↔parameter joint has correlation eigenvalue -1.99999994",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("below the -1e-9 roundoff bound"), std::string::npos) << text;
  // The eigenvector of the negative eigenvalue is (1, -1)/√2 over slots 0 and 1, hence the two
  // weights of 0.71.
  EXPECT_NE(text.find("Weighted most heavily on: joint[0] (0.71), joint[1] (0.71). Note this check"),
            std::string::npos)
      << text;
}

TEST(SamplingFactor, FullyCorrelatedSlotsMoveTogether) {
  const ParamLayout layout = ParamLayout::make(false, false, true, 0);
  JointMatrix j{};
  for (std::size_t i = 0; i < 7; ++i) j[i * W + i] = 1.0;
  j[6 * W + 6] = 4.0;
  j[0 * W + 6] = j[6 * W + 0] = 2.0;  // correlation exactly 1
  auto plan = build_sampling_factor(layout, Matrix6{}, j, "o");
  ASSERT_TRUE(plan && plan->factor);
  WideVector mu{};
  mu[6] = 3.0;
  // The deviations are 2 and 1, so at correlation 1 the offset of slot 6 from its mean is twice
  // that of slot 0.
  for (const auto& x : draw_samples(*plan->factor, mu, 50, 1)) EXPECT_NEAR(x[6] - 3.0, 2.0 * x[0], 1e-12);
}

TEST(SamplingFactor, InactiveSlotKeepsItsNominalValue) {
  const ParamLayout layout = ParamLayout::make(true, false, false, 0);
  JointMatrix j = correlated_joint(9);
  // Clearing the row and the column takes slot 7, the middle of the Marsden block, out of the
  // spread and leaves the other slots a valid covariance.
  for (std::size_t i = 0; i < 9; ++i) j[7 * W + i] = j[i * W + 7] = 0.0;
  auto plan = build_sampling_factor(layout, leading6(j), j, "o");
  ASSERT_TRUE(plan && plan->factor);
  const WideVector mu = mean_vector(9);
  for (const auto& x : draw_samples(*plan->factor, mu, 100, 5)) EXPECT_EQ(x[7], mu[7]);
}

TEST(SamplingFactor, DrawsAreReproducibleAndPrefixed) {
  const ParamLayout layout = ParamLayout::make(true, false, true, 0);
  const JointMatrix j = correlated_joint(layout.width);
  auto plan = build_sampling_factor(layout, leading6(j), j, "o");
  ASSERT_TRUE(plan && plan->factor);
  const WideVector mu = mean_vector(layout.width);
  const auto a = draw_samples(*plan->factor, mu, 64, 99);
  const auto b = draw_samples(*plan->factor, mu, 64, 99);
  const auto c = draw_samples(*plan->factor, mu, 10, 99);
  const auto d = draw_samples(*plan->factor, mu, 10, 100);
  // Comparing bytes rather than values demands identical draws. The shorter run must equal the
  // start of the longer one, so the requested count may not influence the individual samples.
  ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(WideVector)), 0);
  ASSERT_EQ(std::memcmp(a.data(), c.data(), c.size() * sizeof(WideVector)), 0);
  EXPECT_NE(std::memcmp(c.data(), d.data(), c.size() * sizeof(WideVector)), 0);
  EXPECT_TRUE(draw_samples(*plan->factor, mu, 0, 99).empty());
}

}  // namespace
}  // namespace korvanis::propagation
