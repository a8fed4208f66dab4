// What every generator of predicted observables does before it samples a
// trajectory: the orbit's state made Cartesian, and the propagation settings of
// a run that keeps its dense trajectory and detects no events.
#pragma once

#include <expected>
#include <string>

#include "coords/coordinate.h"
#include "coords/transform_error.h"
#include "ephemerides/request.h"
#include "kernels/gm_table.h"
#include "kernels/spk.h"
#include "propagation/config.h"
#include "propagation/errors.h"

namespace korvanis::ephemerides {

// A Keplerian, Cometary or Spherical state (radians) as a Cartesian one in
// `frame` about `origin`, its covariances carried by the transform's Jacobian;
// a Cartesian state is returned unchanged.
std::expected<coords::Coordinate, coords::TransformError> orbit_state_to_cartesian(const coords::Coordinate& state,
                                                                                   coords::Frame frame,
                                                                                   const coords::Origin& origin,
                                                                                   const kernels::GmTable& gm,
                                                                                   const kernels::SPKSet& spk);

// The state in Cartesian in its own frame and about its own origin, or the
// Transform error naming the orbit.
std::expected<coords::Coordinate, propagation::PropagationError> prepare_orbit_state(const coords::Coordinate& state,
                                                                                     const std::string& orbit_id,
                                                                                     const kernels::GmTable& gm,
                                                                                     const kernels::SPKSet& spk);

// The propagation of an observable or ephemeris run: the configuration's force
// model, frame, divisor, threads, uncertainty method and integration settings;
// no events, diagnostics or stop condition, and the dense trajectory of every
// orbit kept in the result.
propagation::PropagationConfig observable_propagation_config(const EphemerisConfig& config);

}  // namespace korvanis::ephemerides
