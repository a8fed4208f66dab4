/*
 * Converts between the fixed C coordinate record and the engine's Coordinate. Reading checks the
 * three codes before it builds anything, and writing is layered: marshal_coordinate_record takes
 * the common part from marshal_coordinate_state and then adds the cross block. Numbers are copied
 * as they are.
 */
#include "data/coordinate_record.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "text/format.h"
#include "text/utf8.h"

namespace korvanis::data {

using namespace coords;  // the record speaks in the terms of coordinate states

namespace {
std::unexpected<ContextError> refuse(std::string message) {
  return std::unexpected(ContextError::invalid_argument(std::move(message)));
}
}  // namespace

std::expected<Coordinate, ContextError> frame_origin_from_c_orbit(const CoordinateState& record) {
  const auto frame = frame_from_code(record.frame);
  if (!frame) return refuse(text::fill("unknown frame code: {}", text::integer(record.frame)));
  const auto origin = origin_from_naif(record.origin);
  if (!origin) return refuse(text::fill("unknown NAIF ID: {}", text::integer(record.origin)));
  const auto representation = representation_from_code(record.representation);
  if (!representation)
    return refuse(text::fill("unknown representation code: {}", text::integer(record.representation)));
  Coordinate c;
  c.representation = *representation;
  c.t = time::Epoch::tdb(record.epoch_mjd_tdb);
  c.origin = *origin;
  std::copy_n(record.elements, 6, c.elements.begin());
  c.frame = *frame;
  // Without the flag the covariance stays absent, which differs from a covariance of zeros.
  if (record.has_covariance != 0) {
    StateCovariance p;
    std::copy_n(record.covariance, 36, p.begin());
    c.covariance = p;
  }
  return c;
}

std::expected<CoordinateState, ContextError> marshal_coordinate_state(const Coordinate& coordinate) {
  if (coordinate.origin.is_observatory()) {
    const auto& code = coordinate.origin.observatory_code();
    const std::string_view bytes(reinterpret_cast<const char*>(code.data()), code.size());
    // The site code is raw bytes, so bytes that are not UTF-8 are replaced before they can enter
    // the message text.
    const std::string shown = text::is_utf8(bytes) ? std::string(bytes) : std::string("???");
    return refuse(text::fill(
        "origin {} has no NAIF ID and cannot be marshaled into a CoordinateState; MPC site codes are resolved "
        "through Observer, not through the SPK chain",
        text::fill("MPC observatory {}", shown)));
  }
  // Value initialisation zeroes the padding, the flags and the blocks not filled below, so no
  // indeterminate bytes cross the interface.
  CoordinateState r{};
  r.epoch_mjd_tdb = coordinate.t.mjd_tdb();
  std::copy_n(coordinate.elements.begin(), 6, r.elements);
  if (coordinate.covariance) {
    std::copy_n(coordinate.covariance->begin(), 36, r.covariance);
    r.has_covariance = 1;
  }
  // The cast makes the enumerator values part of the record format: renumbering them would change
  // what callers read.
  r.representation = static_cast<std::int32_t>(coordinate.representation);
  r.frame = static_cast<std::int32_t>(frame_code(coordinate.frame));
  r.origin = coordinate.origin.naif_id();
  return r;
}

std::expected<CoordinateState, ContextError> marshal_coordinate_record(const Coordinate& coordinate) {
  auto r = marshal_coordinate_state(coordinate);
  // Testing r first passes a refusal on unchanged. The 6x3 block gives the 18 numbers copied.
  if (r && coordinate.extended_covariance) {
    r->has_non_grav_cross = 1;
    std::copy_n(coordinate.extended_covariance->cross.begin(), 18, r->non_grav_cross);
  }
  return r;
}

}  // namespace korvanis::data
