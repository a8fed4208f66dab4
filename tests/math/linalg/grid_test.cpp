/*
 * Checks the construction of linear and logarithmic grids and the clamped linear lookup in a
 * table. The grid tests require both ends to come back exactly, while inner points are mostly
 * compared within rounding. The lookup tests fix which two entries bracket an x, then use NaN
 * entries and short tables to show that no other entry affects the result. Bad sizes must raise
 * InternalFault.
 */
#include "math/grid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "math/constants.h"
#include "text/fault.h"

namespace korvanis::math {
namespace {

TEST(Linspace, Values) {
  EXPECT_EQ(linspace(3, 0.0, 1.0), (std::vector<double>{0.0, 0.5, 1.0}));
  EXPECT_EQ(linspace(2, 0.1, 0.7), (std::vector<double>{0.1, 0.7}));
  EXPECT_EQ(linspace(5, -2.0, 2.0), (std::vector<double>{-2.0, -1.0, 0.0, 1.0, 2.0}));
  EXPECT_EQ(linspace(3, 4.0, 4.0), (std::vector<double>{4.0, 4.0, 4.0}));
}

TEST(Linspace, EndsAreExactAndInnerValuesFollowTheFraction) {
  // (0.9 − 0.2) + 0.2 is 0.8999999999999999; the end is b itself.
  const auto g = linspace(8, 0.2, 0.9);
  ASSERT_EQ(g.size(), 8u);
  EXPECT_EQ(g.front(), 0.2);
  EXPECT_EQ(g.back(), 0.9);
  // The step is 0.7/7 = 0.1, so point i lies at 0.2 + 0.1i = 0.1(i + 2).
  for (std::size_t i = 1; i < 7; ++i) EXPECT_NEAR(g[i], 0.1 * static_cast<double>(i + 2), 2e-16) << i;
  EXPECT_EQ(g[3], (3.0 / 7.0) * (0.9 - 0.2) + 0.2);  // fraction first, then the width
}

TEST(Logspace, Values) {
  const auto g = logspace(3, 1.0, 100.0);
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(g[0], 1.0);
  EXPECT_NEAR(g[1], 10.0, 1e-14);
  EXPECT_EQ(g[2], 100.0);
  const auto h = logspace(5, 1e-3, 1e5);
  // Eight decades in four steps put the points two decades apart: 1e-3, 1e-1, 10, 1e3, 1e5.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(std::log10(h[i]), -3.0 + 2.0 * static_cast<double>(i), 1e-14);
}

// The logarithm of 0 is −inf, and interpolating from it across an infinite width gives inf − inf;
// the logarithm of −1 is already NaN.
TEST(Logspace, NonPositiveEndsKeepTheEndsAndGiveNaNInside) {
  for (double a : {0.0, -1.0}) {
    const auto g = logspace(4, a, 10.0);
    EXPECT_EQ(g.front(), a);
    EXPECT_EQ(g.back(), 10.0);
    EXPECT_TRUE(std::isnan(g[1]));
    EXPECT_TRUE(std::isnan(g[2]));
  }
}

TEST(Grids, FewerThanTwoPointsIsAFault) {
  EXPECT_THROW(linspace(1, 0.0, 1.0), InternalFault);
  EXPECT_THROW(logspace(0, 1.0, 2.0), InternalFault);
}

// The repeated 1 makes a jump: 0.999 is still on the segment from 0 to 10, while 1.25 gives 20 +
// 0.25 · 10 = 22.5.
TEST(LinearClamped, Cases) {
  const std::vector<double> xs{0, 1, 1, 2};
  const std::vector<double> ys{0, 10, 20, 30};
  struct Case {
    double x;
    double want;
  } cases[] = {
      {1.0, 20.0},   // largest i with xs[i] <= 1 is 2
      {0.5, 5.0},    {-1.0, 0.0}, {5.0, 30.0}, {0.0, 0.0}, {2.0, 30.0},
      {1.25, 22.5},  {0.999, 9.99},
  };
  for (const auto& c : cases) EXPECT_NEAR(linear_clamped(xs, ys, c.x), c.want, 1e-13) << c.x;
}

TEST(LinearClamped, EdgeTables) {
  const std::vector<double> one{3.0};
  const std::vector<double> y_one{7.0};
  for (double x : {-1.0, 3.0, 10.0}) EXPECT_EQ(linear_clamped(one, y_one, x), 7.0);

  const std::vector<double> xs{0, 1, 2};
  EXPECT_TRUE(std::isnan(linear_clamped(xs, std::vector<double>{0, 1, 2}, kNaN)));
  EXPECT_TRUE(std::isnan(linear_clamped(xs, std::vector<double>{0, kNaN, 2}, 0.5)));
  EXPECT_TRUE(std::isnan(linear_clamped(xs, std::vector<double>{kNaN, 1, 2}, 0.5)));
  // Here the bracket is entries 1 and 2, so the NaN in entry 0 must not leak in.
  EXPECT_EQ(linear_clamped(xs, std::vector<double>{kNaN, 1, 2}, 1.5), 1.5);
  // ys may be longer than xs.
  EXPECT_EQ(linear_clamped(xs, std::vector<double>{0, 1, 2, 99}, 5.0), 2.0);
}

TEST(LinearClamped, Faults) {
  // EXPECT_THROW checks only the type, so the message needs an explicit catch.
  try {
    linear_clamped({}, std::vector<double>{1.0}, 0.0);
    FAIL() << "no fault";
  } catch (const InternalFault& f) {
    EXPECT_STREQ(f.what(), "linear_clamped: xs must be non-empty");
  }
  const std::vector<double> xs{0, 1, 2};
  const std::vector<double> short_ys{0, 1};
  EXPECT_EQ(linear_clamped(xs, short_ys, 0.5), 0.5);  // only the bracketing entries are read
  EXPECT_THROW(linear_clamped(xs, short_ys, 1.5), InternalFault);
  // Clamping past the last x needs ys[2], which the short table lacks.
  EXPECT_THROW(linear_clamped(xs, short_ys, 3.0), InternalFault);
}

}  // namespace
}  // namespace korvanis::math
