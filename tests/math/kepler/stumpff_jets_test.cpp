// Stumpff functions of second- and third-order jets against their series
// summed in long double, on both sides of every branch.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "math/kepler.h"

namespace korvanis::math {
namespace {

// d^m c_k/dpsi^m = sum_{j>=m} (-1)^j j!/(j-m)! psi^(j-m)/(k+2j)!, summed in long double.
long double series_derivative(int k, int m, long double psi) {
  long double sum = 0.0L;
  for (int j = m; j < 60; ++j) {
    long double term = (j % 2 ? -1.0L : 1.0L);
    for (int i = 0; i < m; ++i) term *= j - i;
    for (int n = 1; n <= k + 2 * j; ++n) term /= n;
    sum += term * std::pow(psi, static_cast<long double>(j - m));
  }
  return sum;
}

template <class J>
std::array<J, 6> as_array(const StumpffValues<J>& s) {
  return {s.c0, s.c1, s.c2, s.c3, s.c4, s.c5};
}

TEST(StumpffJets, PartialsOfEveryOrderMatchTheSeries) {
  const double two_pi_sq = 4.0 * std::numbers::pi * std::numbers::pi;
  for (double psi :
       {-60.0, -7.5, -1.0, -0.1, -0.0999, -1e-3, 0.0, 1e-3, 0.0999, 0.1, 0.7, 3.0, 12.0, two_pi_sq, 60.0}) {
    SCOPED_TRACE("psi = " + std::to_string(psi));
    // psi = value + 2 u + 0.5 v over two variables u (0) and v (4): the partials
    // in u are 2^m c^(m), and the mixed ones carry the factor 0.5 per v.
    Jet3<6> x(psi);
    x.grad(0) = 2.0;
    x.grad(4) = 0.5;
    Jet2<9> y(psi);
    y.grad(0) = 2.0;
    y.grad(4) = 0.5;
    const auto plain = as_array(stumpff_c2_c3(psi));
    const auto third = as_array(stumpff_c2_c3(x));
    const auto second = as_array(stumpff_c2_c3(y));
    for (int k = 0; k < 6; ++k) {
      SCOPED_TRACE("c" + std::to_string(k));
      double d[4];
      for (int m = 1; m <= 3; ++m) d[m] = static_cast<double>(series_derivative(k, m, psi));
      // The closed forms lose digits to cancellation near |psi| = 0.1, more
      // for each order and for c4 and c5.
      const auto tol = [&](int m) {
        return (k >= 4 ? 1e-10 : 1e-12) * std::pow(10.0, m - 1) * std::fmax(1.0, std::fabs(d[m]));
      };
      EXPECT_EQ(third[k].value(), plain[k]);
      EXPECT_EQ(second[k].value(), plain[k]);
      EXPECT_NEAR(third[k].grad(0), 2.0 * d[1], tol(1));
      EXPECT_NEAR(third[k].hess(0, 0), 4.0 * d[2], 4.0 * tol(2));
      EXPECT_NEAR(third[k].hess(0, 4), 1.0 * d[2], tol(2));
      EXPECT_NEAR(third[k].third(0, 0, 0), 8.0 * d[3], 8.0 * tol(3));
      EXPECT_NEAR(third[k].third(4, 0, 4), 0.5 * d[3], tol(3));
      EXPECT_NEAR(second[k].hess(4, 4), 0.25 * d[2], tol(2));
      EXPECT_EQ(second[k].hess(0, 4), third[k].hess(0, 4));
      EXPECT_EQ(third[k].grad(1), 0.0);
    }
  }
}

// The pair that the Kepler iterations use is the full set's c2 and c3, bit for
// bit, on every branch and at its edges, on doubles and on first-order jets.
TEST(StumpffJets, PairIsTheFullSetsC2AndC3) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (double psi : {-1e4, -60.0, -0.1, -0.09999999999999999, -1e-9, -0.0, 0.0, 1e-9, 0.09999999999999999, 0.1,
                     3.0, 39.47841760435743, 1e4, nan}) {
    SCOPED_TRACE("psi = " + std::to_string(psi));
    const auto full = stumpff_c2_c3(psi);
    const auto pair = stumpff_pair(psi);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(pair.c2), std::bit_cast<std::uint64_t>(full.c2));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(pair.c3), std::bit_cast<std::uint64_t>(full.c3));
    Jet1<4> x(psi);
    x.grad(1) = -3.0;
    x.grad(3) = 0.25;
    const auto full_jet = stumpff_c2_c3(x);
    const auto pair_jet = stumpff_pair(x);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(pair_jet.c2.data()[i]), std::bit_cast<std::uint64_t>(full_jet.c2.data()[i]));
      EXPECT_EQ(std::bit_cast<std::uint64_t>(pair_jet.c3.data()[i]), std::bit_cast<std::uint64_t>(full_jet.c3.data()[i]));
    }
  }
}

TEST(StumpffJets, NaNGivesTheValuesAtZeroWithZeroPartials) {
  Jet3<9> x(std::numeric_limits<double>::quiet_NaN());
  x.grad(2) = 1.0;
  const auto c = as_array(stumpff_c2_c3(x));
  const double at_zero[6] = {1.0, 1.0, 0.5, 1.0 / 6.0, 1.0 / 24.0, 1.0 / 120.0};
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(c[k].value(), at_zero[k]);
    for (double partial : c[k].grad()) EXPECT_EQ(partial, 0.0);
    for (double partial : c[k].hess()) EXPECT_EQ(partial, 0.0);
    for (double partial : c[k].third()) EXPECT_EQ(partial, 0.0);
  }
}

}  // namespace
}  // namespace korvanis::math
