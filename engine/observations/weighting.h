// Per-observation 2x2 RA/Dec weight matrices of one object's optical
// observations, and the record of how each weight came about.
//
// Order of work: sigmas (own, or the first matching station rule, or the
// default, under the sigma policy), the RA/Dec correlation, the scales of
// station rules, then nightly de-weighting. Sigmas are arcseconds and become
// radians by 4.84813681109536e-6; matrices are rad^-2. Epochs compare as MJD
// TDB; rule windows are inclusive.
#pragma once

#include <span>

#include "observations/records.h"

namespace korvanis::observations {

inline constexpr double kRadiansPerArcsecond = 4.84813681109536e-6;

// The neutral block: no layers, default sigma 1 arcsec, own sigmas kept. What
// a determination with weighting switched off uses.
const WeightingConfig& neutral_weighting();

// The default block of an orbit determination (weighting on, no block given):
// the VFCC2017 station sigmas (Veres et al., Icarus 296, 2017, 139) under the
// floor policy, followed by one nightly de-weighting layer with a 0.5-day gap.
// Built once; shared read-only by every thread.
const WeightingConfig& default_weighting();

// Both result lists have one entry per observation, in input order. Every
// observation must be optical: a radar one is a broken precondition and
// faults (callers keep radar observations apart).
WeightAssignment assign_observation_weights(const WeightingConfig& config, std::span<const WorkingObservation> observations);

// The information matrix of sigmas in arcseconds and a correlation. A
// correlation that is not finite or leaves 1 - rho^2 below 1e-14 is dropped
// (the matrix becomes diagonal): the full inverse would be infinite or
// indefinite.
WeightMatrix weight_matrix(double sigma_ra_arcsec, double sigma_dec_arcsec, double rho);

}  // namespace korvanis::observations
