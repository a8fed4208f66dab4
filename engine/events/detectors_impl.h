// The detector classes behind the factories of detectors.h; included by the
// instantiating translation units only.
#pragma once

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "events/detectors.h"
#include "events/geometry.h"
#include "events/records.h"
#include "events/search.h"
#include "events/target_plane.h"
#include "forces/perturber.h"
#include "integrators/jacobi.h"
#include "math/constants.h"
#include "text/fault.h"

namespace korvanis::events::detail {

using integrators::DetectorOutcome;
using integrators::DetectorState;
using integrators::EventKind;
using integrators::EventStepContext;
using integrators::EventTarget;
using integrators::NoEvent;
using integrators::PropagationEvent;
using integrators::StateTypeId;

using math::kNaN;

// A state type's identity: FNV-1a of its name, once plain and once seeded
// with the scalar's size, so that the state of one scalar never passes for
// another's.
constexpr std::uint64_t fnv1a(std::string_view s, std::uint64_t h) {
  for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  return h;
}
template <StateScalar S>
constexpr StateTypeId state_id(std::string_view name) {
  return {fnv1a(name, 0xcbf29ce484222325ULL),
          fnv1a(name, 0x84222325cbf29ce4ULL ^ static_cast<std::uint64_t>(integrators::scalar_doubles<S>))};
}

template <class State>
State& own_state(DetectorState& state, StateTypeId id) {
  if (!(state.type_id() == id)) fault("state type matches event type by registry construction");
  return static_cast<State&>(state);
}

template <StateScalar S>
std::array<S, 6> state_array(const math::Vec3<S>& x, const math::Vec3<S>& v) {
  return {x[0], x[1], x[2], v[0], v[1], v[2]};
}

// The small body's state at fraction θ as the run's scalars.
template <StateScalar S>
std::array<S, 6> state_at(const EventStepContext<S>& ctx, double theta) {
  return state_array<S>(ctx.dense.interpolate_a(theta), ctx.dense.interpolate_b(theta));
}

template <StateScalar S, class D>
PropagationEvent<S> make_event(EventKind kind, double t, std::optional<coords::Origin> body, std::array<S, 6> state,
                               D detection) {
  PropagationEvent<S> e;
  e.kind = kind;
  e.t = t;
  e.body = body;
  e.state = std::move(state);
  e.detail = std::make_shared<const EventDetail<S>>(EventDetail<S>{Detection<S>(std::move(detection))});
  return e;
}

// The body's relative geometry at the step end; none without its state.
template <StateScalar S>
std::optional<Relative> relative_at_end(const EventStepContext<S>& ctx, const coords::Origin& body) {
  const auto b = ctx.body_state(body, ctx.t_end);
  if (!b) return std::nullopt;
  auto r = values(ctx.end.x);
  auto v = values(ctx.end.v);
  for (int i = 0; i < 3; ++i) {
    r[i] -= b->position[i];
    v[i] -= b->velocity[i];
  }
  return relative_from(1.0, ctx.t_end, r, v);
}

// The squared distance of the small body from `body` at the step end, from
// the driver's cached positions when it lends them (the value relative_at_end
// gives, but for the last bits of the body's position); none without the
// body's position. distance_at_end is its square root.
template <StateScalar S>
std::optional<double> squared_distance_at_end(const EventStepContext<S>& ctx, const coords::Origin& body) {
  std::array<double, 3> b;
  if (ctx.body_position) {
    const auto p = (*ctx.body_position)(body, ctx.t_end);
    if (!p) return std::nullopt;
    b = *p;
  } else {
    const auto s = ctx.body_state(body, ctx.t_end);
    if (!s) return std::nullopt;
    b = s->position;
  }
  auto r = values(ctx.end.x);
  for (int i = 0; i < 3; ++i) r[i] -= b[i];
  return r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
}

template <StateScalar S>
std::optional<double> distance_at_end(const EventStepContext<S>& ctx, const coords::Origin& body) {
  const auto s = squared_distance_at_end(ctx, body);
  if (!s) return std::nullopt;
  return std::sqrt(*s);
}

template <StateScalar S>
DetectorOutcome<S> outcome_of(std::vector<PropagationEvent<S>>&& events) {
  if (events.empty()) return NoEvent{};
  if (events.size() == 1) return std::move(events.front());
  return std::move(events);
}

// ---------------------------------------------------------------------------

struct CentralPeriapseState final : CountingState {
  static constexpr std::string_view kName = "CentralPeriapseState";
  StateTypeId id;
  double previous_rv = 0.0;
  bool valid = false;
  explicit CentralPeriapseState(StateTypeId i) : id(i) {}
  StateTypeId type_id() const noexcept override { return id; }
};

template <StateScalar S>
class CentralPeriapse final : public EventDetector<S> {
 public:
  std::string_view type_name() const override {
    return "pelmondrie::events::detectors::central_periapse::CentralPeriapse";
  }
  EventTarget target() const override { return integrators::CentralTarget{}; }
  std::unique_ptr<DetectorState> new_state() const override {
    return std::make_unique<CentralPeriapseState>(state_type_id());
  }
  StateTypeId state_type_id() const noexcept override { return state_id<S>(CentralPeriapseState::kName); }

