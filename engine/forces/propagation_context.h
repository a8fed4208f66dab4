// The per-orbit view of a force model through which the integrators and the
// event detectors reach it: the orbit's `OrbitParams` and their `ForcePlan`, a
// reference to the shared `DynamicalSystem`, and the orbit's own
// `ForceEvalWorkspace` (a copy of the system's template).
//
// One context is built for each orbit and lives as long as that orbit's
// integration, on the one thread that integrates it; it takes no locks. The
// system must outlive it. Building one copies the workspace template (one
// allocation) and plans the parameters; evaluations allocate nothing.
//
// Units: AU, AU/day, days, MJD TDB; positions passed in are the object's
// position relative to the current integration origin, in the system's
// integration frame, as plain doubles (the value parts of the state).
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "coords/origin.h"
#include "forces/encounter_body.h"
#include "forces/equations_of_motion.h"
#include "forces/orbit_params.h"
#include "forces/perturber_states.h"
#include "forces/system.h"
#include "forces/workspace.h"

namespace korvanis::forces {

// The top-level body whose sphere the object is inside (its Hill sphere halved).
struct ContainingSphere {
  std::string name;
  coords::Origin origin = coords::Origin::SolarSystemBarycenter;
  double gm = 0.0;                  // AU³/day²
  std::array<double, 3> position{};  // barycentric, AU
  std::array<double, 3> velocity{};  // barycentric, AU/day
  double hill_radius = 0.0;          // AU

  bool operator==(const ContainingSphere&) const = default;
};

// The shortest two-body period 2π·√(d³/GM) about the bodies at their current
// distances d from the object, divided by the system's encounter divisor: a
// bound on the step, in days; 0.0 for none. Visits the top-level nodes in order
// and, for a node that took part, its satellites, each with its own GM; a body
// that is excluded, whose state is not to be had at t, at distance 0 or with a
// GM ≤ 0 does not bound the step (a node skipped so skips its satellites). An
// infinite divisor gives 0.0 without looking at any body.
double encounter_step_limit(const DynamicalSystem& system, const std::array<double, 3>& position,
                            const OrbitParams& params, ForceEvalWorkspace& workspace, double t);

// The step bound (days) that keeps the integrator from stepping over a thrust
// arc's switching edges in the direction of time given by the sign of
// `direction`: up to the smoothed window [start − w, end + w]
// (w = ln(10^15)/(2s), outside which the arc is below 1e-15) when it lies
// ahead, within it at most min(window/32, 2/s); at least 1e-9. None when no arc
// with thrust (or with a Δv correction) and a positive sharpness lies ahead.
std::optional<double> thrust_arc_active_ahead(const orbits::ThrustParams& thrust, double t, double direction);

// The nearest top-level body with a positive GM and a finite Hill radius that
// the object is inside half the Hill radius of (distance above 0), with its
// state at t; none when there is none or its state is not to be had. Excluded
// perturbers never contain the object: it is never integrated about them.
std::optional<ContainingSphere> containing_sphere_of_influence(const DynamicalSystem& system,
                                                               const std::array<double, 3>& position,
                                                               const OrbitParams& params,
                                                               ForceEvalWorkspace& workspace, double t);

// The encounter record of the top-level node of the current origin (its zone
// radius min(3 × Hill radius, 0.5) AU, 0.387 AU for an infinite one); none
// without an origin or when it names no top-level node.
std::optional<EncounterBody> surface_bodies_au(const DynamicalSystem& system, const OrbitParams& params);

class PropagationContext {
 public:
  // The context of one orbit: checks and plans its parameters (the errors of
  // `plan_forces`) and copies the system's workspace template.
  static std::expected<PropagationContext, OrbitParamsError> create(const DynamicalSystem& system,
                                                                    OrbitParams params);

  // The acceleration (variational_dynamics) of the object at r, v relative to
  // the current origin, at t.
  template <ForceScalar S>
  std::expected<void, std::string> derivatives(Vec3<S>& out, const Vec3<S>& r, const Vec3<S>& v, double t) {
    return variational_dynamics<S>(out, *system_, r, v, params_, plan_, workspace_, t);
  }

  static constexpr std::string_view type_name() { return "PropagationContext"; }

  // The records of every top-level node in order, each followed by its
  // satellites depth first.
  std::vector<EncounterBody> encounter_bodies() const;
  // The record of the current origin's node (surface_bodies_au).
  std::optional<EncounterBody> surface_bodies() const { return surface_bodies_au(*system_, params_); }
  // `body`'s state relative to the current origin at t (perturber_state_at).
  std::optional<PerturberState> perturber_state(const coords::Origin& body, double t) {
    return perturber_state_at(*system_, body, params_.origin, workspace_, t);
  }
  // `body`'s position relative to the current origin at t from the perturber
  // cache (perturber_position_at): what the origin-switch check reads.
  std::optional<std::array<double, 3>> perturber_position(const coords::Origin& body, double t) {
    return perturber_position_at(*system_, nodes_, position_memo_, body, params_.origin, workspace_, t);
  }
  // The GM of the first top-level node matching `body`; satellites are not searched.
  std::optional<double> find_perturber(const coords::Origin& body) const {
    const PerturberNode* node = nodes_.top_level(body);
    if (node == nullptr) return std::nullopt;
    return node->gm;
  }
  // The GM of the first node matching `body`, each top-level node before its
  // satellites: the Moon is found as the Earth's satellite.
  std::optional<double> body_gm(const coords::Origin& body) const {
    const PerturberNode* node = nodes_.any(body);
    if (node == nullptr) return std::nullopt;
    return node->gm;
  }

  const std::optional<coords::Origin>& current_origin() const { return params_.origin; }
  // Changes only the origin; the caller recomputes the state about it.
  void set_current_origin(const std::optional<coords::Origin>& origin) { params_.origin = origin; }

  double encounter_step_limit(const std::array<double, 3>& position, double t) {
    return forces::encounter_step_limit(*system_, position, params_, workspace_, t);
  }
  std::optional<double> thrust_active_ahead(double t, double direction) const {
    if (!params_.thrust) return std::nullopt;
    return thrust_arc_active_ahead(*params_.thrust, t, direction);
  }
  std::optional<ContainingSphere> containing_sphere(const std::array<double, 3>& position, double t) {
    return containing_sphere_of_influence(*system_, position, params_, workspace_, t);
  }

  const DynamicalSystem& system() const { return *system_; }
  const OrbitParams& params() const { return params_; }
  const ForcePlan& plan() const { return plan_; }
  ForceEvalWorkspace& workspace() { return workspace_; }

  // The parameters to change between evaluations: coefficient values, DT,
  // AMRAT, Δv corrections, jet indices and the origin may change freely; after
  // a change of the excluded perturbers or the thrust arcs call replan(), or
  // the next evaluation faults.
  OrbitParams& mutable_params() { return params_; }
  std::expected<void, OrbitParamsError> replan();

 private:
  PropagationContext(const DynamicalSystem& system, OrbitParams params, ForcePlan plan)
      : params_(std::move(params)), plan_(std::move(plan)), system_(&system), workspace_(system.workspace),
        nodes_(system) {}

  OrbitParams params_;
  ForcePlan plan_;
  const DynamicalSystem* system_;
  ForceEvalWorkspace workspace_;
  NodeIndex nodes_;  // the system's nodes by origin, for the per-step look-ups
  PositionMemo position_memo_;
};

}  // namespace korvanis::forces
