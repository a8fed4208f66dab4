// Every text of the propagation errors, warnings and sensitivity-chain errors,
// one row each.
#include "propagation/errors.h"

#include <gtest/gtest.h>

#include <cmath>

namespace korvanis::propagation {
namespace {

using coords::Frame;
using coords::Origin;
using E = PropagationError;
using Wn = PropagationWarning;
using S = SensitivityError;

// Pairs the text a value actually renders with the text the table demands. The strings are owned
// copies, so a row stays valid after the temporary error, warning or chain error it was made from
// is gone. Three unrelated types can therefore share one plain array: row() has already reduced
// each of them to strings and a number.
struct Row {
  // Filled from to_string() while the row is being built, so the rendering happens during
  // construction of the table and the loop at the end only compares finished strings.
  std::string text;
  // Taken from the value itself, not from the number written in the table; row() has compared the
  // two by the time this is stored.
  std::size_t code;
  // The literal from the table. It also serves as the label of a failed code check in row(), which
  // is why it should stay recognisable as one particular message.
  std::string expected;
};

// The code is the variant's position; a row whose value sits elsewhere fails.
template <class T>
Row row(const T& value, std::size_t code, std::string expected) {
  // A non-fatal check is required here because gtest's ASSERT macros need a function returning
  // void, and this one returns a Row. It also lets the rest of the table be built after a
  // mismatch. Every failure would point at this same source line, so the expected text is streamed
  // to show which row is wrong. That read has to come before the move in the return statement,
  // which may leave the string empty.
  EXPECT_EQ(value.code(), code) << expected;
  // Both to_string() and code() are called on the live value, so the row holds what the type
  // reports, while the caller's literal is moved in and not copied a second time.
  return {value.to_string(), value.code(), std::move(expected)};
}

// Works in two passes. Building the table calls row() for each value, which renders it and checks
// its code; the loop then compares the texts. When an alternative is inserted, removed or
// reordered in one of the three types, the codes after it shift and the rows for them fail even
// though their texts are unchanged, so the numbers here have to be updated together with the type.
TEST(PropagationTexts, EveryErrorWarningAndChainErrorText) {
  // Kept apart from the table only because of its length; the row with code 1 uses it. The
  // residual passed there is 1e-9 and must appear as 0.000000001, in plain decimals, whereas the
  // step size 1e-12 in the first row keeps its exponent. The two messages follow different number
  // formats, so one formatter cannot simply be swapped for the other.
  const std::string kepler_text =
      "orbit 2024 AB: Kepler back-propagation to t-DT failed while DT is a solved-for parameter (dt = 0.5 d; 50 "
      "iterations, residual 0.000000001) — cannot silently fall back to unshifted g(r) mid-fit";
  // Codes restart at 0 for errors, warnings and chain errors. A code repeats where one alternative
  // wraps several causes, as 0 does for the integrator failures and 25 for the key mismatches, or
  // where a field changes the wording: an empty orbit id under 15 gives "the batch". The inputs
  // are picked to expose formatting: 12.34 s prints as 12.3s, 1000.0004 km as 1000.000,
  // 6356.752314245179 km as 6356.8, a not-a-number value as NaN, and the quote in a"b gains a
  // backslash. The SPK row takes its tail from fmt_spk_error, so it pins only the prefix and the
  // delegation.
  const Row rows[] = {
      row(E(E::Integration{"2024 AB", integrators::StepTooSmall{1e-12, 60000.5}}), 0,
          "Integration error for '2024 AB': Step size too small: dt=1e-12 at t=60000.500000"),
      row(E(E::Integration{"x", integrators::MaxSteps{12, 60000.25, 60010.0}}), 0,
          "Integration error for 'x': Max steps exceeded: 12 steps, reached t=60000.250000, target "
          "t_final=60010.000000"),
      row(E(E::Integration{"x", integrators::ForceModelError{"boom"}}), 0,
          "Integration error for 'x': Force model error: boom"),
      row(E(E::Integration{"x", integrators::WallTime{12.34, 10.0, 7, 1.0, 2.0}}), 0,
          "Integration error for 'x': Wall time exceeded: 12.3s > 10.0s limit after 7 steps, reached t=1.000000, "
          "target t_final=2.000000"),
      row(E(E::Integration{"x", integrators::MissingBodyState{399, 60000.5}}), 0,
          "Integration error for 'x': Missing body state for NAIF id 399 at t=60000.500000 (MJD TDB) during "
          "origin-switch transform"),
      row(E(E::KeplerDtBackprop{"2024 AB", 0.5, 50, 1e-9}), 1, kepler_text),
      row(E(E::Transform{"x", coords::TransformError(coords::TransformError::InvalidState{"bad"})}), 2,
          "Transform error for 'x': bad"),
      row(E(E::NoGm{Origin::Earth}), 3, "No GM found for origin Earth"),
      row(E(E::Orbits{orbits::OrbitsError{orbits::OrbitsError::Empty{}}}), 4, "Orbits error: empty orbits collection"),
      row(E(E::EmptyTimes{}), 5, "Times array is empty"),
      row(E(E::NotImplemented{"m"}), 6, "Not implemented: m"),
      row(E(E::NonGravDtConfig{"x", "d"}), 7, "orbit x: invalid non-grav DT configuration: d"),
      row(E(E::ExtendedCovarianceWithoutStateCovariance{"x"}), 8,
          "orbit x: extended covariance (state↔parameter cross terms) supplied without a 6×6 state covariance to "
          "anchor it to"),
      row(E(E::CrossCovarianceWithoutNonGravCovariance{"x"}), 9,
          "orbit x: the coordinate carries non-zero state↔non-grav cross-covariance but the orbit has no "
          "NonGravParams covariance to attach it to, so those terms would be silently dropped. If this orbit came "
          "from a 9×9 file, read it with read_orbits_with_non_grav(..) so the fitted A1/A2/A3 travel with their "
          "uncertainty; otherwise attach the 3×3 via Orbits::set_non_grav_params, or clear the ExtendedCovariance "
          "slot to propagate without the cross terms"),
      row(E(E::JointCovarianceNotPsd{"x", "d"}), 10,
          "orbit x: the supplied state↔parameter joint covariance is not a covariance (d)"),
      row(E(E::WideCarrierDuplicateTerm{"x", "d"}), 11,
          "orbit x: the wide cross-covariance carrier supplies a term that is already supplied elsewhere (d)"),
      row(E(E::WideCarrierUnsolvedParameter{"x", "state↔DT", "DT"}), 12,
          "orbit x: the wide cross-covariance carrier supplies state↔DT, but this orbit does not solve for DT, so "
          "the term has no column to occupy and would be silently dropped. Attach that parameter's own variance "
          "(which is what puts its column in the wide layout), or remove the cross term"),
      row(E(E::WideCarrierNeedsCartesian{"x", "Keplerian"}), 13,
          "orbit x: a wide cross-covariance carrier cannot be carried through the in-line Keplerian to Cartesian "
          "conversion this entry point performs — the carrier's state rows are in the input element space and "
          "there is no Jacobian here to rotate them by, so re-attaching them would place them beside a Cartesian "
          "6x6 in the wrong basis. Convert the orbit with `Orbits::transform` first, or supply it in Cartesian"),
      row(E(E::ExtendedCovarianceDisagrees{"x", "a vs b"}), 14,
          "orbit x: ExtendedCovariance.params disagrees with NonGravParams.covariance (a vs b) — these are two "
          "copies of the same 3×3 and must be identical"),
      row(E(E::OutputAssembly{"2024 AB", "m"}), 15, "Output assembly failed for orbit 2024 AB: m"),
      row(E(E::OutputAssembly{"", "m"}), 15, "Output assembly failed for the batch: m"),
      row(E(E::DuplicateOrbitId{0, 2, "a\"b"}), 16,
          "input orbits 0 and 2 share orbit_id \"a\\\"b\", and per-orbit data for it is keyed by id: at least one "
          "of them produced sensitivity data (so both would be served the same Σ₀, and a covariance series built "
          "from another orbit's initial covariance), or one of them impacted (so the other's post-impact rows "
          "would be overwritten with the impactor's surface state). Give each orbit its own id"),
      row(E(E::SigmaPointConstruction{"x", "m"}), 17, "Sigma-point construction failed for orbit x: m"),
      row(E(E::SampleOutOfDomain{"x", "d"}), 18,
          "orbit x: a drawn sample left a solved parameter's physical domain (d)"),
      row(E(E::Spk{kernels::SpkError::no_path(399, 0)}), 19,
          "SPK evaluation error: " + kernels::fmt_spk_error(kernels::SpkError::no_path(399, 0))),
      row(E(E::SystemBuild{"m"}), 20, "System build error: m"),
      row(E(E::ThreadPool{"m"}), 21, "Thread pool error: m"),
      row(E(E::DiagnosticRequires{{"sensitivity", "Jet1 or higher (AD-based propagation)"}}), 22,
          "diagnostic `sensitivity` requires Jet1 or higher (AD-based propagation); the selected uncertainty method "
          "does not produce it"),
      row(E(E::NonGravIndicesAndDirection{}), 23,
          "OrbitParams sets both non_grav_param_indices and non_grav_direction; a coefficient cannot be an "
          "independent jet parameter and a function of a directional parameter at the same time. Use indices for "
          "a wide STM, direction for a one-parameter directional derivative."),
      row(E(E::FrameMismatch{Frame::ICRF, Frame::EclipticJ2000}), 24,
          "Frame mismatch: the DynamicalSystem was built in ICRF but config.frame is EclipticJ2000; the integrator "
          "would seed the state in EclipticJ2000 while reading body states in ICRF, corrupting the dynamics. Build "
          "the system with config.frame."),
      row(E(E::KeyMismatch{FrameKeyMismatch{Frame::ICRF, Frame::EclipticJ2000}}), 25,
          "BuiltSystem key mismatch (frame: the BuiltSystem was built in ICRF but the call's config.frame is "
          "EclipticJ2000); rebuild the handle for the new force model / frame / divisor."),
      row(E(E::KeyMismatch{ForceModelKeyMismatch{forces::ForceModelTier::Basic, forces::ForceModelTier::Full}}), 25,
          "BuiltSystem key mismatch (force model: the BuiltSystem was built at Basic but the call's config requests "
          "Full); rebuild the handle for the new force model / frame / divisor."),
      row(E(E::KeyMismatch{DivisorKeyMismatch{1000.0, NAN}}), 25,
          "BuiltSystem key mismatch (encounter_timescale_divisor: the BuiltSystem froze 1000 but the call's config "
          "requests NaN); rebuild the handle for the new force model / frame / divisor."),
      row(E(E::StaleEphemerisData{3, 4}), 26,
          "stale ephemeris data: the BuiltSystem was built at generation 3 but its source EphemerisData is now at "
          "generation 4 (a load_* mutated it after the handle was built). Rebuild the handle so it sees the current "
          "kernels."),
      row(E(E::UnsupportedSampleRetention{"m"}), 27, "unsupported sample retention: m"),
      row(E(E::StartsInsideBody{"x", "Earth", 60000.5, 1000.0004, 6356.752314245179}), 28,
          "orbit x: the initial state at MJD TDB 60000.5 lies inside Earth, 1000.000 km from its centre within its "
          "radius of 6356.8 km — no trajectory starts below a body's surface"),

      row(Wn(Wn::BPCFallbackToIAU{3000, 17, 0.5, 1.0, 2}), 0,
          "BPCFallbackToIAU { body: 3000, frame: 17, first_epoch_mjd_tdb: 0.5, last_epoch_mjd_tdb: 1.0, "
          "sample_count: 2 }"),
      row(Wn(Wn::EnrichmentBPCOutOfRange{"2024 AB", Origin::Earth, 60000.25}), 1,
          "EnrichmentBPCOutOfRange { orbit_id: \"2024 AB\", body: Earth, event_epoch_mjd_tdb: 60000.25 }"),
      row(Wn(Wn::EnrichmentBodyNotInCatalog{Origin::MarsBarycenter, 3}), 2,
          "EnrichmentBodyNotInCatalog { body: MarsBarycenter, n_events: 3 }"),
      row(Wn(Wn::EnrichmentDistanceThresholdSkip{Origin::Moon, 1, 10.0}), 3,
          "EnrichmentDistanceThresholdSkip { body: Moon, n_events: 1, threshold_radii: 10.0 }"),
      row(Wn(Wn::EnrichmentPossibleImpactUnmatched{"x", Origin::Earth, 60000.0}), 4,
          "EnrichmentPossibleImpactUnmatched { orbit_id: \"x\", body: Earth, epoch_mjd_tdb: 60000.0 }"),
      row(Wn(Wn::ResolvedKindLengthMismatch{"x", 5, 4}), 5,
          "ResolvedKindLengthMismatch { orbit_id: \"x\", expected_chain_len: 5, got_kinds_len: 4 }"),
      row(Wn(Wn::BackwardTriggerNotApplied{"x", StopEvent::CloseApproachStart, 59990.5, NAN}), 6,
          "BackwardTriggerNotApplied { orbit_id: \"x\", event: CloseApproachStart, epoch_mjd_tdb: 59990.5, "
          "applied_trigger_epoch_mjd_tdb: NaN }"),
      row(Wn(Wn::SigmaPointCloudIncomplete{"x", 60001.0, 12, 13}), 7,
          "SigmaPointCloudIncomplete { orbit_id: \"x\", epoch_mjd_tdb: 60001.0, nodes_delivered: 12, "
          "nodes_expected: 13 }"),
      row(Wn(Wn::AutoSecondOrderUnavailableForSolvedShape{"x", true, false, 2}), 8,
          "AutoSecondOrderUnavailableForSolvedShape { orbit_id: \"x\", has_amrat: true, has_dt: false, "
          "n_thrust_corr: 2 }"),
      row(Wn(Wn::EventBodyUnassessed{"x", coords::Origin::Moon, 4}), 10,
          "EventBodyUnassessed { orbit_id: \"x\", body: Moon, searches: 4 }"),
      row(Wn(Wn::MonteCarloSamplesFailed{"x", 2, 50}), 11, "MonteCarloSamplesFailed { orbit_id: \"x\", failed: 2, drawn: 50 }"),
      row(Wn(Wn::StepsAboveTolerance{"x", 3, 99.0, 1e-9}), 12,
          "StepsAboveTolerance { orbit_id: \"x\", steps: 3, dt_min_days: 99.0, epsilon: 1e-9 }"),

      row(S(S::NoInitialCovariance{}), 0,
          "sensitivity chain has no initial covariance (propagation was f64-only or the input orbit had no "
          "covariance)"),
      row(S(S::NoStm{}), 1, "no STM stored at this epoch"),
      row(S(S::OrderUnavailable{CovarianceOrder::SecondOrder, "r"}), 2, "covariance order SecondOrder unavailable: r"),
      row(S(S::WidthUnavailable{11, 9, "r"}), 3, "covariance at solved-for width 11 unavailable (max 9 at this order): r"),
      row(S(S::MixtureWithoutComponents{}), 4, "epoch resolved to Mixture but no mixture components were retained"),
      row(S(S::MonteCarloElsewhere{}), 5,
          "epoch resolved to Monte Carlo; its sample covariance comes from the MC propagation path, not the "
          "chain-based Uncertainty handle"),
      row(S(S::SigmaPointElsewhere{}), 6,
          "sigma-point sample covariance lives on the propagated states, not the sensitivity chain — read it via "
          "covariance_series_cartesian or the per-state covariance"),
      row(S(S::BasisMismatch{Frame::EclipticJ2000, Origin::Sun, Frame::ICRF, Origin::SolarSystemBarycenter}), 7,
          "mixture component basis (EclipticJ2000/Sun) does not match the chain basis (ICRF/SolarSystemBarycenter)"),
  };
  // Compares whole strings byte for byte, so a changed space, dash, arrow or number of decimals
  // fails just as a changed word does. A non-fatal check keeps the loop going, and one run
  // therefore lists all the texts that differ; gtest prints both strings, which is enough to find
  // the row.
  for (const Row& r : rows) EXPECT_EQ(r.text, r.expected);
}

}  // namespace
}  // namespace korvanis::propagation
