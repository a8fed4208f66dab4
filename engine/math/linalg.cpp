#include "math/linalg.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "math/linalg_internal.h"

namespace korvanis::math {
namespace {

constexpr double kSmallestNormal = std::numeric_limits<double>::min();

// Largest absolute entry of each row of A; NaN entries do not raise a scale.
template <std::size_t N>
Vector<N> row_scales(const Matrix<N>& a) {
  Vector<N> s{};
  for (std::size_t r = 0; r < N; ++r) {
    double m = 0.0;
    for (std::size_t c = 0; c < N; ++c) {
      const double v = std::fabs(a[r * N + c]);
      if (v > m) m = v;
    }
    s[r] = m;
  }
  return s;
}

// Gauss-Jordan elimination on N working rows of W entries, whose first N
// columns are A. The scales were taken from A's rows and travel with them
// through the swaps. On success the first N columns are the identity.
template <std::size_t N, std::size_t W>
bool gauss_jordan(std::array<double, N * W>& rows, Vector<N>& scales) {
  if (std::all_of(scales.begin(), scales.end(), [](double s) { return s < kEmptyRowScale; })) {
    return false;
  }
  for (std::size_t c = 0; c < N; ++c) {
    bool found = false;
    std::size_t pivot = c;
    double best = 0.0;
    for (std::size_t r = c; r < N; ++r) {
      if (scales[r] < kEmptyRowScale) continue;
      const double ratio = std::fabs(rows[r * W + c]) / scales[r];
      // A later row must be strictly better to win a tie.
      if (!found || ratio > best) {
        found = true;
        best = ratio;
        pivot = r;
      }
    }
    if (!found || best < kSingularPivotRatio) return false;

    if (pivot != c) {
      std::swap_ranges(rows.begin() + pivot * W, rows.begin() + (pivot + 1) * W, rows.begin() + c * W);
      std::swap(scales[pivot], scales[c]);
    }
    double* row_c = rows.data() + c * W;
    const double p = row_c[c];
    for (std::size_t j = 0; j < W; ++j) row_c[j] /= p;
    for (std::size_t r = 0; r < N; ++r) {
      if (r == c) continue;
      double* row_r = rows.data() + r * W;
      const double f = row_r[c];
      for (std::size_t j = 0; j < W; ++j) row_r[j] -= f * row_c[j];
    }
  }
  return true;
}

template <std::size_t N>
double dot(const Vector<N>& a, const Vector<N>& b) {
  double s = 0.0;
  for (std::size_t i = 0; i < N; ++i) s += a[i] * b[i];
  return s;
}

template <std::size_t N>
double norm(const Vector<N>& a) {
  return std::sqrt(dot(a, a));
}

// Cyclic Jacobi diagonalisation of the symmetrised A: on return the diagonal of
// `b` holds the eigenvalues and the columns of `v` the unit eigenvectors.
template <std::size_t N>
void jacobi_diagonalise(const Matrix<N>& a, Matrix<N>& b, Matrix<N>& v) {
  b = Matrix<N>{};
  for (std::size_t r = 0; r < N; ++r) {
    for (std::size_t c = 0; c < N; ++c) b[r * N + c] = (a[r * N + c] + a[c * N + r]) / 2.0;
  }
  v = Matrix<N>{};
  for (std::size_t i = 0; i < N; ++i) v[i * N + i] = 1.0;

  double total = 0.0;
  for (double x : b) total += x * x;
  const double threshold = 1e-28 * std::max(total, kSmallestNormal);

  for (int sweep = 0; sweep < 64; ++sweep) {
    double off = 0.0;
    for (std::size_t p = 0; p + 1 < N; ++p) {
      for (std::size_t q = p + 1; q < N; ++q) off += b[p * N + q] * b[p * N + q];
    }
    if (off < threshold) break;

    for (std::size_t p = 0; p + 1 < N; ++p) {
      for (std::size_t q = p + 1; q < N; ++q) {
        const double bpq = b[p * N + q];
        const double bpp = b[p * N + p];
        const double bqq = b[q * N + q];
        if (std::fabs(bpq) < 1e-14 * std::max({std::fabs(bpp), std::fabs(bqq), kSmallestNormal})) continue;

        const double theta = (bqq - bpp) / (2.0 * bpq);
        double t;
        if (std::fabs(theta) > 1e150) {
          t = 0.5 / theta;
        } else {
          const double sign = theta < 0.0 ? -1.0 : 1.0;
          t = sign / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        }
        b[p * N + p] = bpp - t * bpq;
        b[q * N + q] = bqq + t * bpq;
        b[p * N + q] = 0.0;
        b[q * N + p] = 0.0;
        const double cs = 1.0 / std::sqrt(t * t + 1.0);
        const double sn = t * cs;
        for (std::size_t k = 0; k < N; ++k) {
          if (k == p || k == q) continue;
          const double bkp = b[k * N + p];
          const double bkq = b[k * N + q];
          const double new_kp = cs * bkp - sn * bkq;
          const double new_kq = sn * bkp + cs * bkq;
          b[k * N + p] = new_kp;
          b[p * N + k] = new_kp;
          b[k * N + q] = new_kq;
          b[q * N + k] = new_kq;
        }
        for (std::size_t k = 0; k < N; ++k) {
          const double vkp = v[k * N + p];
          const double vkq = v[k * N + q];
          v[k * N + p] = cs * vkp - sn * vkq;
          v[k * N + q] = sn * vkp + cs * vkq;
        }
      }
    }
  }
}

// The square-root vectors √λ·v of the positive eigenvalues of the symmetrised
// A, largest first.
template <std::size_t N>
std::optional<std::vector<Vector<N>>> jacobi_square_root(const Matrix<N>& a) {
  Matrix<N> b;
  Matrix<N> v;
  jacobi_diagonalise<N>(a, b, v);

  Vector<N> lambda{};
  for (std::size_t i = 0; i < N; ++i) {
    lambda[i] = b[i * N + i];
    if (!std::isfinite(lambda[i])) return std::nullopt;
  }
  std::array<std::size_t, N> order{};
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Descending, ties by index: the order of a stable sort without its buffer.
  std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    return lambda[x] > lambda[y] || (lambda[x] == lambda[y] && x < y);
  });

