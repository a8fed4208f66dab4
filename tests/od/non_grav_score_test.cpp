// The score test of Marsden's A1..A3 against brute-force least squares: on a
// linear model it is the chi-square the three extra columns remove.
#include "od/non_grav_score.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "math/chi_square.h"

namespace korvanis::od {
namespace {

// Chi-square of the unweighted least-squares fit of y by the first `m`
// columns of `rows`, by normal equations solved with partial pivoting.
double residual_chi2(const std::vector<std::array<double, 9>>& rows, const std::vector<double>& y, std::size_t m) {
  std::vector<std::vector<double>> a(m, std::vector<double>(m + 1, 0.0));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (std::size_t p = 0; p < m; ++p) {
      for (std::size_t q = 0; q < m; ++q) a[p][q] += rows[i][p] * rows[i][q];
      a[p][m] += rows[i][p] * y[i];
    }
  }
  for (std::size_t c = 0; c < m; ++c) {
    std::size_t pivot = c;
    for (std::size_t r = c + 1; r < m; ++r) {
      if (std::abs(a[r][c]) > std::abs(a[pivot][c])) pivot = r;
    }
    std::swap(a[c], a[pivot]);
    for (std::size_t r = 0; r < m; ++r) {
      if (r == c) continue;
      const double f = a[r][c] / a[c][c];
      for (std::size_t k = c; k <= m; ++k) a[r][k] -= f * a[c][k];
    }
  }
  double chi2 = 0.0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    double r = y[i];
    for (std::size_t p = 0; p < m; ++p) r -= rows[i][p] * a[p][m] / a[p][p];
    chi2 += r * r;
  }
  return chi2;
}

struct Model {
  std::vector<std::array<double, 9>> rows;
  std::vector<double> y;
  math::Matrix<9> normal{};
  math::Vector<9> gradient{};  // Jᵀr at the state-only solution
};

// Whitened rows whose A columns are `scale` times larger than the state's
// (as accelerations in AU/day² are against a state in AU), y with unit
// noise plus `signal` along the A columns; `tie` makes A3's column the
// state's first column plus that much noise.
Model linear_model(std::uint64_t seed, double signal, double scale, double tie = -1.0) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal;
  Model m;
  for (std::size_t i = 0; i < 80; ++i) {
    std::array<double, 9> j{};
    for (std::size_t c = 0; c < 9; ++c) j[c] = normal(rng) * (c < 6 ? 1.0 : scale);
    if (tie >= 0.0) j[8] = scale * (j[0] + tie * normal(rng));
    m.rows.push_back(j);
    m.y.push_back(normal(rng) + signal * (j[6] + 0.5 * j[7]) / scale);
  }
  // The state-only solution, then the gradient of the whole model there.
  std::vector<std::vector<double>> a(6, std::vector<double>(7, 0.0));
  for (std::size_t i = 0; i < m.rows.size(); ++i) {
    for (std::size_t p = 0; p < 6; ++p) {
      for (std::size_t q = 0; q < 6; ++q) a[p][q] += m.rows[i][p] * m.rows[i][q];
      a[p][6] += m.rows[i][p] * m.y[i];
    }
  }
  for (std::size_t c = 0; c < 6; ++c) {
    for (std::size_t r = 0; r < 6; ++r) {
      if (r == c) continue;
      const double f = a[r][c] / a[c][c];
      for (std::size_t k = c; k < 7; ++k) a[r][k] -= f * a[c][k];
    }
  }
  for (std::size_t i = 0; i < m.rows.size(); ++i) {
    double r = m.y[i];
    for (std::size_t p = 0; p < 6; ++p) r -= m.rows[i][p] * a[p][6] / a[p][p];
    for (std::size_t p = 0; p < 9; ++p) {
      m.gradient[p] += m.rows[i][p] * r;
      for (std::size_t q = 0; q < 9; ++q) m.normal[p * 9 + q] += m.rows[i][p] * m.rows[i][q];
    }
  }
  return m;
}

