// The batch propagation: one job per orbit of an orbit table on the worker
// pool, its outcomes merged in input order into one PropagationResult, then the
// batch-wide event work (duplicates, impact cut-off, post-impact rows, capture
// intervals), the encounter samples around each orbit's approaches, and the
// per-orbit sensitivity series.
//
// Determinism: jobs share nothing they write (each has its own context and
// workspace) and the pool returns their outcomes in index order, so a batch
// gives the same bytes for any thread count and the same as its orbits run one
// by one. Encounter samples of an orbit come from that orbit's own dense
// cache (encounters.h).
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "forces/system.h"
#include "orbits/orbits.h"
#include "propagation/config.h"
#include "propagation/encounters.h"
#include "propagation/errors.h"
#include "propagation/orbit_result.h"
#include "propagation/result.h"
#include "time/epoch.h"

namespace korvanis::propagation {

// Orbit i of the table under `config` at `times` (MJD TDB, request order).
std::expected<OrbitPropagationResult, PropagationError> propagate_orbit_job(const orbits::Orbits& orbits,
                                                                            const PropagationConfig& config,
                                                                            std::span<const double> times,
                                                                            const forces::DynamicalSystem& system,
                                                                            std::size_t i);

std::expected<PropagationResult, PropagationError> propagate_orbits_with_events(
    const orbits::Orbits& orbits, std::span<const time::Epoch> epochs, const forces::DynamicalSystem& system,
    const PropagationConfig& config);

// The checks of a request against a pre-built system, then the batch (or the
// sigma-point engine).
std::expected<PropagationResult, PropagationError> propagate_batch(const forces::BuiltSystemCore& built,
                                                                   const orbits::Orbits& orbits,
                                                                   std::span<const time::Epoch> epochs,
                                                                   const PropagationConfig& config);

// The sigma-point engine of a batch (sigma_propagation.cpp).
std::expected<PropagationResult, PropagationError> propagate_sigma_points(const forces::DynamicalSystem& system,
                                                                          const orbits::Orbits& orbits,
                                                                          std::span<const time::Epoch> epochs,
                                                                          const PropagationConfig& config,
                                                                          double n_sigma,
                                                                          std::uint64_t samples_per_plane);

}  // namespace korvanis::propagation
