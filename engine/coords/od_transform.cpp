/*
 * Runs orbit states through the general coordinate transform and carries the covariance of a solve
 * along. The row functions send their input through the angle boundary, call the shared transform,
 * and send the result through the same boundary again; an error is handed on as it came. The
 * covariance variant asks for the Jacobian and uses it to map the state part of the 17x17 matrix.
 * Results are built in local copies, so the caller's inputs stay untouched.
 */
#include "coords/od_transform.h"

#include <utility>
#include <variant>

#include "coords/origin_shift.h"
#include "math/kepler.h"
#include "math/linalg.h"
#include "text/fault.h"
#include "text/format.h"

namespace korvanis::coords {

namespace {

// Radians on both sides of the determination's boundary.
constexpr double kAngleFactor = 1.0;

}  // namespace

std::expected<TransformResult, TransformError> transform_orbit_state(const Coordinate& coordinate,
                                                                     Representation representation, Frame frame,
                                                                     const Origin& origin,
                                                                     const kernels::GmTable& gm_table,
                                                                     bool want_jacobian) {
  // No kernels: an origin change fails with MissingSPK before anything else.
  TransformCache cache(gm_table, nullptr);
  if (want_jacobian) return transform_coordinate_jacobian(coordinate, representation, frame, origin, cache);
  return transform_coordinate_state(coordinate, representation, frame, origin, cache);
}

std::expected<Coordinate, TransformError> transform_orbit_row(const Coordinate& coordinate,
                                                              Representation representation, Frame frame,
                                                              const Origin& origin,
                                                              const kernels::GmTable& gm_table) {
  auto result =
      transform_orbit_state(orbit_row_to_state(coordinate), representation, frame, origin, gm_table, false);
  if (!result) return std::unexpected(std::move(result.error()));
  return orbit_row_to_state(result->coordinate);
}

std::expected<OrbitRowWithCovariance, TransformError> transform_orbit_row_with_covariance(
    const Coordinate& coordinate, Representation representation, Frame frame, const Origin& origin,
    const kernels::GmTable& gm_table, const SolvedMatrix& matrix) {
  auto result = transform_orbit_state(orbit_row_to_state(coordinate), representation, frame, origin, gm_table, true);
  if (!result) return std::unexpected(std::move(result.error()));
  const StateJacobian& jac = result->jacobian;
  constexpr std::size_t n = kSolvedDim;

  // The congruence works on a packed 6x6 matrix, so the strides differ: element [1][2] sits at 1 *
  // 17 + 2 = 19 in the solved matrix and at 1 * 6 + 2 = 8 here.
  math::Matrix<6> state{};
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) state[i * 6 + j] = matrix[i * n + j];
  const math::Matrix<6> mapped = math::covariance_congruence_6x6(jac, state);

  // Starting from a copy of the input is what carries the parameter block, rows and columns 6 to
  // 16, through unchanged.
  OrbitRowWithCovariance out{orbit_row_to_state(result->coordinate), matrix};
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) out.matrix[i * n + j] = mapped[i * 6 + j];
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t c = 6; c < n; ++c) {
      double sum = 0.0;
      // The sum reads the input matrix and not `out`, so no product picks up a row that has
      // already been mapped.
      for (std::size_t k = 0; k < 6; ++k) sum += jac[i * 6 + k] * matrix[k * n + c];
      out.matrix[i * n + c] = sum;
      out.matrix[c * n + i] = sum;  // the exact transpose keeps the joint symmetric
    }
  }
  return out;
}

SolvedCovariance orbit_row_from_fit(const Covariance9& covariance9, const SolvedCovariance& templ) {
  SolvedCovariance out = templ;
  // Clearing comes before the copy, or entries of the template outside the 9x9 block would
  // survive. The last fitted element moves from 8 * 9 + 8 = 80 to 8 * 17 + 8 = 144.
  out.matrix.fill(0.0);
  for (std::size_t r = 0; r < 9; ++r)
    for (std::size_t c = 0; c < 9; ++c) out.matrix[r * kSolvedDim + c] = covariance9[r * 9 + c];
  return out;
}

Coordinate orbit_row_to_state(const Coordinate& coordinate) {
  Coordinate out = coordinate;
  if (out.representation == Representation::Cartesian) return out;
  const auto indices = angular_indices(out.representation);
  if (out.covariance) out.covariance = scale_covariance_by_indices(*out.covariance, indices);
  if (out.extended_covariance) {
    // The cross block has six state rows and three parameter columns. Only the row belongs to an
    // angle, so the factor enters once here, but twice for a pair of angles in the state
    // covariance.
    for (std::size_t i : indices)
      for (std::size_t k = 0; k < 3; ++k) out.extended_covariance->cross[i * 3 + k] *= kAngleFactor;
  }
  return out;
}

StateCovariance scale_covariance_by_indices(const StateCovariance& covariance, std::span<const std::size_t> indices) {
  for (std::size_t i : indices) {
    // The index is unsigned, so this single comparison checks the whole range. All indices are
    // checked before any scaling starts.
    if (i > 5) fault(text::fill("scale_covariance_by_indices: element index {} outside 0..5", text::integer(i)));
  }
  return scale_covariance_angles(covariance, indices, kAngleFactor);
}

std::string fmt_od_transform_error(const TransformError& error) { return error.to_string(); }

}  // namespace korvanis::coords
