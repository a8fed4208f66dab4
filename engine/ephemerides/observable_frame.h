// Predicted radar observables of one orbit re-expressed in another frame, as
// the observation planner needs them in the frame of the orbit it updates.
//
// Only ICRF and EclipticJ2000 convert into each other, by the fixed rotation
// about x through the J2000 obliquity (kernels/obliquity.h); any other change
// of frame is refused. Every 3-vector, and every triple of partials by
// position or by velocity, turns with the same rotation; partials by the
// non-state parameters do not turn. No origin shift is applied: the origin is
// a label here.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "coords/frame.h"
#include "coords/origin.h"
#include "coords/transform_error.h"
#include "propagation/layout.h"

namespace korvanis::ephemerides {

// Delay and Doppler against up to 17 solved parameters: two rows (delay, then
// Doppler) of stride 17, row-major like the six-row optical WideJacobian;
// columns 0-2 position partials, 3-5 velocity partials, then the solved
// parameters in wide-layout order. Columns from `active_width` on are zero.
struct WideObservableRows {
  std::array<double, 2 * propagation::kMaxWide> matrix{};
  std::uint64_t active_width = 0;
  bool operator==(const WideObservableRows&) const = default;
};

// The radar sensitivities of one orbit for one (transmitter, receiver) pair,
// one entry per epoch in every list.
struct RadarObservableBatch {
  std::string orbit_id;
  std::string transmitter_code;
  std::string receiver_code;
  std::vector<double> epochs;  // MJD TDB of reception
  // Four 3-vectors: the delay gradient by initial position and by velocity,
  // then the Doppler gradient likewise.
  std::vector<std::optional<std::array<double, 12>>> jacobians;
  std::vector<std::optional<WideObservableRows>> jacobians_wide;
  std::optional<std::string> object_id;
  coords::Origin basis_origin = coords::Origin::SolarSystemBarycenter;
  coords::Frame basis_frame = coords::Frame::ICRF;
  bool operator==(const RadarObservableBatch&) const = default;
};

// A copy of `batch` in `frame`, labelled with `origin`; the input is not
// changed. The same frame copies the values; otherwise the pair must be ICRF
// and EclipticJ2000 (either way round), else UnsupportedFrameRotation names
// both. A wide entry with a width above 17 is an internal fault.
std::expected<RadarObservableBatch, coords::TransformError> express_observables_in_frame(
    const RadarObservableBatch& batch, coords::Frame frame, const coords::Origin& origin);

}  // namespace korvanis::ephemerides
