// Orbit-state transforms on the orbit-determination path: one state into another
// representation and frame about the same origin, in radians on both sides,
// with the Jacobian on request and the covariance of a least-squares solve
// carried along.
//
// These calls never move a state to another origin: each runs with a cache of
// its own that holds the caller's GM table and no kernels, so an origin change
// is refused. Each call owns everything it changes; concurrent calls from the
// per-object jobs share only the immutable GM table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "coords/coordinate.h"
#include "coords/transform.h"
#include "coords/transform_error.h"
#include "kernels/gm_table.h"

namespace korvanis::coords {

// Columns of the solved-parameter frame: six state columns, then at most
// eleven parameter columns.
inline constexpr std::size_t kSolvedDim = 17;
// 17x17, row-major.
using SolvedMatrix = std::array<double, kSolvedDim * kSolvedDim>;
// 9x9, row-major: the six state elements, then A1, A2, A3.
using Covariance9 = std::array<double, 81>;

// The covariance of a least-squares solve with the columns its parameters took.
struct SolvedCovariance {
  std::optional<std::uint64_t> marsden_slot;  // column of A1; A2 and A3 follow
  std::optional<std::uint64_t> dt_slot;
  std::optional<std::uint64_t> amrat_slot;
  // The first `width` rows and columns in the solve's column order, the rest zero.
  SolvedMatrix matrix{};
  std::uint64_t width = 6;  // 6 to 17
  std::array<std::array<std::uint64_t, 3>, 3> thrust_slots{};  // columns of each segment's correction
  std::uint64_t n_thrust_segments = 0;                         // at most 3
  std::array<std::uint64_t, 3> thrust_correction_index{};      // the orbit's correction each segment refers to

  bool operator==(const SolvedCovariance&) const = default;
};

// `coordinate` in radians, about `origin` (any other origin fails with
// `MissingSPK`). With `want_jacobian` the true Jacobian comes back even for a
// state without a covariance, which then stays without one; without it and
// without a covariance the plain path runs and J is the identity.
std::expected<TransformResult, TransformError> transform_orbit_state(const Coordinate& coordinate,
                                                                     Representation representation, Frame frame,
                                                                     const Origin& origin,
                                                                     const kernels::GmTable& gm_table,
                                                                     bool want_jacobian);

// The transformed coordinate alone.
std::expected<Coordinate, TransformError> transform_orbit_row(const Coordinate& coordinate,
                                                              Representation representation, Frame frame,
                                                              const Origin& origin,
                                                              const kernels::GmTable& gm_table);

struct OrbitRowWithCovariance {
  Coordinate coordinate;
  SolvedMatrix matrix{};
};

// The coordinate and a solved 17x17 matrix M mapped by diag(J, I11): the state
// block J M Jᵀ, the state rows of the cross block J X with the lower-left block
// written as their exact transpose, the parameter block unchanged. All 17
// columns are mapped whatever the solved width.
std::expected<OrbitRowWithCovariance, TransformError> transform_orbit_row_with_covariance(
    const Coordinate& coordinate, Representation representation, Frame frame, const Origin& origin,
    const kernels::GmTable& gm_table, const SolvedMatrix& matrix);

// `templ` with its matrix replaced by `covariance9` in rows and columns 0 to 8
// and zeros elsewhere; layout and width are kept.
SolvedCovariance orbit_row_from_fit(const Covariance9& covariance9, const SolvedCovariance& templ);

// The boundary between the determination's states and the transform. Both sides
// hold angles in radians, so the angle factor is 1 and the coordinate comes
// back unchanged.
Coordinate orbit_row_to_state(const Coordinate& coordinate);

// `covariance` with [i][j] scaled by s[i] s[j], s the (unit) angle factor at
// `indices` and 1 elsewhere: unchanged. An index above 5 is an internal fault.
StateCovariance scale_covariance_by_indices(const StateCovariance& covariance, std::span<const std::size_t> indices);

// The text of a transform error as orbit determination reports it: the same as
// the transform's own (two-body residuals in exponent form, "residual: 1.2e-4").
std::string fmt_od_transform_error(const TransformError& error);

}  // namespace korvanis::coords
