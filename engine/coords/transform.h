// The coordinate-state transform engine: one `Coordinate` into a requested
// representation, frame and origin, with the 6x6 Jacobian of the change and the
// covariances carried through it.
//
// Inside the engine angles are radians; the batch and single entries take and
// return degrees at the interface and convert at their edges.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

#include "coords/coordinate.h"
#include "coords/element_sets.h"
#include "coords/origin_shift.h"
#include "coords/transform_error.h"
#include "kernels/gm_table.h"
#include "kernels/spk.h"

namespace korvanis::coords {

struct TransformResult {
  Coordinate coordinate;
  StateJacobian jacobian{};  // both sides in radians
};

// Equal tags, and for an asteroid equal numbers, for an observatory equal codes.
bool same_origin(const Origin& a, const Origin& b);

// `coordinate` is in radians. The cache's memos may fill; the coordinate is not changed.
std::expected<TransformResult, TransformError> transform_coordinate_state(const Coordinate& coordinate,
                                                                          Representation representation,
                                                                          Frame frame, const Origin& origin,
                                                                          TransformCache& cache);

// The same transform with its Jacobian whether or not the coordinate carries a
// covariance (an identity when nothing changes); covariances are mapped only
// when present.
std::expected<TransformResult, TransformError> transform_coordinate_jacobian(const Coordinate& coordinate,
                                                                             Representation representation,
                                                                             Frame frame, const Origin& origin,
                                                                             TransformCache& cache);

// The entry of propagation and ephemeris generation: the same transform with a
// Cartesian target. Only the GM of the input origin is ever needed.
std::expected<TransformResult, TransformError> transform_coordinates_inner(const Coordinate& coordinate, Frame frame,
                                                                           const Origin& origin,
                                                                           TransformCache& cache);

// The cache for one export call: the SPK set only when some input origin differs
// from the target.
TransformCache transform_cache_for(const kernels::GmTable& gm, const kernels::SPKSet& spk,
                                   std::span<const Coordinate> coordinates, const Origin& target);

// Degrees in, degrees out; Jacobians dropped. The first failure at index k is
// `Element` {k, that failure} and no coordinates. These two entries serve
// callers outside the engine: a state with a non-finite number or an element
// outside its set's domain is refused first, as `InvalidState`
// (element_domain.h). Every entry refuses a state without elements of the
// target set, and elements that come out outside their domain.
std::expected<std::vector<Coordinate>, TransformError> transform_coordinates_batch(
    const kernels::GmTable& gm, const kernels::SPKSet& spk, std::span<const Coordinate> coordinates,
    Representation representation, Frame frame, const Origin& origin);

// One coordinate, degrees in and out; a failure is the error itself.
std::expected<Coordinate, TransformError> transform_coordinate_single(const kernels::GmTable& gm,
                                                                      const kernels::SPKSet& spk,
                                                                      const Coordinate& coordinate,
                                                                      Representation representation, Frame frame,
                                                                      const Origin& origin);

inline constexpr double kDegToRad = 0.017453292519943295;
inline constexpr double kRadToDeg = 57.29577951308232;

// The angular element indices of a representation (none for Cartesian).
std::span<const std::size_t> angular_indices(Representation representation);

// Element [i][j] times s[i] s[j], s = factor at `indices`, 1 elsewhere. An index
// above 5 is an internal fault.
StateCovariance scale_covariance_angles(const StateCovariance& covariance, std::span<const std::size_t> indices,
                                        double factor);

// Angular elements, their covariance rows and columns and their cross rows,
// scaled by pi/180 or 180/pi; Cartesian coordinates pass unchanged.
Coordinate orbit_elements_to_radians(const Coordinate& coordinate);
Coordinate orbit_elements_to_degrees(const Coordinate& coordinate);

// The 9x9 joint covariance [[P, X], [X^T, Q]] (row-major) mapped by diag(J, I3).
std::array<double, 81> transform_extended_covariance(const StateJacobian& jacobian,
                                                     const std::array<double, 81>& joint);

// The extended covariance carried through J: cross = J X, params = Q. Absent
// stays absent; present without `covariance` is an internal fault.
std::optional<ExtendedCovariance> transform_covariance(const std::optional<ExtendedCovariance>& extended,
                                                       const std::optional<StateCovariance>& covariance,
                                                       const StateJacobian& jacobian);

}  // namespace korvanis::coords
