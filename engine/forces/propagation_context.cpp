/*
 * Answers what an integrator asks between force evaluations: how long a step may be near a body or
 * a thrust arc, which body's sphere holds the object, and which plan goes with the parameters. The
 * position queries share one path: the position is shifted from the current origin to the
 * barycentre, then compared with perturber positions read from an epoch slot of the caller's
 * workspace. That workspace is filled on demand, so it is passed as mutable although the queries
 * leave the system and the parameters alone. The members of PropagationContext keep a copy of the
 * parameters beside the plan made from them.
 */
#include "forces/propagation_context.h"

#include <cmath>
#include <limits>

#include "math/constants.h"

namespace korvanis::forces {

using coords::Origin;

namespace {

// 2π and ln(10^15): outside [start − w, end + w] with w = ln(10^15)/(2s) an
// arc's switching value is below about 1e-15.
using math::kTwoPi;
constexpr double kLn1e15 = 34.53877639491069;
constexpr double kMinThrustBound = 1e-9;

// Every body's position at t from the cache, with the velocities asked for, or
// null when it cannot be filled.
const EpochSlot* states(const DynamicalSystem& system, ForceEvalWorkspace& workspace, double t,
                        VelocityMask velocities = 0) {
  auto filled = perturber_states_at(system, workspace, t, velocities);
  if (!filled) return nullptr;
  // The pointer aims into the workspace and owns nothing, so it must not outlive that workspace.
  return &workspace.epoch_slot(*filled);
}

// Makes a position relative to the current origin barycentric; false when the
// origin's state cannot be had at t. An origin that is no top-level node
// leaves the position as it is.
bool to_barycentre(const DynamicalSystem& system, const OrbitParams& params, ForceEvalWorkspace& workspace, double t,
                   std::array<double, 3>& position) {
  // With no origin set, the position is taken to be barycentric already.
  if (!params.origin) return true;
  const PerturberNode* origin = find_top_level(system.perturbers, *params.origin);
  if (origin == nullptr) return true;
  const EpochSlot* slot = states(system, workspace, t);
  if (slot == nullptr) return false;
  const auto& o = slot->positions[origin->state_slot];
  position = {position[0] + o[0], position[1] + o[1], position[2] + o[2]};
  return true;
}

double squared_distance(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  const double x = a[0] - b[0], y = a[1] - b[1], z = a[2] - b[2];
  return x * x + y * y + z * z;
}

}  // namespace

double encounter_step_limit(const DynamicalSystem& system, const std::array<double, 3>& position,
                            const OrbitParams& params, ForceEvalWorkspace& workspace, double t) {
  const double divisor = system.encounter_timescale_divisor;
  if (std::isinf(divisor)) return 0.0;
  std::array<double, 3> p = position;
  if (!to_barycentre(system, params, workspace, t, p)) return 0.0;

  // Every body's position from the one epoch slot at t (none: no body bounds the step).
  const EpochSlot* slot = states(system, workspace, t);
  if (slot == nullptr) return 0.0;
  // The least d³/GM: the period 2π·√(d³/GM), rounded at each operation, never
  // decreases as d³/GM grows, so the root and the factor are taken once, of
  // the least.
  double m = std::numeric_limits<double>::max();
  // Whether the body bounded the step's candidates (d > 0, GM > 0).
  const auto visit = [&](const PerturberNode& body) {
    if (is_excluded(params, body.origin)) return false;
    const double d2 = squared_distance(p, slot->positions[body.state_slot]);
    // Written as a negated conjunction so that a NaN distance or GM is turned away as well; a
    // plain d2 <= 0 test would let it through to the division.
    if (!(d2 > 0.0 && body.gm > 0.0)) return false;
    const double d = std::sqrt(d2);
    m = std::min(m, d2 * d / body.gm);
    return true;
  };
  // The search goes one level down: satellites of a satellite are not visited.
  for (const PerturberNode& node : system.perturbers) {
    if (!visit(node)) continue;
    for (const PerturberNode& satellite : node.satellites) visit(satellite);
  }
  // An untouched starting value means that no body took part; without this test its root would
  // come back as a huge but finite bound.
  if (m == std::numeric_limits<double>::max()) return 0.0;
  // Example: a body with GM = 2.959e-4 at d = 1 AU gives m ≈ 3379, a period of about 365 days and,
  // with a divisor of 1000, a bound of about 0.365 day.
  return kTwoPi * std::sqrt(m) / divisor;
}

std::optional<double> thrust_arc_active_ahead(const orbits::ThrustParams& thrust, double t, double direction) {
  std::optional<double> best;
  for (std::size_t i = 0; i < thrust.arcs.size(); ++i) {
    const orbits::ThrustArc& arc = thrust.arcs[i];
    const double s = arc.sharpness;
    // Δv corrections pair with arcs by index, so an arc of zero thrust still counts while a
    // correction exists at its position. The negation also drops a NaN sharpness.
    if (!((arc.thrust_n != 0.0 || i < thrust.dv_corrections.size()) && s > 0.0)) continue;
    // Example: s = 10 per day gives w = 34.54/20 ≈ 1.73 days on either side of the arc.
    const double w = kLn1e15 / (2.0 * s);
    const double lo = arc.start_mjd_tdb - w, hi = arc.end_mjd_tdb + w;
    if (!(hi - lo > 0.0)) continue;
    // For a one-day arc with s = 10 the window is about 4.45 days, so b = min(0.139, 0.2) = 0.139
    // day.
    double b = std::fmin((hi - lo) / 32.0, 2.0 / s);
    if (std::isnan(b)) b = (hi - lo) / 32.0;
    double bound;
    // A direction of zero counts as forward.
    if (direction >= 0.0) {
      if (t >= hi) continue;
      if (lo > t) {
        // Close to the window the distance left shrinks towards zero; taking at least b stops the
        // steps from shrinking with it. With 0.001 day to go and b = 0.139 the bound is 0.139.
        bound = std::fmax(lo - t, b);
        if (std::isnan(bound)) bound = lo - t;
      } else {
        bound = b;
      }
    } else {
      // Backward in time the edges swap roles: the arc is finished once t has reached lo, and the
      // distance to it is measured from hi.
      if (lo >= t) continue;
      if (t > hi) {
        bound = std::fmax(t - hi, b);
        if (std::isnan(bound)) bound = t - hi;
      } else {
        bound = b;
      }
    }
    bound = std::fmax(bound, kMinThrustBound);
    best = best ? std::min(*best, bound) : bound;
  }
  return best;
}

std::optional<ContainingSphere> containing_sphere_of_influence(const DynamicalSystem& system,
                                                               const std::array<double, 3>& position,
                                                               const OrbitParams& params,
                                                               ForceEvalWorkspace& workspace, double t) {
  std::array<double, 3> p = position;
  if (!to_barycentre(system, params, workspace, t, p)) return std::nullopt;
  const PerturberNode* chosen = nullptr;
  double nearest = 0.0;
  for (const PerturberNode& node : system.perturbers) {
    // An infinite Hill radius, which the system builder gives the Sun, is ruled out here, so the
    // Sun is never reported as a containing body.
    if (!(node.gm > 0.0 && std::isfinite(node.hill_radius)) || is_excluded(params, node.origin)) continue;
    const EpochSlot* slot = states(system, workspace, t);
    if (slot == nullptr) continue;
    const double d = std::sqrt(squared_distance(p, slot->positions[node.state_slot]));
    // The strict comparison keeps the earlier node when two are equally near.
    if (d > 0.0 && d < 0.5 * node.hill_radius && (chosen == nullptr || d < nearest)) {
      chosen = &node;
      nearest = d;
    }
  }
  if (chosen == nullptr) return std::nullopt;
  // Velocities are asked for only now, and for the chosen body alone through a one-bit mask; the
  // search above needed positions only. Position and velocity are then both read from this newly
  // returned slot.
  const EpochSlot* slot = states(system, workspace, t, VelocityMask{1} << chosen->state_slot);
  if (slot == nullptr) return std::nullopt;
  return ContainingSphere{chosen->name,
                          chosen->origin,
                          chosen->gm,
                          slot->positions[chosen->state_slot],
                          slot->velocities[chosen->state_slot],
                          chosen->hill_radius};
}

std::optional<EncounterBody> surface_bodies_au(const DynamicalSystem& system, const OrbitParams& params) {
  if (!params.origin) return std::nullopt;
  const PerturberNode* node = find_top_level(system.perturbers, *params.origin);
  if (node == nullptr) return std::nullopt;
  return encounter_body(*node, system.frame, ZoneRule::CurrentOrigin);
}

std::expected<PropagationContext, OrbitParamsError> PropagationContext::create(const DynamicalSystem& system,
                                                                               OrbitParams params) {
  // Planning has to come before the return below, which moves the parameters away.
  auto plan = plan_forces(system, params);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return PropagationContext(system, std::move(params), std::move(*plan));
}

std::expected<void, OrbitParamsError> PropagationContext::replan() {
  auto plan = plan_forces(*system_, params_);
  if (!plan) return std::unexpected(std::move(plan.error()));
  // Reached only on success: after an error the former plan stays in place while params_ keeps its
  // changed values.
  plan_ = std::move(*plan);
  return {};
}

std::vector<EncounterBody> PropagationContext::encounter_bodies() const {
  std::vector<EncounterBody> out;
  for (const PerturberNode& node : system_->perturbers) collect_encounter_bodies(node, system_->frame, out);
  return out;
}

}  // namespace korvanis::forces