  DetectorOutcome<S> evaluate(const EventStepContext<S>& ctx, DetectorState& raw) const override {
    auto& st = own_state<CentralPeriapseState>(raw, state_type_id());
    const Relative end = relative_from(1.0, ctx.t_end, values(ctx.end.x), values(ctx.end.v));
    DetectorOutcome<S> out = NoEvent{};
    if (st.valid && minimum_gate(st.previous_rv, end.rv, ctx.dense.dt())) {
      std::optional<Relative> found;
      if (end.rv == 0.0) {
        found = end;
      } else {
        found = minimum_of_distance(ctx, nullptr, 0.0, 1.0, st.previous_rv, end.rv).root;
      }
      if (found && std::isfinite(found->d)) {
        out = make_event<S>(EventKind::CentralPeriapse, found->t, ctx.origin, state_at(ctx, found->theta),
                            DetectedCentralPeriapse{ctx.origin, found->t, found->d, {}});
      }
    }
    st.previous_rv = end.rv;
    st.valid = true;
    return out;
  }
};

// ---------------------------------------------------------------------------

// A capture start of `body` among the events earlier entries produced this step.
template <StateScalar S>
bool capture_started(const EventStepContext<S>& ctx, const coords::Origin& body) {
  const auto is = [&](const PropagationEvent<S>& e) {
    return e.kind == EventKind::CaptureStart && e.body && forces::origins_match(*e.body, body);
  };
  for (const auto& outcome : ctx.earlier) {
    if (const auto* one = std::get_if<PropagationEvent<S>>(&outcome)) {
      if (is(*one)) return true;
    } else if (const auto* many = std::get_if<std::vector<PropagationEvent<S>>>(&outcome)) {
      for (const auto& e : *many)
        if (is(e)) return true;
    } else if (const auto* both = std::get_if<integrators::EventsThenSwitch<S>>(&outcome)) {
      for (const auto& e : both->events)
        if (is(e)) return true;
    }
  }
  return false;
}

// The threshold crossings of the impact and atmosphere detectors. The
// threshold along a direction is the body's surface radius there (the
// ellipsoid for the Earth and Mars) plus an offset; at the step start it is
// taken along the start direction, not the equatorial radius, so that an
// approach over high latitudes is measured against its own surface.
struct Threshold {
  const forces::EncounterBody* body;
  double offset;
  bool ellipsoid;
  double fixed;  // the sphere's threshold
  double at(const std::array<double, 3>& r) const {
    return ellipsoid ? *surface_radius_along(*body, r) + offset : fixed;
  }
};

// The crossing of d = threshold on [0, hi] with f(0) = f0 and f(hi) = f_hi.
template <StateScalar S>
SearchOutcome crossing(const EventStepContext<S>& ctx, const forces::EncounterBody& body, const Threshold& th,
                       double hi, double f0, double f_hi) {
  return bracketed_root(
      ctx, &body.origin,
      [&](const Relative& g) {
        const double radius = th.at(g.r);
        return std::pair{g.d - radius, radius * 1e-14};
      },
      0.0, hi, f0, f_hi);
}

template <StateScalar S>
struct CloseApproachZoneState final : CountingState {
  static constexpr std::string_view kName = "CloseApproachZoneState";
  StateTypeId id;
  bool has_saved = false;
  TrajectoryPoint<S> saved;
  double previous_rv = 0.0;
  double previous_distance = 0.0;
  double previous_height = kNaN;  // above the body's surface; NaN without a radius
  bool valid = false;
  bool inside = false;
  // The surface entry of the passage under way, until the path is back above
  // the surface; `entry_reported` once a close approach carries it.
  std::optional<SurfaceEntry<S>> entry;
  bool entry_reported = false;
  // The approach's reference point for second-order terms (records.h).
  std::optional<RelativeState<S>> approach;
  explicit CloseApproachZoneState(StateTypeId i) : id(i) {}
  StateTypeId type_id() const noexcept override { return id; }
};

template <StateScalar S>
class CloseApproachZone final : public EventDetector<S> {
 public:
  using State = CloseApproachZoneState<S>;
  explicit CloseApproachZone(forces::EncounterBody body) : body_(std::move(body)) {}
  std::string_view type_name() const override {
    return "pelmondrie::events::detectors::close_approach_zone::CloseApproachZone";
  }
  EventTarget target() const override { return integrators::BodyTarget{body_.origin}; }
  std::unique_ptr<DetectorState> new_state() const override { return std::make_unique<State>(state_type_id()); }
  StateTypeId state_type_id() const noexcept override { return state_id<S>(State::kName); }

