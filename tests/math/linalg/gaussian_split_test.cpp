// The Gaussian split's helpers and the geometry of its mixture.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "math/gaussian_split.h"

namespace korvanis::math {
namespace {

// Offset i is i − (n − 1)/2, so n = 4 starts at −1.5. Halves are exact in binary, so exact
// comparison holds.
TEST(CenteredIndexOffsets, SymmetricAboutZero) {
  struct Case {
    std::size_t n;
    std::vector<double> offsets;
  };
  const Case cases[] = {
      {0, {}},
      {1, {0.0}},
      {2, {-0.5, 0.5}},
      {4, {-1.5, -0.5, 0.5, 1.5}},
      {5, {-2.0, -1.0, 0.0, 1.0, 2.0}},
  };
  for (const Case& c : cases) EXPECT_EQ(centered_index_offsets(c.n), c.offsets) << "n = " << c.n;
}

TEST(QuadraticForm6, SumsEveryTermOfTheFullMatrix) {
  Matrix<6> m{};
  // The asymmetry matters: a form that read one triangle and doubled it would miss the sum below.
  for (std::size_t i = 0; i < 36; ++i) m[i] = static_cast<double>(i) - 10.0;  // not symmetric
  const Vector<6> v{1.0, -2.0, 0.5, 0.0, 3.0, -1.0};
  double want = 0.0;
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) want += v[i] * m[i * 6 + j] * v[j];
  EXPECT_DOUBLE_EQ(quadratic_form_6(v, m), want);
  // A unit vector along axis 2 picks out the diagonal entry at 2 · 6 + 2 = 14, which is 4.
  EXPECT_EQ(quadratic_form_6(Vector<6>{0, 0, 1, 0, 0, 0}, m), m[14]);
}

TEST(SplitGaussian, KindNames) {
  EXPECT_EQ(fmt_split_error(SplitError::InvalidK), "InvalidK");
  EXPECT_EQ(fmt_split_error(SplitError::InvalidDirection), "InvalidDirection");
  EXPECT_EQ(fmt_split_error(SplitError::NonFiniteInput), "NonFiniteInput");
  EXPECT_EQ(fmt_split_error(SplitError::NegativeVarianceAlongDirection), "NegativeVarianceAlongDirection");
  EXPECT_EQ(split_gaussian(Vector<6>{}, Matrix<6>{}, 0).error(), SplitError::InvalidK);
}

TEST(SplitGaussian, MeansAreEvenlySpacedAlongTheDominantDirection) {
  // Dominant direction (1, 1, 0, 0, 0, 0)/√2 with variance 9; others variance 1.
  Matrix<6> c{};
  for (std::size_t i = 0; i < 6; ++i) c[i * 7] = 1.0;
  // The leading block [[5, 4], [4, 5]] has eigenvalue 5 + 4 = 9 along (1, 1) and 5 − 4 = 1 along
  // (1, −1).
  c[0] = c[7] = 5.0;
  c[1] = c[6] = 4.0;
  const Vector<6> mean{1, 2, 3, 4, 5, 6};
  for (std::size_t n : {2u, 3u, 7u}) {
    SCOPED_TRACE(n);
    const auto split = split_gaussian(mean, c, n);
    ASSERT_TRUE(split.has_value());
    ASSERT_EQ(split->means.size(), n);
    // Equally weighted means a step d apart have variance d²(n² − 1)/12. They must supply 9 − 9/n,
    // which gives d² = 12 · 9/(n(n + 1)). For n = 2, d² = 18 puts the means 2.12 either side of
    // the centre: variance 4.5, plus the 4.5 left in each component, makes 9.
    const double spacing = std::sqrt(12.0 * 9.0 / (static_cast<double>(n) * (n + 1.0)));
    for (std::size_t k = 1; k < n; ++k) {
      double d2 = 0.0;
      for (std::size_t j = 0; j < 6; ++j) {
        const double d = split->means[k][j] - split->means[k - 1][j];
        d2 += d * d;
        if (j >= 2) {
          EXPECT_NEAR(split->means[k][j], mean[j], 1e-9);
        }
      }
      EXPECT_NEAR(std::sqrt(d2), spacing, 1e-9);
      // Equal steps in the first two coordinates pin the direction to (1, 1) whichever sign the
      // eigenvector takes.
      EXPECT_NEAR(split->means[k][0] - split->means[k - 1][0], split->means[k][1] - split->means[k - 1][1], 1e-9);
    }
    // Variance 9/n left along the direction, untouched across it.
    const Vector<6> v{M_SQRT1_2, M_SQRT1_2, 0, 0, 0, 0};
    EXPECT_NEAR(quadratic_form_6(v, split->covariance), 9.0 / static_cast<double>(n), 1e-9);
    // Entries 14, 21, 28 and 35 are the variances of the four axes orthogonal to the split.
    for (std::size_t i = 14; i < 36; i += 7) EXPECT_NEAR(split->covariance[i], 1.0, 1e-12);
  }
}

}  // namespace
}  // namespace korvanis::math
