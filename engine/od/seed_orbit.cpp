/*
 * Prepares what the fit starts from, through two independent functions. One adds the origin's
 * barycentric state to the IOD state and wraps the sum as a one-row orbit table with a diagonal
 * covariance. The other supplies a shared, read-only force model, reusing the configured one when
 * it matches. A failed origin lookup or model build returns as text, while a table that cannot be
 * built goes to fault.
 */
#include "od/seed_orbit.h"

#include <utility>
#include <vector>

#include "coords/origin_shift.h"
#include "coords/transform_error.h"
#include "text/fault.h"

namespace korvanis::od {

std::expected<orbits::Orbits, std::string> iod_state_to_orbits(const iod::IodState& state,
                                                               const kernels::EphemerisData& data) {
  // The lookup uses the IOD state's own epoch and frame, so the two vectors can be added component
  // by component below.
  auto origin = coords::transform_state_origin(data.spk(), state.origin, coords::Origin::SolarSystemBarycenter,
                                               state.epoch, state.frame);
  if (!origin) {
    return std::unexpected("origin-SSB lookup for IOD orbit conversion: " +
                           coords::fmt_naif_origin_error(origin.error()));
  }
  const auto& s = origin->state;
  coords::Coordinate row;
  row.representation = coords::Representation::Cartesian;
  row.t = state.epoch;
  row.origin = coords::Origin::SolarSystemBarycenter;
  row.frame = state.frame;
  for (std::size_t k = 0; k < 3; ++k) {
    row.elements[k] = state.position[k] + s[k];
    row.elements[k + 3] = state.velocity[k] + s[k + 3];
  }
  // Nominal: about 150,000 km and 0.17 km/s (1-sigma), wide enough for the fit
  // to move freely from an initial orbit.
  coords::StateCovariance covariance{};
  // Index k * 7 walks the diagonal of the row-major 6x6 matrix: 0, 7, 14 for position, then 21,
  // 28, 35 for velocity.
  for (std::size_t k = 0; k < 6; ++k) covariance[k * 7] = k < 3 ? 1e-6 : 1e-10;
  row.covariance = covariance;
  std::vector<coords::Coordinate> rows;
  rows.push_back(std::move(row));
  auto table = orbits::Orbits::new_({"iod"}, std::move(rows));
  if (!table) fault("build orbits from IOD state: " + table.error().to_string());
  return std::move(*table);
}

std::expected<std::shared_ptr<const forces::BuiltSystemCore>, std::string> resolve_od_built_system(
    const ODConfig& config, const kernels::EphemerisData& data) {
  const ODPropagationSettings settings = propagation_settings(config);
  if (auto reused = built_system_matches(config.shared_force_model, data, settings.force_model, settings.frame,
                                         settings.encounter_timescale_divisor)) {
    return reused;
  }
  auto core = forces::build_dynamical_system_shared(data, settings.force_model, settings.frame);
  if (!core) return std::unexpected(core.error().to_string());
  // The divisor is held by both the core and its inner system, and has to be set before the core
  // becomes const below.
  core->encounter_timescale_divisor = settings.encounter_timescale_divisor;
  core->system.encounter_timescale_divisor = settings.encounter_timescale_divisor;
  return std::make_shared<const forces::BuiltSystemCore>(std::move(*core));
}

}  // namespace korvanis::od