  DetectorOutcome<S> evaluate(const EventStepContext<S>& ctx, DetectorState& raw) const override {
    auto& st = own_state<State>(raw, state_type_id());
    const auto end = relative_at_end(ctx, body_.origin);
    if (!end) return NoEvent{};
    const double zone = body_.zone_radius;
    const bool captured_here = capture_started(ctx, body_.origin);
    const auto store = [&] {
      st.previous_rv = end->rv;
      st.previous_distance = end->d;
      st.saved = ctx.end;
      st.has_saved = true;
      st.valid = true;
    };
    if (!st.valid) {
      // The leg's first step: its start is the first state seen, so a run
      // that starts inside the zone is inside from the start (one encounter
      // across the start epoch, not an entry after it on each leg) and a
      // minimum within the first step is found.
      const auto start = relative_at(ctx, &body_.origin, 0.0);
      if (!start) {
        store();
        return NoEvent{};
      }
      st.previous_rv = start->rv;
      st.previous_distance = start->d;
      st.previous_height = height(*start);
      st.inside = start->d < zone;
      st.has_saved = false;
      st.valid = true;
      note_approach(st, *start, ctx.start);
    }
    if (end->rv < 0.0 && end->d >= unbent_distance(*end)) note_approach(st, *end, ctx.end);
    std::vector<PropagationEvent<S>> events;
    const bool was_inside = st.inside;
    if (captured_here) {
      st.inside = end->d < zone;
    } else if (!st.inside && end->d < zone) {
      st.inside = true;
      events.push_back(zone_event(EventKind::ZoneEntry, ctx, *end));
    } else if (st.inside && end->d >= zone) {
      st.inside = false;
      events.push_back(zone_event(EventKind::ZoneExit, ctx, *end));
    }
    // A path that ends the step below the surface entered it in the step.
    const double end_height = height(*end);
    if (!st.entry && st.previous_height > 0.0 && !(end_height > 0.0)) {
      note_entry(ctx, st, 1.0, st.previous_height, end_height);
    }
    // The minimum counts when the step started or ended inside the zone: a
    // step that passes the minimum and leaves the zone still has it.
    if ((was_inside || st.inside) && minimum_gate(st.previous_rv, end->rv, ctx.dense.dt())) {
      std::optional<Relative> found;
      bool missing = false;
      if (end->rv == 0.0) {
        found = end;
      } else if (st.previous_rv == 0.0) {
        found = relative_at(ctx, &body_.origin, 0.0);
        missing = !found;
      } else {
        const auto search = minimum_of_distance(ctx, &body_.origin, 0.0, 1.0, st.previous_rv, end->rv);
        found = search.root;
        missing = search.body_missing;
      }
      if (missing) ++st.unassessed;
      if (found && std::isfinite(found->d)) {
        const double found_height = height(*found);
        const bool below = body_.radius && !(found_height > 0.0);
        // A minimum below the surface with both step ends above it: the path
        // dipped in and out within the step.
        if (below && !st.entry && st.previous_height > 0.0 && found->theta > 0.0) {
          note_entry(ctx, st, found->theta, st.previous_height, found_height);
        }
        // Further minima of the same passage inside the body are the point
        // mass's, not encounters.
        if (!(below && st.entry && st.entry_reported)) {
          events.push_back(close_approach(ctx, st, *found));
          st.approach.reset();
        }
      }
    }
    if (end_height > 0.0) {
      st.entry.reset();
      st.entry_reported = false;
    }
    store();
    st.previous_height = end_height;
    return outcome_of<S>(std::move(events));
  }

 private:
  PropagationEvent<S> zone_event(EventKind kind, const EventStepContext<S>& ctx, const Relative& g) const {
    return make_event<S>(kind, ctx.t_end, body_.origin, state_array<S>(ctx.end.x, ctx.end.v),
                         DetectedZoneCrossing{body_.name, body_.origin, ctx.t_end, g.d});
  }

  // The path's height above the body's surface at g; NaN for a body without a radius.
  double height(const Relative& g) const {
    if (!body_.radius) return kNaN;
    return g.d - surface().at(g.r);
  }
  Threshold surface() const {
    return Threshold{&body_, 0.0, body_.equatorial_radius && body_.polar_radius, body_.radius.value_or(kNaN)};
  }

  // The distance beyond which the body's pull has not yet bent the approach:
  // where the potential is a tenth of the excess energy, 20μ/v∞², and at
  // least three radii; never for a bound or parabolic relative orbit.
  double unbent_distance(const Relative& g) const {
    const double energy = 0.5 * (g.v[0] * g.v[0] + g.v[1] * g.v[1] + g.v[2] * g.v[2]) - body_.gm / g.d;
    if (!(body_.gm > 0.0) || !(energy > 0.0)) return std::numeric_limits<double>::infinity();
    return std::fmax(10.0 * body_.gm / energy, 3.0 * body_.radius.value_or(0.0));
  }

