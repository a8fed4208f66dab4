// The constant tables of the steps against independent derivations: the
// Gauss-Radau nodes and the K matrix from the Legendre polynomials in quad
// precision, the DOP853 tableau from SciPy, and the dense-output weights from
// an exact rational solution of the same system.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <utility>

#include "support/command_output.h"
#include "integrators/dop853_tableau.h"
#include "integrators/gauss_radau.h"

namespace korvanis::integrators {
namespace {

using Quad = __float128;

// P_7(x) + P_8(x) and its derivative.
std::pair<Quad, Quad> radau_polynomial(Quad x) {
  Quad p0 = 1, p1 = x, d0 = 0, d1 = 1;
  Quad p7 = 0, d7 = 0;
  for (int n = 1; n < 8; ++n) {
    const Quad p2 = ((2 * n + 1) * x * p1 - n * p0) / (n + 1);
    const Quad d2 = ((2 * n + 1) * (p1 + x * d1) - n * d0) / (n + 1);
    p0 = p1, p1 = p2, d0 = d1, d1 = d2;
    if (n == 6) p7 = p1, d7 = d1;
  }
  return {p7 + p1, d7 + d1};
}

// The seven free nodes of the eight-point Radau rule on [0, 1] with node 0:
// the roots of P_7 + P_8 at x = 2s - 1 other than x = -1.
std::array<Quad, 8> radau_nodes() {
  std::array<Quad, 8> s{};
  for (int n = 1; n <= 7; ++n) {
    Quad x = 2 * Quad(kRadauSpacings[n]) - 1;
    for (int it = 0; it < 20; ++it) {
      const auto [f, df] = radau_polynomial(x);
      x -= f / df;
    }
    s[n] = (x + 1) / 2;
  }
  return s;
}

TEST(RadauConstants, SpacingsAreTheCorrectlyRoundedGaussRadauNodes) {
  const auto nodes = radau_nodes();
  EXPECT_EQ(kRadauSpacings[0], 0.0);
  for (int n = 1; n <= 7; ++n) EXPECT_EQ(kRadauSpacings[n], static_cast<double>(nodes[n])) << "h" << n;
  for (int n = 1; n < 7; ++n) EXPECT_LT(kRadauSpacings[n], kRadauSpacings[n + 1]);
}

TEST(RadauConstants, ReciprocalsRunNearestNodeFirstRowByRow) {
  int i = 0;
  for (int n = 1; n <= 7; ++n) {
    EXPECT_EQ(i, n * (n - 1) / 2);
    for (int k = n - 1; k >= 0; --k, ++i)
      EXPECT_EQ(kRadauReciprocals[i], 1.0 / (kRadauSpacings[n] - kRadauSpacings[k])) << n << "," << k;
  }
  EXPECT_NEAR(kRadauReciprocals[0], 17.773808914078, 1e-11);
}

// K[n][m] is the coefficient of s^m in (s - h1)...(s - hn); three published
// entries lie one unit in the last place off the correctly rounded product.
TEST(RadauConstants, KIsThePublishedProductPolynomialMatrix) {
  const auto nodes = radau_nodes();
  std::array<Quad, 8> poly{};
  poly[0] = 1;
  for (int n = 0; n < 7; ++n) {
    if (n > 0) {
      for (int m = n; m >= 0; --m) poly[m] = (m > 0 ? poly[m - 1] : 0) - nodes[n] * poly[m];
    }
    for (int m = 0; m <= 6; ++m) {
      SCOPED_TRACE("K[" + std::to_string(n) + "][" + std::to_string(m) + "]");
      if (m > n) {
        EXPECT_EQ(kRadauK[n][m], 0.0);
        continue;
      }
      const double rounded = static_cast<double>(poly[m]);
      const bool off_by_one = (n == 3 && m == 0) || (n == 4 && m == 2) || (n == 6 && m == 4);
      if (off_by_one) {
        EXPECT_NE(kRadauK[n][m], rounded);
        EXPECT_TRUE(kRadauK[n][m] == std::nextafter(rounded, INFINITY) ||
                    kRadauK[n][m] == std::nextafter(rounded, -INFINITY));
      } else {
        EXPECT_EQ(kRadauK[n][m], rounded);
      }
    }
  }
}

// name -> index -> value, from the reference script.
std::map<std::string, std::map<int, double>> scipy_reference() {
  std::map<std::string, std::map<int, double>> ref;
  std::ostringstream a85;
  a85.precision(17);
  a85 << kDop853A[7][4];
  std::istringstream lines(testing::python_output("tests/integrators/dop853_reference.py", a85.str()));
  std::string name, value;
  int index;
  while (lines >> name >> index >> value) ref[name][index] = std::stod(value);
  return ref;
}

class Dop853Constants : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ref_ = new auto(scipy_reference()); }
  static void TearDownTestSuite() { delete ref_; }
  static std::map<std::string, std::map<int, double>>* ref_;
};
std::map<std::string, std::map<int, double>>* Dop853Constants::ref_ = nullptr;

