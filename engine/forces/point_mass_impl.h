// Definition of the relativistic point-mass correction, included only by the
// files that instantiate it (point_mass.cpp, point_mass_order3.cpp).
//
// The expression is written once (assemble) and evaluated on doubles and on
// jets alike. Doubles and first-order jets share one path on doubles: the list
// sums there take two entries per square root and division (each lane is the
// same IEEE result as a scalar operation), and first-order jets add the 3×6
// Jacobian of the correction with respect to (R, V), formed analytically and
// chained onto the gradients once. Second- and third-order jets run the
// expression on the jets.
#pragma once

#include <array>
#include <cmath>
#include <span>

#include "forces/jet_chain.h"
#include "forces/point_mass.h"
#include "math/jet.h"
#include "math/jet_vec3.h"

namespace korvanis::forces::detail {

using math::sqrt;
using math::jet_detail::v2;

[[gnu::always_inline]] inline v2 sqrt2(v2 x) noexcept {
#if defined(__SSE2__)
  return __builtin_ia32_sqrtpd(x);
#else
  return v2{std::sqrt(x[0]), std::sqrt(x[1])};
#endif
}

template <class S>
inline S dot_with(const Vec3<S>& a, const Vec3<double>& b) noexcept {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

inline double squared_distance(const Vec3<double>& a, const Vec3<double>& b) noexcept {
  const double x = a[0] - b[0], y = a[1] - b[1], z = a[2] - b[2];
  return x * x + y * y + z * z;
}

// The Sun's Newtonian acceleration A_S = Σ_{k≥1} μ_k (r_k − r_S)/|r_k − r_S|³
// and potential S_S = Σ_{k≥1} μ_k/|r_k − r_S|. Entries go two by two through
// the lanes, each lane summing its own entries (odd and even list positions)
// before the two are added; each μ_k/|d| is formed as (μ_k/|d|³)·|d|², one
// division per entry. Plain doubles, shared by every scalar's path.
inline SunField sun_field(std::span<const PointMass> list) noexcept {
  const Vec3<double>& rs = list[0].position;
  v2 ax{0.0, 0.0}, ay = ax, az = ax, pot = ax;
  std::size_t k = 1;
  for (; k + 1 < list.size(); k += 2) {
    const PointMass &a = list[k], &b = list[k + 1];
    const v2 dx = v2{a.position[0], b.position[0]} - rs[0], dy = v2{a.position[1], b.position[1]} - rs[1],
             dz = v2{a.position[2], b.position[2]} - rs[2];
    const v2 s = dx * dx + dy * dy + dz * dz;
    const v2 c = v2{a.gm, b.gm} / (sqrt2(s) * s);
    ax = ax + dx * c;
    ay = ay + dy * c;
    az = az + dz * c;
    pot = pot + c * s;
  }
  SunField f{{ax[0] + ax[1], ay[0] + ay[1], az[0] + az[1]}, pot[0] + pot[1]};
  if (k < list.size()) {
    const Vec3<double>& p = list[k].position;
    const double dx = p[0] - rs[0], dy = p[1] - rs[1], dz = p[2] - rs[2];
    const double s = dx * dx + dy * dy + dz * dz;
    const double c = list[k].gm / (std::sqrt(s) * s);
    f.acc = {f.acc[0] + dx * c, f.acc[1] + dy * c, f.acc[2] + dz * c};
    f.pot = f.pot + c * s;
  }
  return f;
}

// S = Σ_k μ_k/|R − r_k|, entry 0 at the distance rho already formed.
template <class S>
S inverse_distance_sum(const Vec3<S>& r, const S& rho, std::span<const PointMass> list) noexcept {
  S sum = list[0].gm / rho;
  for (std::size_t k = 1; k < list.size(); ++k) {
    // |R − r_k|² one axis at a time, so few jets are live at once.
    const Vec3<double>& p = list[k].position;
    S d2 = r[0] - p[0];
    d2 = d2 * d2;
    for (int i = 1; i < 3; ++i) {
      const S d = r[i] - p[i];
      d2 = d2 + d * d;
    }
    sum = sum + list[k].gm / sqrt(d2);
  }
  return sum;
}

// The same sum on doubles, two entries per root and division, added one entry
// after the other as above; with its gradient Σ_k −μ_k d_k/|d_k|³ (entry 0
// included, summed lane by lane) when grad is given.
inline double inverse_distance_sum(const Vec3<double>& r, double rho, std::span<const PointMass> list,
                                   Vec3<double>* grad) noexcept {
  double sum = list[0].gm / rho;
  v2 gx{0.0, 0.0}, gy = gx, gz = gx;
  std::size_t k = 1;
  for (; k + 1 < list.size(); k += 2) {
    const PointMass &a = list[k], &b = list[k + 1];
    const v2 dx = r[0] - v2{a.position[0], b.position[0]}, dy = r[1] - v2{a.position[1], b.position[1]},
             dz = r[2] - v2{a.position[2], b.position[2]};
    const v2 s = dx * dx + dy * dy + dz * dz;
    const v2 t = v2{a.gm, b.gm} / sqrt2(s);
    sum = sum + t[0];
    sum = sum + t[1];
    if (grad != nullptr) {
      const v2 c = t / s;
      gx = gx + c * dx;
      gy = gy + c * dy;
      gz = gz + c * dz;
    }
  }
  const double head = list[0].gm / rho;  // its gradient: −(μ_0/ρ)/ρ² · ρ⃗
  if (k < list.size()) {
    const double s = squared_distance(r, list[k].position);
    const double t = list[k].gm / std::sqrt(s);
    sum = sum + t;
    if (grad != nullptr) {
      const double c = t / s;
      gx[0] = gx[0] + c * (r[0] - list[k].position[0]);
      gy[0] = gy[0] + c * (r[1] - list[k].position[1]);
      gz[0] = gz[0] + c * (r[2] - list[k].position[2]);
    }
  }
  if (grad != nullptr) {
    const double c = head / (rho * rho);
    const Vec3<double>& p = list[0].position;
    *grad = {-(gx[0] + gx[1] + c * (r[0] - p[0])), -(gy[0] + gy[1] + c * (r[1] - p[1])),
             -(gz[0] + gz[1] + c * (r[2] - p[2]))};
  }
  return sum;
}

// The correction from ρ⃗ = R − r_S, ρ², ρ, S, V and the Sun's field:
//   Φ = ε|V|² + 2ε|v_S|² − 4ε V·v_S − 1.5ε((ρ⃗·v_S)/ρ)² − 4εS − εS_S − 0.5ε ρ⃗·A_S,
//   −(μ_S/ρ³)Φρ⃗ + ε(μ_S/ρ³)(ρ⃗·(4V − 3v_S))(V − v_S) + 3.5ε(μ_S/ρ)A_S.
template <class S>
Vec3<S> assemble(const Vec3<S>& rv, const S& rho2, const S& rho, const S& pot, const Vec3<S>& v,
                 const PointMass& sun, const SunField& sf) noexcept {
  const double mu = sun.gm;
  const Vec3<double>& vs = sun.velocity;
  const double vs2 = vs[0] * vs[0] + vs[1] * vs[1] + vs[2] * vs[2];
  // One term per statement, in the formula's order (the same roundings as one
  // expression): a third-order jet in nine variables is 1.7 KiB, and every
  // temporary of a long expression would hold one more on the stack.
  S phi = math::jet_vec3_norm_squared(v) * kInvC2;
  phi = phi + kInvC2Times2 * vs2;
  phi = phi - dot_with(v, vs) * kInvC2Times4;
  {
    const S q = dot_with(rv, vs) / rho;
    phi = phi - (q * q) * kInvC2Times1_5;
  }
  phi = phi - pot * kInvC2Times4;
  phi = phi - kInvC2 * sf.pot;
  phi = phi - dot_with(rv, sf.acc) * kInvC2Times0_5;
  const S m3 = mu / (rho * rho2);
  const S c1 = -(m3 * phi);
  // c2 = ε m3 (ρ⃗·w) with w = 4V − 3v_S.
  S c2 = rv[0] * (v[0] * 4.0 - 3.0 * vs[0]);
  c2 = c2 + rv[1] * (v[1] * 4.0 - 3.0 * vs[1]);
  c2 = c2 + rv[2] * (v[2] * 4.0 - 3.0 * vs[2]);
  c2 = (m3 * c2) * kInvC2;
  const S c3 = (mu / rho) * kInvC2Times3_5;
  Vec3<S> out;
  for (int i = 0; i < 3; ++i) {
    out[i] = c1 * rv[i];
    out[i] = out[i] + c2 * (v[i] - vs[i]);
    out[i] = out[i] + c3 * sf.acc[i];
  }
  return out;
}

// Second and third order: everything in R and V on the jets.
template <class S>
Vec3<S> relativistic_jets(const Vec3<S>& r, const Vec3<S>& v, std::span<const PointMass> list,
                          const SunField* field) noexcept {
  if (list.empty()) return {S(0.0), S(0.0), S(0.0)};
  const Vec3<double>& rs = list[0].position;
  const Vec3<S> rv{r[0] - rs[0], r[1] - rs[1], r[2] - rs[2]};
  const S rho2 = math::jet_vec3_norm_squared(rv);
  const S rho = sqrt(rho2);
  return assemble(rv, rho2, rho, inverse_distance_sum(r, rho, list), v, list[0],
                  field != nullptr ? *field : sun_field(list));
}

// Doubles; with jac (row i: ∂out_i/∂(R, V)) when given. The Jacobian follows
// the product rule through the expression of assemble:
//   ∂S/∂R = Σ −μ_k d_k/|d_k|³, ∂q/∂R = v_S/ρ − qρ⃗/ρ²,
//   ∂Φ/∂R = −3εq ∂q/∂R − 4ε ∂S/∂R − 0.5ε A_S, ∂Φ/∂V = 2εV − 4εv_S,
//   c1 = −m3Φ, c2 = εm3(ρ⃗·w), c3 = 3.5ε μ_S/ρ with m3 = μ_S/ρ³, ∂m3/∂R = −3m3ρ⃗/ρ²,
//   ∂out/∂R = ρ⃗ ∂c1/∂Rᵀ + c1 I + u ∂c2/∂Rᵀ + A_S ∂c3/∂Rᵀ,
//   ∂out/∂V = ρ⃗ ∂c1/∂Vᵀ + u ∂c2/∂Vᵀ + c2 I, with u = V − v_S, w = 4V − 3v_S.
inline Vec3<double> relativistic_doubles(const Vec3<double>& r, const Vec3<double>& v,
                                         std::span<const PointMass> list,
                                         std::array<std::array<double, 6>, 3>* jac,
                                         const SunField* field) noexcept {
  if (list.empty()) {
    if (jac != nullptr) *jac = {};
    return {0.0, 0.0, 0.0};
  }
  const PointMass& sun = list[0];
  const Vec3<double>& rs = sun.position;
  const Vec3<double> rv{r[0] - rs[0], r[1] - rs[1], r[2] - rs[2]};
  const double rho2 = math::jet_vec3_norm_squared(rv);
  const double rho = std::sqrt(rho2);
  Vec3<double> grad_pot;
  const double pot = inverse_distance_sum(r, rho, list, jac != nullptr ? &grad_pot : nullptr);
  const SunField sf = field != nullptr ? *field : sun_field(list);
  const Vec3<double> out = assemble(rv, rho2, rho, pot, v, sun, sf);
  if (jac == nullptr) return out;

  // Partials only from here: reciprocals instead of divisions.
  const double mu = sun.gm;
  const Vec3<double>& vs = sun.velocity;
  const double eps = kInvC2;
  const double inv_rho = 1.0 / rho, inv_rho2 = inv_rho * inv_rho;
  const double q = math::jet_vec3_dot(rv, vs) * inv_rho;
  const double phi = eps * (math::jet_vec3_norm_squared(v) + 2.0 * math::jet_vec3_norm_squared(vs) -
                            4.0 * math::jet_vec3_dot(v, vs) - 1.5 * q * q - 4.0 * pot - sf.pot -
                            0.5 * math::jet_vec3_dot(rv, sf.acc));
  const double m1 = mu * inv_rho, m3 = m1 * inv_rho2;
  const Vec3<double> w{4.0 * v[0] - 3.0 * vs[0], 4.0 * v[1] - 3.0 * vs[1], 4.0 * v[2] - 3.0 * vs[2]};
  const Vec3<double> u{v[0] - vs[0], v[1] - vs[1], v[2] - vs[2]};
  const double p = math::jet_vec3_dot(rv, w);
  const double c1 = -m3 * phi, c2 = eps * m3 * p;
  Vec3<double> dc1_r, dc1_v, dc2_r, dc2_v, dc3_r;
  for (int j = 0; j < 3; ++j) {
    const double dq = (vs[j] - q * rv[j] * inv_rho) * inv_rho;
    const double dphi_r = eps * (-3.0 * q * dq - 4.0 * grad_pot[j] - 0.5 * sf.acc[j]);
    const double dphi_v = eps * (2.0 * v[j] - 4.0 * vs[j]);
    const double dm3 = -3.0 * m3 * rv[j] * inv_rho2;
    dc1_r[j] = -(phi * dm3 + m3 * dphi_r);
    dc1_v[j] = -m3 * dphi_v;
    dc2_r[j] = eps * (p * dm3 + m3 * w[j]);
    dc2_v[j] = eps * m3 * 4.0 * rv[j];
    dc3_r[j] = -kInvC2Times3_5 * m1 * rv[j] * inv_rho2;
  }
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      const double diag_r = i == j ? c1 : 0.0, diag_v = i == j ? c2 : 0.0;
      (*jac)[i][j] = rv[i] * dc1_r[j] + diag_r + u[i] * dc2_r[j] + sf.acc[i] * dc3_r[j];
      (*jac)[i][3 + j] = rv[i] * dc1_v[j] + u[i] * dc2_v[j] + diag_v;
    }
  }
  return out;
}

