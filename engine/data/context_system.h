// Force models from an engine context: a fresh one for each BuiltSystem handle,
// and the one orbit determination shares, cached in the context per key.
//
// A built system holds the kernels of the snapshot it was built from and the
// generation it was built at; it stays valid for that snapshot only. Tier and
// frame arrive as their wire bytes (tier 0 Approximate to 3 Full; frame 0 ICRF,
// 1 EclipticJ2000, 2 ITRF93, 3 Galactic); the builder refuses what it cannot
// serve, unknown codes included.
#pragma once

#include <cstdint>
#include <expected>

#include "data/context.h"
#include "data/context_error.h"
#include "forces/system.h"
#include "kernels/ephemeris_data.h"
#include "od/config.h"
#include "orbits/orbits.h"
#include "propagation/config.h"
#include "propagation/result.h"
#include "time/epoch.h"

namespace korvanis::data {

// The system of `tier` in `frame` on the context's current snapshot; a builder
// refusal is a `SystemBuild` error with the builder's text.
std::expected<forces::BuiltSystemCore, ContextError> context_build_system(const EngineContext& context,
                                                                          std::uint8_t tier, std::uint8_t frame);
// As above on one snapshot of a context (the one a manifest was taken with).
std::expected<forces::BuiltSystemCore, ContextError> context_build_system(const kernels::EphemerisData& snapshot,
                                                                          std::uint8_t tier, std::uint8_t frame);

// Builds a system for the request's tier and frame with its encounter divisor,
// and propagates on it; the system is released on return. A build or a
// propagation failure is `Propagation` with the failure's full text.
std::expected<propagation::PropagationResult, ContextError> context_propagate(const EngineContext& context,
                                                                             const orbits::Orbits& orbits,
                                                                             std::span<const time::Epoch> epochs,
                                                                             const propagation::PropagationConfig& config);

// A copy of `config` holding a shared force model: its own when it has one;
// else the context's cached system when that was built at the current
// generation from the current snapshot's kernels under the same key; else a
// new one, which then replaces the cached one. A build that fails is dropped
// (the cache keeps what it held) and the copy holds none. Concurrent callers
// wait for one build and share it.
od::ODConfig resolve_od_system(const EngineContext& context, const od::ODConfig& config);

}  // namespace korvanis::data
