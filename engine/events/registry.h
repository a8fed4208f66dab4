// Building a run's event registry: CentralPeriapse first, then the detectors of
// every encounter body in the force model's order, and, when origin switching
// is on, one OriginSwitchZone per candidate body.
//
// `build_event_registry` is declared in integrators/integration.h, whose
// set-up and step driver call it once per run; it is defined here, beside
// the detectors it makes, for every scalar type of the force model.
#pragma once

#include <optional>
#include <span>

#include "events/detectors.h"
#include "forces/encounter_body.h"
#include "integrators/integration.h"

namespace korvanis::events {

// Appends Capture (with the rule; not for the Sun), CloseApproachZone,
// Atmosphere, SurfaceImpact and Shadow for `body`, each with its own copy of
// the record and a fresh state.
template <StateScalar S>
void register_body_detectors(EventRegistry<S>& registry, const forces::EncounterBody& body, CaptureRule rule);

// Appends one OriginSwitchZone for each candidate, in order, with the
// barycentre as parent and hysteresis fraction η, except the Sun and bodies
// whose GM is not finite and positive.
template <StateScalar S>
void register_origin_switch_detectors(EventRegistry<S>& registry, std::span<const forces::EncounterBody> candidates,
                                      double eta);

}  // namespace korvanis::events
