/*
 * Turns orbit states into Cartesian ones and strips a propagation configuration down to what
 * sampling a trajectory needs. The state conversion goes through a transform cache built for each
 * call, and a failure there comes back wrapped with the orbit's id by the second function.
 */
#include "ephemerides/setup.h"

#include "coords/transform.h"

namespace korvanis::ephemerides {

std::expected<coords::Coordinate, coords::TransformError> orbit_state_to_cartesian(const coords::Coordinate& state,
                                                                                   coords::Frame frame,
                                                                                   const coords::Origin& origin,
                                                                                   const kernels::GmTable& gm,
                                                                                   const kernels::SPKSet& spk) {
  // Returns before frame and origin are looked at, so a Cartesian state given about another origin
  // or in another frame keeps its own.
  if (state.representation == coords::Representation::Cartesian) return state;
  coords::TransformCache cache(gm, &spk);
  auto transformed = coords::transform_coordinates_inner(state, frame, origin, cache);
  if (!transformed) return std::unexpected(std::move(transformed.error()));
  return std::move(transformed->coordinate);
}

std::expected<coords::Coordinate, propagation::PropagationError> prepare_orbit_state(const coords::Coordinate& state,
                                                                                     const std::string& orbit_id,
                                                                                     const kernels::GmTable& gm,
                                                                                     const kernels::SPKSet& spk) {
  auto cartesian = orbit_state_to_cartesian(state, state.frame, state.origin, gm, spk);
  if (!cartesian) return std::unexpected(propagation::PropagationError::Transform{orbit_id, cartesian.error()});
  return std::move(*cartesian);
}

propagation::PropagationConfig observable_propagation_config(const EphemerisConfig& config) {
  propagation::PropagationConfig c = config.propagation;
  // Default settings replace whatever the caller configured, on a copy, so config itself stays as
  // it was.
  c.events = propagation::EventsConfig{};
  c.enrichment = propagation::EnrichmentSettings{};
  c.diagnostics = propagation::DiagnosticsConfig{};
  // A stop condition could end the run before the last requested epoch and leave the trajectory
  // short.
  c.stop_condition.reset();
  // The shared propagation hands out this dense trajectory as its result.
  c.cache_integrator_steps = true;
  return c;
}

}  // namespace korvanis::ephemerides
