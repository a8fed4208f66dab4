/*
 * Converts a finished Cartesian fit of one orbit into Keplerian or Cometary elements, covariances
 * included. The row first takes on the fitted state covariance, and one of three conversion routes
 * is chosen by which wider covariances the result holds. The converted row then goes into a new
 * one-row table, the force parameters are copied over, and the covariance is attached last. The
 * state covariance returned is read back from that table, so the result and its orbit agree.
 */
#include "od/reconstruction.h"

#include "coords/transform.h"
#include "od/fit_covariance.h"
#include "text/fault.h"

namespace korvanis::od {

namespace {

// Row stride of the solved-covariance matrices here: entry (r, c) sits at r * F + c even when
// fewer than F columns are in use.
constexpr std::size_t F = coords::kSolvedDim;

// diag(J, I11) · M · diag(J, I11)ᵀ over the whole 17×17 frame.
coords::SolvedMatrix map_solved(const coords::StateJacobian& j, const coords::SolvedMatrix& m) {
  coords::SolvedMatrix left{};  // D · M
  for (std::size_t r = 0; r < F; ++r) {
    for (std::size_t c = 0; c < F; ++c) {
      // D is the identity below row 6, so only the first six rows are mixed; entry (2, 8) is the
      // sum over k of J(2, k) · M(k, 8).
      if (r < 6) {
        double acc = 0.0;
        for (std::size_t k = 0; k < 6; ++k) acc += j[r * 6 + k] * m[k * F + c];
        left[r * F + c] = acc;
      } else {
        left[r * F + c] = m[r * F + c];
      }
    }
  }
  coords::SolvedMatrix out{};  // (D · M) · Dᵀ
  for (std::size_t r = 0; r < F; ++r) {
    for (std::size_t c = 0; c < F; ++c) {
      if (c < 6) {
        double acc = 0.0;
        // Indexing j by c * 6 + k reads J transposed, which is what the right-hand factor Dᵀ
        // needs.
        for (std::size_t k = 0; k < 6; ++k) acc += left[r * F + k] * j[c * 6 + k];
        out[r * F + c] = acc;
      } else {
        out[r * F + c] = left[r * F + c];
      }
    }
  }
  return out;
}

}  // namespace

std::expected<ODResult, fit::DetermineError> reconstruct_single_orbit(ODResult result,
                                                                      coords::Representation representation,
                                                                      const kernels::GmTable& gm_table) {
  using D = fit::DetermineError;
  using coords::Representation;
  if (representation == Representation::Cartesian) return result;
  // Spherical coordinates are a position on the sky, not elements a fit is delivered in.
  if (representation != Representation::Keplerian && representation != Representation::Cometary) {
    return std::unexpected(D::UnsupportedOutputRepresentation{Representation::Spherical});
  }
  // This refers into result, so result.orbit must not be replaced until the last read through it.
  const orbits::Orbits& old = result.orbit;
  if (old.ids().empty() || old.coordinates().empty()) return std::unexpected(D::NotSingleOrbit{});
  const coords::Coordinate& source = old.coordinates()[0];
  if (source.representation != Representation::Cartesian) return std::unexpected(D::NotCartesian{});

  coords::Coordinate row = source;
  // The conversion must carry the fitted covariance, not whatever the row held; the row's extended
  // block is dropped for the same reason.
  row.covariance = result.state_covariance;
  row.extended_covariance.reset();

  coords::Coordinate converted;
  std::optional<coords::Covariance9> mapped9;
  std::optional<coords::SolvedCovariance> package = result.solved_covariance;
  // With a 9×9 block present, one Jacobian maps both it and the package, which keeps the two
  // consistent.
  if (result.state_and_marsden_covariance) {
    auto t = coords::transform_orbit_state(coords::orbit_row_to_state(row), representation, row.frame, row.origin,
                                           gm_table, true);
    if (!t) return std::unexpected(D::DegenerateRepresentation{representation, std::move(t.error())});
    mapped9 = coords::transform_extended_covariance(t->jacobian, *result.state_and_marsden_covariance);
    converted = t->coordinate;
    // The whole package through diag(J, I): DT, AMRAT and thrust blocks and their
    // cross terms keep their variances instead of being dropped.
    if (package) package->matrix = map_solved(t->jacobian, package->matrix);
  } else if (!package) {
    auto t = coords::transform_orbit_row(row, representation, row.frame, row.origin, gm_table);
    if (!t) return std::unexpected(D::DegenerateRepresentation{representation, std::move(t.error())});
    converted = std::move(*t);
  } else {
    // The package's matrix holds the state and at most eleven parameters.
    if (package->width < 6 || package->width > F) return std::unexpected(D::UnsupportedSolvedWidth{package->width});
    // The package's own matrix goes through the conversion here; widths 6 and 17 are accepted, 5
    // and 18 refused.
    auto t = coords::transform_orbit_row_with_covariance(row, representation, row.frame, row.origin, gm_table,
                                                         package->matrix);
    if (!t) return std::unexpected(D::DegenerateRepresentation{representation, std::move(t.error())});
    converted = std::move(t->coordinate);
    package->matrix = t->matrix;
  }

  std::vector<coords::Coordinate> rows;
  rows.push_back(std::move(converted));
  auto table = orbits::Orbits::try_new({std::string(old.ids()[0])}, {old.object_ids()[0]}, std::move(rows));
  if (!table) fault("single-orbit reconstruction never fails schema validation");
  // The conversion changes only the orbital elements, so force parameters are copied as they are.
  // They must be in place before the non-grav test below.
  table->non_grav()[0] = old.non_grav()[0];
  table->srp()[0] = old.srp()[0];
  table->photometry()[0] = old.photometry()[0];
  table->set_thrust_params(0, old.thrust()[0]);

  if (package) {
    attach_fit_covariance(*table, package, nullptr);
  } else if (mapped9 && table->non_grav()[0]) {
    // Without a package, the 9×9 block is restated as one: entry (6, 6) moves from index 60 at
    // stride 9 to index 108 at stride 17.
    coords::SolvedCovariance nine;
    nine.marsden_slot = 6;
    nine.width = 9;
    for (std::size_t r = 0; r < 9; ++r) {
      for (std::size_t c = 0; c < 9; ++c) nine.matrix[r * F + c] = (*mapped9)[r * 9 + c];
    }
    attach_fit_covariance(*table, nine, nullptr);
  }
  const coords::Coordinate& out_row = table->coordinates()[0];
  if (!out_row.covariance) fault("transform preserves covariance when input carries it");

  // Copied before the table is moved away, because out_row refers into it.
  result.state_covariance = *out_row.covariance;
  result.orbit = std::move(*table);
  result.state_and_marsden_covariance = mapped9;
  result.solved_covariance = package;
  result.output_representation = representation;
  return result;
}

}  // namespace korvanis::od
