// Point-mass gravity of the force model: the Newtonian attraction of one mass
// on the object, a running sum of such attractions, and the post-Newtonian
// (1/c²) correction of the Sun's field.
//
// Units: AU, days, AU/day, GM in AU³/day², accelerations in AU/day²; every
// vector in the integration frame. Only the object's state carries partials:
// GMs, perturber positions and velocities are plain doubles.
//
// Each operation is written once over the scalar (forces/scalars.h). Values are
// formed by the same operations on every scalar, so a jet's value equals the
// double result bit for bit. On first-order jets the partials are not carried
// through every intermediate: a Newtonian term is evaluated on doubles with its
// 3×3 Jacobian (−GM/|d|³·(I − 3·d̂d̂ᵀ)), summed terms add up their Jacobians,
// and the sum meets the object's gradients once; the relativistic correction is
// evaluated on a jet over the six components of R and V and chained onto the
// wider jet. Second- and third-order jets take every partial from the jet
// arithmetic.
#pragma once

#include <array>
#include <cmath>
#include <span>

#include "forces/jet_chain.h"
#include "forces/scalars.h"
#include "math/jet.h"
#include "math/jet_vec3.h"

namespace korvanis::forces {

using math::Vec3;

// 1/c² in day²/AU² (c = 173.1446326742403 AU/day) and its multiples, held as
// exact doubles rather than derived at run time.
inline constexpr double kInvC2 = 3.3356611996764786e-5;
inline constexpr double kInvC2Times4 = 1.3342644798705914e-4;
inline constexpr double kInvC2Times2 = 6.671322399352957e-5;
inline constexpr double kInvC2Times1_5 = 5.003491799514718e-5;
inline constexpr double kInvC2Times0_5 = 1.6678305998382393e-5;
inline constexpr double kInvC2Times3_5 = 1.1674814198867674e-4;

// One attracting body of the relativistic correction: 7 doubles, barycentric,
// integration frame.
struct PointMass {
  double gm = 0.0;             // AU³/day²
  Vec3<double> position{};     // AU
  Vec3<double> velocity{};     // AU/day
};
static_assert(sizeof(PointMass) == 7 * sizeof(double));

namespace detail {

// −gm·d/|d|³ on doubles with |d|² = d·d, |d| = √(d·d), |d|³ = |d|·|d|², and,
// when wanted, its symmetric Jacobian f·I − 3f·ddᵀ/|d|² with f = −gm/|d|³,
// packed as xx, yx, yy, zx, zy, zz.
template <bool WithJacobian>
[[gnu::always_inline]] inline void central_term(const Vec3<double>& d, double gm, Vec3<double>& a,
                                                std::array<double, 6>& jac) noexcept {
  const double s = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
  const double rho = std::sqrt(s);
  const double rho3 = rho * s;
  const double f = -gm / rho3;
  a = {d[0] * f, d[1] * f, d[2] * f};
  if constexpr (WithJacobian) {
    const double g = -3.0 * f / s;
    const double gx = g * d[0], gy = g * d[1], gz = g * d[2];
    jac = {f + gx * d[0], gy * d[0], f + gy * d[1], gz * d[0], gz * d[1], f + gz * d[2]};
  }
}

template <int N>
[[gnu::always_inline]] inline void apply_symmetric_jacobian(Vec3<math::Jet1<N>>& out, const std::array<double, 6>& j,
                                                            const Vec3<math::Jet1<N>>& u) {
  const std::array<const math::Jet1<N>*, 3> p{&u[0], &u[1], &u[2]};
  chain_gradient<false>(out[0], std::array<double, 3>{j[0], j[1], j[3]}, p);
  chain_gradient<false>(out[1], std::array<double, 3>{j[1], j[2], j[4]}, p);
  chain_gradient<false>(out[2], std::array<double, 3>{j[3], j[4], j[5]}, p);
}

}  // namespace detail

// The Newtonian attraction −GM·d/|d|³ of a point mass on an object at d from
// it: s = d·d, ρ = √s, f = −GM/(ρ·s), result d·f. d = 0 gives non-finite values.
template <class S>
inline Vec3<S> jet_central_acceleration(const Vec3<S>& d, double gm) noexcept {
  if constexpr (std::is_same_v<S, double>) {
    Vec3<double> a;
    std::array<double, 6> unused;
    detail::central_term<false>(d, gm, a, unused);
    return a;
  } else if constexpr (is_first_order_jet_v<S>) {
    Vec3<double> a;
    std::array<double, 6> jac;
    detail::central_term<true>({d[0].value(), d[1].value(), d[2].value()}, gm, a, jac);
    Vec3<S> out{S(a[0]), S(a[1]), S(a[2])};
    detail::apply_symmetric_jacobian(out, jac, d);
    return out;
  } else {
    const S s = math::jet_vec3_norm_squared(d);
    const S rho = sqrt(s);
    const S f = -gm / (rho * s);
    return {d[0] * f, d[1] * f, d[2] * f};
  }
}

// A sum of Newtonian point-mass terms on one object position r: each add()
// puts −gm·d/|d|³ with d = r − q into the accumulator's values at once, in call
// order, exactly as adding jet_central_acceleration(r − q, gm) would; on
// first-order jets the partials of every term so far meet r's gradients in
// finish(), which the caller runs before reading partials of the accumulator.
// On other scalars finish() does nothing. r must outlive the sum.
template <class S>
class NewtonianSum {
 public:
  explicit NewtonianSum(const Vec3<S>& r) noexcept : r_(r) {}

