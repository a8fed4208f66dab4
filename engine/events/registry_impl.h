// The registry builders and the detector factories over one scalar type;
// included by the instantiating translation units only.
#pragma once

#include <cmath>

#include "events/detectors_impl.h"
#include "events/registry.h"

namespace korvanis::events {

// Turns a list of bodies into the set of detectors a run watches, and reads back afterwards which
// bodies could not be assessed. The factories wrap each concrete detector in a pointer to the
// common interface, and the register functions append the results to the registry they are given.
// `build_event_registry` adds the body-independent detector and then goes body by body through
// `register_body_detectors`; the two other register functions append to the same registry.
// `unassessed_bodies` works from the counters held in the registry's entry states. The closing
// macro emits all of this for one scalar type.
template <StateScalar S>
std::unique_ptr<EventDetector<S>> make_central_periapse() {
  return std::make_unique<detail::CentralPeriapse<S>>();
}
// The scalar type appears only in the return type, so it cannot be deduced from the arguments and
// callers must spell it out, as in `make_close_approach_zone<S>(body)`.
template <StateScalar S>
std::unique_ptr<EventDetector<S>> make_close_approach_zone(const forces::EncounterBody& body) {
  return std::make_unique<detail::CloseApproachZone<S>>(body);
}
template <StateScalar S>
std::unique_ptr<EventDetector<S>> make_surface_impact(const forces::EncounterBody& body) {
  return std::make_unique<detail::SurfaceImpact<S>>(body);
}
template <StateScalar S>
std::unique_ptr<EventDetector<S>> make_atmosphere(const forces::EncounterBody& body) {
  return std::make_unique<detail::Atmosphere<S>>(body);
}
template <StateScalar S>
std::unique_ptr<EventDetector<S>> make_shadow(const forces::EncounterBody& body) {
  return std::make_unique<detail::Shadow<S>>(body);
}
template <StateScalar S>
std::unique_ptr<EventDetector<S>> make_capture(const forces::EncounterBody& body, CaptureRule rule) {
  return std::make_unique<detail::Capture<S>>(body, rule);
}
template <StateScalar S>
std::unique_ptr<EventDetector<S>> make_origin_switch_zone(const forces::EncounterBody& body,
                                                           const coords::Origin& parent, double eta) {
  return std::make_unique<detail::OriginSwitchZone<S>>(body, parent, eta);
}

// Gives one pair for each registry entry with a non-zero count, in registry order. Counts are not
// merged by body: two detectors on the same body with counts 3 and 2 give two pairs, not one of 5.
template <StateScalar S>
std::vector<std::pair<coords::Origin, std::uint64_t>> unassessed_bodies(const EventRegistry<S>& registry) {
  std::vector<std::pair<coords::Origin, std::uint64_t>> out;
  for (const auto& entry : registry.entries()) {
    // Not every state has to count: the cast gives null for a state of another type, and for an
    // entry with no state, and both are passed over.
    const auto* counting = dynamic_cast<const CountingState*>(entry.state.get());
    if (!counting || counting->unassessed == 0) continue;
    // Held in a named local because `std::get_if` needs an address, and the pointers it returns
    // below point into this object.
    const auto target = entry.detector->target();
    if (const auto* body = std::get_if<integrators::BodyTarget>(&target)) {
      // An entry whose target is neither of the two body kinds adds nothing, even with a non-zero
      // count.
      out.emplace_back(body->origin, counting->unassessed);
    } else if (const auto* both = std::get_if<integrators::SunAndBodyTarget>(&target)) {
      out.emplace_back(both->origin, counting->unassessed);
    }
  }
  return out;
}

template <StateScalar S>
void register_body_detectors(EventRegistry<S>& registry, const forces::EncounterBody& body, CaptureRule rule) {
  // The Jacobi constants of a capture belong to a body's pair with its primary, which is the Sun
  // for bodies other than the Moon; the Sun has no such pair with itself. It therefore gets four
  // detectors where another body gets five.
  if (!forces::origins_match(body.origin, coords::Origin::Sun)) registry.add(make_capture<S>(body, rule));
  registry.add(make_close_approach_zone<S>(body));
  registry.add(make_atmosphere<S>(body));
  registry.add(make_surface_impact<S>(body));
  registry.add(make_shadow<S>(body));
}

template <StateScalar S>
void register_origin_switch_detectors(EventRegistry<S>& registry, std::span<const forces::EncounterBody> candidates,
                                      double eta) {
  // Duplicates are not filtered here: a candidate listed twice gets two zones.
  for (const auto& body : candidates) {
    if (forces::origins_match(body.origin, coords::Origin::Sun)) continue;
    // Both tests are needed: `isfinite` rejects NaN and infinity, the comparison rejects zero and
    // negative values.
    if (!std::isfinite(body.gm) || !(body.gm > 0.0)) continue;
    registry.add(make_origin_switch_zone<S>(body, coords::Origin::SolarSystemBarycenter, eta));
  }
}

// Appends only close-approach zones, for bodies that pass the filters and are not watched yet.
// Call it after `build_event_registry`: that function does not look for existing zones, so the
// reverse order could watch one body twice.
template <class S>
void register_close_approach_detectors(EventRegistry<S>& registry, std::span<const forces::EncounterBody> bodies,
                                       const std::optional<std::vector<coords::Origin>>& allowed,
                                       std::span<const coords::Origin> excluded) {
  const auto listed = [](std::span<const coords::Origin> list, const coords::Origin& o) {
    for (const auto& x : list)
      if (forces::origins_match(x, o)) return true;
    return false;
  };
  // Scans the live registry on every call, so it also sees zones added earlier in the loop below;
  // a body repeated in `bodies` gets one zone.
  const auto watched = [&](const coords::Origin& o) {
    for (const auto& entry : registry.entries()) {
      if (!dynamic_cast<const detail::CloseApproachZone<S>*>(entry.detector.get())) continue;
      // `std::get` throws on any other target kind, so the cast above must come first to narrow
      // the entry to a zone detector.
      if (forces::origins_match(std::get<integrators::BodyTarget>(entry.detector->target()).origin, o)) return true;
    }
    return false;
  };
  for (const auto& body : bodies) {
    // Exclusion is tested first and wins over `allowed` when a body is in both lists.
    if (listed(excluded, body.origin)) continue;
    // No list means no restriction, while a list that is present but empty admits no body.
    if (allowed && !listed(*allowed, body.origin)) continue;
    if (forces::origins_match(body.origin, coords::Origin::Sun)) continue;
    if (!std::isfinite(body.zone_radius) || !(body.zone_radius > 0.0)) continue;
    if (watched(body.origin)) continue;
    registry.add(make_close_approach_zone<S>(body));
  }
}

// With the Sun, the Earth and the Moon as bodies this adds 1 + 4 + 5 + 5 = 15 detectors; a current
// origin of Mars, not among them, adds five more.
template <class S>
void build_event_registry(EventRegistry<S>& registry, std::span<const forces::EncounterBody> bodies,
                          const std::optional<forces::EncounterBody>& current_origin_body, std::uint8_t capture_rule) {
  registry.add(make_central_periapse<S>());
  for (const auto& body : bodies) register_body_detectors<S>(registry, body, capture_rule);
  if (current_origin_body) {
    // The origin body is added only when the list lacks it, or its events would be detected twice.
    // The return leaves the whole function, so a step added after this block would be skipped
    // whenever the body is listed.
    for (const auto& body : bodies)
      if (forces::origins_match(body.origin, current_origin_body->origin)) return;
    register_body_detectors<S>(registry, *current_origin_body, capture_rule);
  }
}

}  // namespace korvanis::events

