// Whether a fitted orbit's covariance may be trusted over its observation arc.
//
// The fitted orbit is propagated across the arc with the determination's own
// force model. A close approach (or periapsis) inside an encounter zone, or
// the nonlinearity indicator passing its threshold, breaks the linear picture
// the covariance rests on; without either the verdict follows the number of
// solved parameters alone. Epochs are MJD TDB, distances AU.
#pragma once

#include <span>

#include "kernels/ephemeris_data.h"
#include "observations/records.h"
#include "od/config.h"
#include "od/result.h"

namespace korvanis::od {

// Replaces `result.covariance_trust` with the verdict over the window spanned
// by the orbit's epoch and the observations' epochs. Without observations or
// orbit row, or when the force model cannot be had or the propagation fails,
// the trust is left as it was: the assessment never fails a determination.
void assess_covariance_trust(ODResult& result, std::span<const observations::WorkingObservation> observations,
                             const kernels::EphemerisData& data, const ODConfig& config);

}  // namespace korvanis::od
