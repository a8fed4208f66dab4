// Truncated multivariate Taylor jets: a value with its partial derivatives of
// first, second and third order with respect to N variables.
//
// Every sensitivity of the engine (state transition matrices and tensors,
// transform Jacobians, fit Jacobians) is what these types carry through code
// written once over a generic scalar. A jet is a fixed-size value type laid out
// as one flat vector of doubles:
//
//   value | grad[N] | hess[N(N+1)/2] (order >= 2) | third[N(N+1)(N+2)/6] (order 3)
//
// hess holds the second partials of the pairs (i, j), i >= j, at i(i+1)/2 + j;
// third holds the third partials of the triples (i, j, k), i >= j >= k, at
// i(i+1)(i+2)/6 + j(j+1)/2 + k. The stored numbers are the partials themselves
// (no 1/2 or 1/6 Taylor factors).
//
// Only values take decisions: code over jets branches on value() and never on a
// partial. No operation checks its arguments; a zero divisor, the root of a
// negative value or an argument outside a function's domain gives inf or NaN in
// the affected coefficients. An index outside the jet's width is an internal
// fault.
//
// First-order operations are inline (they cost about as much as a call); the
// second- and third-order arithmetic and compositions live in jet.cpp,
// instantiated there for exactly the widths below.
//
// Values are computed exactly as the same code on plain doubles computes them
// (a quotient's value is a true division), so that a jet run and a double run
// of the same routine agree in their values bit for bit. Partials that would
// need one division per coefficient are formed as products with a reciprocal.
#pragma once

#include <array>
#include <cmath>
#include <span>
#include <type_traits>
#include <utility>

#include "math/jet_simd.h"

namespace korvanis::math {

// Number of packed second partials of N variables.
constexpr int packed2_size(int n) noexcept { return n * (n + 1) / 2; }
// Number of packed third partials of N variables.
constexpr int packed3_size(int n) noexcept { return n * (n + 1) * (n + 2) / 6; }
// Packed slot of the pair (i, j) with i >= j.
constexpr int packed2_index(int i, int j) noexcept { return packed2_size(i) + j; }
// Packed slot of the triple (i, j, k) with i >= j >= k.
constexpr int packed3_index(int i, int j, int k) noexcept {
  return packed3_size(i) + packed2_size(j) + k;
}

// The widths the engine instantiates; any other is refused at compile time so
// that no unplanned instance of the heavy kernels is compiled.
template <int Order, int N>
inline constexpr bool jet_width_in_use =
    (Order == 1 && (N == 2 || N == 3 || N == 4 || N == 6 || N == 7 || (N >= 9 && N <= 17))) ||
    (Order == 2 && (N == 1 || N == 6 || N == 9)) || (Order == 3 && (N == 6 || N == 9));

namespace jet_detail {
struct Uninit {};
inline constexpr Uninit uninit{};

// Throws the internal fault of an index outside the jet's width.
[[noreturn]] void variable_index_fault(int order, int width, int index);
[[noreturn]] void partial_index_fault(int order, int width, int i, int j, int k, int count);
}  // namespace jet_detail

template <int Order, int N>
class Jet {
  static_assert(Order >= 1 && Order <= 3);
  static_assert(jet_width_in_use<Order, N>, "no jet instance of this order and width");

 public:
  static constexpr int order = Order;
  static constexpr int width = N;
  static constexpr int hess_size = Order >= 2 ? packed2_size(N) : 0;
  static constexpr int third_size = Order >= 3 ? packed3_size(N) : 0;
  static constexpr int grad_offset = 1;
  static constexpr int hess_offset = 1 + N;
  static constexpr int third_offset = 1 + N + hess_size;
  static constexpr int size = 1 + N + hess_size + third_size;

  // Every coefficient in storage order; sums and scalings act on it as a vector.
  std::array<double, size> coef;

