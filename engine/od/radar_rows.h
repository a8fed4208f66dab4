// The result rows of radar delay and Doppler measurements against a delivered
// orbit: residual (observed − predicted, seconds or hertz), chi-square with one
// degree of freedom, and the measurement's influence on the fitted state.
//
// With h the six partials of the prediction by the Cartesian state (orbit
// frame, AU and AU/day), v = σ² and N = C0⁻¹ the information of the fit's
// state covariance C0: the information block is h hᵀ/v, the leverage
// ℓ = hᵀ N⁻¹ h / v, the information loss ln det N − ln det(N − h hᵀ/v), and
// Cook's distance ℓ (r / (1 − ℓ))² / 6. A covariance that cannot be inverted
// (or whose information cannot be) leaves every row without influence.
#pragma once

#include <expected>
#include <span>
#include <vector>

#include "fit/observable_rows.h"
#include "kernels/ephemeris_data.h"
#include "math/linalg.h"
#include "observations/records.h"
#include "od/config.h"
#include "od/failure.h"
#include "od/fit_observation.h"
#include "orbits/orbits.h"

namespace korvanis::od {

// One row per measurement, in `radar` order: element k of each list of
// `radar` belongs to `observations[k]` (another length, or a kind that is
// neither delay nor Doppler, is an internal fault). The predictions run on
// the configuration's force model when it matches `data` and the fit's
// settings, else on one built for the call. A failed build or prediction is a
// differential-correction failure holding its classified text. A sigma that
// is zero or not finite gives a NaN chi-square, not a failure.
std::expected<std::vector<FitObservation>, OdFailure> radar_residual_rows(
    const orbits::Orbits& orbit, std::span<const observations::WorkingObservation> observations,
    const fit::RadarInputs& radar, const math::Matrix<6>& state_covariance, const kernels::EphemerisData& data,
    const ODConfig& config);

}  // namespace korvanis::od
