/*
 * Turns the state partials of one orbit's radar observables between ICRF and EclipticJ2000 and
 * relabels their basis. The batch is copied first, and the rows present are then turned in the
 * copy, narrow ones in place and wide ones through a gathered line. Apart from the jacobians and
 * the two basis labels, the result is the plain copy.
 */
#include "ephemerides/observable_frame.h"

#include <algorithm>
#include <tuple>

#include "coords/origin_shift.h"
#include "text/fault.h"
#include "text/format.h"

namespace korvanis::ephemerides {

namespace {

using coords::Frame;
using coords::State6;

// Turns the six values at `values` (two 3-vectors) in place.
void rotate_six(double* values, State6 (*rotate)(const State6&)) {
  State6 s;
  std::copy_n(values, 6, s.begin());
  s = rotate(s);
  std::copy_n(s.begin(), 6, values);
}

}  // namespace

std::expected<RadarSensitivityChain, coords::TransformError> express_observables_in_frame(
    const RadarSensitivityChain& batch, Frame frame, const coords::Origin& origin) {
  const Frame from = batch.basis_frame;
  RadarSensitivityChain out = batch;
  // Set before the early return, so a call with an unchanged frame still takes the new origin.
  out.basis_origin = origin;
  if (from == frame) return out;
  State6 (*rotate)(const State6&) = nullptr;
  if (from == Frame::ICRF && frame == Frame::EclipticJ2000) {
    rotate = coords::ecliptic_from_icrf;
  } else if (from == Frame::EclipticJ2000 && frame == Frame::ICRF) {
    rotate = coords::icrf_from_ecliptic;
  } else {
    return std::unexpected(coords::TransformError{coords::TransformError::UnsupportedFrameRotation{from, frame}});
  }
  for (auto& row : out.jacobians) {
    if (!row) continue;
    // A row holds twelve consecutive values, six for each observable.
    rotate_six(row->data(), rotate);
    rotate_six(row->data() + 6, rotate);
  }
  constexpr std::size_t columns = std::tuple_size_v<RadarPairs>;
  for (auto& wide : out.jacobians_wide) {
    if (!wide) continue;
    if (wide->width > columns) {
      fault(text::fill("wide radar partials of width {} exceed the {} columns of a row",
                       text::integer(wide->width), text::integer(columns)));
    }
    for (std::size_t r = 0; r < 2; ++r) {
      double line[6];
      // Pairs are stored by column, so one observable's six values are not adjacent and must be
      // gathered before turning. With width 9, columns 6 to 8 stay as they were and those from 9
      // on are cleared.
      for (std::size_t k = 0; k < 6; ++k) line[k] = wide->pairs[k][r];
      rotate_six(line, rotate);
      for (std::size_t k = 0; k < 6; ++k) wide->pairs[k][r] = line[k];
      for (std::size_t k = wide->width; k < columns; ++k) wide->pairs[k][r] = 0.0;
    }
  }
  out.basis_frame = frame;
  return out;
}

}  // namespace korvanis::ephemerides