  // The constant 0.
  constexpr Jet() noexcept : coef{} {}
  // A constant: value v, every partial 0.
  constexpr explicit Jet(double v) noexcept : coef{} { coef[0] = v; }
  // First order only: a value with its N first partials.
  constexpr Jet(double v, const std::array<double, N>& grad) noexcept
    requires(Order == 1)
  {
    coef[0] = v;
    for (int i = 0; i < N; ++i) coef[1 + i] = grad[i];
  }
  // Storage left unset, for kernels that write every coefficient.
  constexpr explicit Jet(jet_detail::Uninit) noexcept {}

  static constexpr Jet constant(double v) noexcept { return Jet(v); }
  // The i-th variable at value v: grad[i] = 1, every other partial 0.
  static Jet variable(double v, int i) {
    if (i < 0 || i >= N) jet_detail::variable_index_fault(Order, N, i);
    Jet r(v);
    r.coef[1 + i] = 1.0;
    return r;
  }

  constexpr double value() const noexcept { return coef[0]; }
  constexpr double& value() noexcept { return coef[0]; }

  double* data() noexcept { return coef.data(); }
  const double* data() const noexcept { return coef.data(); }

  std::span<double, N> grad() noexcept { return std::span<double, N>(coef.data() + grad_offset, N); }
  std::span<const double, N> grad() const noexcept {
    return std::span<const double, N>(coef.data() + grad_offset, N);
  }
  std::span<double, hess_size> hess() noexcept
    requires(Order >= 2)
  {
    return std::span<double, hess_size>(coef.data() + hess_offset, hess_size);
  }
  std::span<const double, hess_size> hess() const noexcept
    requires(Order >= 2)
  {
    return std::span<const double, hess_size>(coef.data() + hess_offset, hess_size);
  }
  std::span<double, third_size> third() noexcept
    requires(Order >= 3)
  {
    return std::span<double, third_size>(coef.data() + third_offset, third_size);
  }
  std::span<const double, third_size> third() const noexcept
    requires(Order >= 3)
  {
    return std::span<const double, third_size>(coef.data() + third_offset, third_size);
  }

  // ∂f/∂x_i.
  double& grad(int i) { return coef[grad_offset + checked(i)]; }
  double grad(int i) const { return coef[grad_offset + checked(i)]; }
  // ∂²f/∂x_i∂x_j, either index order.
  double& hess(int i, int j)
    requires(Order >= 2)
  {
    return coef[hess_offset + slot2(i, j)];
  }
  double hess(int i, int j) const
    requires(Order >= 2)
  {
    return coef[hess_offset + slot2(i, j)];
  }
  // ∂³f/∂x_i∂x_j∂x_k, any index order.
  double& third(int i, int j, int k)
    requires(Order >= 3)
  {
    return coef[third_offset + slot3(i, j, k)];
  }
  double third(int i, int j, int k) const
    requires(Order >= 3)
  {
    return coef[third_offset + slot3(i, j, k)];
  }

  // Every coefficient multiplied by r.
  Jet scale(double r) const noexcept;

  Jet& operator+=(const Jet& b) noexcept;
  Jet& operator-=(const Jet& b) noexcept;
  Jet& operator*=(const Jet& b) noexcept;
  Jet& operator/=(const Jet& b) noexcept;
  Jet& operator+=(double r) noexcept {
    coef[0] += r;
    return *this;
  }
  Jet& operator-=(double r) noexcept {
    coef[0] -= r;
    return *this;
  }
  Jet& operator*=(double r) noexcept;
  Jet& operator/=(double r) noexcept;

