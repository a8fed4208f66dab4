// The differential correction of one object: from its starting orbit and
// observations to a delivered orbit with covariance, residual rows, rejection
// decisions, statistics and grading.
//
// The driver solves once over the first selection (the whole arc, or the
// first opposition group), moves the solution to the requested output epoch
// and solves there again, then runs the rejection passes, adding opposition
// groups one at a time when the caller gives them: a group that makes the fit
// worse (its median chi-square above the entrance gate, or the fit's reduced
// chi-square over the earlier observations grown by more than the allowed
// factor) is dropped when truncation is allowed and fails the fit otherwise.
// The accepted fit's covariance is written onto the one-row orbit, every
// observation is evaluated against that orbit, and the rows carry the
// decisions and influence of the last pass.
//
// Station-bias models, weights and observer requests are built once per fit
// and serve every solve and pass. The chi-squares the passes and the group
// tests read come from the residual evaluation (residual_evaluation.h).
//
// The driver is written once over the solved width N (6, 7, 9 to 17) and
// instantiated in fit_driver.cpp; `dispatch_fit` picks the width from the
// configuration's request and runs the photometric pass after a successful
// fit. Every failure is a `fit::DetermineError`, returned unchanged.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <vector>

#include "coords/observer.h"
#include "ephemerides/request.h"
#include "fit/errors.h"
#include "fit/nuisance.h"
#include "fit/observable_rows.h"
#include "fit/param_layout.h"
#include "kernels/ephemeris_data.h"
#include "observations/records.h"
#include "od/config.h"
#include "od/dispatch.h"
#include "od/rejection_passes.h"
#include "od/result.h"
#include "orbits/orbits.h"

namespace korvanis::od {

// Above this reduced chi-square a fit is not reported converged, whatever
// criterion its solver met: its residuals are a thousand times their declared
// uncertainty, so it stopped somewhere but not on the observations.
inline constexpr double kConvergedReducedChi2Limit = 1e6;
// Whether a fit whose solver met its criterion converged onto its
// observations: its reduced chi-square is at most the limit (NaN, no degrees
// of freedom, passes: there is nothing to judge).
bool converged_onto_observations(const FitStatistics& statistics);

// Everything is borrowed for the call. `orbit` holds one Cartesian row with a
// 6×6 covariance; every observation is optical and has its observer at the
// same index (radar measurements travel only in `radar`). `groups`, when
// given, lists the observation indices of each opposition group in the order
// they are fitted; it must not be empty and every index must name an
// observation (else an internal fault).
struct FitDriverInputs {
  const orbits::Orbits* orbit = nullptr;
  std::span<const observations::WorkingObservation> observations;
  std::span<const coords::ObserverState> observers;
  const kernels::EphemerisData* data = nullptr;
  const ODConfig* config = nullptr;
  const fit::RadarInputs* radar = nullptr;                    // none: no radar measurements
  const std::vector<std::vector<std::size_t>>* groups = nullptr;  // none: one fit over all
};

// The configuration's station-bias models over the stations of the optical
// observations, then those of the radar receivers.
fit::NuisanceModels station_bias_models(const ODConfig& config,
                                        std::span<const observations::WorkingObservation> observations,
                                        const fit::RadarInputs& radar);

// The rejection settings of a fit: the configuration's scheme and pass count,
// or no scheme at all when the count is 0 (rejection off).
RejectionSettings rejection_settings(const ODConfig& config);

// The fit driver of width N for `layout` (the request's layout, width N) with
// the weighting the dispatch chose.
template <std::size_t N>
std::expected<ODResult, fit::DetermineError> fit_driver(const FitDriverInputs& inputs, const fit::ParamLayout& layout,
                                                        const DispatchWeighting& weighting);

std::expected<ODResult, fit::DetermineError> fit_driver_n17(const FitDriverInputs& inputs,
                                                            const fit::ParamLayout& layout,
                                                            const DispatchWeighting& weighting);

// The fit dispatch: the orbit checks and the width jump of
// `solve_dispatch_by_width`, the driver, then the photometric pass on the
// same observations and observers (its failure fails the fit).
std::expected<ODResult, fit::DetermineError> dispatch_fit(const FitDriverInputs& inputs);

}  // namespace korvanis::od
