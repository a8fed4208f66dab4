// The adaptive step driver: advances one orbit's point to a requested epoch and
// lands on it exactly, with Gauss-Radau 15 steps under the |b6|/|a0| error
// control (Everhart; Rein and Spiegel 2015, MNRAS 446, 1424, its step-size rule
// with an exponent on the previous error) or DOP853 attempts, whichever the run
// was set up with. After each accepted step it keeps the dense record if asked,
// runs the event registry, and switches the integration origin when a detector
// asks for it; it stops on the step-count, dense-record or wall-clock limits.
//
// The state, the point and the context belong to one orbit run on one thread.
// A step allocates nothing: the working points and the saved step memory live
// in the state's heap block, and dense records and kept states are allocated
// only when the options ask for them.
//
// Departures from the plain form of the loop, each because it let bad numbers
// pass: a non-finite error estimate, state or acceleration ends the call with
// a ForceModel error (the control would otherwise take a NaN error for a
// perfect step and return NaN states as success); consecutive rejections are
// bounded; the epoch is summed with compensation (IntegratorState); and the
// first Gauss-Radau step of a call, or after an origin switch, is redone when
// its error is above the tolerance, not only when it asks for a quarter.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "integrators/integration.h"
#include "text/fault.h"

namespace korvanis::integrators {

struct StepOptions {
  std::optional<double> wall_time_limit;  // seconds for this call
  std::optional<std::uint64_t> max_dense_steps;
  bool keep_states = false;
  bool keep_dense = false;
};

template <StateScalar S>
struct StepRun {
  std::vector<PropagationEvent<S>> events;
  std::vector<PropagationEvent<S>> periapses;
  std::optional<std::vector<TrajectoryPoint<S>>> states;  // the start, then after each accepted step
  std::optional<std::vector<DenseStep<S>>> dense;
  TrajectoryPoint<S> point;
  std::uint64_t steps = 0;
  std::uint64_t rhs_evaluations = 0;  // running total of the run
  // Gauss-Radau steps of this call kept only because dt_min forbade the smaller
  // step their error estimate asked for: the tolerance did not hold on them.
  std::uint64_t steps_above_tolerance = 0;
};

// More consecutive rejections than any legal sequence needs: each shrinks the
// step at least fourfold (Gauss-Radau) or by 0.9 (DOP853) toward a positive floor.
inline constexpr std::uint64_t kMaxConsecutiveRejections = 10000;

// Writes "[switch_origin] t = {:.6} MJD: {} -> {}" to standard error when the
// environment variable SWITCH_TRACE is set and not empty; none prints as "SSB".
void trace_origin_switch(const std::optional<coords::Origin>& from, const std::optional<coords::Origin>& to,
                         double t);

namespace driver_detail {
inline DriverError force_error(std::string text) { return DriverError(ForceModelError{std::move(text)}); }
inline DriverError not_finite(const char* what, double t) {
  return force_error(text::fill("the {} at MJD TDB {} is not finite", what, text::plain(t)));
}
inline DriverError error_not_finite(double t) {
  return force_error(text::fill("the error estimate of the step from MJD TDB {} is not finite", text::plain(t)));
}

// The last two answers of a look-up by body and epoch.
template <class T>
struct LastTwo {
  struct Entry {
    std::optional<coords::Origin> origin;
    double t = 0.0;
    T value{};
  };
  std::array<Entry, 2> kept;
  template <class Ask>
  T get(const coords::Origin& o, double t, Ask&& ask) {
    for (const Entry& e : kept)
      if (e.origin && *e.origin == o && e.t == t) return e.value;
    kept[1] = std::move(kept[0]);
    kept[0] = Entry{o, t, ask()};
    return kept[0].value;
  }
};

// Kahan sum of the epoch: t + dt with the running compensation.
inline double add_epoch(double t, double dt, double& compensation) noexcept {
  const double y = dt - compensation;
  const double s = t + y;
  compensation = (s - t) - y;
  return s;
}
}  // namespace driver_detail

// Re-centres the point on `origin` (none or the barycentre: barycentric) at its
// epoch: subtracts the body's state from the values (partials stay), moves the
// context there, re-evaluates the acceleration (uncounted) and forgets the step
// memory, so the next step predicts nothing.
template <StateScalar S, class Context>
  requires IntegrationContext<Context, S>
std::expected<void, DriverError> switch_origin(TrajectoryPoint<S>& point, Context& context, IntegratorState<S>& state,
                                               const coords::Origin& origin) {
  const auto id = origin.try_naif_id();
  if (!id) fault(text::fill("Observatory {} does not have a NAIF ID", coords::fmt_origin_debug(origin)));
  const auto body = context.perturber_state(origin, point.t);
  if (!body) return std::unexpected(DriverError(MissingBodyState{*id, point.t}));
  for (int i = 0; i < 3; ++i) {
    point.x[i] -= body->position[i];
    point.v[i] -= body->velocity[i];
  }
  context.set_current_origin(origin == coords::Origin::SolarSystemBarycenter ? std::nullopt
                                                                            : std::optional<coords::Origin>(origin));
  if (auto r = context.derivatives(point.a, point.x, point.v, point.t); !r) {
    return std::unexpected(driver_detail::force_error(std::move(r.error())));
  }
  if (!all_finite(point.x) || !all_finite(point.v)) return std::unexpected(driver_detail::not_finite("state", point.t));
  if (!all_finite(point.a)) return std::unexpected(driver_detail::not_finite("acceleration", point.t));
  if (state.kind == IntegratorKind::Gr15) {
    Gr15State<S>& g = *state.gr15;
    g.last_dense.reset();
    g.b = {};
    g.g = {};
    g.csx = g.csv = g.csx_start = g.csv_start = Vec3<S>{};
    g.dt_last = 0.0;
    g.err_prev = 1.0;
    g.pc_unconverged = 0;
  } else {
    state.dop853->last_dense.reset();
    state.dop853->facold = 0.0;
  }
  return {};
}

namespace driver_detail {
// Runs the detectors over the step just taken (blk.previous to blk.point):
// events go to `run`, and the origin of the first switch asked for, if any, is
// returned (later outcomes of the step are dropped, at most one switch a step).
// Never inlined: a detector's answer holds the event state in jets (10 KiB for
// third order in nine variables), and its frame must not sit under the force
// evaluations of the next step or of the switch.
template <StateScalar S, class Context>
  requires IntegrationContext<Context, S>
[[gnu::noinline]] std::optional<coords::Origin> detect_step_events(IntegratorState<S>& state, Context& context,
                                                                   StepRun<S>& run, const DenseStep<S>& record,
                                                                   double direction, double h_enc) {
  DriverBlock<S>& blk = *state.block;
  const TrajectoryPoint<S>& p = blk.point;
  const std::optional<coords::Origin> origin = context.current_origin();
  // Each body's detectors sit together in the registry and ask for its
  // state at the step end in turn, the shadow detectors for the Sun's as
  // well, and each switch zone asks for its body's position and then its
  // centre's (mostly the Sun's): the last two answers are kept.
  LastTwo<std::optional<forces::PerturberState>> kept;
  auto body_state = [&context, &kept](const coords::Origin& o, double t) {
    return kept.get(o, t, [&] { return context.perturber_state(o, t); });
  };
  auto gm = [&context](const coords::Origin& o) { return context.find_perturber(o); };
  // Contexts with a perturber cache lend it to the origin-switch check.
  constexpr bool cached_positions = requires(Context& c) { c.perturber_position(coords::Origin::Sun, 0.0); };
  LastTwo<std::optional<std::array<double, 3>>> kept_positions;
  auto body_position = [&context, &kept_positions](const coords::Origin& o, double t) {
    if constexpr (cached_positions) {
      return kept_positions.get(o, t, [&] { return context.perturber_position(o, t); });
    } else {
      return std::optional<std::array<double, 3>>();
    }
  };
  auto& outcomes = state.outcomes;
  outcomes.clear();
  for (auto& entry : state.registry.entries()) {
    EventStepContext<S> ctx{origin,
                            blk.previous,
                            p,
                            record,
                            body_state,
                            gm,
                            std::span<const DetectorOutcome<S>>(outcomes.data(), outcomes.size()),
                            blk.previous.t,
                            p.t,
                            direction,
                            h_enc};
    if constexpr (cached_positions) ctx.body_position.emplace(body_position);
    outcomes.push_back(entry.detector->evaluate(ctx, *entry.state));
  }
  const auto stamp = [&](PropagationEvent<S>& event) {
    event.orbit_id = state.orbit_id;
    event.object_id = state.object_id;
    (event.kind == EventKind::CentralPeriapse ? run.periapses : run.events).push_back(std::move(event));
  };
  std::optional<coords::Origin> to;
  for (auto& outcome : outcomes) {
    if (auto* one = std::get_if<PropagationEvent<S>>(&outcome)) {
      stamp(*one);
    } else if (auto* many = std::get_if<std::vector<PropagationEvent<S>>>(&outcome)) {
      for (auto& event : *many) stamp(event);
    } else if (auto* sw = std::get_if<OriginSwitch>(&outcome)) {
      to = sw->origin;
    } else if (auto* both = std::get_if<EventsThenSwitch<S>>(&outcome)) {
      for (auto& event : both->events) stamp(event);
      to = both->origin;
    }
    if (to) break;
  }
  outcomes.clear();
  return to;
}
}  // namespace driver_detail

// Advances `start` to t_final. On failure the run is over: the state and point
// are not to be used again.
template <StateScalar S, class Context>
  requires IntegrationContext<Context, S>
std::expected<StepRun<S>, DriverError> step_adaptive(IntegratorState<S>& state, const TrajectoryPoint<S>& start,
                                                     Context& context, StepOptions options, double t_final) {
  using driver_detail::not_finite;
  const auto rhs = [&context](double t, const Vec3<S>& x, const Vec3<S>& v, Vec3<S>& a) {
    return context.derivatives(a, x, v, t);
  };
  if (!state.registry_built) {
    build_event_registry(state.registry, context, 0);
    state.registry_built = true;
  }
  DriverBlock<S>& blk = *state.block;
  StepRun<S> run;
  if (options.keep_states) run.states.emplace().push_back(start);
  if (options.keep_dense) run.dense.emplace();
  const auto clock_start = std::chrono::steady_clock::now();

  TrajectoryPoint<S>& p = blk.point;
  p = start;
  const double direction = p.t < t_final ? 1.0 : -1.0;
  double h = std::fabs(state.dt_initial());
  std::uint64_t rejections = 0;
  const bool gr15 = state.kind == IntegratorKind::Gr15;
  // The first Gauss-Radau attempt of a call, and the first after an origin
  // switch, has a size the control has not judged (dt_initial, or a step
  // proposed about the old origin); see the control below.
  bool size_unjudged = true;

  while ((t_final - p.t) * direction > 1e-15) {
    if (options.wall_time_limit) {
      const double elapsed =
          std::fmax(std::chrono::duration<double>(std::chrono::steady_clock::now() - clock_start).count(), 0.0);
      if (elapsed > *options.wall_time_limit) {
        return std::unexpected(DriverError(WallTime{elapsed, *options.wall_time_limit, run.steps, p.t, t_final}));
      }
    }
    if (run.steps >= state.max_steps()) return std::unexpected(DriverError(MaxSteps{run.steps, p.t, t_final}));

    const bool landing = std::fabs(t_final - p.t) < h;
    double dt = landing ? t_final - p.t : direction * h;
    bool lands = landing;
    if (const auto limit = context.thrust_active_ahead(p.t, direction); limit && *limit > 0.0 &&
                                                                          *limit < std::fabs(dt)) {
      dt = direction * *limit;
      lands = false;
    }
    const std::array<double, 3> position = {math::value_of(p.x[0]), math::value_of(p.x[1]),
                                            math::value_of(p.x[2])};
    const double h_enc = context.encounter_step_limit(position, p.t);

    double compensation = state.t_compensation;
    const double t_new = lands ? t_final : driver_detail::add_epoch(p.t, dt, compensation);
    if (lands) compensation = 0.0;

    bool accepted = false;
    if (gr15) {
      Gr15State<S>& g = *state.gr15;
      Gr15Saved<S>& sv = blk.saved;
      sv.b = g.b, sv.g = g.g, sv.csx = g.csx, sv.csv = g.csv, sv.csx_start = g.csx_start, sv.csv_start = g.csv_start;
      sv.last_dense = g.last_dense;
      sv.dt_last = g.dt_last;

      if (auto r = gauss_radau_15_step(g, p, rhs, dt, *state.gr15_workspace); !r) return std::unexpected(r.error());
      const Gr15Coefficients<S>& b = state.gr15_workspace->b();
      TrajectoryPoint<S>& n = blk.next;
      gauss_radau_15_close(p, b, dt, g.csx, g.csv, n.x, n.v);
      n.t = t_new;
      if (!all_finite(n.x) || !all_finite(n.v)) return std::unexpected(not_finite("state", n.t));
      if (auto r = rhs(n.t, n.x, n.v, n.a); !r) {
        return std::unexpected(driver_detail::force_error(std::move(r.error())));
      }
      ++g.rhs_evaluations;
      if (!all_finite(n.a)) return std::unexpected(not_finite("acceleration", n.t));
      g.b = b;
      g.dt_last = dt;
      g.last_dense = p;
      g.csx_start = sv.csx;
      g.csv_start = sv.csv;
      if (!(g.dt_min <= g.dt_max)) {
        fault(text::fill("step bounds out of order: dt_min = {}, dt_max = {}", text::plain(g.dt_min),
                         text::plain(g.dt_max)));
      }

      double b6 = 0.0, a0 = 0.0;
      for (int i = 0; i < 3; ++i) {
        b6 = std::fmax(b6, std::fabs(math::value_of(b[6][i])));
        a0 = std::fmax(a0, std::fabs(math::value_of(p.a[i])));
      }
      const double err = b6 / std::fmax(a0, 1e-300);
      if (!std::isfinite(err)) return std::unexpected(driver_detail::error_not_finite(p.t));
      const double e = std::fmax(err / g.epsilon, 1e-300);
      double r = 4.0, fac = 4.0;
      if (err != 0.0) {
        r = std::pow(e, -0.14285714285714285);
        fac = std::fmin(std::pow(e, -g.err_exponent) * std::pow(g.err_prev, g.prev_err_exponent), 4.0);
      }
      const double floor = std::fmax(h_enc, g.dt_min);
      // A step whose size came from the control is redone only when its error
      // asks for less than a quarter of it. An unjudged step is redone, once,
      // whenever its error is above the tolerance: under the quarter rule it
      // could be kept at up to 4^7 times the tolerance (the 100-day first step
      // of the Jupiter barycentre, kept so, puts its ten-year end 100 m off).
      const double shrink_below = size_unjudged ? 1.0 : 0.25;
      size_unjudged = false;
      if (floor < std::fabs(dt) && r < shrink_below) {
        h = std::fmin(std::fmax(r * std::fabs(dt), floor), g.dt_max);
        g.b = sv.b, g.g = sv.g, g.csx = sv.csx, g.csv = sv.csv, g.csx_start = sv.csx_start,
        g.csv_start = sv.csv_start;
        g.last_dense = sv.last_dense;
        g.dt_last = sv.dt_last;
      } else {
        // Kept at the floor with an error that asked for less: count it when
        // the floor is the minimum step (an encounter's floor is its own rule).
        if (r < shrink_below && g.dt_min >= std::fabs(dt)) ++run.steps_above_tolerance;
        h = std::fmin(std::fmax(fac * std::fabs(dt), floor), g.dt_max);
        g.err_prev = e;
        accepted = true;
        if (!g.last_dense) fault("step_adaptive accepted; last_dense must be Some");
      }
    } else {
      StepAttempt<S>& at = blk.attempt;
      dop853_integrate(at, *state.dop853, p, rhs, dt, h_enc, *state.dop853_workspace);
      if (at.outcome == AttemptOutcome::Failed) return std::unexpected(std::move(*at.error));
      if (at.outcome == AttemptOutcome::Rejected) {
        // A NaN error estimate rejects; the attempt's slopes show whether it was one.
        const auto& rec = state.dop853_workspace->spare();
        for (int j = 0; j < 13; ++j)
          if (!all_finite(rec.kx[j]) || !all_finite(rec.kv[j]))
            return std::unexpected(driver_detail::error_not_finite(p.t));
      } else {
        at.point.t = t_new;
        if (!all_finite(at.point.x) || !all_finite(at.point.v)) return std::unexpected(not_finite("state", t_new));
        if (!all_finite(at.point.a)) return std::unexpected(not_finite("acceleration", t_new));
        blk.next = at.point;
        accepted = true;
      }
      h = at.dt_next;
    }

    if (!accepted) {
      if (++rejections > kMaxConsecutiveRejections) return std::unexpected(DriverError(StepTooSmall{dt, p.t}));
      continue;
    }
    rejections = 0;
    state.t_compensation = compensation;

    // The step's dense record: built only when someone reads it.
    const bool want_record = options.keep_dense || !state.registry.empty();
    std::optional<DenseStep<S>>& record = blk.record;
    record.reset();
    if (want_record) {
      if (gr15) {
        const Gr15State<S>& g = *state.gr15;
        Gr15DenseRecord<S>& r = blk.gr15_record;
        r.origin.reset();
        r.t_start = g.last_dense->t;
        r.dt = dt;
        r.x0 = g.last_dense->x;
        r.v0 = g.last_dense->v;
        r.a0 = g.last_dense->a;
        r.b = g.b;
        r.csx = g.csx_start;
        r.csv = g.csv_start;
        record.emplace(r);
      } else {
        record.emplace(std::make_unique<Dop853DenseRecord<S>>(*state.dop853->last_dense));
        record->set_origin(std::nullopt);
      }
    }
    if (options.keep_dense) {
      if (options.max_dense_steps && run.dense->size() >= *options.max_dense_steps) {
        return std::unexpected(DriverError(MaxSteps{run.dense->size(), p.t, t_final}));
      }
      // The detectors still read the record; otherwise it moves.
      if (state.registry.empty()) {
        run.dense->push_back(std::move(*record));
      } else {
        run.dense->push_back(*record);
      }
      run.dense->back().set_origin(context.current_origin());
    }

    blk.previous = p;
    p = blk.next;

    if (!state.registry.empty()) {
      if (const auto to = driver_detail::detect_step_events(state, context, run, *record, direction, h_enc)) {
        trace_origin_switch(context.current_origin(), *to == coords::Origin::SolarSystemBarycenter
                                                          ? std::nullopt
                                                          : std::optional<coords::Origin>(*to),
                            p.t);
        size_unjudged = true;
        if (auto r = switch_origin(p, context, state, *to); !r) return std::unexpected(r.error());
      }
    }
    if (options.keep_states) run.states->push_back(p);
    ++run.steps;
  }

  run.point = p;
  run.rhs_evaluations = state.rhs_evaluations();
  return run;
}

}  // namespace korvanis::integrators