  double largest = 0.0;
  for (double l : lambda) largest = std::max(largest, std::fabs(l));
  const double tolerance = -1e-12 * largest;

  std::vector<Vector<N>> out;
  out.reserve(N);
  for (std::size_t idx : order) {
    const double l = lambda[idx];
    if (l < tolerance) return std::nullopt;
    if (l <= 0.0) continue;
    const double root = std::sqrt(l);
    Vector<N> column{};
    for (std::size_t k = 0; k < N; ++k) column[k] = root * v[k * N + idx];
    out.push_back(column);
  }
  return out;
}

}  // namespace

// Row i of the result accumulates a[i][k] b[k][.] for k = 0..5 in turn: each
// entry is summed in index order from zero, and the rows vectorise.
Matrix<6> matmul_6x6(const Matrix<6>& a, const Matrix<6>& b) {
  Matrix<6> out{};
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t k = 0; k < 6; ++k) {
      const double f = a[i * 6 + k];
      for (std::size_t j = 0; j < 6; ++j) out[i * 6 + j] += f * b[k * 6 + j];
    }
  }
  return out;
}

namespace internal {

bool cholesky_lower(const double* a, double* l, std::size_t n) {
  std::fill(l, l + n * n, 0.0);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t c = 0; c < r; ++c) {
      double s = 0.0;
      for (std::size_t k = 0; k < c; ++k) s += l[r * n + k] * l[c * n + k];
      l[r * n + c] = (a[r * n + c] - s) / l[c * n + c];
    }
    double s = 0.0;
    for (std::size_t k = 0; k < r; ++k) s += l[r * n + k] * l[r * n + k];
    const double d = a[r * n + r] - s;
    if (!(d > 0.0 && std::isfinite(d))) return false;
    l[r * n + r] = std::sqrt(d);
  }
  return true;
}

}  // namespace internal

template <std::size_t N>
std::optional<Matrix<N>> invert_matrix(const Matrix<N>& a) {
  constexpr std::size_t W = 2 * N;
  Vector<N> scales = row_scales<N>(a);
  std::array<double, N * W> rows{};
  for (std::size_t r = 0; r < N; ++r) {
    std::copy_n(a.begin() + r * N, N, rows.begin() + r * W);
    rows[r * W + N + r] = 1.0;
  }
  if (!gauss_jordan<N, W>(rows, scales)) return std::nullopt;
  Matrix<N> inverse;
  for (std::size_t r = 0; r < N; ++r) std::copy_n(rows.begin() + r * W + N, N, inverse.begin() + r * N);
  return inverse;
}

template <std::size_t N>
std::optional<Vector<N>> solve_linear_system(const Matrix<N>& a, const Vector<N>& b) {
  constexpr std::size_t W = N + 1;
  Vector<N> scales = row_scales<N>(a);
  std::array<double, N * W> rows{};
  for (std::size_t r = 0; r < N; ++r) {
    std::copy_n(a.begin() + r * N, N, rows.begin() + r * W);
    rows[r * W + N] = b[r];
  }
  if (!gauss_jordan<N, W>(rows, scales)) return std::nullopt;
  Vector<N> x;
  for (std::size_t r = 0; r < N; ++r) x[r] = rows[r * W + N];
  return x;
}