  // The step end (or the leg's start) `p` at the relative geometry g as the
  // approach's reference point.
  void note_approach(State& st, const Relative& g, const TrajectoryPoint<S>& p) const {
    RelativeState<S>& a = st.approach.emplace();
    a.t = g.t;
    a.relative_position = g.r;
    a.relative_velocity = g.v;
    for (int i = 0; i < 3; ++i) {
      a.relative_position_jet[i] = p.x[i] - S(math::value_of(p.x[i]) - g.r[i]);
      a.relative_velocity_jet[i] = p.v[i] - S(math::value_of(p.v[i]) - g.v[i]);
    }
  }

  // The relative state at g with the run's partials: the body's state is the
  // value difference, so subtracting it leaves the partials.
  static void relative_jets(const EventStepContext<S>& ctx, const Relative& g, math::Vec3<S>& r, math::Vec3<S>& v) {
    const math::Vec3<S> x = ctx.dense.interpolate_a(g.theta);
    const math::Vec3<S> u = ctx.dense.interpolate_b(g.theta);
    for (int i = 0; i < 3; ++i) {
      r[i] = x[i] - S(math::value_of(x[i]) - g.r[i]);
      v[i] = u[i] - S(math::value_of(u[i]) - g.v[i]);
    }
  }

  // The crossing of the surface on [0, hi] of the step, heights f0 and f_hi
  // at the ends, as the passage's entry.
  void note_entry(const EventStepContext<S>& ctx, State& st, double hi, double f0, double f_hi) const {
    const SearchOutcome found = crossing(ctx, body_, surface(), hi, f0, f_hi);
    if (found.body_missing) ++st.unassessed;
    if (!found.root) return;
    const Relative& g = *found.root;
    SurfaceEntry<S>& e = st.entry.emplace();
    e.t = g.t;
    e.distance_au = g.d;
    e.periapsis_au = conic_periapsis(g.r, g.v, body_.gm);
    e.relative_position = g.r;
    e.relative_velocity = g.v;
    relative_jets(ctx, g, e.relative_position_jet, e.relative_velocity_jet);
    st.entry_reported = false;
  }

  // The close approach at g; the first of a passage that went below the
  // surface carries its entry (also when the minimum itself lies above an
  // ellipsoid's surface: the path crossed it). Built in place in the event's
  // detail: over third-order jets the record is tens of kilobytes.
  PropagationEvent<S> close_approach(const EventStepContext<S>& ctx, State& st, const Relative& g) const {
    auto detail = std::make_shared<EventDetail<S>>();
    auto& ca = detail->detection.template emplace<DetectedCloseApproach<S>>();
    ca.impact_radius = body_.radius;
    ca.body_name = body_.name;
    ca.body = body_.origin;
    ca.gm = body_.gm;
    ca.t_ca = g.t;
    ca.distance_au = g.d;
    ca.distance_km = g.d * kKmPerAu;
    ca.relative_speed = std::sqrt(g.v[0] * g.v[0] + g.v[1] * g.v[1] + g.v[2] * g.v[2]);
    ca.relative_position = g.r;
    ca.relative_velocity = g.v;
    relative_jets(ctx, g, ca.relative_position_jet, ca.relative_velocity_jet);
    const TrajectoryPoint<S>& start = st.has_saved ? st.saved : ctx.start;
    const double span = ctx.t_end - ctx.t_start;
    const bool end_nearer = span == 0.0 || (g.t - ctx.t_start) / span >= 0.5;
    ca.nearer = end_nearer ? ctx.end : start;
    ca.other = end_nearer ? start : ctx.end;
    if (st.entry && !st.entry_reported) {
      ca.entry = *st.entry;
      st.entry_reported = true;
    }
    ca.approach = st.approach;
    PropagationEvent<S> e;
    e.kind = EventKind::CloseApproach;
    e.t = g.t;
    e.body = body_.origin;
    e.state = state_at(ctx, g.theta);
    e.detail = std::move(detail);
    return e;
  }

  forces::EncounterBody body_;
};

// ---------------------------------------------------------------------------

struct SurfaceImpactState final : CountingState {
  static constexpr std::string_view kName = "SurfaceImpactState";
  StateTypeId id;
  double previous_distance = kNaN;
  double previous_rv = 0.0;
  bool valid = false;
  std::array<double, 3> previous_r{};  // the relative position of the previous step end
  explicit SurfaceImpactState(StateTypeId i) : id(i) {}
  StateTypeId type_id() const noexcept override { return id; }
};

template <StateScalar S>
DetectedImpact impact_of(const forces::EncounterBody& body, const Relative& g) {
  return DetectedImpact{body.name, body.origin, g.t, g.d, g.r, g.v};
}

template <StateScalar S>
class SurfaceImpact final : public EventDetector<S> {
 public:
  explicit SurfaceImpact(forces::EncounterBody body) : body_(std::move(body)) {}
  std::string_view type_name() const override {
    return "pelmondrie::events::detectors::surface_impact::SurfaceImpact";
  }
  EventTarget target() const override { return integrators::BodyTarget{body_.origin}; }
  std::unique_ptr<DetectorState> new_state() const override {
    return std::make_unique<SurfaceImpactState>(state_type_id());
  }
  StateTypeId state_type_id() const noexcept override { return state_id<S>(SurfaceImpactState::kName); }

