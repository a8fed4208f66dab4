// The running sample covariance against exact values: states of about 2 AU
// whose spread is a few metres, where sums of squares would cancel to
// nothing, and the counts below which there is no covariance.
#include "propagation/sample_moments.h"

#include <gtest/gtest.h>

#include <cmath>

namespace korvanis::propagation {
namespace {

TEST(SampleMoments, SmallSpreadAboutALargeStateIsExact) {
  // Deviations on a grid of u = 2^-36 AU (about 2 m), exact in binary once
  // added to the state. Sums of x² would cancel to about 1e-15 AU², 10^7 u².
  const double u = std::ldexp(1.0, -36);
  const std::array<std::array<double, 6>, 4> d = {{
      {2, 1, -1, 0, 0, 1},
      {-1, 0, 0, 1, 0, 1},
      {1, -1, 0, -1, 0, 0},
      {-1, 0, 0, 0, 0, 0},
  }};
  const std::array<double, 6> base = {2.1, -1.6, 0.2, 0.0068, -0.0079, 0.0009};
  SampleMoments m(2);
  for (const auto& row : d) {
    std::array<double, 6> x{};
    for (int i = 0; i < 6; ++i) x[i] = base[i] + row[i] * u;
    m.add(1, x);
  }
  EXPECT_EQ(m.count(0), 0u);
  EXPECT_EQ(m.count(1), 4u);
  EXPECT_FALSE(m.covariance(0));
  const auto c = m.covariance(1);
  ASSERT_TRUE(c);
  // Σ (d_i - mean_i)(d_j - mean_j) / 3 for the table above, in units of u².
  std::array<double, 36> want{};
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) {
      double mi = 0.0, mj = 0.0;
      for (const auto& row : d) {
        mi += row[i] / 4.0;
        mj += row[j] / 4.0;
      }
      double s = 0.0;
      for (const auto& row : d) s += (row[i] - mi) * (row[j] - mj);
      want[i * 6 + j] = s / 3.0;
    }
  EXPECT_EQ(want[0], 9.0 / 4.0);  // by hand: (1.75² + 1.25² + 0.75² + 1.25²) / 3
  // The means round to 1e-16 AU, 1e-5 u.
  for (int k = 0; k < 36; ++k) EXPECT_NEAR((*c)[k] / (u * u), want[k], 1e-4) << k;
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) EXPECT_EQ((*c)[i * 6 + j], (*c)[j * 6 + i]);
}

TEST(SampleMoments, OneSampleHasNoCovarianceTwoHaveOne) {
  SampleMoments m(1);
  m.add(0, {1, 2, 3, 4, 5, 6});
  EXPECT_FALSE(m.covariance(0));
  m.add(0, {3, 2, 3, 4, 5, 6});
  const auto c = m.covariance(0);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)[0], 2.0);  // (1 - 2)² + (3 - 2)² over 1
  EXPECT_EQ((*c)[7], 0.0);
}

}  // namespace
}  // namespace korvanis::propagation
