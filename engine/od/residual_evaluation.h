// Residuals of one orbit against optical observations, without changing the
// orbit: the last step of every fit, of the rejection passes and of candidate
// ranking, and the whole of an evaluation.
//
// Each observation is predicted from the orbit (one propagation, light time
// and frames as the fit's own evaluations have them), and its residual pair
// x = wrap(α_obs − α_pred) · cos δ_obs, y = δ_obs − δ_pred (radians) is judged
// with its full 2×2 weight, correlation included: χ² = xᵀWx with two degrees
// of freedom. A row whose χ² is not finite stays in the table unselected, with
// the reason "non_finite_chi2". Angles are radians until the rows are built
// (summary.h converts them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ephemerides/request.h"
#include "fit/errors.h"
#include "kernels/ephemeris_data.h"
#include "observations/records.h"
#include "od/acceptability.h"
#include "od/config.h"
#include "od/fit_evaluator.h"
#include "od/fit_observation.h"
#include "od/summary.h"
#include "orbits/orbits.h"

namespace korvanis::od {

struct EvaluateResult {
  // Row 0 of the input with its object id and every per-orbit record it carries.
  orbits::Orbits orbit;
  std::vector<FitObservation> observations;  // one per input observation, in input order
  FitSummaryTables summary_tables;
  FitStatistics statistics;  // no solved parameters
  // Reduced chi-square, RMS and along/cross-track ratio against the
  // configuration's thresholds.
  ResidualChecks checks;
};

// `orbit` must hold one Cartesian orbit (else NotSingleOrbit, NotCartesian);
// `observations` are optical (a radar one is an internal fault) and
// `observers` hold one request per observation, in the same order (another
// length is an internal fault). Weights come from `weighting_of(config)`.
// The predictions are the
// fit's (od_system_key), except that the light time is iterated the
// configured number of times (the fit takes at least 8) to 1e-10 day (the
// fit: 1e-13). The configuration's pre-built force model is used when it was
// built over `ephemeris`'s kernels and generation counter for that key (a
// stale one fails); otherwise one is built for the call. A failed prediction
// is classified by its text (classify_coverage_failure).
std::expected<EvaluateResult, fit::DetermineError> evaluate_residuals(
    const orbits::Orbits& orbit, std::span<const observations::WorkingObservation> observations,
    std::span<const ephemerides::ObserverRequest> observers, const kernels::EphemerisData& ephemeris,
    const ODConfig& config);

// The chi-square with which each observation of `indices` (into `optical`)
// would return to a fit whose orbit and covariance `orbit` holds (one
// Cartesian row with a covariance): its residual against the orbit weighed by
// the inverse of its weight plus the orbit's covariance carried to the sky
// (fit::returning_chi2). Predictions as evaluate_residuals makes them; a row
// without a predicted covariance is weighed by its measurement alone. NaN
// where no chi-square can be formed.
std::expected<std::vector<double>, fit::DetermineError> returning_chi2_of(const orbits::Orbits& orbit,
                                                                         const OpticalFitInputs& optical,
                                                                         std::span<const std::size_t> indices,
                                                                         const kernels::EphemerisData& ephemeris,
                                                                         const ODConfig& config);

// The decision of a row that left the fit for `kind` without a gate: not
// kept, NaN chi-square and threshold.
fit::RejectionDecision dropped_decision(fit::RejectionReason::Kind kind);

// Takes out of the fit the rows for which the solver had no Jacobian: for each
// position k with jacobian_ok[k] == 0, row indices[k] (unless protected or past
// the rows) becomes unselected with the reason "missing_jacobian". Returns how
// many rows it took out. Lists of different lengths change nothing and fail
// with SolverContractViolation naming `orbit_id`.
std::expected<std::uint64_t, fit::DetermineError> apply_missing_jacobian_overlay(
    std::span<FitObservation> rows, std::span<const std::size_t> indices, std::span<const std::uint8_t> jacobian_ok,
    const std::unordered_set<std::size_t>& protected_rows, std::string_view orbit_id);

}  // namespace korvanis::od
