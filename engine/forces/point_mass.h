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
// evaluated on doubles with its 3×6 Jacobian in (R, V), chained onto the
// gradients once. Second- and third-order jets take every partial from the jet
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
  if constexpr (WithJacobian) {
    // f and g = −3f/s = 3gm/(ρ³s) from one two-lane division; lane 0 is the
    // same quotient as a scalar division.
    using math::jet_detail::v2;
    const v2 fg = v2{-gm, 3.0 * gm} / v2{rho3, rho3 * s};
    const double f = fg[0], g = fg[1];
    a = {d[0] * f, d[1] * f, d[2] * f};
    const double gx = g * d[0], gy = g * d[1], gz = g * d[2];
    jac = {f + gx * d[0], gy * d[0], f + gy * d[1], gz * d[0], gz * d[1], f + gz * d[2]};
  } else {
    const double f = -gm / rho3;
    a = {d[0] * f, d[1] * f, d[2] * f};
  }
}

template <int N>
[[gnu::always_inline]] inline void apply_symmetric_jacobian(Vec3<math::Jet1<N>>& out, const std::array<double, 6>& j,
                                                            const Vec3<math::Jet1<N>>& u) {
  chain_gradients<false>(out, {{{j[0], j[1], j[3]}, {j[1], j[2], j[4]}, {j[3], j[4], j[5]}}},
                         std::array<const math::Jet1<N>*, 3>{&u[0], &u[1], &u[2]});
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

// out += −gm·d/|d|³, the same roundings as adding jet_central_acceleration(d,
// gm). On second- and third-order jets one term at a time, so that few jets
// (1.7 KiB each for third order in nine variables) are live on the stack.
template <class S>
inline void add_central_acceleration(Vec3<S>& out, const Vec3<S>& d, double gm) noexcept {
  if constexpr (std::is_same_v<S, double> || is_first_order_jet_v<S>) {
    const Vec3<S> a = jet_central_acceleration(d, gm);
    for (int i = 0; i < 3; ++i) out[i] = out[i] + a[i];
  } else {
    S f = d[0] * d[0];
    f = f + d[1] * d[1];
    f = f + d[2] * d[2];
    f = sqrt(f) * f;
    f = -gm / f;
    for (int i = 0; i < 3; ++i) out[i] = out[i] + d[i] * f;
  }
}

// One term of a NewtonianSum: a point mass at q (relative to the integration
// origin, AU) with its GM.
struct PointTerm {
  Vec3<double> position{};
  double gm = 0.0;
};

// A sum of Newtonian point-mass terms on one object position r: each add()
// puts −gm·d/|d|³ with d = r − q into the accumulator's values at once, in call
// order, exactly as adding jet_central_acceleration(r − q, gm) would; on
// first-order jets the partials of every term so far meet r's gradients in
// finish(), which the caller runs before reading partials of the accumulator.
// On other scalars finish() does nothing. r must outlive the sum.
//
// A run of terms given at once shares each square root and division between
// two terms (each lane is the same IEEE result as a scalar operation), which
// also lets the long-latency operations of consecutive terms overlap.
template <class S>
class NewtonianSum {
 public:
  explicit NewtonianSum(const Vec3<S>& r) noexcept : r_(r) {}

  [[gnu::always_inline]] void add(Vec3<S>& acc, const Vec3<double>& q, double gm) noexcept {
    if constexpr (std::is_same_v<S, double> || is_first_order_jet_v<S>) {
      const Vec3<double> d = offset(q);
      const double s = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
      const double rho3 = std::sqrt(s) * s;
      if constexpr (is_first_order_jet_v<S>) {
        const v2 fg = v2{-gm, 3.0 * gm} / v2{rho3, rho3 * s};
        take(acc, d, fg[0], fg[1]);
      } else {
        take(acc, d, -gm / rho3, 0.0);
      }
    } else {
      add_central_acceleration(acc, Vec3<S>{r_[0] - q[0], r_[1] - q[1], r_[2] - q[2]}, gm);
    }
  }

  // The terms in order, as add() one by one.
  void add(Vec3<S>& acc, std::span<const PointTerm> terms) noexcept {
    std::size_t k = 0;
    if constexpr (std::is_same_v<S, double> || is_first_order_jet_v<S>) {
      // Two terms per pass, one in each lane; the values are added to the
      // running sums one term after the other, the Jacobians lane by lane
      // (their order does not reach the values). Sums stay in registers and
      // are written back once.
      Vec3<double> sum{math::value_of(acc[0]), math::value_of(acc[1]), math::value_of(acc[2])};
      const v2 rx = v2{1.0, 1.0} * math::value_of(r_[0]), ry = v2{1.0, 1.0} * math::value_of(r_[1]),
               rz = v2{1.0, 1.0} * math::value_of(r_[2]);
      v2 jxx{0.0, 0.0}, jyx = jxx, jyy = jxx, jzx = jxx, jzy = jxx, jzz = jxx;
      for (; k + 1 < terms.size(); k += 2) {
        const PointTerm &a = terms[k], &b = terms[k + 1];
        const v2 dx = rx - v2{a.position[0], b.position[0]}, dy = ry - v2{a.position[1], b.position[1]},
                 dz = rz - v2{a.position[2], b.position[2]};
        const v2 s = dx * dx + dy * dy + dz * dz;
#if defined(__SSE2__)
        const v2 rho3 = __builtin_ia32_sqrtpd(s) * s;
#else
        const v2 rho3 = v2{std::sqrt(s[0]), std::sqrt(s[1])} * s;
#endif
        const v2 f = v2{-a.gm, -b.gm} / rho3;
        const v2 ax = dx * f, ay = dy * f, az = dz * f;
        sum = {sum[0] + ax[0], sum[1] + ay[0], sum[2] + az[0]};
        sum = {sum[0] + ax[1], sum[1] + ay[1], sum[2] + az[1]};
        if constexpr (is_first_order_jet_v<S>) {
          const v2 g = v2{3.0 * a.gm, 3.0 * b.gm} / (rho3 * s);
          const v2 gx = g * dx, gy = g * dy, gz = g * dz;
          jxx = jxx + (f + gx * dx);
          jyx = jyx + gy * dx;
          jyy = jyy + (f + gy * dy);
          jzx = jzx + gz * dx;
          jzy = jzy + gz * dy;
          jzz = jzz + (f + gz * dz);
        }
      }
      if constexpr (std::is_same_v<S, double>) {
        acc = sum;
      } else {
        for (int i = 0; i < 3; ++i) acc[i].value() = sum[i];
        jac_[0] = jac_[0] + v2{jxx[0] + jxx[1], jyx[0] + jyx[1]};
        jac_[1] = jac_[1] + v2{jyy[0] + jyy[1], jzx[0] + jzx[1]};
        jac_[2] = jac_[2] + v2{jzy[0] + jzy[1], jzz[0] + jzz[1]};
      }
    }
    for (; k < terms.size(); ++k) add(acc, terms[k].position, terms[k].gm);
  }

  [[gnu::always_inline]] void finish(Vec3<S>& acc) noexcept {
    if constexpr (is_first_order_jet_v<S>) {
      const std::array<const S*, 3> p{&r_[0], &r_[1], &r_[2]};
      const double xx = jac_[0][0], yx = jac_[0][1], yy = jac_[1][0], zx = jac_[1][1], zy = jac_[2][0],
                   zz = jac_[2][1];
      detail::chain_gradients<true>(acc, {{{xx, yx, zx}, {yx, yy, zy}, {zx, zy, zz}}}, p);
      jac_[0] = jac_[1] = jac_[2] = v2{0.0, 0.0};
    }
  }

 private:
  using v2 = math::jet_detail::v2;

  [[gnu::always_inline]] Vec3<double> offset(const Vec3<double>& q) const noexcept {
    return {math::value_of(r_[0]) - q[0], math::value_of(r_[1]) - q[1], math::value_of(r_[2]) - q[2]};
  }

  // Adds d·f to the values; on first-order jets also the term's Jacobian
  // f·I + g·ddᵀ (g = −3f/|d|²), as three two-lane sums.
  [[gnu::always_inline]] static void take(Vec3<double>& sum, v2 (&jac)[3], const Vec3<double>& d, double f,
                                          double g) noexcept {
    sum = {sum[0] + d[0] * f, sum[1] + d[1] * f, sum[2] + d[2] * f};
    if constexpr (is_first_order_jet_v<S>) {
      const double gx = g * d[0], gy = g * d[1], gz = g * d[2];
      jac[0] = jac[0] + v2{f + gx * d[0], gy * d[0]};
      jac[1] = jac[1] + v2{f + gy * d[1], gz * d[0]};
      jac[2] = jac[2] + v2{gz * d[1], f + gz * d[2]};
    }
  }

  [[gnu::always_inline]] void take(Vec3<S>& acc, const Vec3<double>& d, double f, double g) noexcept {
    Vec3<double> sum{math::value_of(acc[0]), math::value_of(acc[1]), math::value_of(acc[2])};
    take(sum, jac_, d, f, g);
    if constexpr (std::is_same_v<S, double>) {
      acc = sum;
    } else {
      for (int i = 0; i < 3; ++i) acc[i].value() = sum[i];
    }
  }

  const Vec3<S>& r_;
  v2 jac_[3] = {{0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}};  // xx yx, yy zx, zy zz
};

// The Sun's Newtonian acceleration A_S = Σ_{k≥1} μ_k (r_k − r_S)/|r_k − r_S|³
// and potential S_S = Σ_{k≥1} μ_k/|r_k − r_S| of a relativistic list (below),
// which depend on the perturbers alone.
struct SunField {
  Vec3<double> acc{0.0, 0.0, 0.0};
  double pot = 0.0;
};

// The field of a non-empty list, as the correction below forms it.
SunField sun_field_of(std::span<const PointMass> list) noexcept;

// The 1/c² correction of the Einstein-Infeld-Hoffmann equations (PPN β = γ = 1)
// for a massless body at barycentric R with velocity V, keeping only the terms
// in which list[0] (the Sun) attracts:
//   ρ⃗ = R − r_S, S = Σ_k μ_k/|R − r_k| (every entry),
//   A_S = Σ_{k≥1} μ_k (r_k − r_S)/|r_k − r_S|³, S_S = Σ_{k≥1} μ_k/|r_k − r_S|,
//   Φ = ε|V|² + 2ε|v_S|² − 4ε V·v_S − 1.5ε((ρ⃗·v_S)/ρ)² − 4εS − εS_S − 0.5ε ρ⃗·A_S,
//   result = −(μ_S/ρ³)Φρ⃗ + ε(μ_S/ρ³)(ρ⃗·(4V − 3v_S))(V − v_S) + 3.5ε(μ_S/ρ)A_S,
// with ε = 1/c² (the parametrised post-Newtonian equations of motion of Moyer,
// Formulation for Observed and Computed Values of Deep Space Network Data Types
// for Navigation, JPL 2000, eq. 4-61, for the Sun as the one attracting body).
// The Newtonian attraction itself is not included. An empty list gives an
// exact zero vector. A_S and S_S depend on the perturbers alone and stay plain
// doubles, so only the terms in R and V pay for jet arithmetic.
// `field`, when given, must be sun_field_of(list): a caller that evaluates
// many states at one epoch forms it once.
template <ForceScalar S>
Vec3<S> point_mass_relativistic_acceleration(const Vec3<S>& r, const Vec3<S>& v, std::span<const PointMass> list,
                                             const SunField* field = nullptr) noexcept;

#define KORVANIS_FORCES_POINT_MASS_EXTERN(T)                                                           \
  extern template Vec3<T> point_mass_relativistic_acceleration<T>(const Vec3<T>&, const Vec3<T>&, \
                                                                  std::span<const PointMass>,     \
                                                                  const SunField*) noexcept;
KORVANIS_FORCES_POINT_MASS_EXTERN(double)
KORVANIS_FORCE_SCALARS_FIRST_ORDER(KORVANIS_FORCES_POINT_MASS_EXTERN)
KORVANIS_FORCE_SCALARS_SECOND_ORDER(KORVANIS_FORCES_POINT_MASS_EXTERN)
KORVANIS_FORCE_SCALARS_THIRD_ORDER(KORVANIS_FORCES_POINT_MASS_EXTERN)
#undef KORVANIS_FORCES_POINT_MASS_EXTERN

}  // namespace korvanis::forces
