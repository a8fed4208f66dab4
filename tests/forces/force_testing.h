// Shared checks of the force-term tests: jets seeded with chosen values and
// partials, central differences of a double evaluation, differences of
// first-order jets as the oracle of second- and third-order partials, and the
// list of scalar types the terms are compiled for.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "math/jet.h"
#include "math/jet_vec3.h"

namespace korvanis::forces::testing {

using math::Jet1;
using math::Jet2;
using math::Jet3;
using math::Vec3;

// Every jet scalar of the force model.
using JetScalars = std::tuple<Jet1<6>, Jet1<7>, Jet1<9>, Jet1<10>, Jet1<11>, Jet1<12>, Jet1<13>, Jet1<14>,
                              Jet1<15>, Jet1<16>, Jet1<17>, Jet2<1>, Jet2<6>, Jet2<9>, Jet3<6>, Jet3<9>>;

template <class F>
void for_each_jet_scalar(F&& f) {
  std::apply([&](auto... j) { (f(j), ...); }, JetScalars{});
}

// The inputs of a term: K scalars, each base + Σ_j A[k][j]·x_j in the N jet
// variables x (at x = 0 unless shifted). On doubles only the values are used.
template <int K>
struct Inputs {
  std::array<double, K> base{};
  std::vector<std::array<double, K>> columns;  // columns[j][k] = A[k][j]

  int width() const { return static_cast<int>(columns.size()); }

  // Values at x = h·e_j + g·e_l (j, l < 0: no shift).
  std::array<double, K> at(int j = -1, double h = 0.0, int l = -1, double g = 0.0) const {
    std::array<double, K> v = base;
    for (int k = 0; k < K; ++k) {
      if (j >= 0) v[k] += columns[j][k] * h;
      if (l >= 0) v[k] += columns[l][k] * g;
    }
    return v;
  }

  // Jets with the given values and partials A (the first N columns; missing
  // columns are zero); higher partials are zero.
  template <class J>
  std::array<J, K> jets(const std::array<double, K>& values) const {
    std::array<J, K> out;
    for (int k = 0; k < K; ++k) {
      out[k] = J(values[k]);
      for (int j = 0; j < std::min(J::width, width()); ++j) out[k].coef[1 + j] = columns[j][k];
    }
    return out;
  }
};

// The inputs at x = 0 as scalars of type S: plain values for doubles.
template <class S, int K>
std::array<S, K> seeded(const Inputs<K>& in) {
  if constexpr (std::is_same_v<S, double>) {
    return in.at();
  } else {
    return in.template jets<S>(in.at());
  }
}

template <class S>
constexpr int width_of() {
  if constexpr (std::is_same_v<S, double>) {
    return 0;
  } else {
    return S::width;
  }
}

// Deterministic columns of magnitude about `scale`, distinct in every entry.
template <int K>
std::vector<std::array<double, K>> mixing_columns(int n, const std::array<double, K>& scale, double seed) {
  std::vector<std::array<double, K>> cols(n);
  for (int j = 0; j < n; ++j)
    for (int k = 0; k < K; ++k)
      cols[j][k] = scale[k] * (0.3 + 0.7 * std::sin(1.3 * j + 2.1 * k + seed) + (j == k ? 1.0 : 0.0));
  return cols;
}

inline double max_abs(const std::vector<double>& v) {
  double m = 0.0;
  for (double x : v) m = std::max(m, std::fabs(x));
  return m;
}

// f(values) -> Vec3<double>: central differences with one Richardson step along
// each variable, against the gradients of the first-order jet result.
template <int K, class J, class FD, class FJ>
void expect_gradients_match_differences(const Inputs<K>& in, FD f_double, FJ f_jet, double h, double tol) {
  const Vec3<J> got = f_jet(in.template jets<J>(in.at()));
  std::vector<double> ref, jet;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < J::width; ++j) {
      const auto diff = [&](double step) {
        const Vec3<double> p = f_double(in.at(j, step)), m = f_double(in.at(j, -step));
        return (p[i] - m[i]) / (2 * step);
      };
      ref.push_back((4 * diff(h / 2) - diff(h)) / 3);
      jet.push_back(got[i].grad(j));
    }
  }
  const double scale = max_abs(ref);
  ASSERT_GT(scale, 0.0);
  for (std::size_t k = 0; k < ref.size(); ++k)
    EXPECT_NEAR(jet[k], ref[k], tol * scale) << "component " << k / J::width << ", variable " << k % J::width;
}

// Second (and third) partials of J against central differences (one
// Richardson step) of the gradients of first-order jets J1 over at least as
// many variables.
template <int K, class J, class J1, class FJ, class FJ1>
void expect_higher_partials_match_first_order(const Inputs<K>& in, FJ f_jet, FJ1 f_first, double h, double tol) {
  constexpr int N = J::width;
  const Vec3<J> got = f_jet(in.template jets<J>(in.at()));
  const auto grad = [&](int i, int j, std::array<double, K> at) { return f_first(in.template jets<J1>(at))[i].grad(j); };
  std::vector<double> ref2, jet2, ref3, jet3;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < N; ++j) {
      for (int k = 0; k <= j; ++k) {
        const auto d2 = [&](double s) { return (grad(i, j, in.at(k, s)) - grad(i, j, in.at(k, -s))) / (2 * s); };
        ref2.push_back((4 * d2(h / 2) - d2(h)) / 3);
        jet2.push_back(got[i].hess(j, k));
        if constexpr (J::order >= 3) {
          for (int l = 0; l <= k; ++l) {
            const auto d3 = [&](double s) {
              return (grad(i, j, in.at(k, s, l, s)) - grad(i, j, in.at(k, s, l, -s)) - grad(i, j, in.at(k, -s, l, s)) +
                      grad(i, j, in.at(k, -s, l, -s))) /
                     (4 * s * s);
            };
            ref3.push_back((4 * d3(h / 2) - d3(h)) / 3);
            jet3.push_back(got[i].third(j, k, l));
          }
        }
      }
    }
  }
  const double s2 = max_abs(ref2);
  ASSERT_GT(s2, 0.0);
  for (std::size_t q = 0; q < ref2.size(); ++q) EXPECT_NEAR(jet2[q], ref2[q], tol * s2) << "second partial " << q;
  if constexpr (J::order >= 3) {
    const double s3 = max_abs(ref3);
    ASSERT_GT(s3, 0.0);
    for (std::size_t q = 0; q < ref3.size(); ++q) EXPECT_NEAR(jet3[q], ref3[q], tol * s3) << "third partial " << q;
  }
}

inline bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// The value parts of a jet result equal the double result bit for bit.
template <class J>
void expect_values_identical(const Vec3<J>& jet, const Vec3<double>& dbl, const std::string& what) {
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(same_bits(jet[i].value(), dbl[i]))
        << what << " component " << i << ": " << jet[i].value() << " vs " << dbl[i];
}

// The relative distance |a − b|/|b| of two 3-vectors.
inline double relative_error(const Vec3<double>& a, const Vec3<double>& b) {
  const double d = std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
  return d / std::hypot(b[0], b[1], b[2]);
}

}  // namespace korvanis::forces::testing