  DetectorOutcome<S> evaluate(const EventStepContext<S>& ctx, DetectorState& raw) const override {
    auto& st = own_state<SurfaceImpactState>(raw, state_type_id());
    const auto end = relative_at_end(ctx, body_.origin);
    if (!end) return NoEvent{};
    if (!(end->d < body_.zone_radius)) {
      st.previous_distance = kNaN;
      st.valid = false;
      return NoEvent{};
    }
    const auto store = [&] {
      st.previous_distance = end->d;
      st.previous_rv = end->rv;
      st.previous_r = end->r;
      st.valid = true;
    };
    if (!st.valid || std::isnan(st.previous_distance) || !body_.radius) {
      store();
      return NoEvent{};
    }
    const bool ellipsoid = body_.equatorial_radius && body_.polar_radius;
    const Threshold th{&body_, 0.0, ellipsoid, *body_.radius};
    const double f0 = st.previous_distance - th.at(st.previous_r);
    const double f1 = end->d - th.at(end->r);
    SearchOutcome found;
    if (f0 > 0.0 && !(f1 > 0.0)) {
      found = crossing(ctx, body_, th, 1.0, f0, f1);
    } else if (f0 > 0.0 && f1 > 0.0 && minimum_gate(st.previous_rv, end->rv, ctx.dense.dt()) &&
               std::fabs(ctx.dense.dt()) >= 1e-30) {
      // Both ends above the surface: a minimum inside the step may still dip below it.
      const auto minimum = minimum_of_distance(ctx, &body_.origin, 0.0, 1.0, st.previous_rv, end->rv);
      found.body_missing = minimum.body_missing;
      if (minimum.root) {
        const Relative& m = *minimum.root;
        const double f_min = m.d - th.at(m.r);
        if (!(f_min > 0.0) && m.theta > 0.0 && m.theta <= 1.0) found = crossing(ctx, body_, th, m.theta, f0, f_min);
      }
    }
    DetectorOutcome<S> out = NoEvent{};
    if (found.body_missing) ++st.unassessed;
    if (found.root) {
      out = make_event<S>(EventKind::SurfaceImpact, found.root->t, body_.origin, state_at(ctx, found.root->theta),
                          impact_of<S>(body_, *found.root));
    }
    store();
    return out;
  }

 private:
  forces::EncounterBody body_;
};

// ---------------------------------------------------------------------------

struct AtmosphereState final : CountingState {
  static constexpr std::string_view kName = "AtmosphereState";
  StateTypeId id;
  double previous_distance = kNaN;
  bool valid = false;
  bool inside = false;
  std::array<double, 3> previous_r{};
  explicit AtmosphereState(StateTypeId i) : id(i) {}
  StateTypeId type_id() const noexcept override { return id; }
};

template <StateScalar S>
class Atmosphere final : public EventDetector<S> {
 public:
  explicit Atmosphere(forces::EncounterBody body) : body_(std::move(body)) {}
  std::string_view type_name() const override { return "pelmondrie::events::detectors::atmosphere::Atmosphere"; }
  EventTarget target() const override { return integrators::BodyTarget{body_.origin}; }
  std::unique_ptr<DetectorState> new_state() const override {
    return std::make_unique<AtmosphereState>(state_type_id());
  }
  StateTypeId state_type_id() const noexcept override { return state_id<S>(AtmosphereState::kName); }

