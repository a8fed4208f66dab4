// The accelerations that depend on one orbit's own force parameters: the
// Marsden non-gravitational model with its time delay, solar radiation
// pressure, and continuous thrust over smoothly switched arcs.
//
// Units: AU, days, AU/day, AU/day², MJD TDB; vectors in the integration frame.
// Each term is written once over the scalar (forces/scalars.h). The object's
// state carries the state partials; a solved parameter enters as its jet
// variable (A1-A3, DT, AMRAT, the Δv corrections, by the indices of
// `OrbitParams`), every other parameter is a plain double. Values are formed
// by the same operations on every scalar, so a jet's value equals the double
// result bit for bit. None of them allocates.
//
// Sources: the Marsden model of Marsden, Sekanina and Yeomans, AJ 78, 211
// (1973), with the time delay of Yeomans and Chodas, AJ 98, 1083 (1989);
// radiation pressure of a flat-plate "cannon ball" with 4.56e-6 N/m² at 1 AU
// (Montenbruck and Gill, Satellite Orbits, 2000, sec. 3.4).
#pragma once

#include <expected>
#include <span>
#include <string>
#include <vector>

#include "forces/orbit_params.h"
#include "forces/perturber.h"
#include "forces/scalars.h"
#include "forces/workspace.h"
#include "math/jet_vec3.h"

namespace korvanis::forces {

using math::Vec3;

// 4.56e-6 N/m² at 1 AU times 86400²/149597870700: AU/day² at 1 AU for an
// area-to-mass ratio of 1 m²/kg and a coefficient of 1.
inline constexpr double kSolarPressureAu = 2.2754480020817572e-7;
// 86400²/149597870700: m/s² to AU/day².
inline constexpr double kMetresPerSecond2ToAuPerDay2 = 0.049900175484249056;
// Standard gravity (m/s²), for the propellant flow thrust/(Isp·g0).
inline constexpr double kStandardGravity = 9.80665;
// A length or an arc duration below this counts as zero.
inline constexpr double kTinyLength = 1e-30;
// An arc whose switching value is below this is off.
inline constexpr double kArcThreshold = 1e-15;

// (g(ρ)·α)·(A1·r̂ + A2·t̂ + A3·n̂) with r̂ = r_h/|r_h|, n̂ = h/|h| (h = r_h × v_h),
// t̂ = n̂ × r̂ from the current heliocentric state, and
// g = (ρ/r0)^−m·(1 + (ρ/r0)^n)^−k (the last factor only when k ≠ 0), ρ the
// heliocentric distance DT days earlier on the two-body orbit about the Sun
// (`delayed_heliocentric_position`, mu the Sun's tree GM) when DT is solved for
// or not zero, else |r_h|. A back-propagation that fails is an error with the
// text of `format_kepler_dt_backprop_nonconvergence`, for a fixed DT as for a
// solved one: falling back to the undelayed distance would evaluate another
// force model without saying so. Zero without `non_grav` and when |r_h| or |h|
// is below 1e-30.
// `storage`, when given, holds the named jets of the evaluation of second-
// and third-order jets (grown on first use, then reused), so that they stay
// off the stack; without it they are locals.
template <ForceScalar S>
std::expected<Vec3<S>, std::string> marsden_nongrav_acceleration(const Vec3<S>& r_h, const Vec3<S>& v_h,
                                                                 const OrbitParams& params, double mu,
                                                                 std::vector<double>* storage = nullptr);

// f·r_h with f = (cr·2.2754480020817572e-7)·AMRAT/ρ³, ρ = |r_h|: away from the
// Sun. Zero without `srp` and when ρ is below 1e-30.
template <ForceScalar S>
Vec3<S> srp_acceleration(const Vec3<S>& r_h, const OrbitParams& params);

// The sum over the arcs of (σ·f)·û and over the Δv corrections of
// (σ_k/(t1 − t0))·Δv_k, where, for an arc [t0, t1] of sharpness κ:
//   σ = ½(tanh(κ(t − t0)) − tanh((t − t1)κ)), the arc off below 1e-15;
//   m = mass − (thrust/(Isp·g0))·86400·e with e = t − t0 clamped to [0, t1 − t0]
//       (the arc is off once m ≤ 0; without Isp the mass stays);
//   f = (thrust/m)·0.049900175484249056 AU/day²;
//   û the steering direction relative to the arc's central body (the first of
//   `nodes` matching it, at its table state relative to the integration origin
//   (o, w); the origin itself when none matches): ConstantRTN
//   cos α cos β r̂ + sin α cos β t̂ + sin β n̂, VelocityTangent v_rel/|v_rel|,
//   InertialFixed p/|p|, zero when the length it divides by is below 1e-30.
// A correction counts only while its index is below the number of arcs, and
// only where σ_k > 1e-15. r and v are relative to the integration origin; only
// û and the corrections carry partials. Zero without `thrust`. An arc that
// ends before it starts is an internal fault (validation refuses it).
template <ForceScalar S>
Vec3<S> thrust_acceleration(const Vec3<S>& r, const Vec3<S>& v, const Vec3<double>& o, const Vec3<double>& w,
                            const EpochSlot& table, std::span<const PerturberNode> nodes, double t,
                            const OrbitParams& params);

#define KORVANIS_FORCES_NONGRAV_EXTERN(T)                                                                       \
  extern template std::expected<Vec3<T>, std::string> marsden_nongrav_acceleration<T>(                         \
      const Vec3<T>&, const Vec3<T>&, const OrbitParams&, double, std::vector<double>*);                        \
  extern template Vec3<T> srp_acceleration<T>(const Vec3<T>&, const OrbitParams&);                              \
  extern template Vec3<T> thrust_acceleration<T>(const Vec3<T>&, const Vec3<T>&, const Vec3<double>&,           \
                                                 const Vec3<double>&, const EpochSlot&,                         \
                                                 std::span<const PerturberNode>, double, const OrbitParams&);
KORVANIS_FORCES_NONGRAV_EXTERN(double)
KORVANIS_FORCE_SCALARS_FIRST_ORDER(KORVANIS_FORCES_NONGRAV_EXTERN)
KORVANIS_FORCE_SCALARS_SECOND_ORDER(KORVANIS_FORCES_NONGRAV_EXTERN)
KORVANIS_FORCE_SCALARS_THIRD_ORDER(KORVANIS_FORCES_NONGRAV_EXTERN)
#undef KORVANIS_FORCES_NONGRAV_EXTERN

}  // namespace korvanis::forces