 private:
  static int checked(int i) {
    if (i < 0 || i >= N) jet_detail::partial_index_fault(Order, N, i, 0, 0, 1);
    return i;
  }
  static int slot2(int i, int j) {
    if (i < 0 || i >= N || j < 0 || j >= N) jet_detail::partial_index_fault(Order, N, i, j, 0, 2);
    return i >= j ? packed2_index(i, j) : packed2_index(j, i);
  }
  static int slot3(int i, int j, int k) {
    if (i < 0 || i >= N || j < 0 || j >= N || k < 0 || k >= N)
      jet_detail::partial_index_fault(Order, N, i, j, k, 3);
    if (i < j) std::swap(i, j);
    if (j < k) std::swap(j, k);
    if (i < j) std::swap(i, j);
    return packed3_index(i, j, k);
  }
};

template <int N>
using Jet1 = Jet<1, N>;
template <int N>
using Jet2 = Jet<2, N>;
template <int N>
using Jet3 = Jet<3, N>;

template <class T>
inline constexpr bool is_jet_v = false;
template <int Order, int N>
inline constexpr bool is_jet_v<Jet<Order, N>> = true;

// The value of a double or of a jet, for code written over either.
constexpr double value_of(double x) noexcept { return x; }
template <int O, int N>
constexpr double value_of(const Jet<O, N>& x) noexcept {
  return x.value();
}

namespace jet_detail {

// Visits the rows in which the kernels write a jet: the gradient, each row i of
// the second partials (j = 0..i) and each row (i, j) of the third partials
// (k = 0..j), as body(offset, length). Coefficient-wise operations
// walk the same rows, so that every load matches an earlier store of the same
// width and the processor can forward it.
template <int O, int N, class Body>
[[gnu::always_inline]] inline void for_each_row(Body&& body) {
  body(1, Int<N>{});
  if constexpr (O >= 2) {
    for_index<N>([&](auto i) KORVANIS_JET_INLINE { body(1 + N + packed2_size(i), succ(i)); });
  }
  if constexpr (O >= 3) {
    for_pairs<N>([&](auto i, auto j) KORVANIS_JET_INLINE {
      body(1 + N + packed2_size(N) + packed3_size(i) + packed2_size(j), succ(j));
    });
  }
}

// r = op(a, b) coefficient by coefficient; op(a) for the unary form.
template <int O, int N, class Op>
[[gnu::always_inline]] inline void flat2(double* r, const double* a, const double* b, Op op) {
  r[0] = op(a[0], b[0]);
  for_each_row<O, N>([&](int off, auto len) KORVANIS_JET_INLINE {
    for_row(len, [&](int k, auto lanes) KORVANIS_JET_INLINE {
      constexpr int W = decltype(lanes)::count;
      store<W>(r + off + k, op(load<W>(a + off + k), load<W>(b + off + k)));
    });
  });
}
template <int O, int N, class Op0, class Op>
[[gnu::always_inline]] inline void flat1(double* r, const double* a, Op0 op0, Op op) {
  r[0] = op0(a[0]);
  for_each_row<O, N>([&](int off, auto len) KORVANIS_JET_INLINE {
    for_row(len, [&](int k, auto lanes) KORVANIS_JET_INLINE {
      constexpr int W = decltype(lanes)::count;
      store<W>(r + off + k, op(load<W>(a + off + k)));
    });
  });
}

template <int O, int N>
[[gnu::always_inline]] inline Jet<O, N> add(const Jet<O, N>& a, const Jet<O, N>& b) noexcept {
  Jet<O, N> r(uninit);
  flat2<O, N>(r.data(), a.data(), b.data(), [](auto x, auto y) { return x + y; });
  return r;
}
template <int O, int N>
[[gnu::always_inline]] inline Jet<O, N> sub(const Jet<O, N>& a, const Jet<O, N>& b) noexcept {
  Jet<O, N> r(uninit);
  flat2<O, N>(r.data(), a.data(), b.data(), [](auto x, auto y) { return x - y; });
  return r;
}
template <int O, int N>
[[gnu::always_inline]] inline Jet<O, N> neg(const Jet<O, N>& a) noexcept {
  Jet<O, N> r(uninit);
  const auto op = [](auto x) { return -x; };
  flat1<O, N>(r.data(), a.data(), op, op);
  return r;
}
template <int O, int N>
[[gnu::always_inline]] inline Jet<O, N> mul(const Jet<O, N>& a, double s) noexcept {
  Jet<O, N> r(uninit);
  const auto op = [s](auto x) { return x * s; };
  flat1<O, N>(r.data(), a.data(), op, op);
  return r;
}
// The value is divided by s, as a plain double would be; the partials are
// multiplied by 1/s (one division instead of one per coefficient).
template <int O, int N>
[[gnu::always_inline]] inline Jet<O, N> div(const Jet<O, N>& a, double s) noexcept {
  Jet<O, N> r(uninit);
  const double inv = 1.0 / s;
  flat1<O, N>(r.data(), a.data(), [s](double x) { return x / s; }, [inv](auto x) { return x * inv; });
  return r;
}

}  // namespace jet_detail

// ---- Coefficient-wise arithmetic ----
//
// Inline on first-order jets; declared here and compiled in jet.cpp for the
// larger second- and third-order jets.

template <int N>
inline Jet1<N> operator+(const Jet1<N>& a, const Jet1<N>& b) noexcept {
  return jet_detail::add(a, b);
}
template <int N>
inline Jet1<N> operator-(const Jet1<N>& a, const Jet1<N>& b) noexcept {
  return jet_detail::sub(a, b);
}
template <int N>
inline Jet1<N> operator-(const Jet1<N>& a) noexcept {
  return jet_detail::neg(a);
}
template <int N>
inline Jet1<N> operator*(const Jet1<N>& a, double r) noexcept {
  return jet_detail::mul(a, r);
}
template <int N>
inline Jet1<N> operator*(double r, const Jet1<N>& a) noexcept {
  return jet_detail::mul(a, r);
}
template <int N>
inline Jet1<N> operator/(const Jet1<N>& a, double r) noexcept {
  return jet_detail::div(a, r);
}

template <int O, int N>
  requires(O >= 2)
Jet<O, N> operator+(const Jet<O, N>& a, const Jet<O, N>& b) noexcept;
template <int O, int N>
  requires(O >= 2)
Jet<O, N> operator-(const Jet<O, N>& a, const Jet<O, N>& b) noexcept;
template <int O, int N>
  requires(O >= 2)
Jet<O, N> operator-(const Jet<O, N>& a) noexcept;
template <int O, int N>
  requires(O >= 2)
Jet<O, N> operator*(const Jet<O, N>& a, double r) noexcept;
template <int O, int N>
  requires(O >= 2)
Jet<O, N> operator*(double r, const Jet<O, N>& a) noexcept;
template <int O, int N>
  requires(O >= 2)
Jet<O, N> operator/(const Jet<O, N>& a, double r) noexcept;

// jet + r and jet − r change only the value.
template <int O, int N>
inline Jet<O, N> operator+(const Jet<O, N>& a, double r) noexcept {
  Jet<O, N> w = a;
  w.coef[0] += r;
  return w;
}
template <int O, int N>
inline Jet<O, N> operator+(double r, const Jet<O, N>& a) noexcept {
  Jet<O, N> w = a;
  w.coef[0] = r + w.coef[0];
  return w;
}
template <int O, int N>
inline Jet<O, N> operator-(const Jet<O, N>& a, double r) noexcept {
  Jet<O, N> w = a;
  w.coef[0] -= r;
  return w;
}
// r − jet: the value is r − a, every partial is negated.
template <int O, int N>
inline Jet<O, N> operator-(double r, const Jet<O, N>& a) noexcept {
  Jet<O, N> w = -a;
  w.coef[0] = r - a.coef[0];
  return w;
}

template <int O, int N>
inline Jet<O, N> Jet<O, N>::scale(double r) const noexcept {
  return *this * r;
}

// ---- Products, quotients and compositions ----

// w = a·b, w_i = a_i·b + a·b_i.
template <int N>
inline Jet1<N> operator*(const Jet1<N>& a, const Jet1<N>& b) noexcept {
  using namespace jet_detail;
  Jet1<N> w(uninit);
  const double a0 = a.coef[0], b0 = b.coef[0];
  w.coef[0] = a0 * b0;
  const double* ag = a.data() + 1;
  const double* bg = b.data() + 1;
  double* wg = w.data() + 1;
  for_chunks<N>([&](int i, auto lanes) KORVANIS_JET_INLINE {
    constexpr int W = decltype(lanes)::count;
    store<W>(wg + i, load<W>(ag + i) * b0 + a0 * load<W>(bg + i));
  });
  return w;
}

// h = f/g on the values; h_i = (f_i − h·g_i)/g, as a product with 1/g.
template <int N>
inline Jet1<N> operator/(const Jet1<N>& f, const Jet1<N>& g) noexcept {
  using namespace jet_detail;
  Jet1<N> h(uninit);
  const double g0 = g.coef[0];
  const double h0 = f.coef[0] / g0;
  const double inv = 1.0 / g0;
  h.coef[0] = h0;
  const double* fg = f.data() + 1;
  const double* gg = g.data() + 1;
  double* hg = h.data() + 1;
  for_chunks<N>([&](int i, auto lanes) KORVANIS_JET_INLINE {
    constexpr int W = decltype(lanes)::count;
    store<W>(hg + i, (load<W>(fg + i) - h0 * load<W>(gg + i)) * inv);
  });
  return h;
}

// r / g: the quotient of the constant r by g.
template <int N>
inline Jet1<N> operator/(double r, const Jet1<N>& g) noexcept {
  using namespace jet_detail;
  Jet1<N> h(uninit);
  const double g0 = g.coef[0];
  const double h0 = r / g0;
  const double inv = 1.0 / g0;
  h.coef[0] = h0;
  const double* gg = g.data() + 1;
  double* hg = h.data() + 1;
  for_chunks<N>([&](int i, auto lanes) KORVANIS_JET_INLINE {
    constexpr int W = decltype(lanes)::count;
    store<W>(hg + i, (Vec<W>{} - h0 * load<W>(gg + i)) * inv);
  });
  return h;
}

// φ(u) from φ and its derivatives d1, d2, d3 at u's value d0 (orders above the
// jet's are ignored): value d0; first d1·u_i; second d2·u_i·u_j + d1·u_ij; third
// d3·u_i·u_j·u_k + d2·(u_ij·u_k + u_ik·u_j + u_jk·u_i) + d1·u_ijk.
template <int N>
inline Jet1<N> compose(const Jet1<N>& u, double d0, double d1, double = 0.0, double = 0.0) noexcept {
  using namespace jet_detail;
  Jet1<N> w(uninit);
  w.coef[0] = d0;
  const double* ug = u.data() + 1;
  double* wg = w.data() + 1;
  for_chunks<N>([&](int i, auto lanes) KORVANIS_JET_INLINE {
    constexpr int W = decltype(lanes)::count;
    store<W>(wg + i, d1 * load<W>(ug + i));
  });
  return w;
}

// Second and third order: out of line (jet.cpp).
template <int O, int N>
  requires(O >= 2)
Jet<O, N> operator*(const Jet<O, N>& a, const Jet<O, N>& b) noexcept;
template <int O, int N>
  requires(O >= 2)
Jet<O, N> operator/(const Jet<O, N>& f, const Jet<O, N>& g) noexcept;
template <int O, int N>
  requires(O >= 2)
Jet<O, N> operator/(double r, const Jet<O, N>& g) noexcept;
template <int O, int N>
  requires(O >= 2)
Jet<O, N> compose(const Jet<O, N>& u, double d0, double d1, double d2, double d3 = 0.0) noexcept;

template <int O, int N>
inline Jet<O, N>& Jet<O, N>::operator+=(const Jet& b) noexcept {
  return *this = *this + b;
}
template <int O, int N>
inline Jet<O, N>& Jet<O, N>::operator-=(const Jet& b) noexcept {
  return *this = *this - b;
}
template <int O, int N>
inline Jet<O, N>& Jet<O, N>::operator*=(const Jet& b) noexcept {
  return *this = *this * b;
}
template <int O, int N>
inline Jet<O, N>& Jet<O, N>::operator/=(const Jet& b) noexcept {
  return *this = *this / b;
}
template <int O, int N>
inline Jet<O, N>& Jet<O, N>::operator*=(double r) noexcept {
  return *this = *this * r;
}
template <int O, int N>
inline Jet<O, N>& Jet<O, N>::operator/=(double r) noexcept {
  return *this = *this / r;
}

// ---- Elementary functions ----
//
// Each is a composition with the derivatives of the scalar function at the
// value. The double overloads let code written over a generic scalar call the
// same names (note `powf` here is the double power, not the C float function).

inline double sqrt(double u) noexcept { return std::sqrt(u); }
inline double powf(double u, double p) noexcept { return std::pow(u, p); }
inline double sin(double u) noexcept { return std::sin(u); }
inline double cos(double u) noexcept { return std::cos(u); }
inline std::pair<double, double> sincos(double u) noexcept { return {std::sin(u), std::cos(u)}; }
inline double sinh(double u) noexcept { return std::sinh(u); }
inline double cosh(double u) noexcept { return std::cosh(u); }
inline std::pair<double, double> sinh_cosh(double u) noexcept { return {std::sinh(u), std::cosh(u)}; }
inline double exp(double u) noexcept { return std::exp(u); }
inline double ln(double u) noexcept { return std::log(u); }
inline double asin(double u) noexcept { return std::asin(u); }
inline double acos(double u) noexcept { return std::acos(u); }
inline double atan2(double y, double x) noexcept { return std::atan2(y, x); }
inline double abs(double u) noexcept { return std::fabs(u); }

// √u: d1, d2, d3 are formed from s = √u by division; no guard at u <= 0.
template <int O, int N>
Jet<O, N> sqrt(const Jet<O, N>& u) noexcept {
  const double s = std::sqrt(u.value());
  if constexpr (O == 1) {
    return compose(u, s, 0.5 / s);
  } else {
    const double s3 = s * s * s;
    return compose(u, s, 0.5 / s, -0.25 / s3, 0.375 / (s3 * s * s));
  }
}

// u^p for a real exponent p; each power comes from the real power function.
template <int O, int N>
Jet<O, N> powf(const Jet<O, N>& u, double p) noexcept {
  const double v = u.value();
  const double d0 = std::pow(v, p);
  const double d1 = p * std::pow(v, p - 1.0);
  if constexpr (O == 1) {
    return compose(u, d0, d1);
  } else {
    const double d2 = p * (p - 1.0) * std::pow(v, p - 2.0);
    const double d3 = O == 3 ? p * (p - 1.0) * (p - 2.0) * std::pow(v, p - 3.0) : 0.0;
    return compose(u, d0, d1, d2, d3);
  }
}

// Sine and cosine of one jet from one evaluation of both at the value.
template <int O, int N>
std::pair<Jet<O, N>, Jet<O, N>> sincos(const Jet<O, N>& u) noexcept {
  const double s = std::sin(u.value());
  const double c = std::cos(u.value());
  return {compose(u, s, c, -s, -c), compose(u, c, -s, -c, s)};
}
template <int O, int N>
Jet<O, N> sin(const Jet<O, N>& u) noexcept {
  const double s = std::sin(u.value());
  const double c = std::cos(u.value());
  return compose(u, s, c, -s, -c);
}
template <int O, int N>
Jet<O, N> cos(const Jet<O, N>& u) noexcept {
  const double s = std::sin(u.value());
  const double c = std::cos(u.value());
  return compose(u, c, -s, -c, s);
}

template <int O, int N>
std::pair<Jet<O, N>, Jet<O, N>> sinh_cosh(const Jet<O, N>& u) noexcept {
  const double sh = std::sinh(u.value());
  const double ch = std::cosh(u.value());
  return {compose(u, sh, ch, sh, ch), compose(u, ch, sh, ch, sh)};
}
template <int O, int N>
Jet<O, N> sinh(const Jet<O, N>& u) noexcept {
  const double sh = std::sinh(u.value());
  const double ch = std::cosh(u.value());
  return compose(u, sh, ch, sh, ch);
}
template <int O, int N>
Jet<O, N> cosh(const Jet<O, N>& u) noexcept {
  const double sh = std::sinh(u.value());
  const double ch = std::cosh(u.value());
  return compose(u, ch, sh, ch, sh);
}

template <int O, int N>
Jet<O, N> exp(const Jet<O, N>& u) noexcept {
  const double e = std::exp(u.value());
  return compose(u, e, e, e, e);
}

// Natural logarithm: 1/u, −1/u², 2/u³.
template <int O, int N>
Jet<O, N> ln(const Jet<O, N>& u) noexcept {
  const double v = u.value();
  const double r = 1.0 / v;
  return compose(u, std::log(v), r, -(r * r), 2.0 * r * r * r);
}

// asin: 1/√(1 − u²), u/(1 − u²)^(3/2), (1 + 2u²)/(1 − u²)^(5/2).
template <int O, int N>
Jet<O, N> asin(const Jet<O, N>& u) noexcept {
  const double v = u.value();
  const double d1 = 1.0 / std::sqrt(1.0 - v * v);
  const double d3 = d1 * d1 * d1;
  return compose(u, std::asin(v), d1, v * d3, (1.0 + 2.0 * v * v) * d3 * d1 * d1);
}

// acos: the negated derivatives of asin.
template <int O, int N>
Jet<O, N> acos(const Jet<O, N>& u) noexcept {
  const double v = u.value();
  const double d1 = -1.0 / std::sqrt(1.0 - v * v);
  const double d3 = d1 * d1 * d1;
  return compose(u, std::acos(v), d1, v * d3, (1.0 + 2.0 * v * v) * d3 * d1 * d1);
}

// |u|: the partials times the sign of the value (0 at zero and at NaN).
template <int O, int N>
Jet<O, N> abs(const Jet<O, N>& u) noexcept {
  const double v = u.value();
  const double sign = v > 0.0 ? 1.0 : (v < 0.0 ? -1.0 : 0.0);
  return compose(u, std::fabs(v), sign, 0.0, 0.0);
}

// atan2(y, x): value atan2 of the values; first partials (x·y_i − y·x_i)/(x² + y²).
// Higher orders write the angle as θ0 + atan(q) with q = (y·x0 − x·y0)/(x·x0 + y·y0),
// whose value is exactly 0, so atan's derivatives at 0 (1, 0, −2) finish it.
template <int O, int N>
Jet<O, N> atan2(const Jet<O, N>& y, const Jet<O, N>& x) noexcept {
  const double x0 = x.value(), y0 = y.value();
  const double theta = std::atan2(y0, x0);
  if constexpr (O == 1) {
    using namespace jet_detail;
    Jet1<N> w(uninit);
    w.coef[0] = theta;
    const double inv = 1.0 / (x0 * x0 + y0 * y0);
    const double* xg = x.data() + 1;
    const double* yg = y.data() + 1;
    double* wg = w.data() + 1;
    for_chunks<N>([&](int i, auto lanes) KORVANIS_JET_INLINE {
      constexpr int W = decltype(lanes)::count;
      store<W>(wg + i, (x0 * load<W>(yg + i) - y0 * load<W>(xg + i)) * inv);
    });
    return w;
  } else {
    const Jet<O, N> q = (y * x0 - x * y0) / (x * x0 + y * y0);
    return compose(q, theta, 1.0, 0.0, -2.0);
  }
}

// ---- Instances compiled in jet.cpp ----

#define KORVANIS_JET_EXTERN(O, N)                                                          \
  extern template Jet<O, N> operator+(const Jet<O, N>&, const Jet<O, N>&) noexcept;       \
  extern template Jet<O, N> operator-(const Jet<O, N>&, const Jet<O, N>&) noexcept;       \
  extern template Jet<O, N> operator-(const Jet<O, N>&) noexcept;                         \
  extern template Jet<O, N> operator*(const Jet<O, N>&, double) noexcept;                 \
  extern template Jet<O, N> operator*(double, const Jet<O, N>&) noexcept;                 \
  extern template Jet<O, N> operator/(const Jet<O, N>&, double) noexcept;                 \
  extern template Jet<O, N> operator*(const Jet<O, N>&, const Jet<O, N>&) noexcept;       \
  extern template Jet<O, N> operator/(const Jet<O, N>&, const Jet<O, N>&) noexcept;       \
  extern template Jet<O, N> operator/(double, const Jet<O, N>&) noexcept;                 \
  extern template Jet<O, N> compose(const Jet<O, N>&, double, double, double, double) noexcept;
KORVANIS_JET_EXTERN(2, 1)
KORVANIS_JET_EXTERN(2, 6)
KORVANIS_JET_EXTERN(2, 9)
KORVANIS_JET_EXTERN(3, 6)
KORVANIS_JET_EXTERN(3, 9)
#undef KORVANIS_JET_EXTERN

}  // namespace korvanis::math