template <int N>
Vec3<math::Jet1<N>> relativistic_first_order(const Vec3<math::Jet1<N>>& r, const Vec3<math::Jet1<N>>& v,
                                             std::span<const PointMass> list, const SunField* field) noexcept {
  using J = math::Jet1<N>;
  if (list.empty()) return {J(0.0), J(0.0), J(0.0)};  // no −0 from zero times a negative partial
  std::array<std::array<double, 6>, 3> jac;
  const Vec3<double> a = relativistic_doubles({r[0].value(), r[1].value(), r[2].value()},
                                              {v[0].value(), v[1].value(), v[2].value()}, list, &jac, field);
  Vec3<J> out{J(a[0]), J(a[1]), J(a[2])};
  chain_gradients<false>(out, jac, std::array<const J*, 6>{&r[0], &r[1], &r[2], &v[0], &v[1], &v[2]});
  return out;
}

}  // namespace korvanis::forces::detail

namespace korvanis::forces {

template <ForceScalar S>
Vec3<S> point_mass_relativistic_acceleration(const Vec3<S>& r, const Vec3<S>& v, std::span<const PointMass> list,
                                             const SunField* field) noexcept {
  if constexpr (std::is_same_v<S, double>) {
    return detail::relativistic_doubles(r, v, list, nullptr, field);
  } else if constexpr (is_first_order_jet_v<S>) {
    return detail::relativistic_first_order(r, v, list, field);
  } else {
    return detail::relativistic_jets(r, v, list, field);
  }
}

// The explicit instantiation of one scalar type, used by the translation units
// that split the scalar list (third order apart, for compile time).
#define KORVANIS_FORCES_POINT_MASS_INSTANCE(T)                                                \
  template Vec3<T> point_mass_relativistic_acceleration<T>(const Vec3<T>&, const Vec3<T>&, \
                                                           std::span<const PointMass>, const SunField*) noexcept;

}  // namespace korvanis::forces
