// Definition of the relativistic point-mass correction, included only by the
// files that instantiate it (point_mass.cpp, point_mass_order3.cpp).
#pragma once

#include <cmath>
#include <span>

#include "forces/jet_chain.h"
#include "forces/point_mass.h"
#include "math/jet.h"
#include "math/jet_vec3.h"

namespace korvanis::forces::detail {

using math::sqrt;

template <class S>
inline S dot_with(const Vec3<S>& a, const Vec3<double>& b) noexcept {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// S = Σ_k μ_k/|R − r_k|, entry 0 at the distance rho already formed.
template <class S>
S inverse_distance_sum(const Vec3<S>& r, const S& rho, std::span<const PointMass> list) noexcept {
  S sum = list[0].gm / rho;
  for (std::size_t k = 1; k < list.size(); ++k) {
    const Vec3<double>& p = list[k].position;
    const Vec3<S> d{r[0] - p[0], r[1] - p[1], r[2] - p[2]};
    sum = sum + list[k].gm / sqrt(math::jet_vec3_norm_squared(d));
  }
  return sum;
}

// First order: the same sum on the values; the gradient Σ −μ_k d_k/|d_k|³ of the
// entries past the first meets R's partials once.
template <int N>
math::Jet1<N> inverse_distance_sum(const Vec3<math::Jet1<N>>& r, const math::Jet1<N>& rho,
                                   std::span<const PointMass> list) noexcept {
  math::Jet1<N> head = list[0].gm / rho;
  double sum = head.value();
  std::array<double, 3> g{0.0, 0.0, 0.0};
  for (std::size_t k = 1; k < list.size(); ++k) {
    const Vec3<double>& p = list[k].position;
    const Vec3<double> d{r[0].value() - p[0], r[1].value() - p[1], r[2].value() - p[2]};
    const double s = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    const double t = list[k].gm / std::sqrt(s);
    sum = sum + t;
    const double c = t / s;
    g = {g[0] - c * d[0], g[1] - c * d[1], g[2] - c * d[2]};
  }
  head.value() = sum;
  chain_gradient<true>(head, g, std::array<const math::Jet1<N>*, 3>{&r[0], &r[1], &r[2]});
  return head;
}

template <class S>
Vec3<S> relativistic_core(const Vec3<S>& r, const Vec3<S>& v, std::span<const PointMass> list) noexcept {
  if (list.empty()) return {S(0.0), S(0.0), S(0.0)};
  const double mu = list[0].gm;
  const Vec3<double>& rs = list[0].position;
  const Vec3<double>& vs = list[0].velocity;

  const Vec3<S> rv{r[0] - rs[0], r[1] - rs[1], r[2] - rs[2]};
  const S rho2 = math::jet_vec3_norm_squared(rv);
  const S rho = sqrt(rho2);
  const S pot = inverse_distance_sum(r, rho, list);

  // The Sun's Newtonian acceleration and potential from the other entries.
  Vec3<double> acc_s{0.0, 0.0, 0.0};
  double pot_s = 0.0;
  for (std::size_t k = 1; k < list.size(); ++k) {
    const Vec3<double>& p = list[k].position;
    const Vec3<double> d{p[0] - rs[0], p[1] - rs[1], p[2] - rs[2]};
    const double s = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    const double dist = std::sqrt(s);
    const double c = list[k].gm / (dist * s);
    acc_s = {acc_s[0] + d[0] * c, acc_s[1] + d[1] * c, acc_s[2] + d[2] * c};
    pot_s = pot_s + list[k].gm / dist;
  }

  const double vs2 = vs[0] * vs[0] + vs[1] * vs[1] + vs[2] * vs[2];
  const S q = dot_with(rv, vs) / rho;
  const S phi = math::jet_vec3_norm_squared(v) * kInvC2 + kInvC2Times2 * vs2 - dot_with(v, vs) * kInvC2Times4 -
                (q * q) * kInvC2Times1_5 - pot * kInvC2Times4 - kInvC2 * pot_s -
                dot_with(rv, acc_s) * kInvC2Times0_5;

  const S m3 = mu / (rho * rho2);
  const S c1 = -(m3 * phi);
  const Vec3<S> w{v[0] * 4.0 - 3.0 * vs[0], v[1] * 4.0 - 3.0 * vs[1], v[2] * 4.0 - 3.0 * vs[2]};
  const S c2 = m3 * math::jet_vec3_dot(rv, w) * kInvC2;
  const S c3 = (mu / rho) * kInvC2Times3_5;
  Vec3<S> out;
  for (int i = 0; i < 3; ++i) out[i] = c1 * rv[i] + c2 * (v[i] - vs[i]) + c3 * acc_s[i];
  return out;
}

// Wider first-order jets: the correction on a jet over (R, V) alone, whose
// 3×6 Jacobian then meets the wide gradients once.
template <int N>
Vec3<math::Jet1<N>> relativistic_first_order(const Vec3<math::Jet1<N>>& r, const Vec3<math::Jet1<N>>& v,
                                             std::span<const PointMass> list) noexcept {
  if constexpr (N == 6) {
    return relativistic_core(r, v, list);
  } else {
    using J6 = math::Jet1<6>;
    Vec3<J6> r6, v6;
    for (int i = 0; i < 3; ++i) {
      r6[i] = J6(r[i].value());
      r6[i].coef[1 + i] = 1.0;
      v6[i] = J6(v[i].value());
      v6[i].coef[4 + i] = 1.0;
    }
    const Vec3<J6> o = relativistic_core(r6, v6, list);
    const std::array<const math::Jet1<N>*, 6> u{&r[0], &r[1], &r[2], &v[0], &v[1], &v[2]};
    Vec3<math::Jet1<N>> out;
    for (int i = 0; i < 3; ++i) {
      out[i] = math::Jet1<N>(o[i].value());
      std::array<double, 6> c;
      for (int k = 0; k < 6; ++k) c[k] = o[i].coef[1 + k];
      chain_gradient<false>(out[i], c, u);
    }
    return out;
  }
}

}  // namespace korvanis::forces::detail

namespace korvanis::forces {

template <ForceScalar S>
Vec3<S> point_mass_relativistic_acceleration(const Vec3<S>& r, const Vec3<S>& v,
                                             std::span<const PointMass> list) noexcept {
  if constexpr (is_first_order_jet_v<S>) {
    return detail::relativistic_first_order(r, v, list);
  } else {
    return detail::relativistic_core(r, v, list);
  }
}

}  // namespace korvanis::forces
