// Setting up one orbit's integration: the first trajectory point from the
// force model, and the IntegratorState that the step driver (driver.h) carries
// from one call to the next.
//
// The code is generic over the state scalar and over the orbit's context. The
// context is a forces::PropagationContext in the engine; tests may pass any
// type with the same members (IntegrationContext below), which is how a plain
// two-body field is put under the driver.
//
// Memory: everything a step touches that is larger than a few doubles (the
// Gauss-Radau or DOP853 state, the step workspaces, the driver's saved copy of
// the step memory and its working points) lives in heap blocks made here, once
// per run; the driver allocates nothing per step unless the caller asks for
// dense records or kept states. For third-order jets these blocks are tens of
// kilobytes, too big for a worker's stack.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "coords/origin.h"
#include "forces/encounter_body.h"
#include "forces/perturber_states.h"
#include "forces/scalars.h"
#include "integrators/attempt.h"
#include "integrators/dop853.h"
#include "integrators/driver_error.h"
#include "integrators/events.h"
#include "integrators/gauss_radau.h"
#include "integrators/point.h"
#include "math/jet.h"
#include "text/format.h"

namespace korvanis::integrators {

// What the driver needs of an orbit's context (forces::PropagationContext).
template <class C, class S>
concept IntegrationContext = requires(C& c, Vec3<S>& a, const Vec3<S>& x, const Vec3<S>& v, double t,
                                      const std::array<double, 3>& position, const coords::Origin& body,
                                      const std::optional<coords::Origin>& origin) {
  { c.derivatives(a, x, v, t) } -> std::same_as<std::expected<void, std::string>>;
  { c.encounter_step_limit(position, t) } -> std::convertible_to<double>;
  { c.thrust_active_ahead(t, 1.0) } -> std::same_as<std::optional<double>>;
  { c.current_origin() } -> std::convertible_to<std::optional<coords::Origin>>;
  c.set_current_origin(origin);
  { c.perturber_state(body, t) } -> std::same_as<std::optional<forces::PerturberState>>;
  { c.find_perturber(body) } -> std::same_as<std::optional<double>>;
};

enum class IntegratorKind : std::uint8_t { Gr15 = 0, Dop853 = 1 };

// The settings of the propagation configuration the setup reads. Absent steps
// are derived from the osculating two-body period of the start.
struct IntegratorConfig {
  std::optional<double> dt_initial;  // days
  std::optional<double> dt_min;      // days
  double epsilon = 1e-9;
  std::uint64_t max_steps = 10000000;
  bool detect_events = false;
  std::uint8_t detector_flags = 0;  // the capture radius rule of the Capture detectors
  // Close-approach zones alone, for the bodies allowed by the list (absent:
  // all) less the excluded perturbers.
  bool detect_close_approaches = false;
  std::optional<std::vector<coords::Origin>> close_approach_bodies;
  std::vector<coords::Origin> excluded_perturbers;
  IntegratorKind integrator = IntegratorKind::Gr15;  // first-order jets always take Gr15
  // Re-centre the integration on a body while its pull dominates, for the
  // bodies the close-approach rule above admits; η is the hysteresis fraction.
  bool origin_switching = false;
  double origin_switch_hysteresis = 0.2;
};

// A configuration the driver cannot run with.
struct IntegratorConfigError {
  std::string text;
};

// The driver's own working set beside the Gauss-Radau state: the step memory
// saved before each attempt (put back on rejection) and the working points.
template <StateScalar S>
struct Gr15Saved {
  Gr15Coefficients<S> b{}, g{};
  Vec3<S> csx{}, csv{}, csx_start{}, csv_start{};
  std::optional<TrajectoryPoint<S>> last_dense;
  double dt_last = 0.0;
};

template <StateScalar S>
struct DriverBlock {
  TrajectoryPoint<S> point;     // the current point of a call
  TrajectoryPoint<S> next;      // the end of the attempt
  TrajectoryPoint<S> previous;  // the start of the accepted step, for the detectors
  Gr15Saved<S> saved;
  StepAttempt<S> attempt;  // DOP853 attempts write here
  // The accepted step's dense record while the detectors read it, and the
  // Gauss-Radau record it is copied from: for third-order jets each is over
  // 100 KiB, so neither may be a local of the driver.
  Gr15DenseRecord<S> gr15_record;
  std::optional<DenseStep<S>> record;
};

template <StateScalar S>
struct IntegratorState {
  IntegratorKind kind = IntegratorKind::Gr15;
  std::unique_ptr<Gr15State<S>> gr15;  // kind Gr15
  std::unique_ptr<Gr15Workspace<S>> gr15_workspace;
  std::unique_ptr<Dop853State<S>> dop853;  // kind Dop853
  std::unique_ptr<Dop853Workspace<S>> dop853_workspace;
  std::unique_ptr<DriverBlock<S>> block;

  EventRegistry<S> registry;
  std::string orbit_id;
  std::optional<std::string> object_id;
  bool registry_built = false;