  void add(Vec3<S>& acc, const Vec3<double>& q, double gm) noexcept {
    if constexpr (std::is_same_v<S, double> || is_first_order_jet_v<S>) {
      const Vec3<double> d{math::value_of(r_[0]) - q[0], math::value_of(r_[1]) - q[1],
                           math::value_of(r_[2]) - q[2]};
      Vec3<double> a;
      std::array<double, 6> jac;
      detail::central_term<is_first_order_jet_v<S>>(d, gm, a, jac);
      if constexpr (std::is_same_v<S, double>) {
        acc = {acc[0] + a[0], acc[1] + a[1], acc[2] + a[2]};
      } else {
        for (int i = 0; i < 3; ++i) acc[i].value() = acc[i].value() + a[i];
        for (int i = 0; i < 6; ++i) jac_[i] = jac_[i] + jac[i];
        pending_ = true;
      }
    } else {
      const Vec3<S> t = jet_central_acceleration(Vec3<S>{r_[0] - q[0], r_[1] - q[1], r_[2] - q[2]}, gm);
      acc = {acc[0] + t[0], acc[1] + t[1], acc[2] + t[2]};
    }
  }

  void finish(Vec3<S>& acc) noexcept {
    if constexpr (is_first_order_jet_v<S>) {
      if (!pending_) return;
      const std::array<const S*, 3> p{&r_[0], &r_[1], &r_[2]};
      detail::chain_gradient<true>(acc[0], std::array<double, 3>{jac_[0], jac_[1], jac_[3]}, p);
      detail::chain_gradient<true>(acc[1], std::array<double, 3>{jac_[1], jac_[2], jac_[4]}, p);
      detail::chain_gradient<true>(acc[2], std::array<double, 3>{jac_[3], jac_[4], jac_[5]}, p);
      jac_ = {};
      pending_ = false;
    }
  }

 private:
  const Vec3<S>& r_;
  std::array<double, 6> jac_{};
  bool pending_ = false;
};

// The 1/c² correction of the Einstein-Infeld-Hoffmann equations (PPN β = γ = 1)
// for a massless body at barycentric R with velocity V, keeping only the terms
// in which list[0] (the Sun) attracts:
//   ρ⃗ = R − r_S, S = Σ_k μ_k/|R − r_k| (every entry),
//   A_S = Σ_{k≥1} μ_k (r_k − r_S)/|r_k − r_S|³, S_S = Σ_{k≥1} μ_k/|r_k − r_S|,
//   Φ = ε|V|² + 2ε|v_S|² − 4ε V·v_S − 1.5ε((ρ⃗·v_S)/ρ)² − 4εS − εS_S − 0.5ε ρ⃗·A_S,
//   result = −(μ_S/ρ³)Φρ⃗ + ε(μ_S/ρ³)(ρ⃗·(4V − 3v_S))(V − v_S) + 3.5ε(μ_S/ρ)A_S,
// with ε = 1/c². The Newtonian attraction itself is not included. An empty
// list gives an exact zero vector. A and S are plain doubles (step 4 needs only
// the perturbers), so only the terms in R and V pay for jet arithmetic.
template <ForceScalar S>
Vec3<S> point_mass_relativistic_acceleration(const Vec3<S>& r, const Vec3<S>& v,
                                             std::span<const PointMass> list) noexcept;

#define KORVANIS_FORCES_POINT_MASS_EXTERN(T)                                                           \
  extern template Vec3<T> point_mass_relativistic_acceleration<T>(const Vec3<T>&, const Vec3<T>&, \
                                                                  std::span<const PointMass>) noexcept;
KORVANIS_FORCES_POINT_MASS_EXTERN(double)
KORVANIS_FORCE_SCALARS_FIRST_ORDER(KORVANIS_FORCES_POINT_MASS_EXTERN)
KORVANIS_FORCE_SCALARS_SECOND_ORDER(KORVANIS_FORCES_POINT_MASS_EXTERN)
KORVANIS_FORCE_SCALARS_THIRD_ORDER(KORVANIS_FORCES_POINT_MASS_EXTERN)
#undef KORVANIS_FORCES_POINT_MASS_EXTERN

}  // namespace korvanis::forces