#define KORVANIS_LINALG_INSTANCE(N)                                      \
  template std::optional<Matrix<N>> invert_matrix<N>(const Matrix<N>&); \
  template std::optional<Vector<N>> solve_linear_system<N>(const Matrix<N>&, const Vector<N>&);
KORVANIS_LINALG_INSTANCE(1)
KORVANIS_LINALG_INSTANCE(2)
KORVANIS_LINALG_INSTANCE(3)
KORVANIS_LINALG_INSTANCE(4)
KORVANIS_LINALG_INSTANCE(5)
KORVANIS_LINALG_INSTANCE(6)
KORVANIS_LINALG_INSTANCE(7)
KORVANIS_LINALG_INSTANCE(8)
KORVANIS_LINALG_INSTANCE(9)
KORVANIS_LINALG_INSTANCE(10)
KORVANIS_LINALG_INSTANCE(11)
KORVANIS_LINALG_INSTANCE(12)
KORVANIS_LINALG_INSTANCE(13)
KORVANIS_LINALG_INSTANCE(14)
KORVANIS_LINALG_INSTANCE(15)
KORVANIS_LINALG_INSTANCE(16)
KORVANIS_LINALG_INSTANCE(17)
#undef KORVANIS_LINALG_INSTANCE

std::optional<Matrix<6>> cholesky_lower_6x6(const Matrix<6>& p) {
  Matrix<6> l;
  if (!internal::cholesky_lower(p.data(), l.data(), 6)) return std::nullopt;
  return l;
}

std::optional<std::vector<Vector<17>>> symmetric_eigen_17x17(const Matrix<17>& a) {
  return jacobi_square_root<17>(a);
}

std::optional<std::vector<Vector<17>>> symmetric_factor_columns_17x17(const Matrix<17>& a) {
  Matrix<17> l;
  if (!internal::cholesky_lower(a.data(), l.data(), 17)) return jacobi_square_root<17>(a);
  std::vector<Vector<17>> columns(17);
  for (std::size_t c = 0; c < 17; ++c) {
    for (std::size_t r = 0; r < 17; ++r) columns[c][r] = l[r * 17 + c];
  }
  return columns;
}

namespace {

constexpr double kStartComponent = 0.4082482904638631;  // 1/√6

// Power iteration from (1/√6, …, 1/√6). False when it found no eigenvector: M·v
// vanished (v may lie in the null space of a non-zero M) or 200 rounds passed
// without convergence (eigenvalues ±λ make the iterate swing between them).
bool power_iteration_6x6(const Matrix<6>& m, Vector<6>& v) {
  v.fill(kStartComponent);
  for (int round = 0; round < 200; ++round) {
    const Vector<6> w = mat6_mul_vec6(m, v);
    const double n = norm(w);
    if (n < 1e-30) return false;
    const double lambda = dot(v, w) < 0.0 ? -n : n;
    for (std::size_t i = 0; i < 6; ++i) v[i] = w[i] / n;
    if (std::fabs(lambda) > 1e-30) {
      const Vector<6> mv = mat6_mul_vec6(m, v);
      Vector<6> residual;
      for (std::size_t i = 0; i < 6; ++i) residual[i] = mv[i] - lambda * v[i];
      if (norm(residual) / std::fabs(lambda) < 1e-12) return true;
    }
  }
  return false;
}

}  // namespace

Eigenpair6 dominant_eigenvector_6x6(const Matrix<6>& m) {
  Vector<6> start;
  start.fill(kStartComponent);
  double largest = 0.0;
  for (double x : m) {
    if (!std::isfinite(x)) return {start, std::numeric_limits<double>::quiet_NaN()};
    largest = std::max(largest, std::fabs(x));
  }
  if (largest == 0.0) return {start, 0.0};

  // A power of two brings the largest entry into [0.5, 1): exact, and it keeps
  // the iteration's absolute thresholds and M·v clear of underflow and overflow.
  int exponent = 0;
  std::frexp(largest, &exponent);
  Matrix<6> s;
  for (std::size_t i = 0; i < 36; ++i) s[i] = std::ldexp(m[i], -exponent);

  // The spectrum decides which eigenvalue is dominant: the largest in
  // magnitude, and of two equal in magnitude (to 1e-12) the positive one.
  Matrix<6> diagonal;
  Matrix<6> vectors;
  jacobi_diagonalise<6>(s, diagonal, vectors);
  double top = 0.0;
  for (std::size_t i = 0; i < 6; ++i) top = std::max(top, std::fabs(diagonal[i * 7]));
  std::size_t pick = 6;
  for (std::size_t i = 0; i < 6; ++i) {
    const double l = diagonal[i * 7];
    if (std::fabs(l) >= top * (1.0 - 1e-12) && (pick == 6 || l > diagonal[pick * 7])) pick = i;
  }
  const double dominant = diagonal[pick * 7];

  // The power iteration's vector is kept when it converged onto that
  // eigenvalue; otherwise (it stalled, or its start vector held no share of the
  // dominant eigenvector) the rotations' vector, turned towards the start vector.
  Vector<6> v;
  if (!power_iteration_6x6(s, v) || std::fabs(dot(v, mat6_mul_vec6(s, v)) - dominant) > 1e-9 * top) {
    for (std::size_t k = 0; k < 6; ++k) v[k] = vectors[k * 6 + pick];
    double towards = 0.0;
    for (double x : v) towards += x;
    if (towards == 0.0) {
      for (double x : v) {
        if (x != 0.0) {
          towards = x;
          break;
        }
      }
    }
    if (towards < 0.0) {
      for (double& x : v) x = -x;
    }
  }
  return {v, std::ldexp(dot(v, mat6_mul_vec6(s, v)), exponent)};
}

