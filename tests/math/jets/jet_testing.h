// Shared checks of the jet tests: long-double finite differences as the
// independent oracle, the table of elementary functions run on every order, and
// closed-form derivatives of each function.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "math/jet.h"

namespace korvanis::math::testing {

using ld = long double;

// Partial derivatives as dense symmetric tensors, any order of indices.
template <int N>
struct Dense {
  ld value = 0;
  std::array<ld, N> grad{};
  std::array<ld, N * N> hess{};
  std::array<ld, N * N * N> third{};
};

// Central differences of f at the origin, one Richardson step: the mixed
// operator δ_i δ_j δ_k with δ_i f = f(x + h e_i) − f(x − h e_i) over (2h)^m, for
// steps h and h/2, combined as (4·D(h/2) − D(h))/3. Repeated indices need no
// special case (δ_i δ_i is the second difference with step 2h).
template <int N, class F>
Dense<N> finite_differences(F f, int order) {
  Dense<N> d;
  std::array<ld, N> x{};
  d.value = f(x);
  const auto mixed = [&](const std::vector<int>& idx, ld h) {
    const int m = static_cast<int>(idx.size());
    ld sum = 0;
    for (int mask = 0; mask < (1 << m); ++mask) {
      std::array<ld, N> p{};
      ld sign = 1;
      for (int b = 0; b < m; ++b) {
        const ld s = (mask >> b) & 1 ? -1.0L : 1.0L;
        p[idx[b]] += s * h;
        sign *= s;
      }
      sum += sign * f(p);
    }
    return sum / std::pow(2 * h, static_cast<ld>(m));
  };
  const auto richardson = [&](const std::vector<int>& idx, ld h) {
    return (4 * mixed(idx, h / 2) - mixed(idx, h)) / 3;
  };
  for (int i = 0; i < N; ++i) d.grad[i] = richardson({i}, 1e-3L);
  if (order >= 2) {
    for (int i = 0; i < N; ++i)
      for (int j = 0; j <= i; ++j) d.hess[i * N + j] = d.hess[j * N + i] = richardson({i, j}, 1e-3L);
  }
  if (order >= 3) {
    for (int i = 0; i < N; ++i)
      for (int j = 0; j <= i; ++j)
        for (int k = 0; k <= j; ++k) {
          const ld v = richardson({i, j, k}, 2e-3L);
          for (auto [a, b, c] : {std::array{i, j, k}, std::array{i, k, j}, std::array{j, i, k},
                                 std::array{j, k, i}, std::array{k, i, j}, std::array{k, j, i}})
            d.third[(a * N + b) * N + c] = v;
        }
  }
  return d;
}

// Expects every partial of the jet to match the dense reference, order by order,
// to a tolerance relative to the largest reference partial of that order.
template <class J>
void expect_matches(const J& jet, const Dense<J::width>& ref, const std::array<double, 4>& tol) {
  constexpr int N = J::width;
  EXPECT_NEAR(jet.value(), static_cast<double>(ref.value), tol[0] * std::max<ld>(1, std::fabs(ref.value)));
  const auto scale = [](const auto& a) {
    ld m = 1;
    for (ld v : a) m = std::max(m, std::fabs(v));
    return static_cast<double>(m);
  };
  const double s1 = scale(ref.grad), s2 = scale(ref.hess), s3 = scale(ref.third);
  for (int i = 0; i < N; ++i) {
    EXPECT_NEAR(jet.grad(i), static_cast<double>(ref.grad[i]), tol[1] * s1) << "grad " << i;
    if constexpr (J::order >= 2) {
      for (int j = 0; j < N; ++j) {
        EXPECT_NEAR(jet.hess(i, j), static_cast<double>(ref.hess[i * N + j]), tol[2] * s2)
            << "hess " << i << "," << j;
        if constexpr (J::order >= 3) {
          for (int k = 0; k < N; ++k)
            EXPECT_NEAR(jet.third(i, j, k), static_cast<double>(ref.third[(i * N + j) * N + k]), tol[3] * s3)
                << "third " << i << "," << j << "," << k;
        }
      }
    }
  }
}

// A smooth function of the N variables with non-zero partials of every order
// in every slot and no special structure (its second and third partials are
// sums of several outer products): t + a·x + (b·x)² + (e·x)(f·x) + (c·x)³/6 +
// (c·x)(g·x)(e·x). Written once for jets and long doubles; at the origin its
// value is t.
template <class T, int N>
T inner(const std::array<T, N>& x, double t, double seed) {
  const auto coef = [seed](int i, double phase) { return 0.45 * std::sin(1.7 * i + phase + seed) + 0.05; };
  const auto dot = [&](double phase) {
    T s = x[0] * coef(0, phase);
    for (int i = 1; i < N; ++i) s = s + x[i] * coef(i, phase);
    return s;
  };
  const T a = dot(0.3), b = dot(1.1), c = dot(2.3), e = dot(3.7), f = dot(4.2), g = dot(5.9);
  return a + b * b + e * f + c * c * c * (1.0 / 6.0) + c * g * e + t;
}

template <class J>
std::array<J, J::width> variables_at_origin() {
  std::array<J, J::width> x;
  for (int i = 0; i < J::width; ++i) x[i] = J::variable(0.0, i);
  return x;
}

// One elementary operation: applied to u (and w for binary ones) on jets and on
// long doubles. t_u and t_w are the values of u and w at the origin.
template <class J>
struct Case {
  std::string name;
  double t_u;
  double t_w;
  std::function<J(const J&, const J&)> jet;
  std::function<ld(ld, ld)> ref;
};

// The table of every operation on jets, the same for each order and width.
template <class J>
std::vector<Case<J>> operation_table() {
  return {
      {"product", 0.8, -1.3, [](const J& u, const J& w) { return u * w; }, [](ld u, ld w) { return u * w; }},
      {"quotient", 0.8, 1.7, [](const J& u, const J& w) { return u / w; }, [](ld u, ld w) { return u / w; }},
      {"real over jet", 0.0, -1.7, [](const J&, const J& w) { return 2.5 / w; }, [](ld, ld w) { return 2.5L / w; }},
      {"real minus jet", 0.3, 0.0, [](const J& u, const J&) { return 2.5 - u; }, [](ld u, ld) { return 2.5L - u; }},
      {"scaled sum", 0.3, -0.2, [](const J& u, const J& w) { return (u - w * 0.5 + 1.0).scale(3.0) / 4.0; },
       [](ld u, ld w) { return (u - w * 0.5L + 1.0L) * 3.0L / 4.0L; }},
      {"sqrt", 1.6, 0.0, [](const J& u, const J&) { return sqrt(u); }, [](ld u, ld) { return std::sqrt(u); }},
      {"powf -1.5", 1.4, 0.0, [](const J& u, const J&) { return powf(u, -1.5); },
       [](ld u, ld) { return std::pow(u, -1.5L); }},
      {"powf 0.7", 0.9, 0.0, [](const J& u, const J&) { return powf(u, 0.7); },
       [](ld u, ld) { return std::pow(u, 0.7L); }},
      {"sin", 0.7, 0.0, [](const J& u, const J&) { return sin(u); }, [](ld u, ld) { return std::sin(u); }},
      {"cos", 0.7, 0.0, [](const J& u, const J&) { return cos(u); }, [](ld u, ld) { return std::cos(u); }},
      {"sincos", 2.1, 0.0,
       [](const J& u, const J&) {
         const auto [s, c] = sincos(u);
         return s - c * 2.0;
       },
       [](ld u, ld) { return std::sin(u) - 2 * std::cos(u); }},
      {"sinh", 0.6, 0.0, [](const J& u, const J&) { return sinh(u); }, [](ld u, ld) { return std::sinh(u); }},
      {"cosh", 0.6, 0.0, [](const J& u, const J&) { return cosh(u); }, [](ld u, ld) { return std::cosh(u); }},
      {"sinh_cosh", -0.9, 0.0,
       [](const J& u, const J&) {
         const auto [s, c] = sinh_cosh(u);
         return s * 3.0 - c;
       },
       [](ld u, ld) { return 3 * std::sinh(u) - std::cosh(u); }},
      {"exp", 0.4, 0.0, [](const J& u, const J&) { return exp(u); }, [](ld u, ld) { return std::exp(u); }},
      {"ln", 1.9, 0.0, [](const J& u, const J&) { return ln(u); }, [](ld u, ld) { return std::log(u); }},
      {"asin", 0.35, 0.0, [](const J& u, const J&) { return asin(u); }, [](ld u, ld) { return std::asin(u); }},
      {"acos", -0.45, 0.0, [](const J& u, const J&) { return acos(u); }, [](ld u, ld) { return std::acos(u); }},
      {"abs of negative", -0.8, 0.0, [](const J& u, const J&) { return abs(u); },
       [](ld u, ld) { return std::fabs(u); }},
      {"abs of positive", 0.8, 0.0, [](const J& u, const J&) { return abs(u); },
       [](ld u, ld) { return std::fabs(u); }},
      {"atan2 second quadrant", 0.8, -1.3, [](const J& u, const J& w) { return atan2(u, w); },
       [](ld u, ld w) { return std::atan2(u, w); }},
      {"atan2 fourth quadrant", -0.5, 0.4, [](const J& u, const J& w) { return atan2(u, w); },
       [](ld u, ld w) { return std::atan2(u, w); }},
  };
}

// Runs the operation table on jets of type J against finite differences.
template <class J>
void check_operation_table() {
  constexpr int N = J::width;
  const auto x = variables_at_origin<J>();
  for (const auto& c : operation_table<J>()) {
    SCOPED_TRACE(c.name);
    const J u = inner<J, N>(x, c.t_u, 0.0);
    const J w = inner<J, N>(x, c.t_w, 0.37);
    const J got = c.jet(u, w);
    const auto ref = finite_differences<N>(
        [&](const std::array<ld, N>& p) { return c.ref(inner<ld, N>(p, c.t_u, 0.0), inner<ld, N>(p, c.t_w, 0.37)); },
        J::order);
    expect_matches(got, ref, {1e-15, 1e-9, 1e-8, 2e-7});
  }
}

// Closed-form derivatives φ, φ′, φ″, φ‴ at t of each unary function.
struct ClosedForm {
  std::string name;
  double t;
  std::array<ld, 4> d;
};

inline std::vector<ClosedForm> closed_forms() {
  const auto sq = [](ld v) { return v * v; };
  std::vector<ClosedForm> out;
  {
    const ld t = 1.6L, s = std::sqrt(t);
    out.push_back({"sqrt", 1.6, {s, 0.5L / s, -0.25L / (s * s * s), 0.375L / std::pow(s, 5)}});
  }
  {
    const ld t = 1.4L, p = -1.5L;
    out.push_back({"powf -1.5", 1.4,
                   {std::pow(t, p), p * std::pow(t, p - 1), p * (p - 1) * std::pow(t, p - 2),
                    p * (p - 1) * (p - 2) * std::pow(t, p - 3)}});
  }
  {
    const ld t = 0.7L;
    out.push_back({"sin", 0.7, {std::sin(t), std::cos(t), -std::sin(t), -std::cos(t)}});
    out.push_back({"cos", 0.7, {std::cos(t), -std::sin(t), -std::cos(t), std::sin(t)}});
  }
  {
    const ld t = 0.6L;
    out.push_back({"sinh", 0.6, {std::sinh(t), std::cosh(t), std::sinh(t), std::cosh(t)}});
    out.push_back({"cosh", 0.6, {std::cosh(t), std::sinh(t), std::cosh(t), std::sinh(t)}});
  }
  {
    const ld t = 0.4L;
    out.push_back({"exp", 0.4, {std::exp(t), std::exp(t), std::exp(t), std::exp(t)}});
  }
  {
    const ld t = 1.9L;
    out.push_back({"ln", 1.9, {std::log(t), 1 / t, -1 / sq(t), 2 / (t * t * t)}});
  }
  {
    const ld t = 0.35L, w = 1 - t * t;
    out.push_back({"asin", 0.35,
                   {std::asin(t), 1 / std::sqrt(w), t / std::pow(w, 1.5L), (1 + 2 * t * t) / std::pow(w, 2.5L)}});
    out.push_back({"acos", 0.35,
                   {std::acos(t), -1 / std::sqrt(w), -t / std::pow(w, 1.5L), -(1 + 2 * t * t) / std::pow(w, 2.5L)}});
  }
  out.push_back({"abs", -0.8, {0.8L, -1, 0, 0}});
  return out;
}

template <class J>
J apply_unary(const std::string& name, const J& x) {
  if (name == "sqrt") return sqrt(x);
  if (name == "powf -1.5") return powf(x, -1.5);
  if (name == "sin") return sin(x);
  if (name == "cos") return cos(x);
  if (name == "sinh") return sinh(x);
  if (name == "cosh") return cosh(x);
  if (name == "exp") return exp(x);
  if (name == "ln") return ln(x);
  if (name == "asin") return asin(x);
  if (name == "acos") return acos(x);
  if (name == "abs") return abs(x);
  ADD_FAILURE() << "unknown function " << name;
  return x;
}

// Each unary function of the last variable x_{N-1}: its value and the pure
// partials of x_{N-1} are the closed-form derivatives, every other partial is 0.
template <class J>
void check_closed_forms() {
  constexpr int N = J::width, v = N - 1;
  for (const auto& c : closed_forms()) {
    SCOPED_TRACE(c.name);
    const J r = apply_unary(c.name, J::variable(c.t, v));
    const auto close = [](double got, ld want) {
      EXPECT_NEAR(got, static_cast<double>(want), 2e-15 * std::max<ld>(1, std::fabs(want)));
    };
    close(r.value(), c.d[0]);
    for (int i = 0; i < N; ++i) {
      close(r.grad(i), i == v ? c.d[1] : 0);
      if constexpr (J::order >= 2) {
        for (int j = 0; j < N; ++j) {
          close(r.hess(i, j), i == v && j == v ? c.d[2] : 0);
          if constexpr (J::order >= 3) {
            for (int k = 0; k < N; ++k) close(r.third(i, j, k), i == v && j == v && k == v ? c.d[3] : 0);
          }
        }
      }
    }
  }
}

// Binary operations of y = x_0 and x = x_{N-1} against their closed-form
// partials (index 0 for y, 1 for x, sorted in the table below).
template <class J>
void check_binary_closed_forms() {
  constexpr int N = J::width;
  static_assert(N >= 2);
  const ld y = 0.8L, x = -1.3L, r2 = x * x + y * y;
  const ld r4 = r2 * r2, r6 = r4 * r2;
  struct Binary {
    std::string name;
    std::function<J(const J&, const J&)> f;
    // value; d/dy, d/dx; yy, xy, xx; yyy, xyy, xxy, xxx
    std::array<ld, 10> d;
  };
  const std::vector<Binary> table = {
      {"product", [](const J& a, const J& b) { return a * b; }, {y * x, x, y, 0, 1, 0, 0, 0, 0, 0}},
      {"quotient",
       [](const J& a, const J& b) { return a / b; },
       {y / x, 1 / x, -y / (x * x), 0, -1 / (x * x), 2 * y / (x * x * x), 0, 0, 2 / (x * x * x),
        -6 * y / (x * x * x * x)}},
      {"atan2",
       [](const J& a, const J& b) { return atan2(a, b); },
       {std::atan2(y, x), x / r2, -y / r2, -2 * x * y / r4, (y * y - x * x) / r4, 2 * x * y / r4,
        2 * x * (3 * y * y - x * x) / r6, 2 * y * (3 * x * x - y * y) / r6, 2 * x * (x * x - 3 * y * y) / r6,
        2 * y * (y * y - 3 * x * x) / r6}},
  };
  for (const auto& b : table) {
    SCOPED_TRACE(b.name);
    const J r = b.f(J::variable(static_cast<double>(y), 0), J::variable(static_cast<double>(x), N - 1));
    const auto close = [](double got, ld want) {
      EXPECT_NEAR(got, static_cast<double>(want), 2e-15 * std::max<ld>(1, std::fabs(want)));
    };
    // Index of a variable in the table: 0 for y (x_0), 1 for x (x_{N-1}), -1 otherwise.
    const auto role = [](int i) { return i == 0 ? 0 : (i == N - 1 ? 1 : -1); };
    close(r.value(), b.d[0]);
    for (int i = 0; i < N; ++i) {
      close(r.grad(i), role(i) < 0 ? 0 : b.d[1 + role(i)]);
      if constexpr (J::order >= 2) {
        for (int j = 0; j < N; ++j) {
          const int ri = role(i), rj = role(j);
          close(r.hess(i, j), ri < 0 || rj < 0 ? 0 : b.d[3 + ri + rj]);
          if constexpr (J::order >= 3) {
            for (int k = 0; k < N; ++k) {
              const int rk = role(k);
              close(r.third(i, j, k), ri < 0 || rj < 0 || rk < 0 ? 0 : b.d[6 + ri + rj + rk]);
            }
          }
        }
      }
    }
  }
}

// Identities that hold to every order: sin² + cos² = 1, (f/g)·g = f, √x² = x.
template <class J>
void check_identities() {
  constexpr int N = J::width;
  const auto x = variables_at_origin<J>();
  const J f = inner<J, N>(x, 0.9, 0.0);
  const J g = inner<J, N>(x, -1.4, 0.61);
  const J p = inner<J, N>(x, 2.3, 1.3);
  const auto expect_zero = [](const J& d, const J& scale, const char* what) {
    double m = 1;
    for (double c : scale.coef) m = std::max(m, std::fabs(c));
    for (int k = 0; k < J::size; ++k) EXPECT_NEAR(d.coef[k], 0.0, 1e-13 * m) << what << " coefficient " << k;
  };
  const auto [s, c] = sincos(f);
  expect_zero(s * s + c * c - 1.0, s * s, "sin^2 + cos^2 - 1");
  expect_zero(f / g * g - f, f, "(f/g)*g - f");
  expect_zero(sqrt(p) * sqrt(p) - p, p, "sqrt(p)^2 - p");
}

}  // namespace korvanis::math::testing
