// Every text of the determination's errors in one table: each variant of
// `DetermineError`, `OdFailure`, the solver's stop reasons and the conversion
// of its errors, the photometry errors and the reported-sigma errors, with the
// debug forms that reach users inside other texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "coords/od_transform.h"
#include "fit/errors.h"
#include "math/constants.h"
#include "od/failure.h"

namespace korvanis::od {
namespace {

using fit::DetermineError;
using fit::PhotometryError;
using fit::PhotometryModel;
using fit::ReportedSigmaError;
using fit::SolverError;
using fit::StopReason;
using D = DetermineError;

using math::kNaN;

// Pins the exact wording of the determination's errors and the rules that turn solver errors and
// propagation messages into them. Two tests fill a table by rendering freshly built values with
// `to_string()`, `debug()` or the free message functions, then compare row by row. The helper here
// supplies the largest value of the debug table, a non-converged result that carries a whole
// stalled fit. Two further tests check what the tables cannot show: the status numbers and variant
// counts, and which messages become a coverage failure with which epoch. The tests share no state,
// so their order does not matter.
D stalled_not_converged() {
  fit::StalledFit stalled;
  // The axis values differ (x is 1.0, vy is 0.0172, the other four are 0.0), so a debug form that
  // mixed x or vy up with another axis would no longer match its expected text.
  stalled.state = coords::CartesianCoordinates<double>{time::Epoch::tdb(60000.5), 1.0, 0.0, 0.0, 0.0, 0.0172, 0.0,
                                                       coords::Frame::EclipticJ2000, coords::Origin::Sun};
  // One entry of the covariance is set and the rest stay as `StalledFit` initializes them. The
  // expected text prints 36 numbers as six bracketed rows, with 1e-5 first and 0.0 after it, so
  // the flat index 0 is row 0, column 0.
  stalled.state_cov[0] = 1e-5;
  stalled.reduced_chi2 = 2.5;
  // The optical value differs from the overall 2.5 to tell the two fields apart in the output. The
  // radar value is left unset and has to print as `None`.
  stalled.optical_reduced_chi2 = 2.0;
  // The two optionals take different paths: the missing undamped step prints as `gn_step_qnorm:
  // None`, while the filled box prints as `Some(StalledFit { ... })` without a trace of the box
  // itself. In the user text a missing step reads `n/a`.
  return D::NotConverged{3, 2.0, StopReason::MaxIterations{}, std::nullopt, fit::Box<fit::StalledFit>(stalled)};
}

// Both sides are finished strings, so one loop can compare the results of `to_string()`, `debug()`
// and the free functions alike. `want` owns its text because two rows append an inner error's text
// at run time.
struct Case {
  std::string got;
  std::string want;
};

// Numbers follow the message, not one common format. The step norms keep two decimals and an
// exponent without plus sign or padding, so 2.0 becomes 2.00e0 where printf's %e style would give
// 2.00e+00. Damping and the pathological orbit keep three decimals (1234.56 becomes 1.235e3), the
// area-to-mass ratio four (-0.0123 becomes -1.2300e-2). A coverage epoch has two fixed decimals
// (5.5 becomes 5.50), while a burn window prints the shortest form (60001.5) and a whole
// eccentricity loses its point (1.0 becomes 1).
TEST(ErrorTexts, EveryVariantInOneTable) {
  // The inner errors are rendered here by their own functions and appended to the expected text
  // below. Those rows therefore check the wrapper's wording and that the inner text arrives
  // unchanged, and a rewording of the inner error does not break them.
  const coords::TransformError transform{coords::TransformError::MissingGravitationalParameter{coords::Origin::Sun}};
  const std::string transform_text = coords::fmt_od_transform_error(transform);
  // The failure built from this holds the code before the index, `{observer, "568", 3}`, while its
  // message names the index first: `obs 3 (code 568)`.
  const coords::ObserverError observer = coords::ObserverError{coords::ObserverError::NoBPC{}};
  const std::string observer_text = observer.to_string();

  std::vector<D::Kind> all_kinds;
  // Some rows come in pairs because the value selects the wording. A coverage failure blames the
  // loaded kernels when its detail is `orig`, but the trial orbit when the detail speaks of a
  // trajectory out of coverage at MJD TDB 61082.4. A truncation error adds `(underlying failure:
  // ...)` when it has a source, and a retry ladder lists its rungs after the count, so an empty
  // list ends at `(0 tried)`. In the solver rows an error that wraps a `DetermineError` comes out
  // as that inner error, without the iteration; five invalid trials with no source fall back to
  // the count.
  const std::vector<Case> cases = {
      // DetermineError, in declaration order.
      {D(D::NotCartesian{}).to_string(), "initial orbit must be Cartesian"},
      {D(D::NoCovarianceOnOrbit{}).to_string(), "initial orbit must carry a covariance matrix"},
      {D(D::NotSingleOrbit{}).to_string(), "orbits collection must contain exactly one orbit"},
      {D(D::EphemerisGeneration{"boom"}).to_string(), "ephemeris generation failed: boom"},
      {D(D::SingularNormalMatrix{}).to_string(), "normal matrix is singular"},
      {D(D::NoValidObservations{}).to_string(), "no observations with valid Jacobians and STMs"},
      {D(D::NoObservationsForOrbit{"2024 AB"}).to_string(),
       "no observations matched orbit id '2024 AB' — the orbit map key must equal the observations' object_id (ADES "
       "permID / provID / trkSub)"},
      {D(D::NotConverged{12, 2.0, StopReason::StepTolerance{}, std::nullopt, std::nullopt}).to_string(),
       "did not converge after 12 iterations: step tolerance (convergence_tol); undamped GN step qnorm n/a (the "
       "quantity convergence_tol bounds), damped accepted step 2.00e0 (NOT comparable to the tolerance)"},
      {D(D::NotConverged{1, 0.5, StopReason::DampingExhausted{1e32}, 0.000123, std::nullopt}).to_string(),
       "did not converge after 1 iterations: damping exhausted (μ 1.000e32); undamped GN step qnorm 1.23e-4 (the "
       "quantity convergence_tol bounds), damped accepted step 5.00e-1 (NOT comparable to the tolerance)"},
      {D(D::RetryLadderExhausted{"seed ladder", {}}).to_string(), "seed ladder: every retry rung failed (0 tried)"},
      {D(D::RetryLadderExhausted{"seed ladder",
                                 {fit::RetryRung{"gauss", D(D::SingularNormalMatrix{})},
                                  fit::RetryRung{"herget", D(D::NonFiniteTrialCosts{5})}}})
           .to_string(),
       "seed ladder: every retry rung failed (2 tried); [gauss] normal matrix is singular; [herget] 5 consecutive "
       "invalid trial evaluations (non-finite or inconsistent costs)"},
      {D(D::NonFiniteTrialCosts{5}).to_string(),
       "5 consecutive invalid trial evaluations (non-finite or inconsistent costs)"},
      {D(D::NonFiniteEvaluation{"iteration 4: Residual { index: 17 }"}).to_string(),
       "non-finite initial evaluation: iteration 4: Residual { index: 17 }"},
      {D(D::PerihelionEpochRequiresHeliocentric{coords::Origin::Earth}).to_string(),
       "OutputEpoch::NearestPerihelion requires a heliocentric initial orbit; got origin Earth — periapsis about the "
       "Sun is meaningless for this state"},
      {D(D::PerihelionEpochNonFinite{1.0}).to_string(),
       "OutputEpoch::NearestPerihelion could not resolve a finite perihelion time (osculating e = 1); the orbit is "
       "too close to parabolic for t_p = t - M/n"},
      {D(D::SolverContractViolation{"x"}).to_string(), "solver contract violation (internal bug): x"},
      {D(D::InvalidSolverConfig{"MaxIterationsZero"}).to_string(), "invalid solver configuration: MaxIterationsZero"},
      {D(D::RetiredSolverKnob{"use_span_grouping", "gone"}).to_string(), "ODConfig::use_span_grouping is retired: gone"},
      {D(D::PriorConstruction{"NegativeDiagonal { index: 3, value: -0.5 }"}).to_string(),
       "prior construction failed: NegativeDiagonal { index: 3, value: -0.5 }"},
      {D(D::ThrustParamsMissing{}).to_string(),
       "thrust Δv solve requested but the orbit carries no ThrustParams — attach burn arcs with per-segment "
       "correction covariances"},
      {D(D::ThrustPriorMismatch{3, 2}).to_string(),
       "thrust Δv request dispositions 3 segment(s) but the orbit declares only 2 correction covariance(s) — a "
       "segment past the declared blocks has no prior and no emitted Jacobian column"},
      {D(D::ConsiderPriorUnavailable{"DT"}).to_string(),
       "consider analysis requested for DT but this fit runs without an orbit prior — there is no P_cc for the "
       "considered axes' uncertainty to enter through, and the consider term would be identically zero"},
      {D(D::ManeuverNotBracketed{1, 60000.25, 60001.5}).to_string(),
       "thrust segment 1 (burn window [60000.25, 60001.5] MJD TDB) lies off the propagation path — no leg from the "
       "solved epoch to any observation crosses it, so no residual depends on that Δv and the posterior would echo "
       "the prior. Set allow_unbracketed_maneuvers to override for prior-constrained smoothing"},
      {D(D::NonGravDTMissing{}).to_string(),
       "DT solve requested but the orbit carries no NonGravParams DT value — set dt = Some(0.0) for a zero-prior fit"},
      {D(D::DTPriorMissing{}).to_string(),
       "DT solve requested but NonGravParams.dt_variance is None — the variance is both the fit prior and what makes "
       "pelmondrie emit the DT Jacobian column; set dt_variance = Some(σ²)"},
      {D(D::UnsupportedSolvedWidth{18}).to_string(),
       "solved_covariance width 18 has no representation transform — supported widths are 7, 9, 10"},
      {D(D::SRPParamsMissing{}).to_string(),
       "AMRAT solve requested but the orbit carries no SRPForceParams — attach one via Orbits::set_srp_params (SBDB "
       "ingestion does this for JPL AMR objects)"},
      {D(D::AMRATPriorMissing{}).to_string(),
       "AMRAT solve requested but SRPForceParams.amrat_variance is None — the variance is both the fit prior and "
       "what makes pelmondrie emit the AMRAT Jacobian column; set amrat_variance = Some(σ²)"},
      {D(D::AMRATNotPhysical{-0.0123}).to_string(),
       "AMRAT solve converged to a non-physical area-to-mass ratio (-1.2300e-2 m²/kg): area-to-mass must be finite "
       "and > 0. The fit folded its delta onto the base AMRAT unconstrained and crossed zero — refusing rather than "
       "clamping (a clamp would silently change the solve). Widen the arc, tighten the AMRAT prior, or drop AMRAT "
       "from the solve set"},
      {D(D::ArcTruncationDisabled{2, std::nullopt}).to_string(),
       "opposition group 2 could not be reconciled with the in-family fit and allow_arc_truncation is false — "
       "refusing to drop the sub-arc as OutsideArc"},
      {D(D::ArcTruncationDisabled{2, fit::Box<D>(D(D::SingularNormalMatrix{}))}).to_string(),
       "opposition group 2 could not be reconciled with the in-family fit and allow_arc_truncation is false — "
       "refusing to drop the sub-arc as OutsideArc (underlying failure: normal matrix is singular)"},
      {D(D::InvalidObservationUncertainty{
             ReportedSigmaError{ReportedSigmaError::Kind::NonFiniteReportedSigma, 4, "a1", 0, kNaN}})
           .to_string(),
       "invalid reported observation uncertainty: observation row 4 (a1): reported rmsRA is non-finite (NaN)"},
      {D(D::ObservationConversion{"bad time"}).to_string(), "observation conversion failed: bad time"},
      {D(D::ObserverConstruction{"no site"}).to_string(), "observer construction failed: no site"},
      {D(D::EarthOrientationCoverageIncomplete{"L", "R"}).to_string(),
       "Earth-orientation (BPC) coverage incomplete: loaded L; requires R"},
      {D(D::PathologicalIOD{1234.56, 0.5, std::string(fit::kPathologicalSemiMajorAxisReason)}).to_string(),
       "IOD produced a pathological orbit (a = 1.235e3 AU, e = 5.000e-1): |a| > 1000 AU — IOD converged to an "
       "unphysical orbit"},
      {D(D::PropagationOutOfCoverage{61000.25, "orig"}).to_string(),
       "propagation requested ephemeris at epoch MJD TDB 61000.25 outside loaded SPK coverage — IOD orbit likely "
       "pathological (original error: orig)"},
      // A trial orbit's own trajectory that stops short of an emission epoch
      // is no gap of the kernels.
      {D(D::PropagationOutOfCoverage{61082.4, "trajectory out of coverage at MJD TDB 61082.4"}).to_string(),
       "the trial orbit's integrated trajectory does not reach epoch MJD TDB 61082.40, which its light-time solution "
       "needs, not a gap of the loaded kernels — IOD orbit likely pathological (original error: trajectory out of "
       "coverage at MJD TDB 61082.4)"},
      {D(D::UnsupportedOutputRepresentation{coords::Representation::Spherical}).to_string(),
       "output representation Spherical is not supported for OD — use Cartesian, Keplerian, or Cometary"},
      {D(D::DegenerateRepresentation{coords::Representation::Cometary, transform}).to_string(),
       "fitted orbit cannot be transformed to Cometary (degenerate for this representation): " + transform_text},
      {D(D::PhotometricFit{PhotometryError::SingularNormalMatrix{PhotometryModel::HG}}).to_string(),
       "photometric fit failed: photometric fit (hg): normal matrix is singular — the data cannot constrain the "
       "requested parameters"},

      // OdFailure and its statuses.
      {od_failure_message(OdFailure::ObservationInput{"2024-13-01", "cannot parse"}),
       "observation conversion failed: time conversion failed for '2024-13-01': cannot parse"},
      {od_failure_message(OdFailure::ObserverSetup{observer, "568", 3}),
       "observer construction failed for obs 3 (code 568): " + observer_text},
      {od_failure_message(OdFailure::RovingObserverFrame{"WGS72", 7}),
       "unsupported coordinate system 'WGS72' for roving observer at obs 7"},
      {od_failure_message(OdFailure::EarthOrientationCoverage{"L", "R"}),
       "Earth-orientation (BPC) coverage is incomplete for this determination — loaded: L; required: R. This is an "
       "engine-configuration failure: the engine must not run without the historical + high-precision + "
       "long-term-predict Earth-orientation kernels present. Refusing to silently deselect the affected "
       "observations."},
      {od_failure_message(OdFailure::IodFailure{"at least three observations are needed"}),
       "IOD failed: at least three observations are needed"},
      {od_failure_message(OdFailure::DifferentialCorrection{D(D::SingularNormalMatrix{})}),
       "differential correction failed: normal matrix is singular"},
      {od_failure_message(OdFailure::DuplicateObsIds{{"a", "b"}}), "duplicate obs_ids: a, b"},
      {od_failure_message(OdFailure::DuplicateObsIds{{"a"}}), "duplicate obs_ids: a"},
      {od_failure_message(OdFailure::RadarOnly{2}),
       "radar-only orbit determination is under-determined: 2 radar observation(s) but no optical astrometry. Radar "
       "constrains range and range-rate, not the plane-of-sky angles; provide optical observations (radar-only IOD "
       "is not yet supported)."},
      {od_failure_message(OdFailure::NonGravRecovery{"escalation", D(D::NoValidObservations{})}),
       "explicit state_and_non_grav fit could not recover non-gravitational parameters: escalation failed (no "
       "observations with valid Jacobians and STMs). Refusing to silently return a gravity-only state-only fit. Use "
       "SolveForParams::Auto to allow declining escalation, or supply a longer/denser arc."},

      {no_orbits_delivered_message(2, {"a: IOD failed: x", "b: radar-only"}),
       "orbit determination delivered no orbits (2 object(s) attempted): a: IOD failed: x; b: radar-only"},
      {no_orbits_delivered_message(0, {}),
       "orbit determination delivered no orbits (0 object(s) attempted): no observations to group"},

      // Stop reasons.
      {StopReason(StopReason::GradientTolerance{}).to_string(), "gradient tolerance (gtol)"},
      {StopReason(StopReason::StepTolerance{}).to_string(), "step tolerance (convergence_tol)"},
      {StopReason(StopReason::CostTolerance{}).to_string(), "cost tolerance (ftol)"},
      {StopReason(StopReason::MaxIterations{}).to_string(), "iteration budget exhausted"},
      {StopReason(StopReason::DampingExhausted{0.5}).to_string(), "damping exhausted (μ 5.000e-1)"},
      {StopReason(StopReason::InnerTrialsExhausted{10}).to_string(), "inner trials exhausted (10 trials)"},
      {StopReason(StopReason::InnerTrialsExhausted{1}).to_string(), "inner trials exhausted (1 trials)"},
      {StopReason(StopReason::StalledDelivered{}).to_string(), "stable stall delivered (no criterion)"},
      {StopReason(StopReason::SchurStepTolerance{}).to_string(), "Schur step tolerance (convergence_tol)"},
      {StopReason(StopReason::Unrecognized{}).to_string(), "unrecognized solver stop"},

      // Solver errors as users read them.
      {fit::to_determine_error(SolverError::InvalidConfig{fit::SolverConfigError::MaxConsecutiveInvalidZero{}})
           .to_string(),
       "invalid solver configuration: MaxConsecutiveInvalidZero"},
      {fit::to_determine_error(SolverError::InvalidConfig{fit::SolverConfigError::TauExceedsMuMax{1.0, 0.5}})
           .to_string(),
       "invalid solver configuration: TauExceedsMuMax { tau: 1.0, mu_max: 0.5 }"},
      {fit::to_determine_error(SolverError::InvalidPrior{fit::PriorError::NegativeDiagonal{3, -0.5}}).to_string(),
       "prior construction failed: NegativeDiagonal { index: 3, value: -0.5 }"},
      {fit::to_determine_error(SolverError::EmptyResiduals{0}).to_string(),
       "no observations with valid Jacobians and STMs"},
      {fit::to_determine_error(SolverError::ZeroDampingDiagonal{2}).to_string(),
       "no observations with valid Jacobians and STMs"},
      {fit::to_determine_error(SolverError::InitialEvaluationFailed{D(D::EphemerisGeneration{"x"})}).to_string(),
       "ephemeris generation failed: x"},
      {fit::to_determine_error(SolverError::ModelRefreshFailed{4, D(D::PropagationOutOfCoverage{5.5, "d"})})
           .to_string(),
       "propagation requested ephemeris at epoch MJD TDB 5.50 outside loaded SPK coverage — IOD orbit likely "
       "pathological (original error: d)"},
      {fit::to_determine_error(SolverError::ModelRefreshFailed{4, D(D::EphemerisGeneration{"x"})}).to_string(),
       "ephemeris generation failed: x"},
      {fit::to_determine_error(SolverError::InexactAssemblyPersisted{2}).to_string(),
       "solver contract violation (internal bug): InexactAssemblyPersisted { iteration: 2 }"},
      {fit::to_determine_error(SolverError::DimensionMismatch{0, 12, 10}).to_string(),
       "solver contract violation (internal bug): DimensionMismatch { iteration: 0, residuals: 12, jacobian: 10 }"},
      {fit::to_determine_error(SolverError::InvalidSystem{1, fit::NormalSystemError::NonFiniteCost{}}).to_string(),
       "solver contract violation (internal bug): InvalidSystem { iteration: 1, defect: NonFiniteCost }"},
      {fit::to_determine_error(SolverError::SquareRootSystemUnavailable{3}).to_string(),
       "solver contract violation (internal bug): SquareRootSystemUnavailable { iteration: 3 }"},
      {fit::to_determine_error(SolverError::InvalidEvaluation{4, fit::EvaluationError::Residual{17}}).to_string(),
       "non-finite initial evaluation: iteration 4: Residual { index: 17 }"},
      {fit::to_determine_error(SolverError::PersistentInvalidTrials{7, 5, std::nullopt, {1.0, 2.5}, 3.25}).to_string(),
       "5 consecutive invalid trial evaluations (non-finite or inconsistent costs)"},
      {fit::to_determine_error(SolverError::PersistentInvalidTrials{7, 5, D(D::NotCartesian{}), {}, 0.0}).to_string(),
       "initial orbit must be Cartesian"},
      {SolverError(SolverError::PersistentInvalidTrials{7, 5, std::nullopt, {1.0, 2.5}, 3.25}).debug(),
       "PersistentInvalidTrials { iteration: 7, consecutive: 5, last_source: None, best_x: [1.0, 2.5], best_cost: "
       "3.25 }"},

      // Photometry.
      {PhotometryError(PhotometryError::UnknownBand{{"Z", "w"}, {"a1", "a2"}}).to_string(),
       "photometric fit: unknown band(s) [\"Z\", \"w\"] on 2 observation(s) [\"a1\", \"a2\"] — no V conversion in "
       "the shared band table; refusing to silently assume V"},
      {PhotometryError(PhotometryError::UnknownBand{{"Z"}, {}}).to_string(),
       "photometric fit: unknown band(s) [\"Z\"] on 0 observation(s) [] — no V conversion in the shared band table; "
       "refusing to silently assume V"},
      {PhotometryError(PhotometryError::CometMagnitude{{"T"}, {"c1"}}).to_string(),
       "photometric fit: MPC comet magnitude flag(s) [\"T\"] on 1 observation(s) [\"c1\"] — comet photometry "
       "follows the comet law, not the asteroid HG system (not yet supported)"},
      {PhotometryError(PhotometryError::NoPhotometricObservations{12}).to_string(),
       "photometric fit requested but none of the 12 considered observation(s) carries a magnitude"},
      {PhotometryError(PhotometryError::GateFailed{PhotometryModel::HG12, "phase span below 10°"}).to_string(),
       "photometric model hg12 was explicitly requested but failed its data-richness gate: phase span below 10°"},
      {PhotometryError(PhotometryError::NonFiniteInput{"o7", "magnitude is NaN"}).to_string(),
       "photometric fit: observation o7 has an invalid input: magnitude is NaN"},
      {PhotometryError(PhotometryError::NotConverged{PhotometryModel::HG1G2, 50, 0.00042}).to_string(),
       "photometric fit (hg1g2) did not converge in 50 IRLS iterations (last step 4.200e-4)"},
      {PhotometryError(PhotometryError::TooFewAfterRejection{PhotometryModel::HOnly, 1, 2}).to_string(),
       "photometric fit (h_only): sigma-clip left 1 point(s) for 2 parameter(s) — refit under-determined"},
      {PhotometryError(PhotometryError::InvalidConfig{"sigma_clip must be > 0"}).to_string(),
       "invalid photometry configuration: sigma_clip must be > 0"},

      // Reported sigmas, with the correlation refusal of the converted inputs.
      {ReportedSigmaError{ReportedSigmaError::Kind::NonPositiveReportedSigma, 12, std::nullopt, 1, -0.3}.to_string(),
       "observation row 12: reported rmsDec must be > 0, got -0.3 (a negative sigma would silently weight as "
       "|sigma| because sigma enters the weights squared; a zero sigma is an infinite weight)"},
      {ReportedSigmaError{ReportedSigmaError::Kind::NonPositiveReportedSigma, 12, "07", 0, 0.0}.to_string(),
       "observation row 12 (07): reported rmsRA must be > 0, got 0 (a negative sigma would silently weight as "
       "|sigma| because sigma enters the weights squared; a zero sigma is an infinite weight)"},
      {ReportedSigmaError{ReportedSigmaError::Kind::CorrelationOutOfRange, 2, std::nullopt, 2, 1.0}.to_string(),
       "observation row 2: reported rmsCorr must lie strictly between -1 and 1, got 1 (a correlation of ±1 or "
       "beyond makes the residual covariance singular or indefinite)"},
      {ReportedSigmaError{ReportedSigmaError::Kind::NonFiniteReportedSigma, 0, std::nullopt, 3, INFINITY}.to_string(),
       "observation row 0: reported rms_delay is non-finite (inf)"},
  };
  // Comparison starts after the whole table is rendered and uses `EXPECT_EQ`, so one changed text
  // does not hide the others; a row needs no label, as the failure prints both strings. Among the
  // rows, a sigma's component number picks the field name: 0 is rmsRA, 1 rmsDec, 2 rmsCorr, 3
  // rms_delay. Thus component 1 with -0.3 gives `reported rmsDec must be > 0, got -0.3`, and a
  // missing observation id drops the parenthesis after the row number.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// The solver rows above embed this form, as in `solver contract violation (internal bug):
// DimensionMismatch { iteration: 0, residuals: 12, jacobian: 10 }`. Renaming a kind or a field in
// the debug output of a solver error therefore changes a user text as well, and both tables have
// to follow.
TEST(ErrorTexts, DebugForms) {
  // The shape depends on the kind. One without fields prints its bare name, one that wraps an
  // unnamed value uses parentheses, and one with named fields uses braces. Strings are quoted and
  // escaped, so a line break becomes a backslash and an n. An optional prints as `Some(...)` or
  // `None`, and a rung as a pair, `("r", NotSingleOrbit)`. Whole floating-point values keep a
  // `.0`, unlike the eccentricity in the user text, and very small or large ones switch to an
  // exponent: 0.0172 stays as it is, 1e-5 and 1e32 do not.
  const std::vector<Case> cases = {
      {D(D::ThrustPriorMismatch{3, 2}).debug(), "ThrustPriorMismatch { requested: 3, declared: 2 }"},
      {D(D::NotCartesian{}).debug(), "NotCartesian"},
      {D(D::EphemerisGeneration{"a \"q\"\n"}).debug(), "EphemerisGeneration(\"a \\\"q\\\"\\n\")"},
      {D(D::PerihelionEpochNonFinite{1e-5}).debug(), "PerihelionEpochNonFinite { eccentricity: 1e-5 }"},
      {D(D::PropagationOutOfCoverage{0.0, "x"}).debug(), "PropagationOutOfCoverage { epoch_mjd_tdb: 0.0, detail: \"x\" }"},
      {D(D::ArcTruncationDisabled{1, fit::Box<D>(D(D::NotCartesian{}))}).debug(),
       "ArcTruncationDisabled { group_index: 1, source: Some(NotCartesian) }"},
      {D(D::RetryLadderExhausted{"l", {fit::RetryRung{"r", D(D::NotSingleOrbit{})}}}).debug(),
       "RetryLadderExhausted { ladder: \"l\", rungs: [(\"r\", NotSingleOrbit)] }"},
      {D(D::DegenerateRepresentation{coords::Representation::Keplerian,
                                     coords::TransformError::element(
                                         2, coords::TransformError{coords::TransformError::MissingSPK{coords::Origin::Sun,
                                                                                                 coords::Origin::Earth}})})
           .debug(),
       "DegenerateRepresentation { target: Keplerian, source: Element { index: 2, source: MissingSPK { from: Sun, to: "
       "Earth } } }"},
      {stalled_not_converged().debug(),
       "NotConverged { iterations: 3, last_update_norm: 2.0, stop: MaxIterations, gn_step_qnorm: None, stalled: "
       "Some(StalledFit { state: CartesianCoordinates { t: Epoch { mjd: 60000.5, scale: TDB }, x: 1.0, y: 0.0, z: "
       "0.0, vx: 0.0, vy: 0.0172, vz: 0.0, frame: EclipticJ2000, origin: Sun, _units: AstronomicalUnits }, "
       "state_cov: [[1e-5, 0.0, 0.0, 0.0, 0.0, 0.0], [0.0, 0.0, 0.0, 0.0, 0.0, 0.0], [0.0, 0.0, 0.0, 0.0, 0.0, "
       "0.0], [0.0, 0.0, 0.0, 0.0, 0.0, 0.0], [0.0, 0.0, 0.0, 0.0, 0.0, 0.0], [0.0, 0.0, 0.0, 0.0, 0.0, 0.0]], "
       "reduced_chi2: 2.5, optical_reduced_chi2: 2.0, radar_reduced_chi2: None }) }"},
      {D(D::InvalidObservationUncertainty{
             ReportedSigmaError{ReportedSigmaError::Kind::NonPositiveReportedSigma, 1, "x", 1, -1.0}})
           .debug(),
       "InvalidObservationUncertainty(NonPositiveReportedSigma { row: 1, obs_id: Some(\"x\"), component: 1, value: "
       "-1.0 })"},
      {StopReason(StopReason::DampingExhausted{1e32}).debug(), "DampingExhausted { mu: 1e32 }"},
      {StopReason(StopReason::InnerTrialsExhausted{4}).debug(), "InnerTrialsExhausted { trials: 4 }"},
      {D(D::PhotometricFit{PhotometryError::GateFailed{PhotometryModel::HG1G2, "g"}}).debug(),
       "PhotometricFit(GateFailed { model: HG1G2, gate: \"g\" })"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// The number is the zero-based position in `OdFailure::Kind` plus one: `RadarOnly` sits at index 7
// and gives 8, and no failure can give 0 under that rule. Inserting or moving an alternative
// renumbers those behind it, so these checks fail before a caller that relies on the numbers is
// surprised. The four kinds not listed here fill the numbers 2, 3, 5 and 7.
TEST(ErrorTexts, OdFailureStatusIsThePositionPlusOne) {
  EXPECT_EQ(OdFailure(OdFailure::ObservationInput{"t", "d"}).status(), 1);
  EXPECT_EQ(OdFailure(OdFailure::EarthOrientationCoverage{"l", "r"}).status(), 4);
  // The status comes from the outer kind: the wrapped pathological orbit has no part in it, just
  // as the wrapped `NotCartesian` below does not change the 9.
  EXPECT_EQ(OdFailure(OdFailure::DifferentialCorrection{D(D::PathologicalIOD{1.0, 200.0, "r"})}).status(), 6);
  EXPECT_EQ(OdFailure(OdFailure::RadarOnly{1}).status(), 8);
  // With nine alternatives in total, 9 also places this one last; a new kind added behind it keeps
  // the existing numbers and fails the count below instead.
  EXPECT_EQ(OdFailure(OdFailure::NonGravRecovery{"s", D(D::NotCartesian{})}).status(), 9);
  // The text table above renders 37 different kinds of `DetermineError`. Nothing ties that table
  // to the variant at compile time, so a new kind would go unnoticed there; this count fails
  // instead, and a row belongs in the table before the number is raised.
  EXPECT_EQ(std::variant_size_v<D::Kind>, 37u);
  EXPECT_EQ(std::variant_size_v<OdFailure::Kind>, 9u);
}

// A message counts as a coverage failure when two things hold: it has a coverage phrase, such as
// `No SPK segment covers` or `out of coverage`, and a number stands directly behind the last `MJD
// TDB ` marker. If either is missing it stays a plain ephemeris error. The last marker counts
// because a wrapped message can name two epochs: one row stops at 19999.5 while integrating toward
// 20000, and the requested 20000 is the result.
TEST(CoverageClassification, ReadsTheEpochAfterTheLastMarker) {
  // `epoch` is compared for rows with `coverage` set; for the others the loop looks at the kind
  // and the text alone.
  struct Row {
    std::string message;
    bool coverage;
    double epoch;
  };
  // The number runs up to the next white space, and the closing parenthesis after 20000 does not
  // spoil it. In UTF-8 the Unicode spaces used here take two or three bytes, which a byte-wise
  // `isspace` test in the C locale does not recognize. U+200A and U+200B differ in their last byte
  // alone (E2 80 8A and E2 80 8B), so matching just the first two bytes would accept the
  // zero-width space: 46 is read, 52 is refused because `tail` stays attached. Two spaces after
  // `TDB` leave no number directly behind the marker, so that row is refused too.
  const std::vector<Row> rows = {
      {"No SPK segment covers epoch MJD TDB 61000.25 for target=399, center=0", true, 61000.25},
      {"ephemeris trajectory out of coverage at MJD TDB 5.0 and again at MJD TDB 7.5 ok", true, 7.5},
      {"trajectory out of coverage at MJD TDB 1e5", true, 1e5},
      {"propagation error: No SPK segment covers epoch MJD TDB 19999.5 for target=10, center=0 (while integrating "
       "toward the requested epoch MJD TDB 20000)",
       true, 20000.0},
      {"trajectory out of coverage at MJD TDB 42\u00a0tail", true, 42.0},  // no-break space ends the number
      // Every other Unicode White_Space character outside ASCII ends it too
      // (PropList.txt); a zero-width space (U+200B) is no White_Space.
      {"out of coverage at MJD TDB 43\u0085tail", true, 43.0},
      {"out of coverage at MJD TDB 44\u1680tail", true, 44.0},
      {"out of coverage at MJD TDB 45\u2000tail", true, 45.0},
      {"out of coverage at MJD TDB 46\u200atail", true, 46.0},
      {"out of coverage at MJD TDB 47\u2028tail", true, 47.0},
      {"out of coverage at MJD TDB 48\u2029tail", true, 48.0},
      {"out of coverage at MJD TDB 49\u202ftail", true, 49.0},
      {"out of coverage at MJD TDB 50\u205ftail", true, 50.0},
      {"out of coverage at MJD TDB 51\u3000tail", true, 51.0},
      {"out of coverage at MJD TDB 52\u200btail", false, 0.0},
      {"out of coverage at MJD TDB abc", false, 0.0},
      {"out of coverage at MJD TDB  5.0", false, 0.0},
      {"out of coverage at MJD TDB ", false, 0.0},
      {"out of coverage without a marker", false, 0.0},
      {"failed at MJD TDB 5.0", false, 0.0},
  };
  for (const Row& row : rows) {
    const D got = fit::classify_coverage_failure(row.message);
    if (row.coverage) {
      // `get_if` gives null for another kind instead of throwing, so a wrong classification is
      // reported with its message rather than as an exception.
      const auto* v = std::get_if<D::PropagationOutOfCoverage>(&got.kind);
      // Has to be an `ASSERT`, since the next lines dereference `v`. It leaves the test function,
      // so the rows behind a misclassified one are not checked in that run.
      ASSERT_NE(v, nullptr) << row.message;
      // Exact comparison holds here because the expected epochs are integers or end in .25 or .5,
      // which a double stores without rounding.
      EXPECT_EQ(v->epoch_mjd_tdb, row.epoch);
      // The message has to survive whole: `to_string()` quotes it as the original error and
      // chooses between its two wordings by it.
      EXPECT_EQ(v->detail, row.message);
    } else {
      const auto* v = std::get_if<D::EphemerisGeneration>(&got.kind);
      ASSERT_NE(v, nullptr) << row.message;
      // Text that is no coverage failure keeps its words as well, and the user reads them behind
      // `ephemeris generation failed: `.
      EXPECT_EQ(v->text, row.message);
    }
  }
}

}  // namespace
}  // namespace korvanis::od
