// Definition of the right-hand side, included only by the files that
// instantiate it (equations_of_motion.cpp, equations_of_motion_order3.cpp).
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <span>
#include <type_traits>
#include <utility>

#include "forces/equations_of_motion.h"
#include "forces/harmonics.h"
#include "forces/nongrav_impl.h"
#include "forces/perturber_states.h"
#include "forces/point_mass.h"
#include "math/jet.h"
#include "text/fault.h"
#include "text/format.h"

namespace korvanis::forces {

namespace eom_detail {

template <class S>
[[gnu::always_inline]] inline void add_into(Vec3<S>& a, const Vec3<S>& b) noexcept {
  a = {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
}

// Adds the origin body's acceleration due to a mass gm at delta from it,
// −gm·delta/|delta|³, to the values of a: the attraction is the origin's, so it
// carries no partials. Skipped at |delta| ≤ 1e-30.
template <class S>
[[gnu::always_inline]] inline void add_indirect(Vec3<S>& a, const Vec3<double>& delta, double gm) noexcept {
  const double s = delta[0] * delta[0] + delta[1] * delta[1] + delta[2] * delta[2];
  const double rho = std::sqrt(s);
  if (!(rho > kTinyLength)) return;
  const double f = -gm / (rho * s);
  for (int i = 0; i < 3; ++i) a[i] += delta[i] * f;
}

inline Vec3<double> minus(const Vec3<double>& a, const Vec3<double>& b) noexcept {
  return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}

// The GM-weighted centre of a node and its satellites:
// (own GM × position + Σ satellite GM × satellite position) / tree GM.
inline Vec3<double> weighted_centre(const PerturberNode& node, double tree_gm, const EpochSlot& slot) noexcept {
  const auto& p = slot.positions[node.state_slot];
  Vec3<double> sum{node.gm * p[0], node.gm * p[1], node.gm * p[2]};
  for (const PerturberNode& s : node.satellites) {
    const auto& q = slot.positions[s.state_slot];
    sum = {sum[0] + s.gm * q[0], sum[1] + s.gm * q[1], sum[2] + s.gm * q[2]};
  }
  return {sum[0] / tree_gm, sum[1] / tree_gm, sum[2] / tree_gm};
}

[[noreturn]] void stale_plan_fault();

// A block of variational_dynamics on second- and third-order jets runs in a
// frame of its own, so that the jets it holds are not added to the caller's
// frame: on third-order jets over nine variables every jet is 1,768 bytes,
// and the blocks' frames together would not fit a worker's stack beside the
// step driver. On doubles and first-order jets the frames are small and the
// blocks are inlined: a call per point-mass node and per term costs more than
// the term's own arithmetic. The operations are the same either way.
template <class S>
inline constexpr bool kBlocksApart = !(std::is_same_v<S, double> || is_first_order_jet_v<S>);

template <class F, class... A>
[[gnu::noinline]] decltype(auto) call_apart(const F& f, A&&... a) {
  return f(std::forward<A>(a)...);
}

template <class S, class F>
struct Block {
  F f;
  template <class... A>
  [[gnu::always_inline]] decltype(auto) operator()(A&&... a) const {
    if constexpr (kBlocksApart<S>) {
      return call_apart(f, std::forward<A>(a)...);
    } else {
      return f(std::forward<A>(a)...);
    }
  }
};

template <class S, class F>
[[gnu::always_inline]] inline Block<S, F> block(F f) {
  return Block<S, F>{f};
}

// Room for up to N values of T, left unset until written: the lists of one
// evaluation, which zeroing would cost more than filling.
template <class T, std::size_t N>
class Scratch {
 public:
  Scratch() {}
  T* data() noexcept { return v_; }
  T& operator[](std::size_t i) noexcept { return v_[i]; }

 private:
  union {
    T v_[N];
  };
};

}  // namespace eom_detail

template <ForceScalar S>
std::expected<void, std::string> variational_dynamics(Vec3<S>& out, const DynamicalSystem& system, const Vec3<S>& r,
                                                      const Vec3<S>& v, const OrbitParams& params,
                                                      const ForcePlan& plan, ForceEvalWorkspace& workspace, double t) {
  using namespace eom_detail;
  if (plan.system != &system || plan.node_count != system.perturbers.size() ||
      plan.excluded_count != params.excluded_perturbers.size() ||
      plan.arc_count != (params.thrust ? params.thrust->arcs.size() : 0)) {
    stale_plan_fault();
  }

  // 2. The origin: a top-level node, or the barycentre.
  std::size_t origin_index = plan.node_count;
  if (params.origin) {
    for (std::size_t i = 0; i < plan.node_count; ++i) {
      if (origins_match(system.perturbers[i].origin, *params.origin)) {
        origin_index = i;
        break;
      }
    }
  }
  const bool has_origin = origin_index < plan.node_count;

  // 1. Every body's position at t from the cache, and the velocities read
  // below: with an origin body its own and, for its relativistic correction,
  // those of the list's first two entries (the first is dropped when it is the
  // origin itself).
  VelocityMask velocities = plan.velocities;
  if (has_origin) {
    velocities |= VelocityMask{1} << system.perturbers[origin_index].state_slot;
    for (std::size_t k = 0; k < plan.point_mass_count && k < 2; ++k)
      velocities |= VelocityMask{1} << plan.point_masses[k].state_slot;
  }
  const auto filled = perturber_states_at(system, workspace, t, velocities);
  if (!filled) return std::unexpected(filled.error().to_string());
  EpochSlot& slot = workspace.epoch_slot(*filled);
  Vec3<double> o{}, w{};
  if (has_origin) {
    const std::uint64_t k = system.perturbers[origin_index].state_slot;
    o = slot.positions[k];
    w = slot.velocities[k];
  }

  Vec3<S> a{S(0.0), S(0.0), S(0.0)};

  // Each block below is a block<S> (a frame of its own on large jets).

  // 3. The Sun's post-Newtonian field at the barycentric state, less the origin body's own.
  if (system.relativistic && plan.point_mass_count > 0) block<S>([&]() {
    // The list and the Sun's field depend on the epoch and the plan alone:
    // once per slot.
    auto& list = slot.point_masses;
    if (slot.sun_field_plan != plan.id || plan.id == 0) {
      for (std::size_t k = 0; k < plan.point_mass_count; ++k) {
        const GmListEntry& e = plan.point_masses[k];
        list[k] = PointMass{e.gm, slot.positions[e.state_slot], {}};
      }
      const SunField f = sun_field_of(std::span<const PointMass>(list.data(), plan.point_mass_count));
      slot.sun_field_acc = f.acc;
      slot.sun_field_pot = f.pot;
      slot.sun_field_plan = plan.id;
    }
    // The Sun's velocity, and the next entry's for an origin at the Sun
    // (which drops the Sun from its own list below), as the slot holds them.
    for (std::size_t k = 0; k < plan.point_mass_count && k < 2; ++k)
      list[k].velocity = slot.velocities[plan.point_masses[k].state_slot];
    const std::span<const PointMass> masses(list.data(), plan.point_mass_count);
    const SunField field{slot.sun_field_acc, slot.sun_field_pot};
    const auto add_field = block<S>([&](const Vec3<S>& big_r, const Vec3<S>& big_v) {
      add_into(a, point_mass_relativistic_acceleration<S>(big_r, big_v, masses, &field));
    });
    if (has_origin) {
      block<S>([&]() {
        add_field(Vec3<S>{r[0] + o[0], r[1] + o[1], r[2] + o[2]}, Vec3<S>{v[0] + w[0], v[1] + w[1], v[2] + w[2]});
      })();
    } else {
      add_field(r, v);  // barycentric already: R = r, V = v
    }
    if (has_origin) {
      Scratch<PointMass, kMaxStateSlots> others;
      std::size_t n = 0;
      for (std::size_t k = 0; k < plan.point_mass_count; ++k) {
        const Vec3<double> d = minus(list[k].position, o);
        if (d[0] * d[0] + d[1] * d[1] + d[2] * d[2] > kTinyLength) others[n++] = list[k];
      }
      const Vec3<double> own = point_mass_relativistic_acceleration<double>(o, w, std::span(others.data(), n));
      for (int i = 0; i < 3; ++i) a[i] -= own[i];
    }
  })();

  // 4-6. The orbit's own parameterised forces.
  if (plan.sun >= 0 && (params.non_grav || params.srp)) {
    const auto own = block<S>([&]() -> std::expected<void, std::string> {
      const std::uint64_t k = system.perturbers[static_cast<std::size_t>(plan.sun)].state_slot;
      const auto& s = slot.positions[k];
      const auto& sv = slot.velocities[k];
      const Vec3<S> r_h{(r[0] + o[0]) - s[0], (r[1] + o[1]) - s[1], (r[2] + o[2]) - s[2]};
      if (params.non_grav) {
        const Vec3<S> v_h{(v[0] + w[0]) - sv[0], (v[1] + w[1]) - sv[1], (v[2] + w[2]) - sv[2]};
        auto marsden = marsden_nongrav_acceleration<S>(r_h, v_h, params, plan.sun_tree_gm, &workspace.jets);
        if (!marsden) return std::unexpected(std::move(marsden.error()));
        add_into(a, *marsden);
      }
      if (params.srp) block<S>([&]() { add_into(a, srp_acceleration<S>(r_h, params)); })();
      return {};
    })();
    if (!own) return own;
  }
  if (params.thrust && !params.thrust->arcs.empty()) {
    block<S>([&]() { add_into(a, thrust_acceleration<S>(r, v, o, w, slot, system.perturbers, t, params)); })();
  }

  // 8. The nodes' gravity. Point masses without an origin body are gathered in
  // runs and summed two at a time; every other term is added where it falls, so
  // the values are summed in node order either way.
  const PerturberPositions positions(slot.positions);
  NewtonianSum<S> newton(r);
  Scratch<PointTerm, kMaxStateSlots> run;
  std::size_t run_length = 0;
  const auto flush = block<S>([&]() {
    if (run_length > 0) newton.add(a, std::span<const PointTerm>(run.data(), run_length));
    run_length = 0;
  });
  const auto point = block<S>([&](const Vec3<double>& q, double gm) {
    if (has_origin) {
      newton.add(a, q, gm);
    } else {
      run[run_length++] = PointTerm{q, gm};
    }
  });
  const auto full = block<S>([&](const PerturberNode& node) {
    Vec3<S> term;
    spherical_harmonics_acceleration<S>(term, node, positions, r, o, workspace.harmonics, t);
    return term;
  });
  const auto add_full = block<S>([&](const PerturberNode& node) { add_into(a, full(node)); });

  for (std::size_t i = 0; i < plan.node_count; ++i) {
    const PlannedNode& p = plan.nodes[i];
    if (p.form == NodeForm::Excluded) continue;
    const PerturberNode& node = *p.node;

    if (p.form == NodeForm::Point) {
      point(minus(slot.positions[node.state_slot], o), p.tree_gm);
    } else if (p.form == NodeForm::Full) {
      flush();
      add_full(node);
    } else {
      const Vec3<double> centre = p.form == NodeForm::HillAtCentre ? weighted_centre(node, p.tree_gm, slot)
                                                                   : slot.positions[node.state_slot];
      const Vec3<double> q = minus(centre, o);
      const double h = node.hill_radius;
      const Vec3<double> dv{math::value_of(r[0]) - q[0], math::value_of(r[1]) - q[1], math::value_of(r[2]) - q[2]};
      const double dist = std::sqrt(dv[0] * dv[0] + dv[1] * dv[1] + dv[2] * dv[2]);
      if (h > dist) {
        flush();
        add_full(node);
      } else if (dist > 3.0 * h) {
        point(q, p.tree_gm);
      } else {
        // Between one and three Hill radii: (1 − σ)·full + σ·point with the
        // smooth step σ = x²(3 − 2x) of x = (|d| − h)/(3h − h), a jet.
        flush();
        block<S>([&]() {
          const Vec3<S> d{r[0] - q[0], r[1] - q[1], r[2] - q[2]};
          const Vec3<S> f = full(node);
          const Vec3<S> pm = jet_central_acceleration(d, p.tree_gm);
          S sigma(0.0);
          if (h >= dist) {
            sigma = S(0.0);
          } else if (dist >= 3.0 * h) {
            sigma = S(1.0);
          } else {
            const S x = (math::sqrt(math::jet_vec3_norm_squared(d)) - h) / (3.0 * h - h);
            sigma = x * x * (3.0 - 2.0 * x);
          }
          const S keep = 1.0 - sigma;
          add_into(a, Vec3<S>{keep * f[0] + sigma * pm[0], keep * f[1] + sigma * pm[1], keep * f[2] + sigma * pm[2]});
        })();
      }
    }

    // The origin body's acceleration due to this node, each mass once.
    if (has_origin) {
      if (i != origin_index) add_indirect(a, minus(slot.positions[node.state_slot], o), node.gm);
      for (const PerturberNode& s : node.satellites) add_indirect(a, minus(slot.positions[s.state_slot], o), s.gm);
    }
  }
  flush();
  newton.finish(a);
  out = a;
  return {};
}

// The explicit instantiation of one scalar type, used by the translation units
// that split the scalar list (third order apart, for compile time).
#define KORVANIS_FORCES_EOM_INSTANCE(T)                                                                       \
  template std::expected<void, std::string> variational_dynamics<T>(                                        \
      Vec3<T>&, const DynamicalSystem&, const Vec3<T>&, const Vec3<T>&, const OrbitParams&, const ForcePlan&, \
      ForceEvalWorkspace&, double);

}  // namespace korvanis::forces