  // Compensation of the running epoch sum (Kahan): the epoch is kept within
  // one rounding of the start plus the sum of the steps taken, where plain
  // t + dt drifts by a rounding per step (1e-9 day over 20,000 steps at MJD
  // 60000). Zero after landing on a requested epoch.
  double t_compensation = 0.0;
  // Outcomes of the detectors for one step, kept for its capacity.
  std::vector<DetectorOutcome<S>> outcomes;

  double dt_initial() const noexcept { return kind == IntegratorKind::Gr15 ? gr15->dt_initial : dop853->dt_initial; }
  double dt_min() const noexcept { return kind == IntegratorKind::Gr15 ? gr15->dt_min : dop853->dt_min; }
  std::uint64_t max_steps() const noexcept {
    return kind == IntegratorKind::Gr15 ? gr15->max_steps : dop853->max_steps;
  }
  std::uint64_t rhs_evaluations() const noexcept {
    return kind == IntegratorKind::Gr15 ? gr15->rhs_evaluations : dop853->evaluations;
  }
};

inline constexpr double kSolarGm = 0.00029591220828411956;  // AU³/day², DE440

// Non-finite doubles anywhere in a vector (values and partials).
template <StateScalar S>
bool all_finite(const Vec3<S>& v) noexcept {
  const double* p = flat(v);
  for (int i = 0; i < vec3_doubles<S>; ++i)
    if (!std::isfinite(p[i])) return false;
  return true;
}

}  // namespace korvanis::integrators

namespace korvanis::events {
// Appends CentralPeriapse, then the detectors of each encounter body in order
// (Capture under `capture_rule`), then those of the current origin's body
// unless it is among them already: each body's detectors are registered once.
// Defined by the events module (events/registry.cpp) for the force model's
// scalar types.
template <class S>
void build_event_registry(integrators::EventRegistry<S>& registry, std::span<const forces::EncounterBody> bodies,
                          const std::optional<forces::EncounterBody>& current_origin_body, std::uint8_t capture_rule);
// Appends a CloseApproachZone for each encounter body that the allowed list
// (absent: every body) less the excluded perturbers admits, except the Sun,
// bodies without a finite positive zone radius and bodies whose zone the
// registry watches already.
template <class S>
void register_close_approach_detectors(integrators::EventRegistry<S>& registry,
                                       std::span<const forces::EncounterBody> bodies,
                                       const std::optional<std::vector<coords::Origin>>& allowed,
                                       std::span<const coords::Origin> excluded);
// Appends one OriginSwitchZone for each candidate, parent the barycentre,
// except the Sun and bodies whose GM is not finite and positive.
template <integrators::StateScalar S>
void register_origin_switch_detectors(integrators::EventRegistry<S>& registry,
                                      std::span<const forces::EncounterBody> candidates, double eta);
}  // namespace korvanis::events

