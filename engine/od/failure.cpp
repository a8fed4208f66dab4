/*
 * Turns determination failures into readable text. One function visits the variant held by a
 * single object's failure and fills a template chosen by the alternative; the other joins
 * per-object lines that are already formatted into the message of a call that delivered nothing.
 * Both depend on their arguments alone and keep no state between calls.
 */
#include "od/failure.h"

#include "text/format.h"
#include "text/overloaded.h"

namespace korvanis::od {

KORVANIS_DEFAULT_SPECIAL_MEMBERS(OdFailure);

std::string od_failure_message(const OdFailure& failure) {
  using F = OdFailure;
  // There is one lambda per alternative of Kind and no generic fallback, so a new alternative
  // without its own lambda here does not compile. The spelled-out std::string return type gives
  // the alternatives one common result type, which std::visit requires.
  return std::visit(
      Overloaded{
          [](const F::ObservationInput& v) -> std::string {
            return text::fill("observation conversion failed: time conversion failed for '{}': {}", v.time_text,
                              v.detail);
          },
          [](const F::ObserverSetup& v) -> std::string {
            return text::fill("observer construction failed for obs {} (code {}): {}", text::integer(v.index), v.code,
                              v.error.to_string());
          },
          [](const F::RovingObserverFrame& v) -> std::string {
            return text::fill("unsupported coordinate system '{}' for roving observer at obs {}", v.system,
                              text::integer(v.index));
          },
          [](const F::EarthOrientationCoverage& v) -> std::string {
            return text::fill(
                "Earth-orientation (BPC) coverage is incomplete for this determination — loaded: {}; required: {}. "
                "This is an engine-configuration failure: the engine must not run without the historical + "
                "high-precision + long-term-predict Earth-orientation kernels present. Refusing to silently deselect "
                "the affected observations.",
                v.loaded, v.required);
          },
          [](const F::IodFailure& v) -> std::string { return text::fill("IOD failed: {}", v.message); },
          [](const F::DifferentialCorrection& v) -> std::string {
            return text::fill("differential correction failed: {}", v.error.to_string());
          },
          [](const F::DuplicateObsIds& v) -> std::string {
            std::string ids;
            // The separator goes in front of an id once some text has been collected: "a" and "b"
            // give "a, b". The test looks at the collected text and not at the position, so an
            // empty first id leaves no leading comma.
            for (const std::string& id : v.ids) {
              if (!ids.empty()) ids += ", ";
              ids += id;
            }
            return text::fill("duplicate obs_ids: {}", ids);
          },
          [](const F::RadarOnly& v) -> std::string {
            return text::fill(
                "radar-only orbit determination is under-determined: {} radar observation(s) but no optical "
                "astrometry. Radar constrains range and range-rate, not the plane-of-sky angles; provide optical "
                "observations (radar-only IOD is not yet supported).",
                text::integer(v.n_radar));
          },
          [](const F::NonGravRecovery& v) -> std::string {
            return text::fill(
                "explicit state_and_non_grav fit could not recover non-gravitational parameters: {} failed ({}). "
                "Refusing to silently return a gravity-only state-only fit. Use SolveForParams::Auto to allow "
                "declining escalation, or supply a longer/denser arc.",
                v.stage, v.error.to_string());
          },
      },
      failure.kind);
}

}  // namespace korvanis::od

namespace korvanis::od {

// The count is printed as given and is not compared with the number of lines, so the caller must
// keep the two consistent.
std::string no_orbits_delivered_message(std::uint64_t objects_attempted, const std::vector<std::string>& lines) {
  std::string joined;
  for (const std::string& line : lines) {
    if (!joined.empty()) joined += "; ";
    joined += line;
  }
  // This tests the list and not the joined text: lines that are present but blank do not turn into
  // the message about missing observations.
  if (lines.empty()) joined = "no observations to group";
  return text::fill("orbit determination delivered no orbits ({} object(s) attempted): {}",
                    text::integer(objects_attempted), joined);
}

}  // namespace korvanis::od
