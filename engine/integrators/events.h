// The event registry the step driver runs after every accepted step: an ordered
// list of detectors, each paired with its own mutable state for the run.
//
// A detector is immutable during a run; what it learns from one step to the
// next lives in its DetectorState, which the detector itself made (new_state)
// and which reports the identity of its type, so that evaluate can check it was
// handed its own kind of state. The registry owns both; it belongs to one run
// on one thread.
//
// What a detector sees of a step (EventStepContext) is borrowed from the driver
// for the length of one evaluate call: the two end points, the step's dense
// record (origin reading none), the body-state and GM look-ups of the orbit's
// propagation context, and the events earlier entries made in the same step.
// Decisions read values only, as everywhere in the integrators. Epochs MJD TDB,
// AU, AU/day.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "coords/origin.h"
#include "forces/perturber_states.h"
#include "integrators/dense_step.h"
#include "integrators/point.h"

namespace korvanis::events {
// What a detector found besides an event's kind, epoch and state (radii,
// distances, relative states, Jacobi constants); defined by the events module
// (events/records.h), which makes the detectors. The driver only moves it.
template <class S>
struct EventDetail;
}  // namespace korvanis::events

namespace korvanis::integrators {

// A non-owning callable: the look-ups the driver lends a detector for one call.
template <class Signature>
class FunctionRef;
template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
  FunctionRef(F& f) noexcept  // NOLINT(google-explicit-constructor)
      : object_(&f), call_([](void* o, Args... args) -> R { return (*static_cast<F*>(o))(args...); }) {}
  R operator()(Args... args) const { return call_(object_, args...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

// The kinds the detectors produce, in this order; other code adds kinds after them.
enum class EventKind : std::uint8_t {
  ZoneEntry = 0,
  ZoneExit,
  CloseApproach,
  AtmosphericEntry,
  AtmosphericExit,
  SurfaceImpact,
  CaptureStart,
  CaptureEnd,
  ShadowEntry,
  ShadowExit,
  CentralPeriapse,
};

// One event found inside a step. The driver replaces the identifiers with the
// run's own; periapses go to their own list.
template <StateScalar S>
struct PropagationEvent {
  EventKind kind = EventKind::CentralPeriapse;
  std::string orbit_id;
  std::optional<std::string> object_id;
  double t = 0.0;  // MJD TDB
  std::optional<coords::Origin> body;
  std::array<S, 6> state{};  // the object's position and velocity at t
  std::shared_ptr<const events::EventDetail<S>> detail;  // none from detectors of other modules
};

// What a detector is about.
struct CentralTarget {};
struct BodyTarget {
  coords::Origin origin;
};
struct SunAndBodyTarget {
  coords::Origin origin;
};
using EventTarget = std::variant<CentralTarget, BodyTarget, SunAndBodyTarget>;

// One detector's answer for one step: nothing, one event, several, a request
// to centre the integration on another origin, or events and then a request.
struct NoEvent {};
struct OriginSwitch {
  coords::Origin origin;
};
template <StateScalar S>
struct EventsThenSwitch {
  std::vector<PropagationEvent<S>> events;
  coords::Origin origin;
};
template <StateScalar S>
using DetectorOutcome =
    std::variant<NoEvent, PropagationEvent<S>, std::vector<PropagationEvent<S>>, OriginSwitch, EventsThenSwitch<S>>;

// The 128-bit identity of a detector-state type.
struct StateTypeId {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  bool operator==(const StateTypeId&) const = default;
};

class DetectorState {
 public:
  virtual ~DetectorState() = default;
  virtual StateTypeId type_id() const noexcept = 0;
};

template <StateScalar S>
struct EventStepContext {
  const std::optional<coords::Origin>& origin;  // none: the barycentre
  const TrajectoryPoint<S>& start;
  const TrajectoryPoint<S>& end;
  const DenseStep<S>& dense;
  FunctionRef<std::optional<forces::PerturberState>(const coords::Origin&, double)> body_state;
  FunctionRef<std::optional<double>(const coords::Origin&)> gm;
  std::span<const DetectorOutcome<S>> earlier;  // outcomes of the entries before, this step
  double t_start = 0.0;
  double t_end = 0.0;
  double direction = 1.0;         // +1 forward, -1 backward
  double encounter_limit = 0.0;   // the step's encounter bound, days; 0 for none
  // A body's position relative to the current origin from the orbit's
  // perturber cache, when the context keeps one: what the origin-switch check
  // reads instead of body_state, whose kernel reads cost a record look-up and
  // a Chebyshev sum per body and step.
  std::optional<FunctionRef<std::optional<std::array<double, 3>>(const coords::Origin&, double)>> body_position =
      std::nullopt;
};

template <StateScalar S>
class EventDetector {
 public:
  virtual ~EventDetector() = default;
  virtual std::string_view type_name() const = 0;
  virtual EventTarget target() const = 0;
  // `state` is the one new_state made for this entry; another type is an
  // internal fault ("state type matches event type by registry construction").
  virtual DetectorOutcome<S> evaluate(const EventStepContext<S>& context, DetectorState& state) const = 0;
  virtual std::unique_ptr<DetectorState> new_state() const = 0;
  virtual StateTypeId state_type_id() const noexcept = 0;
};

template <StateScalar S>
struct RegistryEntry {
  std::unique_ptr<EventDetector<S>> detector;
  std::unique_ptr<DetectorState> state;
};

template <StateScalar S>
class EventRegistry {
 public:
  // Appends a detector with a fresh state of its own.
  void add(std::unique_ptr<EventDetector<S>> detector) {
    auto state = detector->new_state();
    entries_.push_back({std::move(detector), std::move(state)});
  }
  bool empty() const noexcept { return entries_.empty(); }
  std::size_t size() const noexcept { return entries_.size(); }
  std::vector<RegistryEntry<S>>& entries() noexcept { return entries_; }
  const std::vector<RegistryEntry<S>>& entries() const noexcept { return entries_; }

 private:
  std::vector<RegistryEntry<S>> entries_;
};

}  // namespace korvanis::integrators