TEST_F(Dop853Constants, TableauIsScipysExceptA85) {
  auto& ref = *ref_;
  ASSERT_EQ(ref["A"].size(), 144u);
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(kDop853C[i], ref["C"][i]) << "c" << i + 1;
    EXPECT_EQ(kDop853B[i], ref["B"][i]) << "b" << i + 1;
    EXPECT_EQ(kDop853Er[i], ref["E5"][i]) << "er" << i + 1;
    for (int j = 0; j < 12; ++j) {
      if (i == 7 && j == 4) continue;
      EXPECT_EQ(kDop853A[i][j], ref["A"][i * 12 + j]) << "a" << i + 1 << "," << j + 1;
    }
  }
  // b - bhh at stages 1, 9 and 12, the third-order error weights.
  EXPECT_EQ(kDop853B[0] - kDop853Bhh1, ref["E3"][0]);
  EXPECT_EQ(kDop853B[8] - kDop853Bhh2, ref["E3"][8]);
  EXPECT_EQ(kDop853B[11] - kDop853Bhh3, ref["E3"][11]);
  EXPECT_EQ(kDop853A[7][4], 0.10726203044637324);
  EXPECT_NE(kDop853A[7][4], ref["A"][7 * 12 + 4]);
  EXPECT_NEAR(kDop853A[7][4], ref["A"][7 * 12 + 4], 1e-16);
}

TEST_F(Dop853Constants, DenseWeightsMatchAnIndependentSolveOfTheSystem) {
  const Dop853DenseTable& d = dop853_dense_coefficients();
  auto& ref = (*ref_)["D"];
  ASSERT_EQ(ref.size(), 9u * 6u);
  for (int s = 0; s < 13; ++s) {
    EXPECT_EQ(d[s][0], 0.0);
    for (int p = 1; p < 7; ++p) {
      const bool weighted = s == 0 || s >= 5;
      const double expected = weighted ? ref.at(s * 7 + p) : 0.0;
      EXPECT_NEAR(d[s][p], expected, 1e-13 * std::fmax(1.0, std::fabs(expected)))
          << "stage " << s + 1 << ", theta^" << p;
    }
  }
}

TEST(Dop853DenseTable, EndsOnTheEighthOrderWeightsAndStartsAtZero) {
  const Dop853DenseTable& d = dop853_dense_coefficients();
  for (int s = 0; s < 13; ++s) {
    double sum = 0.0;
    for (double c : d[s]) sum += c;
    if (s < 12) {
      EXPECT_NEAR(sum, kDop853B[s], 1e-9) << "stage " << s + 1;
    } else {
      EXPECT_NEAR(sum, 0.0, 1e-12);
    }
  }
  const double stage1[7] = {0, 1, -5.87853, 18.0608, -29.8707, 24.3989, -7.65615};
  const double stage13[7] = {0, 0, -1.33333, 5.55556, -5, -2.33333, 3.11111};
  for (int p = 0; p < 7; ++p) {
    EXPECT_NEAR(d[0][p], stage1[p], 5e-6 * std::fabs(stage1[p]) + 1e-12) << p;
    EXPECT_NEAR(d[12][p], stage13[p], 5e-6 * std::fabs(stage13[p]) + 1e-12) << p;
  }
}

}  // namespace
}  // namespace korvanis::integrators
