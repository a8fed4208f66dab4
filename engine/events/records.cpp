/*
 * Holds two lookups that chain: record_kind turns an integrator's event kind into a record kind,
 * and output_name turns a record kind into its output text. A ZoneEntry, for example, becomes
 * CloseApproachStart and then "close_approach_start".
 */
#include "events/records.h"

namespace korvanis::events {

// The views point at string literals, so they stay valid for the whole run. A caller must handle
// the empty result before using the name.
std::optional<std::string_view> output_name(EventRecordKind kind) noexcept {
  switch (kind) {
    case EventRecordKind::CloseApproachStart: return "close_approach_start";
    case EventRecordKind::CloseApproachEnd: return "close_approach_end";
    case EventRecordKind::Periapsis: return "periapsis";
    case EventRecordKind::AtmosphericEntry: return "atmospheric_entry";
    case EventRecordKind::AtmosphericExit: return "atmospheric_exit";
    case EventRecordKind::Impact: return "impact";
    case EventRecordKind::PossibleImpact: return "possible_impact";
    case EventRecordKind::CovarianceRegimeChange: return "covariance_regime_change";
    case EventRecordKind::CaptureStart: return "capture_start";
    case EventRecordKind::CaptureEnd: return "capture_end";
    case EventRecordKind::ShadowEntry: return "shadow_entry";
    case EventRecordKind::ShadowExit: return "shadow_exit";
    case EventRecordKind::EphemerisOverlap: return "ephemeris_overlap";
    case EventRecordKind::CentralPeriapse: return "central_periapse";
    // These two kinds have no output name and share the empty result.
    case EventRecordKind::Keyhole:
    case EventRecordKind::Bifurcation: return std::nullopt;
  }
  return std::nullopt;
}

// Several record kinds never come out of this mapping, among them PossibleImpact,
// EphemerisOverlap, Keyhole and Bifurcation; records of those kinds must get their kind another
// way.
EventRecordKind record_kind(integrators::EventKind kind) noexcept {
  using K = integrators::EventKind;
  switch (kind) {
    case K::ZoneEntry: return EventRecordKind::CloseApproachStart;
    case K::ZoneExit: return EventRecordKind::CloseApproachEnd;
    case K::CloseApproach: return EventRecordKind::Periapsis;
    case K::AtmosphericEntry: return EventRecordKind::AtmosphericEntry;
    case K::AtmosphericExit: return EventRecordKind::AtmosphericExit;
    case K::SurfaceImpact: return EventRecordKind::Impact;
    case K::CaptureStart: return EventRecordKind::CaptureStart;
    case K::CaptureEnd: return EventRecordKind::CaptureEnd;
    case K::ShadowEntry: return EventRecordKind::ShadowEntry;
    case K::ShadowExit: return EventRecordKind::ShadowExit;
    case K::CentralPeriapse: return EventRecordKind::CentralPeriapse;
  }
  // Reached only by a value no case matches; the return type has no empty state, so some kind has
  // to be returned.
  return EventRecordKind::CentralPeriapse;
}

}  // namespace korvanis::events
