// What the refine and evaluate operations of an orbit the caller already holds
// work on: the caller's optical records made into working observations with
// their observers, and a ready residual row for every record no fit can use,
// so that the residual table still lists every record supplied.
//
// No grouping by object and no initial orbit: every record belongs to the one
// orbit. Set-aside rows come in a fixed order (observer verdicts, then "RAD"
// records, then "OCC" records, each in input order); the merge with the
// fitted rows puts them in epoch order.
#pragma once

#include <expected>
#include <span>
#include <vector>

#include "coords/observer.h"
#include "ephemerides/request.h"
#include "fit/errors.h"
#include "kernels/ephemeris_data.h"
#include "observations/debias.h"
#include "observations/records.h"
#include "od/config.h"
#include "od/fit_observation.h"
#include "od/result.h"
#include "od/residual_evaluation.h"
#include "orbits/orbits.h"

namespace korvanis::od {

struct RefineInputs {
  // To fit or evaluate, in input order, debiased when a table is given.
  std::vector<observations::WorkingObservation> observations;
  std::vector<coords::ObserverState> observers;  // one per observation
  // One unselected row per record set aside, with its reason.
  std::vector<FitObservation> unfitted;
};

// Checks the reported uncertainties (InvalidObservationUncertainty), converts
// the records (ObservationConversion), sets aside modes "RAD" and "OCC" (ASCII
// case ignored), removes star-catalogue biases with `debias` when given, and
// builds the observers: an observation without one becomes an unfitted row
// with its verdict; missing Earth-orientation coverage is
// EarthOrientationCoverageIncomplete, any other observer failure
// ObserverConstruction with the failure's text.
std::expected<RefineInputs, fit::DetermineError> prepare_refine_inputs(
    std::span<const observations::OpticalObservation> records, const kernels::EphemerisData& ephemeris,
    const observations::DebiasTable* debias);

// Appends a copy of every extra row and puts the whole list in stable epoch
// order: a set-aside row after a fitted row of the same epoch stays after it.
void extend_fit_observations_sorted(std::vector<FitObservation>& rows, std::span<const FitObservation> extra);

// The prediction requests of the observers, in order. An observer the
// predictions refuse is ObserverConstruction with the refusal's text.
std::expected<std::vector<ephemerides::ObserverRequest>, fit::DetermineError> observer_requests(
    std::span<const coords::ObserverState> observers);

// The refusal of an orbit that starts inside a body of the configuration's
// force model, with propagation's text (naming the orbit and the body) as
// EphemerisGeneration; none when it does not, or when the force model cannot
// be built (the fit then reports that itself).
std::optional<fit::DetermineError> inside_body_refusal(const orbits::Orbits& orbit,
                                                       const kernels::EphemerisData& data, const ODConfig& config);

// The evaluate operation: residuals of `orbit` (one row in any
// representation, left as it is) against the records, with the set-aside rows merged in epoch order and
// the statistics taken over the merged rows with no solved parameter. An
// orbit that starts inside a body of the force model is refused at once with
// propagation's text (`start_inside_body`) as EphemerisGeneration.
std::expected<EvaluateResult, fit::DetermineError> evaluate_orbit(
    const orbits::Orbits& orbit, std::span<const observations::OpticalObservation> records,
    const kernels::EphemerisData& ephemeris, const ODConfig& config);

// The refine operation: the records prepared as above, then `orbit` (exactly
// one Cartesian row with a covariance, checked in that order, then refused
// like the evaluation's when it starts inside a body) refined at the
// width its solve-for settings give, under the configuration's weighting; the
// photometric pass on the refined orbit; the set-aside rows merged in epoch
// order, each reason among them said once in the warnings, and the
// statistics retaken over all rows with that width.
std::expected<ODResult, fit::DetermineError> refine_records(const orbits::Orbits& orbit,
                                                            std::span<const observations::OpticalObservation> records,
                                                            const kernels::EphemerisData& ephemeris,
                                                            const ODConfig& config);

}  // namespace korvanis::od
