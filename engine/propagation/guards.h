// The checks that entry points outside the propagation front end run before
// they integrate, so that orbit determination, observation planning and
// ephemeris generation refuse the same malformed inputs, with the same error
// values, as a propagation request would.
#pragma once

#include <expected>
#include <optional>

#include "coords/frame.h"
#include "forces/system.h"
#include "orbits/params.h"
#include "propagation/errors.h"

namespace korvanis::propagation {

// A pre-built system against the key a call asks for, in this order: its
// kernels were reloaded after it was built (StaleEphemerisData), then the
// frame, the force-model tier and the encounter divisor (KeyMismatch; the
// divisors must be equal as doubles, so a NaN on either side never matches).
// A system without a generation counter is current.
std::expected<void, PropagationError> check_built_system(const forces::BuiltSystemCore& built, coords::Frame frame,
                                                         forces::ForceModelTier tier, double divisor);

// The thrust record of an orbit about to be integrated: none is accepted as
// is; a record that `ThrustParams::validate` refuses fails with NotImplemented
// "invalid ThrustParams: " and the refusal.
std::expected<void, PropagationError> check_thrust_params(const std::optional<orbits::ThrustParams>& thrust);

}  // namespace korvanis::propagation
