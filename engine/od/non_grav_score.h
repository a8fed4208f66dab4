// Whether the observations of a state-only fit show a non-gravitational
// acceleration the fit does not model.
//
// A state fitted without Marsden's A1..A3 absorbs as much of their effect as
// it can; what it cannot absorb stays in the residuals, often too little to
// raise the reduced chi-square or the along/cross-track ratio. The score
// (Rao) test asks the data directly: at the state-only solution, with the
// whitened rows J = [J_x J_A] and residuals r of every fitted measurement
// (radar rows in their own units), the chi-square one Gauss-Newton step with
// A1..A3 added would remove beyond what the state alone removes,
//   T = rᵀJ (JᵀJ)⁻¹ Jᵀr − rᵀJ_x (J_xᵀJ_x)⁻¹ J_xᵀr = sᵀ S⁻¹ s,
// s = J_Aᵀr − J_AᵀJ_x (J_xᵀJ_x)⁻¹ J_xᵀr, S the information of A1..A3 left
// once the state has taken its share. Under a purely gravitational model T
// is χ² with as many degrees of freedom as directions of A the state leaves
// identifiable; for linear models it equals the likelihood-ratio statistic
// χ²(state only) − χ²(state + A1..A3). The acceleration follows the law the
// escalation would fit (g = 1/r², A in AU/day²).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "fit/errors.h"
#include "fit/observable_rows.h"
#include "kernels/ephemeris_data.h"
#include "math/linalg.h"
#include "od/config.h"
#include "od/consistency.h"
#include "od/fit_evaluator.h"
#include "orbits/orbits.h"

namespace korvanis::od {

// A direction of A1..A3 keeps less than this share of its information once
// the state has taken its share: the state absorbs it, and it is not tested.
inline constexpr double kNonGravIdentifiableShare = 1e-6;

// The test from the normal matrix A = JᵀJ of the whitened rows (state, then
// A1..A3) and the gradient g = Jᵀr; none when no direction of A is
// identifiable or the state block is singular.
std::optional<NonGravScore> non_grav_score_of(const math::Matrix<9>& normal, const math::Vector<9>& gradient);

// The test at `fitted` (one Cartesian row with its covariance, no Marsden
// block; the state-only solution) over the listed optical observations and
// the radar measurements, with the configuration's force model and weights
// as given. None when the orbit cannot carry the block or the evaluation
// gives nothing to test; an error only when the evaluation itself fails.
std::expected<std::optional<NonGravScore>, fit::DetermineError> non_grav_score_test(
    const orbits::Orbits& fitted, const OpticalFitInputs& optical, const fit::RadarInputs& radar,
    const kernels::EphemerisData& data, const ODConfig& config);

}  // namespace korvanis::od
