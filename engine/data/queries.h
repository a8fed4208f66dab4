// Read-only queries on an engine context's kernels, without propagation: where
// a body is relative to another, and where observatories are, at given epochs.
// Also the ordering of B-plane epochs and the context error of a failed
// ephemeris generation, which the C operations share.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <vector>

#include "coords/frame.h"
#include "coords/observer.h"
#include "coords/observer_error.h"
#include "coords/origin.h"
#include "data/context.h"
#include "data/context_error.h"
#include "orbits/orbits.h"
#include "time/epoch.h"

namespace korvanis::data {

// One Cartesian row per epoch, in the given order: `target` relative to
// `center` in `frame`, every row labelled with the target's debug text. The
// first failing epoch fails the whole query.
std::expected<orbits::Orbits, ContextError> context_get_states(const EngineContext& context,
                                                               const coords::Origin& target,
                                                               const coords::Origin& center,
                                                               std::span<const time::Epoch> epochs,
                                                               coords::Frame frame);

// One state per (code, epoch) pair, code by code and epoch by epoch within a
// code, relative to `origin` in `frame` (ICRF or EclipticJ2000). All or nothing.
std::expected<std::vector<coords::ObserverState>, ContextError> context_get_observers(
    const EngineContext& context, std::span<const std::string> codes, std::span<const time::Epoch> epochs,
    coords::Frame frame, const coords::Origin& origin);

// How an observer failure reaches the context's callers.
ContextError context_error_from_observer_error(const coords::ObserverError& error);

// The failure of an ephemeris generation, as its display text.
template <class GenerationError>
ContextError fmt_ephemeris_generation_error(const GenerationError& error) {
  return ContextError::Propagation{error.to_string()};
}

// Ascending TDB, stable. Epochs that have no TDB value to compare (not finite,
// or UTC outside the leap-second table) are refused before anything moves.
std::expected<void, ContextError> sort_epochs_by_tdb(std::vector<time::Epoch>& epochs);

}  // namespace korvanis::data
