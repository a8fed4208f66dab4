/*
 * Turns the errors, warnings and enum codes of propagation into text. Each variant is rendered by
 * std::visit over a set of lambdas, one per alternative, so a new alternative normally needs its
 * own lambda before this compiles. Errors come out as messages whose {} marks are filled in
 * argument order, while warnings share one shape, a name followed by named fields, built by the
 * local record helper. Smaller renderers feed larger ones: key mismatches, diagnostic
 * requirements, stop event names and covariance order names all end up inside other messages.
 * Nothing is stored or changed along the way.
 */
#include "propagation/errors.h"

#include "text/fault.h"
#include "text/format.h"
#include "text/overloaded.h"

namespace korvanis::propagation {

KORVANIS_DEFAULT_SPECIAL_MEMBERS(PropagationError);

// Returns a fragment, with a lower-case start and no closing stop, because the KeyMismatch case of
// PropagationError sets it inside parentheses. Each case prints the built value first and the
// requested one second, so the arguments must keep that order.
std::string to_string(const BuiltSystemKeyMismatch& mismatch) {
  return std::visit(
      Overloaded{
          [](const FrameKeyMismatch& m) {
            return text::fill("frame: the BuiltSystem was built in {} but the call's config.frame is {}",
                              coords::fmt_frame_debug(m.built), coords::fmt_frame_debug(m.requested));
          },
          [](const ForceModelKeyMismatch& m) {
            return text::fill("force model: the BuiltSystem was built at {} but the call's config requests {}",
                              forces::force_model_tier_name(m.built), forces::force_model_tier_name(m.requested));
          },
          [](const DivisorKeyMismatch& m) {
            return text::fill(
                "encounter_timescale_divisor: the BuiltSystem froze {} but the call's config requests {}",
                text::plain(m.built), text::plain(m.requested));
          },
      },
      mismatch);
}

// The DiagnosticRequires case of PropagationError returns this text unchanged, so it has to read
// as a complete message by itself.
std::string to_string(const DiagnosticRequirement& requirement) {
  return text::fill("diagnostic `{}` requires {}; the selected uncertainty method does not produce it",
                    requirement.flag, requirement.requirement);
}

// Inside this member the plain name to_string finds the class's own function, which takes no
// argument, and the lookup stops there. The free overloads must therefore be called with their
// namespace, as in propagation::to_string. std::visit also needs one return type from all the
// lambdas, which is why fixed messages are wrapped in std::string instead of being returned as
// literals.
std::string PropagationError::to_string() const {
  using E = PropagationError;
  return std::visit(
      Overloaded{
          [](const E::Integration& e) {
            return text::fill("Integration error for '{}': {}", e.orbit_id, integrators::to_string(e.error));
          },
          [](const E::KeplerDtBackprop& e) {
            // Falling back to the unshifted g(r) would take DT out of the force while the fit
            // still solves for it, so the failure is reported with the shift, the iteration count
            // and the residual reached.
            return text::fill(
                "orbit {}: Kepler back-propagation to t-DT failed while DT is a solved-for parameter (dt = {} d; {} "
                "iterations, residual {}) — cannot silently fall back to unshifted g(r) mid-fit",
                e.orbit_id, text::plain(e.dt_days), text::integer(e.iterations), text::plain(e.residual));
          },
          [](const E::Transform& e) {
            return text::fill("Transform error for '{}': {}", e.orbit_id, e.error.to_string());
          },
          [](const E::NoGm& e) { return text::fill("No GM found for origin {}", coords::fmt_origin_debug(e.origin)); },
          [](const E::Orbits& e) { return text::fill("Orbits error: {}", e.error.to_string()); },
          [](const E::EmptyTimes&) { return std::string("Times array is empty"); },
          [](const E::NotImplemented& e) { return text::fill("Not implemented: {}", e.message); },
          [](const E::NonGravDtConfig& e) {
            return text::fill("orbit {}: invalid non-grav DT configuration: {}", e.orbit_id, e.message);
          },
          [](const E::ExtendedCovarianceWithoutStateCovariance& e) {
            // A joint covariance needs both diagonal blocks. Here the cross terms are present but
            // the state's own 6×6 block is absent.
            return text::fill(
                "orbit {}: extended covariance (state↔parameter cross terms) supplied without a 6×6 state "
                "covariance to anchor it to",
                e.orbit_id);
          },
          [](const E::CrossCovarianceWithoutNonGravCovariance& e) {
            // The mirror of the previous case: the cross terms are present but the parameter block
            // is absent. The remedies name functions inside a string, so the compiler will not
            // notice when one of them is renamed; change the text by hand.
            return text::fill(
                "orbit {}: the coordinate carries non-zero state↔non-grav cross-covariance but the orbit has no "
                "NonGravParams covariance to attach it to, so those terms would be silently dropped. If this orbit "
                "came from a 9×9 file, read it with read_orbits_with_non_grav(..) so the fitted A1/A2/A3 travel "
                "with their uncertainty; otherwise attach the 3×3 via Orbits::set_non_grav_params, or clear the "
                "ExtendedCovariance slot to propagate without the cross terms",
                e.orbit_id);
          },
          [](const E::JointCovarianceNotPsd& e) {
            // The detail says which test failed. As an example of such input, unit variances with
            // a cross term of 2 give a determinant of 1 - 4 = -3, which no covariance can have.
            return text::fill("orbit {}: the supplied state↔parameter joint covariance is not a covariance ({})",
                              e.orbit_id, e.detail);
          },
          [](const E::WideCarrierDuplicateTerm& e) {
            return text::fill(
                "orbit {}: the wide cross-covariance carrier supplies a term that is already supplied elsewhere "
                "({})",
                e.orbit_id, e.detail);
          },
          [](const E::WideCarrierUnsolvedParameter& e) {
            // A parameter gets its column from its own variance, so a cross term without that
            // variance has nowhere to be stored. The marks take the orbit, then the term, then the
            // parameter it lacks.
            return text::fill(
                "orbit {}: the wide cross-covariance carrier supplies {}, but this orbit does not solve for {}, so "
                "the term has no column to occupy and would be silently dropped. Attach that parameter's own "
                "variance (which is what puts its column in the wide layout), or remove the cross term",
                e.orbit_id, e.term, e.parameter);
          },
          [](const E::WideCarrierNeedsCartesian& e) {
            // Under a change of state elements with Jacobian J, a cross block C becomes J C.
            // Without J the rows keep their old meaning, so the message names the input
            // representation and asks for the conversion to be done beforehand.
            return text::fill(
                "orbit {}: a wide cross-covariance carrier cannot be carried through the in-line {} to Cartesian "
                "conversion this entry point performs — the carrier's state rows are in the input element space "
                "and there is no Jacobian here to rotate them by, so re-attaching them would place them beside a "
                "Cartesian 6x6 in the wrong basis. Convert the orbit with `Orbits::transform` first, or supply it "
                "in Cartesian",
                e.orbit_id, e.representation);
          },
          [](const E::ExtendedCovarianceDisagrees& e) {
            return text::fill(
                "orbit {}: ExtendedCovariance.params disagrees with NonGravParams.covariance ({}) — these are two "
                "copies of the same 3×3 and must be identical",
                e.orbit_id, e.detail);
          },
          [](const E::OutputAssembly& e) {
            // An empty id marks a failure that belongs to the whole batch. Without this branch the
            // message would read "for orbit : ..." with nothing between the words.
            if (e.orbit_id.empty()) return text::fill("Output assembly failed for the batch: {}", e.message);
            return text::fill("Output assembly failed for orbit {}: {}", e.orbit_id, e.message);
          },
          [](const E::DuplicateOrbitId& e) {
            // The ids are equal by definition here, so the two input numbers are what tells the
            // orbits apart. They fill the first two marks and the shared id, in quotes, the third.
            return text::fill(
                "input orbits {} and {} share orbit_id {}, and per-orbit data for it is keyed by id: at least one "
                "of them produced sensitivity data (so both would be served the same Σ₀, and a covariance series "
                "built from another orbit's initial covariance), or one of them impacted (so the other's "
                "post-impact rows would be overwritten with the impactor's surface state). Give each orbit its own "
                "id",
                text::integer(e.first), text::integer(e.second), text::quoted(e.orbit_id));
          },
          [](const E::SigmaPointConstruction& e) {
            return text::fill("Sigma-point construction failed for orbit {}: {}", e.orbit_id, e.message);
          },
          [](const E::SampleOutOfDomain& e) {
            return text::fill("orbit {}: a drawn sample left a solved parameter's physical domain ({})", e.orbit_id,
                              e.detail);
          },
          [](const E::Spk& e) { return text::fill("SPK evaluation error: {}", kernels::fmt_spk_error(e.error)); },
          [](const E::SystemBuild& e) { return text::fill("System build error: {}", e.message); },
          [](const E::ThreadPool& e) { return text::fill("Thread pool error: {}", e.message); },
          [](const E::DiagnosticRequires& e) { return propagation::to_string(e.requirement); },
          [](const E::NonGravIndicesAndDirection&) {
            return std::string(
                "OrbitParams sets both non_grav_param_indices and non_grav_direction; a coefficient cannot be an "
                "independent jet parameter and a function of a directional parameter at the same time. Use indices "
                "for a wide STM, direction for a one-parameter directional derivative.");
          },
          [](const E::FrameMismatch& e) {
            // Each frame name is needed twice, so both are rendered once up front. The last two
            // marks are swapped on purpose: the state is seeded in the requested frame while the
            // bodies are read in the built one. Keep the order built, requested, requested, built.
            const std::string built = coords::fmt_frame_debug(e.built);
            const std::string requested = coords::fmt_frame_debug(e.requested);
            return text::fill(
                "Frame mismatch: the DynamicalSystem was built in {} but config.frame is {}; the integrator would "
                "seed the state in {} while reading body states in {}, corrupting the dynamics. Build the system "
                "with config.frame.",
                built, requested, requested, built);
          },
          [](const E::KeyMismatch& e) {
            // The inner text says which part of the key differs and supplies both values; this
            // sentence adds only the remedy.
            return text::fill(
                "BuiltSystem key mismatch ({}); rebuild the handle for the new force model / frame / divisor.",
                propagation::to_string(e.mismatch));
          },
          [](const E::StaleEphemerisData& e) {
            // The built generation comes first and the current one second. Values of 3 and 5, for
            // instance, tell the reader that the source was changed after the handle was made.
            return text::fill(
                "stale ephemeris data: the BuiltSystem was built at generation {} but its source EphemerisData is "
                "now at generation {} (a load_* mutated it after the handle was built). Rebuild the handle so it "
                "sees the current kernels.",
                text::integer(e.built_generation), text::integer(e.current_generation));
          },
          [](const E::UnsupportedSampleRetention& e) {
            return text::fill("unsupported sample retention: {}", e.message);
          },
          [](const E::StartsInsideBody& e) {
            // The distance is printed with three decimals and the radius with one, so 6370.12345
            // km and 6378.137 km appear as 6370.123 and 6378.1. The epoch goes through text::plain
            // and is not cut to a fixed number of decimals.
            return text::fill(
                "orbit {}: the initial state at MJD TDB {} lies inside {}, {} km from its centre within its radius "
                "of {} km — no trajectory starts below a body's surface",
                e.orbit_id, text::plain(e.epoch_mjd_tdb), e.body, text::fixed(e.distance_km, 3),
                text::fixed(e.radius_km, 1));
          },
      },
      value);
}

// The views point at string literals, so they stay valid after the call. The switch has no
// default, which lets a compiler warn when an enumerator is added without a name.
std::string_view stop_event_name(StopEvent event) {
  switch (event) {
    case StopEvent::Impact:
      return "Impact";
    case StopEvent::AtmosphericEntry:
      return "AtmosphericEntry";
    case StopEvent::Periapsis:
      return "Periapsis";
    case StopEvent::CloseApproachStart:
      return "CloseApproachStart";
    case StopEvent::CloseApproachEnd:
      return "CloseApproachEnd";
  }
  // Reached when the value matches no enumerator, for example after a cast from a bad integer. No
  // return follows, so fault must not come back.
  fault("stop event code " + text::integer(static_cast<int>(event)) + " out of range");
}

namespace {
// "Name { a: 1, b: 2 }" from alternating field names and rendered values.
std::string record(std::string_view name, std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  // For the name "X" and the fields body = "Earth", searches = "3" the result is X { body: Earth,
  // searches: 3 }. Names and values are inserted as they stand, so quoting is up to the caller. An
  // empty list would give two spaces between the braces, but each caller passes at least two
  // fields.
  std::string out(name);
  out += " { ";
  bool first = true;
  for (const auto& [field, value] : fields) {
    // The separator goes in front of every field except the first, so none is left before the
    // closing brace.
    if (!first) out += ", ";
    first = false;
    out += field;
    out += ": ";
    out += value;
  }
  out += " }";
  return out;
}
}  // namespace

// Builds one record per warning. Field labels are typed by hand and follow the member names, so
// renaming a member leaves its label behind unless both are edited. Ids and free text go through
// text::quoted, origins through fmt_origin_debug, counts through text::integer, and epochs through
// text::debug rather than the text::plain used in the error messages.
std::string PropagationWarning::to_string() const {
  using W = PropagationWarning;
  using coords::fmt_origin_debug;
  return std::visit(
      Overloaded{
          [](const W::BPCFallbackToIAU& w) {
            // The body is a plain number here, unlike in the other warnings, where it is an origin
            // rendered by fmt_origin_debug.
            return record("BPCFallbackToIAU", {{"body", text::integer(w.body)},
                                               {"frame", text::integer(w.frame)},
                                               {"first_epoch_mjd_tdb", text::debug(w.first_epoch_mjd_tdb)},
                                               {"last_epoch_mjd_tdb", text::debug(w.last_epoch_mjd_tdb)},
                                               {"sample_count", text::integer(w.sample_count)}});
          },
          [](const W::EnrichmentBPCOutOfRange& w) {
            return record("EnrichmentBPCOutOfRange", {{"orbit_id", text::quoted(w.orbit_id)},
                                                      {"body", fmt_origin_debug(w.body)},
                                                      {"event_epoch_mjd_tdb", text::debug(w.event_epoch_mjd_tdb)}});
          },
          [](const W::EnrichmentBodyNotInCatalog& w) {
            return record("EnrichmentBodyNotInCatalog",
                          {{"body", fmt_origin_debug(w.body)}, {"n_events", text::integer(w.n_events)}});
          },
          [](const W::EnrichmentDistanceThresholdSkip& w) {
            return record("EnrichmentDistanceThresholdSkip", {{"body", fmt_origin_debug(w.body)},
                                                              {"n_events", text::integer(w.n_events)},
                                                              {"threshold_radii", text::debug(w.threshold_radii)}});
          },
          [](const W::EnrichmentPossibleImpactUnmatched& w) {
            return record("EnrichmentPossibleImpactUnmatched", {{"orbit_id", text::quoted(w.orbit_id)},
                                                                {"body", fmt_origin_debug(w.body)},
                                                                {"epoch_mjd_tdb", text::debug(w.epoch_mjd_tdb)}});
          },
          [](const W::ResolvedKindLengthMismatch& w) {
            // The expected length is printed before the one received.
            return record("ResolvedKindLengthMismatch", {{"orbit_id", text::quoted(w.orbit_id)},
                                                         {"expected_chain_len", text::integer(w.expected_chain_len)},
                                                         {"got_kinds_len", text::integer(w.got_kinds_len)}});
          },
          [](const W::BackwardTriggerNotApplied& w) {
            // The event name arrives as a string_view, which does not convert to std::string
            // implicitly, hence the explicit construction. An event code without a name ends in a
            // fault while the warning is being rendered. The first epoch is that of the event
            // named, the second that of the trigger that was applied.
            return record("BackwardTriggerNotApplied",
                          {{"orbit_id", text::quoted(w.orbit_id)},
                           {"event", std::string(stop_event_name(w.event))},
                           {"epoch_mjd_tdb", text::debug(w.epoch_mjd_tdb)},
                           {"applied_trigger_epoch_mjd_tdb", text::debug(w.applied_trigger_epoch_mjd_tdb)}});
          },
          [](const W::SigmaPointCloudIncomplete& w) {
            // Delivered comes before expected here, the reverse of ResolvedKindLengthMismatch, so
            // check the labels when copying a case.
            return record("SigmaPointCloudIncomplete", {{"orbit_id", text::quoted(w.orbit_id)},
                                                        {"epoch_mjd_tdb", text::debug(w.epoch_mjd_tdb)},
                                                        {"nodes_delivered", text::integer(w.nodes_delivered)},
                                                        {"nodes_expected", text::integer(w.nodes_expected)}});
          },
          [](const W::AutoSecondOrderUnavailableForSolvedShape& w) {
            return record("AutoSecondOrderUnavailableForSolvedShape",
                          {{"orbit_id", text::quoted(w.orbit_id)},
                           {"has_amrat", text::debug(w.has_amrat)},
                           {"has_dt", text::debug(w.has_dt)},
                           {"n_thrust_corr", text::integer(w.n_thrust_corr)}});
          },
          [](const W::MonteCarloCovarianceNotSampled& w) {
            // The detail is free text. Its quotes keep a comma or brace inside it from being read
            // as part of the record's own structure.
            return record("MonteCarloCovarianceNotSampled",
                          {{"orbit_id", text::quoted(w.orbit_id)}, {"detail", text::quoted(w.detail)}});
          },
          [](const W::EventBodyUnassessed& w) {
            return record("EventBodyUnassessed", {{"orbit_id", text::quoted(w.orbit_id)},
                                                  {"body", fmt_origin_debug(w.body)},
                                                  {"searches", text::integer(w.searches)}});
          },
          [](const W::MonteCarloSamplesFailed& w) {
            // Both counts are given so that the failed share can be judged: 5 failed of 1000 drawn
            // is 0.5 percent.
            return record("MonteCarloSamplesFailed", {{"orbit_id", text::quoted(w.orbit_id)},
                                                      {"failed", text::integer(w.failed)},
                                                      {"drawn", text::integer(w.drawn)}});
          },
          [](const W::StepsAboveTolerance& w) {
            return record("StepsAboveTolerance", {{"orbit_id", text::quoted(w.orbit_id)},
                                                  {"steps", text::integer(w.steps)},
                                                  {"dt_min_days", text::debug(w.dt_min_days)},
                                                  {"epsilon", text::debug(w.epsilon)}});
          },
      },
      value);
}

// Follows the same pattern as stop_event_name: views of literals, no default, and a fault for a
// code outside the enumeration. The OrderUnavailable message below relies on it, so rendering that
// error with a bad order faults instead of returning text.
std::string_view covariance_order_name(CovarianceOrder order) {
  switch (order) {
    case CovarianceOrder::Linear:
      return "Linear";
    case CovarianceOrder::SecondOrder:
      return "SecondOrder";
    case CovarianceOrder::ThirdOrder:
      return "ThirdOrder";
  }
  fault("covariance order code " + text::integer(static_cast<int>(order)) + " out of range");
}

// Uses the same visiting scheme as the two renderers above. Alternatives without data return fixed
// text; the others fill in the reason or the values that conflict.
std::string SensitivityError::to_string() const {
  using S = SensitivityError;
  return std::visit(
      Overloaded{
          [](const S::NoInitialCovariance&) {
            return std::string(
                "sensitivity chain has no initial covariance (propagation was f64-only or the input orbit had no "
                "covariance)");
          },
          [](const S::NoStm&) { return std::string("no STM stored at this epoch"); },
          [](const S::OrderUnavailable& e) {
            return text::fill("covariance order {} unavailable: {}", covariance_order_name(e.order), e.reason);
          },
          [](const S::WidthUnavailable& e) {
            // The requested width comes before the largest one available. A request for 17 where 9
            // is the limit reads "width 17 unavailable (max 9 at this order)", followed by the
            // reason.
            return text::fill("covariance at solved-for width {} unavailable (max {} at this order): {}",
                              text::integer(e.width), text::integer(e.max_width), e.reason);
          },
          [](const S::MixtureWithoutComponents&) {
            return std::string("epoch resolved to Mixture but no mixture components were retained");
          },
          [](const S::MonteCarloElsewhere&) {
            // In this case and the next the covariance comes from samples and not from the
            // sensitivity chain, so the message says where it is found instead of only refusing.
            return std::string(
                "epoch resolved to Monte Carlo; its sample covariance comes from the MC propagation path, not the "
                "chain-based Uncertainty handle");
          },
          [](const S::SigmaPointElsewhere&) {
            return std::string(
                "sigma-point sample covariance lives on the propagated states, not the sensitivity chain — read it "
                "via covariance_series_cartesian or the per-state covariance");
          },
          [](const S::BasisMismatch& e) {
            // Both halves print frame before origin, and the component's pair comes before the
            // chain's. Swapping the pairs would blame the wrong side.
            return text::fill("mixture component basis ({}/{}) does not match the chain basis ({}/{})",
                              coords::fmt_frame_debug(e.component_frame), coords::fmt_origin_debug(e.component_origin),
                              coords::fmt_frame_debug(e.chain_frame), coords::fmt_origin_debug(e.chain_origin));
          },
      },
      value);
}

}  // namespace korvanis::propagation