  DetectorOutcome<S> evaluate(const EventStepContext<S>& ctx, DetectorState& raw) const override {
    auto& st = own_state<AtmosphereState>(raw, state_type_id());
    const auto end = relative_at_end(ctx, body_.origin);
    if (!end) return NoEvent{};
    if (!(end->d < body_.zone_radius)) {
      st.previous_distance = kNaN;
      st.valid = false;
      st.inside = false;
      return NoEvent{};
    }
    const auto store = [&] {
      st.previous_distance = end->d;
      st.previous_r = end->r;
      st.valid = true;
    };
    const bool ellipsoid = body_.equatorial_radius && body_.polar_radius;
    std::optional<Threshold> th;
    if (ellipsoid) {
      if (body_.has_atmosphere) th = Threshold{&body_, kAtmosphereOffsetAu, true, 0.0};
    } else if (body_.has_atmosphere) {
      th = Threshold{&body_, 0.0, false, body_.atmosphere_radius};
    } else if (body_.radius) {
      th = Threshold{&body_, 0.0, false, *body_.radius};
    }
    if (!st.valid || std::isnan(st.previous_distance) || !th) {
      store();
      return NoEvent{};
    }
    const double f0 = st.previous_distance - th->at(st.previous_r);
    const double f1 = end->d - th->at(end->r);
    std::optional<EventKind> kind;
    if (f0 > 0.0 && !(f1 > 0.0)) {
      st.inside = true;
      kind = EventKind::AtmosphericEntry;
    } else if (!(f0 > 0.0) && f1 > 0.0) {
      st.inside = false;
      kind = EventKind::AtmosphericExit;
    }
    DetectorOutcome<S> out = NoEvent{};
    if (kind) {
      const SearchOutcome found = crossing(ctx, body_, *th, 1.0, f0, f1);
      if (found.body_missing) ++st.unassessed;
      if (found.root) {
        const Relative& g = *found.root;
        out = make_event<S>(*kind, g.t, body_.origin, state_at(ctx, g.theta),
                            DetectedAtmosphereCrossing{body_.name, body_.origin, g.t, g.d, g.r, g.v,
                                                       flight_path_angle(g.r, g.v)});
      }
    }
    store();
    return out;
  }

 private:
  forces::EncounterBody body_;
};

// ---------------------------------------------------------------------------

struct ShadowState final : CountingState {
  static constexpr std::string_view kName = "ShadowState";
  StateTypeId id;
  double previous_fraction = 0.0;
  bool valid = false;
  explicit ShadowState(StateTypeId i) : id(i) {}
  StateTypeId type_id() const noexcept override { return id; }
};

template <StateScalar S>
class Shadow final : public EventDetector<S> {
 public:
  explicit Shadow(forces::EncounterBody body) : body_(std::move(body)) {}
  std::string_view type_name() const override { return "pelmondrie::events::detectors::shadow::Shadow"; }
  EventTarget target() const override { return integrators::SunAndBodyTarget{body_.origin}; }
  std::unique_ptr<DetectorState> new_state() const override { return std::make_unique<ShadowState>(state_type_id()); }
  StateTypeId state_type_id() const noexcept override { return state_id<S>(ShadowState::kName); }

  DetectorOutcome<S> evaluate(const EventStepContext<S>& ctx, DetectorState& raw) const override {
    auto& st = own_state<ShadowState>(raw, state_type_id());
    if (forces::origins_match(body_.origin, coords::Origin::Sun) || !body_.radius) return NoEvent{};
    const auto body = ctx.body_state(body_.origin, ctx.t_end);
    const auto sun = ctx.body_state(coords::Origin::Sun, ctx.t_end);
    if (!body || !sun) return NoEvent{};
    const auto x = values(ctx.end.x);
    std::array<double, 3> to_body, to_sun;
    for (int i = 0; i < 3; ++i) {
      to_body[i] = body->position[i] - x[i];
      to_sun[i] = sun->position[i] - x[i];
    }
    const double d = std::sqrt(to_body[0] * to_body[0] + to_body[1] * to_body[1] + to_body[2] * to_body[2]);
    if (!(d < body_.zone_radius)) return NoEvent{};
    const double facing = to_body[0] * to_sun[0] + to_body[1] * to_sun[1] + to_body[2] * to_sun[2];
    const double f = facing > 0.0 ? solar_disc_occultation_fraction(to_sun, to_body, *body_.radius) : 0.0;
    DetectorOutcome<S> out = NoEvent{};
    if (st.valid) {
      std::optional<std::pair<EventKind, double>> change;
      if (st.previous_fraction == 0.0 && f > 0.0) change = {EventKind::ShadowEntry, f};
      if (st.previous_fraction > 0.0 && f == 0.0) change = {EventKind::ShadowExit, st.previous_fraction};
      if (change) {
        const double fraction = change->second;
        out = make_event<S>(change->first, ctx.t_end, body_.origin, state_array<S>(ctx.end.x, ctx.end.v),
                            DetectedShadowChange{body_.name, body_.origin, ctx.t_end, fraction,
                                                 static_cast<std::uint8_t>(fraction < 1.0 ? 1 : 2)});
      }
    }
    st.previous_fraction = f;
    st.valid = true;
    return out;
  }

 private:
  forces::EncounterBody body_;
};

// ---------------------------------------------------------------------------

struct CaptureState final : CountingState {
  static constexpr std::string_view kName = "CaptureState";
  StateTypeId id;
  double previous_energy = kNaN;
  bool captured = false;
  bool warning_printed = false;
  explicit CaptureState(StateTypeId i) : id(i) {}
  StateTypeId type_id() const noexcept override { return id; }
};

template <StateScalar S>
class Capture final : public EventDetector<S> {
 public:
  Capture(forces::EncounterBody body, CaptureRule rule) : body_(std::move(body)), rule_(rule) {}
  std::string_view type_name() const override { return "pelmondrie::events::detectors::capture::Capture"; }
  EventTarget target() const override { return integrators::BodyTarget{body_.origin}; }
  std::unique_ptr<DetectorState> new_state() const override { return std::make_unique<CaptureState>(state_type_id()); }
  StateTypeId state_type_id() const noexcept override { return state_id<S>(CaptureState::kName); }

