// The 512-byte coordinate record that carries one state across the C
// interface, and its two conversions. The record holds the numbers of the
// interface-level state unchanged (angles in degrees); neither conversion
// converts units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "coords/coordinate.h"
#include "data/context_error.h"

namespace korvanis::data {

using coords::Coordinate;

// Little-endian, natural alignment.
struct CoordinateState {
  double epoch_mjd_tdb;
  double elements[6];
  double covariance[36];           // row-major; read only when has_covariance != 0
  std::uint8_t has_covariance;     // any non-zero value counts as 1 on input
  std::uint8_t padding0[3];
  std::int32_t representation;     // 0 Cartesian, 1 Keplerian, 2 Cometary, 3 Spherical
  std::int32_t frame;              // 0 ICRF, 1 EclipticJ2000, 2 ITRF93, 3 Galactic
  std::int32_t origin;             // NAIF id
  std::uint8_t has_non_grav_cross; // any non-zero value counts as 1 on input
  std::uint8_t padding1[7];
  double non_grav_cross[18];       // 6x3 cross block, row-major; read only when flagged
};

static_assert(sizeof(CoordinateState) == 512);
static_assert(alignof(CoordinateState) == 8);
static_assert(offsetof(CoordinateState, epoch_mjd_tdb) == 0);
static_assert(offsetof(CoordinateState, elements) == 8);
static_assert(offsetof(CoordinateState, covariance) == 56);
static_assert(offsetof(CoordinateState, has_covariance) == 344);
static_assert(offsetof(CoordinateState, padding0) == 345);
static_assert(offsetof(CoordinateState, representation) == 348);
static_assert(offsetof(CoordinateState, frame) == 352);
static_assert(offsetof(CoordinateState, origin) == 356);
static_assert(offsetof(CoordinateState, has_non_grav_cross) == 360);
static_assert(offsetof(CoordinateState, padding1) == 361);
static_assert(offsetof(CoordinateState, non_grav_cross) == 368);

// Refusals are `InvalidArgument` context errors. Frame, then origin, then
// representation are checked. The epoch becomes TDB;
// the covariance is taken when flagged. The extended covariance is left absent:
// the caller builds it from `non_grav_cross` and the parameter block it holds.
std::expected<Coordinate, ContextError> frame_origin_from_c_orbit(const CoordinateState& record);

// An observatory origin is refused. The last block (has_non_grav_cross and
// non_grav_cross) is written as 0 and zeros; `marshal_coordinate_record` fills it.
std::expected<CoordinateState, ContextError> marshal_coordinate_state(const Coordinate& coordinate);

// The whole record: `marshal_coordinate_state`, then the cross block of the
// state's extended covariance with its flag when it carries one.
std::expected<CoordinateState, ContextError> marshal_coordinate_record(const Coordinate& coordinate);

}  // namespace korvanis::data
