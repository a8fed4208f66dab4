// Predicted radar observables of one orbit re-expressed in another frame, as
// the observation planner needs them in the frame of the orbit it updates.
// The wide partials stay (delay, Doppler) pairs by column, as the generator
// makes them; the rotation reads each observable's six state columns.
//
// Only ICRF and EclipticJ2000 convert into each other, by the fixed rotation
// about x through the J2000 obliquity (kernels/obliquity.h); any other change
// of frame is refused. Every 3-vector, and every triple of partials by
// position or by velocity, turns with the same rotation; partials by the
// non-state parameters do not turn. No origin shift is applied: the origin is
// a label here.
#pragma once

#include <expected>

#include "coords/frame.h"
#include "coords/origin.h"
#include "coords/transform_error.h"
#include "ephemerides/radar.h"

namespace korvanis::ephemerides {

// A copy of `batch` in `frame`, labelled with `origin`; the input is not
// changed. The same frame copies the values; otherwise the pair must be ICRF
// and EclipticJ2000 (either way round), else UnsupportedFrameRotation names
// both. A wide entry with a width above 17 is an internal fault; columns from
// a wide entry's width on come out zero.
std::expected<RadarSensitivityChain, coords::TransformError> express_observables_in_frame(
    const RadarSensitivityChain& batch, coords::Frame frame, const coords::Origin& origin);

}  // namespace korvanis::ephemerides
