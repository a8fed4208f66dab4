// Optical ephemerides of a batch: every orbit of a table seen by every request
// of one list, one row per (orbit, request), grouped by orbit in table order
// and within an orbit in request order, whatever the number of threads.
//
// Each orbit is one job (orbit_ephemeris.h) that propagates it alone; jobs run
// on the process-wide worker pool, or on a pool of their own when the
// configuration names another thread count (bounded by the orbits and by the
// CPUs this process may use: more threads would only switch). A single orbit
// runs on the calling thread. Jobs share the table, the requests, the system and
// the configuration read-only and own everything they build; the merge runs on
// the calling thread after all of them, in orbit order, so a batch gives the
// same bytes for any thread count and the same as its orbits one at a time.
#pragma once

#include <expected>
#include <span>

#include "ephemerides/request.h"
#include "ephemerides/result.h"
#include "forces/system.h"
#include "orbits/orbits.h"

namespace korvanis::ephemerides {

// The rows of every orbit, in radians. The configuration and the request
// epochs are checked before any work (check_requests, with the first orbit's
// id); the lowest failing orbit's error fails the batch; a pool that cannot be
// built fails it with the thread-pool error. No orbits or no requests give no
// rows and nothing is propagated.
std::expected<EphemerisResult, ObservableError> generate_ephemerides_parallel(const orbits::Orbits& orbits,
                                                                              std::span<const ObserverRequest> requests,
                                                                              const forces::DynamicalSystem& system,
                                                                              const EphemerisConfig& config);

// The same with a pre-built system, after the checks of a handle against the
// configuration (stale kernels, then frame, force model and divisor: the
// propagation errors StaleEphemerisData and KeyMismatch), finished in degrees.
std::expected<EphemerisResult, ObservableError> generate_ephemeris_with_system(
    const forces::BuiltSystemCore& built, const orbits::Orbits& orbits, std::span<const ObserverRequest> requests,
    const EphemerisConfig& config);

}  // namespace korvanis::ephemerides