// Use at global scope, without a trailing semicolon, and once per scalar type in the whole
// program. The definitions live only in this header, so a new template or a changed signature must
// be repeated here, or callers in other translation units fail to link.
#define KORVANIS_EVENTS_INSTANCE(T)                                                                                  \
  template std::unique_ptr<::korvanis::integrators::EventDetector<T>> korvanis::events::make_central_periapse<T>(); \
  template std::unique_ptr<::korvanis::integrators::EventDetector<T>>                                              \
  korvanis::events::make_close_approach_zone<T>(const ::korvanis::forces::EncounterBody&);                          \
  template std::unique_ptr<::korvanis::integrators::EventDetector<T>> korvanis::events::make_surface_impact<T>(     \
      const ::korvanis::forces::EncounterBody&);                                                                    \
  template std::unique_ptr<::korvanis::integrators::EventDetector<T>> korvanis::events::make_atmosphere<T>(         \
      const ::korvanis::forces::EncounterBody&);                                                                    \
  template std::unique_ptr<::korvanis::integrators::EventDetector<T>> korvanis::events::make_shadow<T>(             \
      const ::korvanis::forces::EncounterBody&);                                                                    \
  template std::unique_ptr<::korvanis::integrators::EventDetector<T>> korvanis::events::make_capture<T>(           \
      const ::korvanis::forces::EncounterBody&, ::korvanis::events::CaptureRule);                                   \
  template std::unique_ptr<::korvanis::integrators::EventDetector<T>>                                              \
  korvanis::events::make_origin_switch_zone<T>(const ::korvanis::forces::EncounterBody&,                            \
                                               const ::korvanis::coords::Origin&, double);                          \
  template std::vector<std::pair<::korvanis::coords::Origin, std::uint64_t>>                                        \
  korvanis::events::unassessed_bodies<T>(const ::korvanis::integrators::EventRegistry<T>&);                         \
  template void korvanis::events::register_body_detectors<T>(::korvanis::integrators::EventRegistry<T>&,            \
                                                             const ::korvanis::forces::EncounterBody&,              \
                                                             ::korvanis::events::CaptureRule);                      \
  template void korvanis::events::register_origin_switch_detectors<T>(                                             \
      ::korvanis::integrators::EventRegistry<T>&, std::span<const ::korvanis::forces::EncounterBody>, double);      \
  template void korvanis::events::register_close_approach_detectors<T>(                                            \
      ::korvanis::integrators::EventRegistry<T>&, std::span<const ::korvanis::forces::EncounterBody>,               \
      const std::optional<std::vector<::korvanis::coords::Origin>>&, std::span<const ::korvanis::coords::Origin>);  \
  template void korvanis::events::build_event_registry<T>(                                                         \
      ::korvanis::integrators::EventRegistry<T>&, std::span<const ::korvanis::forces::EncounterBody>,               \
      const std::optional<::korvanis::forces::EncounterBody>&, std::uint8_t);