namespace korvanis::integrators {

// The standard detectors of a run, for a context that knows its encounter
// bodies (forces::PropagationContext); a context that does not gets none.
template <StateScalar S, class Context>
void build_event_registry(EventRegistry<S>& registry, Context& context, std::uint8_t capture_rule) {
  if constexpr (requires {
                  { context.encounter_bodies() } -> std::convertible_to<std::vector<forces::EncounterBody>>;
                  { context.surface_bodies() } -> std::convertible_to<std::optional<forces::EncounterBody>>;
                }) {
    const std::vector<forces::EncounterBody> bodies = context.encounter_bodies();
    events::build_event_registry<S>(registry, bodies, context.surface_bodies(), capture_rule);
  }
}

// The close-approach zones a configuration asks for beside the standard
// detectors (none for a context that does not know its encounter bodies).
template <StateScalar S, class Context>
void add_close_approach_detectors(EventRegistry<S>& registry, Context& context,
                                  const std::optional<std::vector<coords::Origin>>& allowed,
                                  std::span<const coords::Origin> excluded) {
  if constexpr (requires {
                  { context.encounter_bodies() } -> std::convertible_to<std::vector<forces::EncounterBody>>;
                }) {
    const std::vector<forces::EncounterBody> bodies = context.encounter_bodies();
    events::register_close_approach_detectors<S>(registry, bodies, allowed, excluded);
  }
}

// The origin-switch zones of a run: the encounter bodies that the allowed list
// (absent: every body) less the excluded perturbers admits.
template <StateScalar S, class Context>
void add_origin_switch_detectors(EventRegistry<S>& registry, Context& context,
                                 const std::optional<std::vector<coords::Origin>>& allowed,
                                 std::span<const coords::Origin> excluded, double eta) {
  if constexpr (requires {
                  { context.encounter_bodies() } -> std::convertible_to<std::vector<forces::EncounterBody>>;
                }) {
    const auto listed = [](std::span<const coords::Origin> list, const coords::Origin& o) {
      for (const auto& x : list)
        if (forces::origins_match(x, o)) return true;
      return false;
    };
    std::vector<forces::EncounterBody> candidates;
    for (auto& body : context.encounter_bodies()) {
      if (listed(excluded, body.origin)) continue;
      if (allowed && !listed(*allowed, body.origin)) continue;
      candidates.push_back(std::move(body));
    }
    events::register_origin_switch_detectors<S>(registry, candidates, eta);
  }
}

// The first point of the run: the acceleration at the start, t in MJD TDB. A
// force model that fails there (an epoch outside the kernels), or returns a
// non-finite acceleration, is the orbit's own error, not a fault.
template <StateScalar S, class Context>
  requires IntegrationContext<Context, S>
std::expected<TrajectoryPoint<S>, DriverError> evaluate_force_model(double t, const Vec3<S>& x, const Vec3<S>& v,
                                                                    Context& context) {
  TrajectoryPoint<S> p;
  p.t = t;
  p.x = x;
  p.v = v;
  if (auto r = context.derivatives(p.a, p.x, p.v, t); !r) {
    return std::unexpected(DriverError(ForceModelError{
        text::fill("could not evaluate the force model at MJD TDB {}: {}", text::plain(t), r.error())}));
  }
  if (!all_finite(p.x) || !all_finite(p.v)) {
    return std::unexpected(
        DriverError(ForceModelError{text::fill("the state at MJD TDB {} is not finite", text::plain(t))}));
  }
  if (!all_finite(p.a)) {
    return std::unexpected(
        DriverError(ForceModelError{text::fill("the acceleration at MJD TDB {} is not finite", text::plain(t))}));
  }
  return p;
}

namespace integration_detail {
// The refusals of step settings: a minimum step that is not finite, not
// positive or above the 100-day maximum would stall the loop on zero-length
// steps or contradict the maximum; an initial step or tolerance that is not
// finite and positive would feed NaN into the step control.
std::optional<IntegratorConfigError> check_steps(double dt_initial, double dt_min, double epsilon);
// The steps derived from the two-body period of the start (or r/v when unbound).
void derived_steps(const std::array<double, 3>& x, const std::array<double, 3>& v, double& dt_initial,
                   double& dt_min) noexcept;
}  // namespace integration_detail

// The state of a new run before it meets its context: first and smallest
// steps from the two-body period of the start (or r/v when unbound) unless the
// configuration names them, then the settings of the selected stepper.
// `integrator` is honoured on doubles and on second- and third-order jets;
// first-order jets always take Gauss-Radau.
template <StateScalar S>
std::expected<IntegratorState<S>, IntegratorConfigError> initial_integrator_state(
    const IntegratorConfig& config, const std::array<double, 3>& position, const std::array<double, 3>& velocity) {
  double dt_initial = 0.0, dt_min = 0.0;
  integration_detail::derived_steps(position, velocity, dt_initial, dt_min);
  if (config.dt_initial) dt_initial = *config.dt_initial;
  if (config.dt_min) dt_min = *config.dt_min;
  if (auto refused = integration_detail::check_steps(dt_initial, dt_min, config.epsilon)) {
    return std::unexpected(std::move(*refused));
  }

  IntegratorState<S> state;
  state.kind = config.integrator;
  if constexpr (forces::is_first_order_jet_v<S>) state.kind = IntegratorKind::Gr15;
  if (state.kind == IntegratorKind::Gr15) {
    state.gr15 = std::make_unique<Gr15State<S>>();
    state.gr15->dt_initial = dt_initial;
    state.gr15->dt_min = dt_min;
    state.gr15->epsilon = config.epsilon;
    state.gr15->max_steps = config.max_steps;
    state.gr15_workspace = std::make_unique<Gr15Workspace<S>>();
  } else {
    state.dop853 = std::make_unique<Dop853State<S>>();
    state.dop853->dt_initial = dt_initial;
    state.dop853->dt_min = dt_min;
    state.dop853->rtol = config.epsilon;
    state.dop853->max_steps = config.max_steps;
    state.dop853_workspace = std::make_unique<Dop853Workspace<S>>();
  }
  state.block = std::make_unique<DriverBlock<S>>();
  return state;
}

// The state of a new run with the run's ids and detectors. Resets the
// context's integration origin to none (every run starts barycentric).
template <StateScalar S, class Context>
  requires IntegrationContext<Context, S>
std::expected<IntegratorState<S>, IntegratorConfigError> integrator_state_new(
    const IntegratorConfig& config, Context& context, std::string orbit_id, std::optional<std::string> object_id,
    const std::array<double, 3>& position, const std::array<double, 3>& velocity) {
  auto state = initial_integrator_state<S>(config, position, velocity);
  if (!state) return state;
  state->orbit_id = std::move(orbit_id);
  state->object_id = std::move(object_id);
  context.set_current_origin(std::nullopt);
  if (config.detect_events) build_event_registry(state->registry, context, config.detector_flags);
  state->registry_built = true;
  if (config.detect_close_approaches) {
    add_close_approach_detectors(state->registry, context, config.close_approach_bodies, config.excluded_perturbers);
  }
  if (config.origin_switching) {
    add_origin_switch_detectors(state->registry, context, config.close_approach_bodies, config.excluded_perturbers,
                                config.origin_switch_hysteresis);
  }
  return state;
}

}  // namespace korvanis::integrators