  DetectorOutcome<S> evaluate(const EventStepContext<S>& ctx, DetectorState& raw) const override {
    auto& st = own_state<CaptureState>(raw, state_type_id());
    const auto end = relative_at_end(ctx, body_.origin);
    if (!end) return NoEvent{};
    double radius = body_.zone_radius;
    if (rule_ == 0 || rule_ == 1) {
      if (!body_.has_sphere_radius) {
        st.previous_energy = kNaN;
        return NoEvent{};
      }
      radius = (rule_ == 0 ? 3.0 : 0.3) * body_.sphere_radius;
    }
    if (end->d >= radius) {
      st.previous_energy = kNaN;
      return NoEvent{};
    }
    const double speed2 = end->v[0] * end->v[0] + end->v[1] * end->v[1] + end->v[2] * end->v[2];
    const double energy = 0.5 * speed2 - body_.gm / end->d;
    std::optional<EventKind> kind;
    if (!std::isnan(st.previous_energy)) {
      if (st.previous_energy >= 0.0 && energy < 0.0) kind = EventKind::CaptureStart;
      if (st.previous_energy < 0.0 && energy >= 0.0) kind = EventKind::CaptureEnd;
    }
    DetectorOutcome<S> out = NoEvent{};
    if (kind) {
      DetectedCapture<S> c;
      c.jacobi = jacobi(ctx, st, c.jacobi_gradient);
      c.body_name = body_.name;
      c.body = body_.origin;
      c.t = ctx.t_end;
      c.distance = end->d;
      c.energy = energy;
      c.relative_speed = std::sqrt(speed2);
      c.state.t = ctx.t_end;
      c.state.x = ctx.end.x;
      c.state.v = ctx.end.v;
      st.captured = *kind == EventKind::CaptureStart;
      out = make_event<S>(*kind, ctx.t_end, body_.origin, state_array<S>(ctx.end.x, ctx.end.v), std::move(c));
    }
    st.previous_energy = energy;
    return out;
  }

 private:
  std::optional<JacobiConstants> jacobi(const EventStepContext<S>& ctx, CaptureState& st,
                                        std::optional<std::array<double, 6>>& gradient) const {
    const coords::Origin primary = integrators::capture_primary(body_.origin);
    const auto primary_state = ctx.body_state(primary, ctx.t_end);
    const auto gm_primary = ctx.gm(primary);
    if (!gm_primary) {
      if (!st.warning_printed) {
        st.warning_printed = true;
        std::fprintf(stderr,
                     "[pelmondrie::events::Capture] Jacobi-constant diagnostics unavailable: force model is missing "
                     "\xce\xbc for %s (primary of %s). Add it to enable C_J / C_J_L1 / C_J_L2 reporting on capture "
                     "events.\n",
                     coords::fmt_origin_debug(primary).c_str(), body_.name.c_str());
      }
      return std::nullopt;
    }
    const auto body = ctx.body_state(body_.origin, ctx.t_end);
    if (!primary_state || !body) return std::nullopt;
    const auto c = jacobi_constant_crtbp(values(ctx.end.x), values(ctx.end.v), primary_state->position,
                                         primary_state->velocity, *gm_primary, body->position, body->velocity,
                                         body_.gm);
    const auto l = jacobi_constants_l1_l2(primary_state->position, primary_state->velocity, *gm_primary,
                                          body->position, body->velocity, body_.gm);
    if constexpr (math::is_jet_v<S>) {
      if constexpr (S::width >= 6) {
        // The constant again on the first six partials of the state: its gradient.
        using J = math::Jet1<6>;
        const auto frame = integrators::jacobi_frame(*gm_primary, *primary_state, body_.gm, *body);
        math::Vec3<J> x, v;
        for (int k = 0; k < 3; ++k) {
          std::array<double, 6> gx, gv;
          for (int i = 0; i < 6; ++i) {
            gx[i] = ctx.end.x[k].grad()[i];
            gv[i] = ctx.end.v[k].grad()[i];
          }
          x[k] = J(ctx.end.x[k].value(), gx);
          v[k] = J(ctx.end.v[k].value(), gv);
        }
        const J cj = integrators::jacobi_constant<J>(frame, x, v);
        std::array<double, 6> g;
        for (int i = 0; i < 6; ++i) g[i] = cj.grad()[i];
        gradient = g;
      }
    }
    return JacobiConstants{c.c_j, l[0], l[1]};
  }