TEST(NonGravScore, IsTheChiSquareTheAccelerationColumnsRemove) {
  // Without a signal, near the expected 3; with one, far beyond the 1e-3
  // point (16.27); the A columns' scale changes nothing.
  for (const double signal : {0.0, 0.8}) {
    for (const double scale : {1.0, 1e9}) {
      SCOPED_TRACE(::testing::Message() << "signal " << signal << " scale " << scale);
      const Model m = linear_model(87, signal, scale);
      const auto t = non_grav_score_of(m.normal, m.gradient);
      ASSERT_TRUE(t);
      const double drop = residual_chi2(m.rows, m.y, 6) - residual_chi2(m.rows, m.y, 9);
      EXPECT_NEAR(t->chi2, drop, 1e-7 * (1.0 + drop));
      EXPECT_EQ(t->dof, 3u);
      EXPECT_DOUBLE_EQ(t->p, math::chi_square_survival(3, t->chi2));
      if (signal > 0.0) EXPECT_LT(t->p, 1e-3);
      else EXPECT_GT(t->p, 1e-3);
    }
  }
}

TEST(NonGravScore, ADirectionTheStateAbsorbsIsNotTested) {
  // A3's column a copy of a state column (to 1e-5 of its size): its share
  // left after the state is ~1e-10, below the limit, so two directions are
  // tested and the statistic is the drop of A1 and A2 alone. At 1e-2 it
  // keeps ~1e-4 of its information and is tested.
  for (const auto& [tie, dof] : {std::pair{1e-5, 2u}, std::pair{1e-2, 3u}}) {
    SCOPED_TRACE(tie);
    const Model m = linear_model(11, 0.3, 1e8, tie);
    const auto t = non_grav_score_of(m.normal, m.gradient);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->dof, dof);
    if (dof == 2u) {
      const double drop = residual_chi2(m.rows, m.y, 6) - residual_chi2(m.rows, m.y, 8);
      EXPECT_NEAR(t->chi2, drop, 1e-6 * (1.0 + drop));
    }
  }
}

TEST(NonGravScore, TheShareLimitIsReadOnTheScaledInformation) {
  // Unit state block; each A column correlated with one state column by c,
  // so that the share it keeps once the state has taken its own is 1 − c²:
  // 2e-6 for A1 (tested), 5e-7 for A2 (absorbed), 1 for A3. The columns'
  // sizes (1e8) change nothing.
  math::Matrix<9> normal{};
  math::Vector<9> gradient{};
  const std::array<double, 3> keep = {2e-6, 5e-7, 1.0};
  const double size = 1e8;
  for (std::size_t i = 0; i < 9; ++i) normal[i * 9 + i] = i < 6 ? 1.0 : size * size;
  for (std::size_t a = 0; a < 3; ++a) {
    const double c = std::sqrt(1.0 - keep[a]);
    normal[(6 + a) * 9 + a] = normal[a * 9 + 6 + a] = c * size;
    gradient[6 + a] = size * std::sqrt(keep[a]) * 2.0;  // s_a = 2·√keep: 4 per tested direction
  }
  const auto t = non_grav_score_of(normal, gradient);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->dof, 2u);
  EXPECT_NEAR(t->chi2, 8.0, 1e-6);
}

TEST(NonGravScore, NothingToTestGivesNoTest) {
  Model m = linear_model(5, 0.5, 1.0);
  // A column without information.
  Model blank = m;
  for (std::size_t k = 0; k < 9; ++k) blank.normal[7 * 9 + k] = blank.normal[k * 9 + 7] = 0.0;
  EXPECT_FALSE(non_grav_score_of(blank.normal, blank.gradient));
  // A singular state block.
  Model singular = m;
  for (std::size_t k = 0; k < 9; ++k) {
    singular.normal[1 * 9 + k] = singular.normal[0 * 9 + k];
    singular.normal[k * 9 + 1] = singular.normal[k * 9 + 0];
  }
  EXPECT_FALSE(non_grav_score_of(singular.normal, singular.gradient));
  // Every A direction a copy of a state direction: all absorbed.
  math::Matrix<9> copied{};
  for (const auto& row : m.rows) {
    std::array<double, 9> j = row;
    for (std::size_t a = 0; a < 3; ++a) j[6 + a] = 1e3 * j[a];
    for (std::size_t p = 0; p < 9; ++p) {
      for (std::size_t q = 0; q < 9; ++q) copied[p * 9 + q] += j[p] * j[q];
    }
  }
  EXPECT_FALSE(non_grav_score_of(copied, m.gradient));
  // A non-finite gradient.
  Model bad = m;
  bad.gradient[7] = std::nan("");
  EXPECT_FALSE(non_grav_score_of(bad.normal, bad.gradient));
}

}  // namespace
}  // namespace korvanis::od
