#include "integrators/dop853_tableau.h"

#include <cmath>
#include <utility>

#include "text/fault.h"
#include "text/format.h"

namespace korvanis::integrators {

namespace {

// The system is ill-conditioned (pivots down to about 1.7e-3 against entries
// near 1), so double elimination leaves errors near 1e-12 in the weights. It
// is assembled from the tableau's doubles (exact in long double) and solved in
// long double, which keeps the rounded weights within about 1e-15 of the exact
// solution of the same system.
Dop853DenseTable build_dense_table() {
  using Real = long double;
  // The weighted stages, 1-based; stage 13 is the end point, whose tableau row
  // is the weight row b (so its a_s4 and a_s5 are b4 = b5 = 0).
  constexpr int kStages[9] = {1, 6, 7, 8, 9, 10, 11, 12, 13};
  Real mat[9][9];
  Real rhs[9][6] = {};
  for (int col = 0; col < 9; ++col) {
    const int s = kStages[col];
    const Real c = s == 13 ? 1.0 : kDop853C[s - 1];
    const Real a4 = s == 13 ? kDop853B[3] : kDop853A[s - 1][3];
    const Real a5 = s == 13 ? kDop853B[4] : kDop853A[s - 1][4];
    Real power = 1.0;
    for (int p = 0; p < 6; ++p) {
      mat[p][col] = power;
      power *= c;
    }
    mat[6][col] = a4;
    mat[7][col] = a5;
    mat[8][col] = c * a4;
  }
  for (int p = 0; p < 6; ++p) rhs[p][p] = Real(1) / (p + 1);

  for (int l = 0; l < 9; ++l) {
    int best = l;
    for (int r = l + 1; r < 9; ++r)
      if (std::fabs(mat[r][l]) > std::fabs(mat[best][l])) best = r;
    if (best != l) {
      std::swap(mat[best], mat[l]);
      std::swap(rhs[best], rhs[l]);
    }
    const Real pivot = mat[l][l];
    if (!(std::fabs(pivot) >= 1e-30)) {
      fault("DOP853 dense-output linear system became singular at row " + text::integer(l) +
            " (|pivot| < 1e-30). Check the c-node assembly.");
    }
    for (int r = l + 1; r < 9; ++r) {
      const Real f = mat[r][l] / pivot;
      if (f == 0.0) continue;
      mat[r][l] = 0.0;
      for (int j = l + 1; j < 9; ++j) mat[r][j] -= f * mat[l][j];
      for (int q = 0; q < 6; ++q) rhs[r][q] -= f * rhs[l][q];
    }
  }
  Real x[9][6];
  for (int q = 0; q < 6; ++q) {
    for (int i = 8; i >= 0; --i) {
      Real sum = rhs[i][q];
      for (int j = i + 1; j < 9; ++j) sum -= mat[i][j] * x[j][q];
      x[i][q] = sum / mat[i][i];
    }
  }

  Dop853DenseTable table{};
  for (int col = 0; col < 9; ++col)
    for (int q = 0; q < 6; ++q) table[kStages[col] - 1][q + 1] = static_cast<double>(x[col][q]);
  return table;
}

}  // namespace

const Dop853DenseTable& dop853_dense_coefficients() {
  static const Dop853DenseTable table = build_dense_table();
  return table;
}

}  // namespace korvanis::integrators