Vector<6> mat6_mul_vec6(const Matrix<6>& m, const Vector<6>& v) {
  Vector<6> y;
  for (std::size_t r = 0; r < 6; ++r) {
    double s = 0.0;
    for (std::size_t c = 0; c < 6; ++c) s += m[r * 6 + c] * v[c];
    y[r] = s;
  }
  return y;
}

Matrix<6> outer_product_scaled_6x6(const Vector<6>& v, double x) {
  Matrix<6> out;
  for (std::size_t r = 0; r < 6; ++r) {
    for (std::size_t c = 0; c < 6; ++c) out[r * 6 + c] = v[r] * (x * v[c]);
  }
  return out;
}

Matrix<6> covariance_congruence_6x6(const Matrix<6>& j, const Matrix<6>& p) {
  Matrix<6> jt;
  for (std::size_t r = 0; r < 6; ++r) {
    for (std::size_t c = 0; c < 6; ++c) jt[c * 6 + r] = j[r * 6 + c];
  }
  return matmul_6x6(matmul_6x6(j, p), jt);
}

std::array<double, 34> chain_observable_gradient(const std::array<double, 12>& g,
                                                 const std::array<double, 102>& s) {
  std::array<double, 34> out;
  for (std::size_t r = 0; r < 2; ++r) {
    for (std::size_t c = 0; c < 17; ++c) {
      double sum = 0.0;
      for (std::size_t k = 0; k < 6; ++k) sum += g[r * 6 + k] * s[k * 17 + c];
      out[r * 17 + c] = sum;
    }
  }
  return out;
}

Vector<3> eigenvalues_3x3_symmetric(const Matrix<3>& a) {
  const double a00 = a[0], a11 = a[4], a22 = a[8];
  const double a01 = a[1], a02 = a[2], a12 = a[5];
  const double q = (a00 + a11 + a22) / 3.0;
  const double d0 = a00 - q, d1 = a11 - q, d2 = a22 - q;
  const double p =
      std::sqrt((d0 * d0 + d1 * d1 + d2 * d2 + 2.0 * (a01 * a01 + a02 * a02 + a12 * a12)) / 6.0);
  if (p < 1e-14 * std::max({std::fabs(q), p, kSmallestNormal})) return {q, q, q};

  const double b00 = d0 / p, b11 = d1 / p, b22 = d2 / p;
  const double b01 = a01 / p, b02 = a02 / p, b12 = a12 / p;
  const double det =
      b00 * (b11 * b22 - b12 * b12) - b01 * (b01 * b22 - b12 * b02) + b02 * (b01 * b12 - b11 * b02);
  const double r = det / 2.0;
  constexpr double pi = 3.141592653589793;
  double phi;
  if (r <= -1.0) {
    phi = pi / 3.0;
  } else if (r >= 1.0) {
    phi = 0.0;
  } else {
    phi = std::acos(r) / 3.0;
  }
  const double l1 = q + 2.0 * p * std::cos(phi);
  const double l2 = q + 2.0 * p * std::cos(phi + 2.0 * pi / 3.0);
  const double l3 = 3.0 * q - l1 - l2;

  // Stable by magnitude from the order λ1, λ3, λ2 (an insertion sort: NaN never
  // compares larger, so it cannot upset the order of the others).
  Vector<3> out{l1, l3, l2};
  for (std::size_t i = 1; i < 3; ++i) {
    for (std::size_t j = i; j > 0 && std::fabs(out[j]) > std::fabs(out[j - 1]); --j) {
      std::swap(out[j], out[j - 1]);
    }
  }
  return out;
}

}  // namespace korvanis::math
