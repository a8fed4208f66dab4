// The photometric pass of a determination: after the astrometric fit of one
// object, the magnitudes reported with its observations are fitted with a
// phase curve (fit/photometry.h) on the geometry of ephemerides of the fitted
// orbit, and the orbit's photometric parameters are replaced by the result.
//
// The pass runs only when the configuration carries a photometry block. It
// reads the observations the astrometric fit kept (or all of them, when the
// block says so), and on failure leaves both of its outputs as they were.
// The temporary force model and ephemeris live for the call only.
#pragma once

#include <expected>
#include <optional>
#include <span>

#include "ephemerides/request.h"
#include "fit/errors.h"
#include "fit/photometry.h"
#include "kernels/ephemeris_data.h"
#include "observations/records.h"
#include "od/config.h"
#include "od/fit_observation.h"
#include "orbits/orbits.h"

namespace korvanis::od {

// What the pass reads and writes of one object's determination: the result
// rows (with the selection flag of each observation), the fitted orbit (one
// row; its photometric parameters are replaced) and the result's slot for the
// photometric fit.
struct PhotometricPassState {
  std::span<const FitObservation> fit_observations;
  orbits::Orbits& orbit;
  std::optional<fit::PhotometryFit>& photometry_fit;
};

// `prior` is the orbit's photometry before the pass; `observations`,
// `observers` and the state's rows are parallel, in observation order.
std::expected<void, fit::DetermineError> photometric_fit(const PhotometricPassState& state,
                                                         const std::optional<orbits::PhotometricParams>& prior,
                                                         std::span<const observations::WorkingObservation> observations,
                                                         std::span<const ephemerides::ObserverRequest> observers,
                                                         const kernels::EphemerisData& data, const ODConfig& config);

}  // namespace korvanis::od