// The engine's instances over the orbit's propagation context, one source file
// per scalar family (driver_double.cpp, driver_jet1.cpp, driver_jet2.cpp,
// driver_jet3.cpp) so that each compiles on its own: plain doubles, first-order
// jets over every solved width (the state alone or with the solved force
// parameters), and second- and third-order jets over the state and over the
// state with the three Marsden coefficients.
#include "forces/propagation_context.h"
#include "forces/scalars.h"

#define KORVANIS_DRIVER_SCALARS_FIRST_ORDER(X) KORVANIS_FORCE_SCALARS_FIRST_ORDER(X)
#define KORVANIS_DRIVER_SCALARS_SECOND_ORDER(X) X(::korvanis::math::Jet2<6>) X(::korvanis::math::Jet2<9>)
#define KORVANIS_DRIVER_SCALARS_THIRD_ORDER(X) X(::korvanis::math::Jet3<6>) X(::korvanis::math::Jet3<9>)

// X(T) names both operations of the driver on scalar T; `prefix` is `extern` or empty.
#define KORVANIS_DRIVER_INSTANCE_OF(prefix, T)                                                                   \
  prefix template std::expected<StepRun<T>, DriverError> step_adaptive<T, forces::PropagationContext>(          \
      IntegratorState<T>&, const TrajectoryPoint<T>&, forces::PropagationContext&, StepOptions, double);         \
  prefix template std::expected<void, DriverError> switch_origin<T, forces::PropagationContext>(                \
      TrajectoryPoint<T>&, forces::PropagationContext&, IntegratorState<T>&, const coords::Origin&);

namespace korvanis::integrators {
#define KORVANIS_DRIVER_EXTERN(T) KORVANIS_DRIVER_INSTANCE_OF(extern, T)
KORVANIS_DRIVER_EXTERN(double)
KORVANIS_DRIVER_SCALARS_FIRST_ORDER(KORVANIS_DRIVER_EXTERN)
KORVANIS_DRIVER_SCALARS_SECOND_ORDER(KORVANIS_DRIVER_EXTERN)
KORVANIS_DRIVER_SCALARS_THIRD_ORDER(KORVANIS_DRIVER_EXTERN)
#undef KORVANIS_DRIVER_EXTERN
}  // namespace korvanis::integrators
