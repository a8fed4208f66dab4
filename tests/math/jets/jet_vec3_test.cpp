// Norm, dot and cross products of jet 3-vectors: agreement with doubles when no
// partials are carried, |v|² = v·v in every coefficient, a × a = 0, and the
// product rule for the first partials.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>

#include "math/jet_vec3.h"

namespace korvanis::math {
namespace {

template <class J>
Vec3<J> vector_with_partials(const Vec3<double>& v, double seed) {
  Vec3<J> out;
  for (int i = 0; i < 3; ++i) {
    out[i] = J(v[i]);
    for (int k = 1; k < J::size; ++k) out[i].coef[k] = std::sin(0.7 * k + 1.9 * i + seed);
  }
  return out;
}

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

template <class J>
void check_constants_match_doubles() {
  const Vec3<double> a{0.3, -1.7, 2.25}, b{-4.5, 0.125, 0.9};
  const Vec3<J> ja{J(a[0]), J(a[1]), J(a[2])}, jb{J(b[0]), J(b[1]), J(b[2])};
  const auto expect_constant = [](const J& got, double want) {
    EXPECT_TRUE(same_bits(got.value(), want)) << got.value() << " vs " << want;
    for (int k = 1; k < J::size; ++k) EXPECT_EQ(got.coef[k], 0.0);
  };
  expect_constant(jet_vec3_norm_squared(ja), jet_vec3_norm_squared(a));
  expect_constant(jet_vec3_dot(ja, jb), jet_vec3_dot(a, b));
  const Vec3<J> c = jet_vec3_cross(ja, jb);
  const Vec3<double> cd = jet_vec3_cross(a, b);
  for (int i = 0; i < 3; ++i) expect_constant(c[i], cd[i]);
}

template <class J>
void check_norm_is_self_dot_and_self_cross_is_zero() {
  const Vec3<J> v = vector_with_partials<J>({0.8, -0.35, 1.6}, 0.3);
  const J n = jet_vec3_norm_squared(v), d = jet_vec3_dot(v, v);
  for (int k = 0; k < J::size; ++k) EXPECT_TRUE(same_bits(n.coef[k], d.coef[k])) << "coefficient " << k;
  // a_y·a_z − a_z·a_y: exactly zero on first-order jets. Higher orders sum the
  // Leibniz terms of a·b and b·a in different orders, so a rounding remains
  // there (the coefficients here are of order one).
  const Vec3<J> c = jet_vec3_cross(v, v);
  const double tol = J::order == 1 ? 0.0 : 1e-14;
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < J::size; ++k)
      EXPECT_LE(std::fabs(c[i].coef[k]), tol) << "component " << i << " coefficient " << k;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c[i].value(), 0.0);
}

TEST(JetVec3, ConstantJetsGiveTheDoubleResults) {
  check_constants_match_doubles<Jet1<6>>();
  check_constants_match_doubles<Jet1<16>>();
  check_constants_match_doubles<Jet2<9>>();
  check_constants_match_doubles<Jet3<6>>();
}

TEST(JetVec3, NormSquaredIsSelfDotAndSelfCrossIsZero) {
  check_norm_is_self_dot_and_self_cross_is_zero<Jet1<6>>();
  check_norm_is_self_dot_and_self_cross_is_zero<Jet1<17>>();
  check_norm_is_self_dot_and_self_cross_is_zero<Jet2<6>>();
  check_norm_is_self_dot_and_self_cross_is_zero<Jet3<9>>();
}

// First partials: ∂|v|² = Σ 2 v_i ∂v_i, ∂(a·b) = Σ a_i ∂b_i + b_i ∂a_i and the
// product rule on each component of a × b.
TEST(JetVec3, FirstPartialsFollowTheProductRule) {
  using J = Jet1<7>;
  const Vec3<J> a = vector_with_partials<J>({0.8, -0.35, 1.6}, 0.3);
  const Vec3<J> b = vector_with_partials<J>({-1.1, 0.45, 0.2}, 2.2);
  const J n = jet_vec3_norm_squared(a), d = jet_vec3_dot(a, b);
  const Vec3<J> c = jet_vec3_cross(a, b);
  for (int k = 0; k < J::width; ++k) {
    const auto av = [&](int i) { return a[i].value(); };
    const auto bv = [&](int i) { return b[i].value(); };
    const auto ag = [&](int i) { return a[i].grad(k); };
    const auto bg = [&](int i) { return b[i].grad(k); };
    EXPECT_NEAR(n.grad(k), 2 * (av(0) * ag(0) + av(1) * ag(1) + av(2) * ag(2)), 1e-14);
    EXPECT_NEAR(d.grad(k),
                av(0) * bg(0) + bv(0) * ag(0) + av(1) * bg(1) + bv(1) * ag(1) + av(2) * bg(2) + bv(2) * ag(2), 1e-14);
    for (int i = 0; i < 3; ++i) {
      const int p = (i + 1) % 3, q = (i + 2) % 3;
      EXPECT_NEAR(c[i].grad(k), ag(p) * bv(q) + av(p) * bg(q) - ag(q) * bv(p) - av(q) * bg(p), 1e-14)
          << "component " << i;
    }
  }
}

}  // namespace
}  // namespace korvanis::math
