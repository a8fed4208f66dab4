// The seven detectors of the event system and their per-run states:
// CentralPeriapse (periapses about the integration centre), and for one
// encounter body CloseApproachZone (zone entry and exit, the refined minimum of
// distance), SurfaceImpact, Atmosphere (crossings refined on the dense
// output), Shadow (the body hiding the Sun), Capture (the two-body energy
// changing sign, with the pair's Jacobi constants) and OriginSwitchZone
// (re-centring the integration where the body's pull dominates).
//
// Each detector copies the EncounterBody it watches and is immutable during a
// run; what it remembers between steps lives in its state, updated in place,
// so that a step without events allocates nothing. Events carry their
// detection (records.h) in `detail`.
//
// A body whose state cannot be had at the step end is skipped for that step
// with the state untouched; one that goes missing while an event is being
// placed inside the step is likewise left unassessed (no event, never a
// made-up position) and counted in the state's `unassessed`, which
// `unassessed_bodies` reports after the run.
//
// Epochs MJD TDB, AU, AU/day, AU³/day².
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "coords/origin.h"
#include "forces/encounter_body.h"
#include "events/records.h"
#include "integrators/events.h"
#include "integrators/jacobi.h"

namespace korvanis::events {

using integrators::EventDetector;
using integrators::StateScalar;
using integrators::TrajectoryPoint;
using integrators::EventRegistry;

// The capture radius rule: 0 three sphere radii, 1 three tenths of one, any
// other value the zone radius.
using CaptureRule = std::uint8_t;

template <StateScalar S>
std::unique_ptr<EventDetector<S>> make_central_periapse();
template <StateScalar S>
std::unique_ptr<EventDetector<S>> make_close_approach_zone(const forces::EncounterBody& body);
template <StateScalar S>
std::unique_ptr<EventDetector<S>> make_surface_impact(const forces::EncounterBody& body);
template <StateScalar S>
std::unique_ptr<EventDetector<S>> make_atmosphere(const forces::EncounterBody& body);
template <StateScalar S>
std::unique_ptr<EventDetector<S>> make_shadow(const forces::EncounterBody& body);
template <StateScalar S>
std::unique_ptr<EventDetector<S>> make_capture(const forces::EncounterBody& body, CaptureRule rule);
// `parent`: the origin to return to (the barycentre, as stored); η the
// hysteresis fraction.
template <StateScalar S>
std::unique_ptr<EventDetector<S>> make_origin_switch_zone(const forces::EncounterBody& body,
                                                           const coords::Origin& parent, double eta);

// The standard deviation of a capture's Jacobi constant under the 6 × 6
// initial state covariance (row order); none without a gradient (plain-number runs).
template <StateScalar S>
std::optional<double> jacobi_constant_sigma(const DetectedCapture<S>& capture,
                                            const std::array<double, 36>& covariance) {
  if (!capture.jacobi_gradient) return std::nullopt;
  return integrators::jacobi_constant_sigma(covariance, *capture.jacobi_gradient);
}

// The count of searches a detector gave up because its body's state was
// missing inside a step; every detector state derives from it.
class CountingState : public integrators::DetectorState {
 public:
  std::uint64_t unassessed = 0;
};

// The detectors' bodies with a non-zero count of unassessed searches, in
// registry order (one entry per detector).
template <StateScalar S>
std::vector<std::pair<coords::Origin, std::uint64_t>> unassessed_bodies(const EventRegistry<S>& registry);

}  // namespace korvanis::events