  forces::EncounterBody body_;
  CaptureRule rule_;
};

// ---------------------------------------------------------------------------

struct OriginSwitchZoneState final : CountingState {
  static constexpr std::string_view kName = "OriginSwitchZoneState";
  StateTypeId id;
  bool inside = false;
  // The GMs the context gave, which do not change during a run: the body's,
  // and the centre's for the centre last asked about.
  bool gm_body_known = false;
  std::optional<double> gm_body;
  std::optional<coords::Origin> centre;
  std::optional<double> gm_centre;
  explicit OriginSwitchZoneState(StateTypeId i) : id(i) {}
  StateTypeId type_id() const noexcept override { return id; }
};

template <StateScalar S>
class OriginSwitchZone final : public EventDetector<S> {
 public:
  OriginSwitchZone(forces::EncounterBody body, coords::Origin parent, double eta)
      : body_(std::move(body)), parent_(parent), eta_(eta) {}
  std::string_view type_name() const override {
    return "pelmondrie::events::detectors::origin_switch_zone::OriginSwitchZone";
  }
  EventTarget target() const override { return integrators::BodyTarget{body_.origin}; }
  std::unique_ptr<DetectorState> new_state() const override {
    return std::make_unique<OriginSwitchZoneState>(state_type_id());
  }
  StateTypeId state_type_id() const noexcept override { return state_id<S>(OriginSwitchZoneState::kName); }

  DetectorOutcome<S> evaluate(const EventStepContext<S>& ctx, DetectorState& raw) const override {
    auto& st = own_state<OriginSwitchZoneState>(raw, state_type_id());
    const auto s_b = squared_distance_at_end(ctx, body_.origin);
    if (!st.gm_body_known) {
      st.gm_body = ctx.gm(body_.origin);
      st.gm_body_known = true;
    }
    const std::optional<double>& gm_body = st.gm_body;
    if (!s_b || !gm_body) return NoEvent{};
    coords::Origin centre = parent_ == coords::Origin::SolarSystemBarycenter ? coords::Origin::Sun : parent_;
    if (ctx.origin && !forces::origins_match(*ctx.origin, body_.origin)) centre = *ctx.origin;
    const auto s_c = squared_distance_at_end(ctx, centre);
    if (st.centre != centre) {
      st.gm_centre = ctx.gm(centre);
      st.centre = centre;
    }
    const std::optional<double>& gm_centre = st.gm_centre;
    if (!s_c || !gm_centre) return NoEvent{};
    // d = 0 or not finite exactly when d² is.
    if (!std::isfinite(*s_b) || *s_b == 0.0 || !std::isfinite(*s_c) || *s_c == 0.0) return NoEvent{};
    if (clearly_nothing(*s_b, *s_c, *gm_body, *gm_centre, st.inside)) return NoEvent{};
    const double d_b = std::sqrt(*s_b), d_c = std::sqrt(*s_c);
    const double a_b = *gm_body / (d_b * d_b);
    const double a_c = *gm_centre / (d_c * d_c);
    if (a_b > 1e8 * a_c) return NoEvent{};
    if (!st.inside && a_b > (1.0 + eta_) * a_c) {
      st.inside = true;
      return integrators::OriginSwitch{body_.origin};
    }
    if (st.inside && a_b < a_c * std::fmax(1.0 - eta_, 1e-6)) {
      st.inside = false;
      return integrators::OriginSwitch{parent_};
    }
    return NoEvent{};
  }

 private:
  // Whether the tests below certainly find nothing, from the ratio of the
  // accelerations formed without roots: a_b/a_c = (GM_b d_c²)/(GM_c d_b²)
  // within a few roundings of the quotient of the two accelerations the tests
  // form (each within five), so a ratio a millionth of a millionth short of a
  // threshold is short of it there too. Near a threshold, or with operands
  // whose products could leave the normal range, the tests decide.
  bool clearly_nothing(double s_b, double s_c, double gm_b, double gm_c, bool inside) const {
    const auto moderate = [](double x) { return x >= 1e-100 && x <= 1e100; };
    if (!(moderate(s_b) && moderate(s_c) && moderate(gm_b) && moderate(gm_c))) return false;
    constexpr double kMargin = 1e-12;
    const double ratio = (gm_b * s_c) / (gm_c * s_b);
    if (ratio > 1e8 * (1.0 - kMargin)) return ratio > 1e8 * (1.0 + kMargin);
    if (!inside) {
      const double enter = 1.0 + eta_;
      return enter > 0.0 && ratio < enter * (1.0 - kMargin);
    }
    const double leave = std::fmax(1.0 - eta_, 1e-6);
    return ratio > leave * (1.0 + kMargin);
  }

  forces::EncounterBody body_;
  coords::Origin parent_;
  double eta_;
};

}  // namespace korvanis::events::detail
