// Definitions of the parameterised accelerations, included only by the files
// that instantiate them (nongrav.cpp, nongrav_order3.cpp) and by the
// right-hand side's.
#pragma once

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "forces/nongrav.h"
#include "forces/time_delay.h"
#include "math/jet.h"
#include "text/fault.h"
#include "text/format.h"

namespace korvanis::forces {

namespace nongrav_detail {

template <class S>
inline Vec3<S> zero3() {
  return {S(0.0), S(0.0), S(0.0)};
}

template <class S>
inline S norm(const Vec3<S>& a) {
  return math::sqrt(math::jet_vec3_norm_squared(a));
}

// A Marsden coefficient: its jet variable when solved for, value a with
// partial d in variable 0 along a direction, else a constant.
template <class S>
inline S marsden_coefficient(const OrbitParams& params, int k, double a) {
  if constexpr (std::is_same_v<S, double>) {
    return a;
  } else {
    if (params.non_grav_param_indices) return S::variable(a, static_cast<int>((*params.non_grav_param_indices)[k]));
    S out(a);
    if (params.non_grav_direction) out.coef[S::grad_offset] = (*params.non_grav_direction)[k];
    return out;
  }
}

// ½(tanh(κ(t − t0)) − tanh((t − t1)κ)).
inline double switching(double t, double t0, double t1, double kappa) {
  return 0.5 * (std::tanh(kappa * (t - t0)) - std::tanh((t - t1) * kappa));
}

}  // namespace nongrav_detail

// The named jets of one Marsden evaluation.
template <class S>
struct MarsdenLocals {
  S a1, a2, a3;
  std::optional<Vec3<S>> delayed;
  S rn;
  Vec3<S> h;
  S hn;
  Vec3<S> rhat, nhat, that;
  S rho, u, g, ga;
};

template <ForceScalar S>
std::expected<Vec3<S>, std::string> marsden_nongrav_acceleration(const Vec3<S>& r_h, const Vec3<S>& v_h,
                                                                 const OrbitParams& params, double mu,
                                                                 std::vector<double>* storage) {
  using namespace nongrav_detail;
  using math::value_of;
  if (!params.non_grav) return zero3<S>();
  const orbits::NonGravParams& ng = *params.non_grav;
  // The named jets: in `storage` for large jets when given, else here.
  constexpr bool kLarge = !std::is_same_v<S, double> && sizeof(S) > 64;
  [[maybe_unused]] std::conditional_t<kLarge, char, std::optional<MarsdenLocals<S>>> here;
  MarsdenLocals<S>* locals;
  if constexpr (kLarge) {
    if (storage != nullptr) {
      static_assert(alignof(MarsdenLocals<S>) <= alignof(double));
      const std::size_t need = (sizeof(MarsdenLocals<S>) + sizeof(double) - 1) / sizeof(double);
      if (storage->size() < need) storage->resize(need);
      // The locals hold an optional, so they are constructed in the storage
      // (as the stack copy is) rather than read from whatever bytes it holds.
      static_assert(std::is_trivially_destructible_v<MarsdenLocals<S>>);
      locals = ::new (static_cast<void*>(storage->data())) MarsdenLocals<S>();
    } else {
      locals = new MarsdenLocals<S>();  // without a workspace: off the stack all the same
    }
  } else {
    locals = &here.emplace();
  }
  const std::unique_ptr<MarsdenLocals<S>> owned(kLarge && storage == nullptr ? locals : nullptr);
  auto& [a1, a2, a3, delayed, rn, h, hn, rhat, nhat, that, rho, u, g, ga] = *locals;
  a1 = marsden_coefficient<S>(params, 0, ng.a1);
  a2 = marsden_coefficient<S>(params, 1, ng.a2);
  a3 = marsden_coefficient<S>(params, 2, ng.a3);

  // The distance DT days earlier; a solved DT is delayed even when it is zero,
  // so that its partial comes from the delayed distance.
  delayed.reset();
  if (ng.non_grav_dt && (params.dt_param_index || *ng.non_grav_dt != 0.0)) {
    const S dt = parameter_scalar<S>(*ng.non_grav_dt, params.dt_param_index);
    auto position = delayed_heliocentric_position(r_h, v_h, dt, mu);
    if (!position) return std::unexpected(std::move(position.error()));
    delayed = *position;
  }

  rn = norm(r_h);
  h = math::jet_vec3_cross(r_h, v_h);
  hn = norm(h);
  if (value_of(rn) < kTinyLength || value_of(hn) < kTinyLength) return zero3<S>();
  rhat = {r_h[0] / rn, r_h[1] / rn, r_h[2] / rn};
  nhat = {h[0] / hn, h[1] / hn, h[2] / hn};
  that = math::jet_vec3_cross(nhat, rhat);

  rho = delayed ? norm(*delayed) : rn;
  u = rho / ng.ng_r0;
  g = math::powf(u, -ng.ng_m);
  if (ng.ng_k != 0.0) g = g * math::powf(1.0 + math::powf(u, ng.ng_n), -ng.ng_k);
  ga = g * ng.ng_alpha;
  Vec3<S> out;
  for (int i = 0; i < 3; ++i) out[i] = ga * (a1 * rhat[i] + a2 * that[i] + a3 * nhat[i]);
  return out;
}

template <ForceScalar S>
Vec3<S> srp_acceleration(const Vec3<S>& r_h, const OrbitParams& params) {
  using namespace nongrav_detail;
  if (!params.srp) return zero3<S>();
  const S rho = norm(r_h);
  if (math::value_of(rho) < kTinyLength) return zero3<S>();
  const S amrat = parameter_scalar<S>(params.srp->srp_amrat, params.amrat_param_index);
  const S f = (params.srp->srp_cr * kSolarPressureAu) * amrat / (rho * rho * rho);
  return {f * r_h[0], f * r_h[1], f * r_h[2]};
}

template <ForceScalar S>
Vec3<S> thrust_acceleration(const Vec3<S>& r, const Vec3<S>& v, const Vec3<double>& o, const Vec3<double>& w,
                            const EpochSlot& table, std::span<const PerturberNode> nodes, double t,
                            const OrbitParams& params) {
  using namespace nongrav_detail;
  using math::value_of;
  Vec3<S> total = zero3<S>();
  if (!params.thrust) return total;
  const orbits::ThrustParams& thrust = *params.thrust;

  for (const orbits::ThrustArc& arc : thrust.arcs) {
    const double t0 = arc.start_mjd_tdb, t1 = arc.end_mjd_tdb;
    const double sigma = switching(t, t0, t1, arc.sharpness);
    if (sigma < kArcThreshold) continue;
    const double span = t1 - t0;
    if (!(span >= 0.0)) {
      fault(text::fill("thrust arc clamp bounds out of order: 0 and {}", text::plain(span)));
    }
    const double elapsed = std::min(std::max(t - t0, 0.0), span);
    double mass = arc.mass_kg;
    if (arc.isp_s) {
      mass = arc.mass_kg + (arc.thrust_n / (*arc.isp_s * kStandardGravity)) * (elapsed * -86400.0);
      if (mass <= 0.0) continue;  // the propellant is spent
    }
    const double f = (arc.thrust_n / mass) * kMetresPerSecond2ToAuPerDay2;

    // The steering is relative to the central body's state about the integration origin.
    Vec3<double> b{}, bdot{};
    if (const PerturberNode* body = find_top_level(nodes, arc.central_body)) {
      if (body->state_slot >= kMaxStateSlots) {
        fault("state slot " + text::integer(body->state_slot) + " out of range 0-31");
      }
      const auto& p = table.positions[body->state_slot];
      const auto& pv = table.velocities[body->state_slot];
      b = {p[0] - o[0], p[1] - o[1], p[2] - o[2]};
      bdot = {pv[0] - w[0], pv[1] - w[1], pv[2] - w[2]};
    }
    const Vec3<S> rr{r[0] - b[0], r[1] - b[1], r[2] - b[2]};
    const Vec3<S> vr{v[0] - bdot[0], v[1] - bdot[1], v[2] - bdot[2]};

    Vec3<S> u = zero3<S>();
    if (const auto* rtn = std::get_if<orbits::ConstantRTN>(&arc.steering)) {
      const Vec3<S> h = math::jet_vec3_cross(rr, vr);
      const S rn = norm(rr), hn = norm(h);
      if (!(value_of(rn) < kTinyLength || value_of(hn) < kTinyLength)) {
        const Vec3<S> rhat{rr[0] / rn, rr[1] / rn, rr[2] / rn};
        const Vec3<S> nhat{h[0] / hn, h[1] / hn, h[2] / hn};
        const Vec3<S> that = math::jet_vec3_cross(nhat, rhat);
        const double ca = std::cos(rtn->alpha_rad), sa = std::sin(rtn->alpha_rad);
        const double cb = std::cos(rtn->beta_rad), sb = std::sin(rtn->beta_rad);
        for (int i = 0; i < 3; ++i) u[i] = ca * cb * rhat[i] + sa * cb * that[i] + sb * nhat[i];
      }
    } else if (std::holds_alternative<orbits::VelocityTangent>(arc.steering)) {
      const S vn = norm(vr);
      if (!(value_of(vn) < kTinyLength)) u = {vr[0] / vn, vr[1] / vn, vr[2] / vn};
    } else {
      const orbits::Vector3& p = std::get<orbits::InertialFixed>(arc.steering).direction;
      const double pn = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
      if (!(pn < kTinyLength)) u = {S(p[0] / pn), S(p[1] / pn), S(p[2] / pn)};
    }
    const double k = sigma * f;
    for (int i = 0; i < 3; ++i) total[i] = total[i] + k * u[i];
  }

  // Each correction spread over its arc, so that its time integral is close to Δv.
  const std::size_t corrections = std::min(thrust.dv_corrections.size(), thrust.arcs.size());
  for (std::size_t k = 0; k < corrections; ++k) {
    const orbits::ThrustArc& arc = thrust.arcs[k];
    const double t0 = arc.start_mjd_tdb, t1 = arc.end_mjd_tdb;
    const double sigma = switching(t, t0, t1, arc.sharpness);
    if (!(sigma > kArcThreshold && t1 - t0 > kTinyLength)) continue;
    const double s = sigma / (t1 - t0);
    const orbits::Vector3& dv = thrust.dv_corrections[k];
    for (int i = 0; i < 3; ++i) {
      std::optional<std::uint32_t> index;
      if (k < params.thrust_param_indices.size()) index = params.thrust_param_indices[k][i];
      total[i] = total[i] + s * parameter_scalar<S>(dv[i], index);
    }
  }
  return total;
}

// The explicit instantiation of one scalar type, used by the translation units
// that split the scalar list (third order apart, for compile time).
#define KORVANIS_FORCES_NONGRAV_INSTANCE(T)                                                               \
  template std::expected<Vec3<T>, std::string> marsden_nongrav_acceleration<T>(                          \
      const Vec3<T>&, const Vec3<T>&, const OrbitParams&, double, std::vector<double>*);                  \
  template Vec3<T> srp_acceleration<T>(const Vec3<T>&, const OrbitParams&);                               \
  template Vec3<T> thrust_acceleration<T>(const Vec3<T>&, const Vec3<T>&, const Vec3<double>&,            \
                                          const Vec3<double>&, const EpochSlot&,                          \
                                          std::span<const PerturberNode>, double, const OrbitParams&);

}  // namespace korvanis::forces
