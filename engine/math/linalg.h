// Small dense linear algebra on reals, at the fixed sizes the fitting, radar,
// planning and uncertainty code use.
//
// Matrices are row-major arrays of N·N doubles (element (r, c) at r·N + c).
// A matrix that a routine cannot handle gives an absent result, never an error:
// the caller knows whether a singular normal matrix or a degenerate covariance
// is a failure. Sums run in index order starting from zero, so results are the
// same on every platform and thread count.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace korvanis::math {

template <std::size_t N>
using Matrix = std::array<double, N * N>;
template <std::size_t N>
using Vector = std::array<double, N>;

// xᵀMx over N variables, M row-major; the rows are summed first, in index order.
template <std::size_t N>
double quadratic_form(const Vector<N>& x, std::span<const double> m) {
  double sum = 0.0;
  for (std::size_t i = 0; i < N; ++i) {
    double row = 0.0;
    for (std::size_t j = 0; j < N; ++j) row += m[i * N + j] * x[j];
    sum += x[i] * row;
  }
  return sum;
}

// Gauss-Jordan thresholds: a row whose largest absolute entry is below
// kEmptyRowScale is empty and never a pivot; a best pivot whose ratio to its
// row scale is below kSingularPivotRatio makes the matrix singular.
inline constexpr double kEmptyRowScale = 1e-150;
inline constexpr double kSingularPivotRatio = 1e-14;

// A⁻¹ by Gauss-Jordan elimination on [A | I] with scaled partial pivoting.
// Absent when every row is empty or some column finds no usable pivot.
// Instantiated for N = 1 … 17.
template <std::size_t N>
std::optional<Matrix<N>> invert_matrix(const Matrix<N>& a);

// x with A·x = b, by the same elimination on [A | b]; absent when A is singular
// by the same tests. Instantiated for N = 1 … 17.
template <std::size_t N>
std::optional<Vector<N>> solve_linear_system(const Matrix<N>& a, const Vector<N>& b);

#define KORVANIS_LINALG_EXTERN(N)                                                  \
  extern template std::optional<Matrix<N>> invert_matrix<N>(const Matrix<N>&); \
  extern template std::optional<Vector<N>> solve_linear_system<N>(const Matrix<N>&, const Vector<N>&);
KORVANIS_LINALG_EXTERN(1)
KORVANIS_LINALG_EXTERN(2)
KORVANIS_LINALG_EXTERN(3)
KORVANIS_LINALG_EXTERN(4)
KORVANIS_LINALG_EXTERN(5)
KORVANIS_LINALG_EXTERN(6)
KORVANIS_LINALG_EXTERN(7)
KORVANIS_LINALG_EXTERN(8)
KORVANIS_LINALG_EXTERN(9)
KORVANIS_LINALG_EXTERN(10)
KORVANIS_LINALG_EXTERN(11)
KORVANIS_LINALG_EXTERN(12)
KORVANIS_LINALG_EXTERN(13)
KORVANIS_LINALG_EXTERN(14)
KORVANIS_LINALG_EXTERN(15)
KORVANIS_LINALG_EXTERN(16)
KORVANIS_LINALG_EXTERN(17)
#undef KORVANIS_LINALG_EXTERN

inline std::optional<Matrix<2>> invert_2x2(const Matrix<2>& a) { return invert_matrix<2>(a); }
inline std::optional<Matrix<3>> invert_3x3(const Matrix<3>& a) { return invert_matrix<3>(a); }
inline std::optional<Matrix<6>> invert_6x6(const Matrix<6>& a) { return invert_matrix<6>(a); }
inline std::optional<Matrix<17>> invert_17x17(const Matrix<17>& a) { return invert_matrix<17>(a); }

inline std::optional<Vector<2>> solve_2x2(const Matrix<2>& a, const Vector<2>& b) {
  return solve_linear_system<2>(a, b);
}
inline std::optional<Vector<9>> solve_9x9(const Matrix<9>& a, const Vector<9>& b) {
  return solve_linear_system<9>(a, b);
}

// Lower Cholesky factor L with L·Lᵀ = P, reading the diagonal and the lower
// triangle of P only. Absent as soon as a diagonal residual is not strictly
// positive and finite (a subnormal one counts as positive).
std::optional<Matrix<6>> cholesky_lower_6x6(const Matrix<6>& p);

// Square-root rows of a symmetric matrix by cyclic Jacobi rotations: one row
// √λ·v per positive eigenvalue λ (unit eigenvector v), largest λ first, with
// Σ R_pᵀ·R_p = A to rounding. Eigenvalues in [−1e-12·max|λ|, 0] are dropped.
// Absent when an eigenvalue is below that bound or not finite. The matrix is
// symmetrised first. A smaller matrix padded with zero rows and columns gives
// the same rows, padded with zeros.
std::optional<std::vector<Vector<17>>> symmetric_eigen_17x17(const Matrix<17>& a);

// Columns f_k with Σ f_k·f_kᵀ = A: the 17 columns of the Cholesky factor when
// the lower triangle of A admits one, otherwise the rows of
// `symmetric_eigen_17x17`. Absent when A is not positive semidefinite within
// the tolerance or its eigenvalues are not finite.
std::optional<std::vector<Vector<17>>> symmetric_factor_columns_17x17(const Matrix<17>& a);

// The eigenpair of a symmetric M (symmetry assumed) whose eigenvalue is the
// largest in magnitude; of ±λ, the positive one. Power iteration from
// (1/√6, …, 1/√6) on M scaled by a power of two, checked against the spectrum
// from Jacobi rotations, whose eigenvector is taken when the iteration stalls
// or settles elsewhere. The zero matrix gives the start vector and 0; a
// non-finite entry the start vector and NaN. The value overflows to ±inf when
// the eigenvalue lies beyond the double range.
struct Eigenpair6 {
  Vector<6> vector;  // unit length (see above for the two exceptions)
  double value;      // Rayleigh quotient v·(M·v)
};
Eigenpair6 dominant_eigenvector_6x6(const Matrix<6>& m);

// M·v.
Vector<6> mat6_mul_vec6(const Matrix<6>& m, const Vector<6>& v);

// The matrix with element (r, c) = v_r·(x·v_c).
Matrix<6> outer_product_scaled_6x6(const Vector<6>& v, double x);

// A·B, each entry summed in index order.
Matrix<6> matmul_6x6(const Matrix<6>& a, const Matrix<6>& b);

// (J·P)·Jᵀ as two 6×6 products, without symmetrisation.
Matrix<6> covariance_congruence_6x6(const Matrix<6>& j, const Matrix<6>& p);

// G·S for G, two rows of six partials of a pair of observables with respect to
// a Cartesian state, and S, the six rows of that state's 17 partials with
// respect to the solved parameters. Result 2×17, row-major.
std::array<double, 34> chain_observable_gradient(const std::array<double, 12>& g,
                                                 const std::array<double, 102>& s);

// The eigenvalues of a symmetric 3×3 matrix (reading its diagonal and upper
// triangle) by the trigonometric closed form, by decreasing absolute value.
// When their spread is below 1e-14 of their scale, the mean of the diagonal
// three times. NaN input gives NaN.
Vector<3> eigenvalues_3x3_symmetric(const Matrix<3>& a);

}  // namespace korvanis::math
