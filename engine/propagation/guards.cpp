/*
 * Turns two kinds of input, a pre-built force system and an orbit's optional thrust record, into
 * either an empty success or a `PropagationError` value that the caller can return unchanged.
 * Neither check changes its argument or depends on the other.
 */
#include "propagation/guards.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace korvanis::propagation {

std::expected<void, PropagationError> check_built_system(const forces::BuiltSystemCore& built, coords::Frame frame,
                                                         forces::ForceModelTier tier, double divisor) {
  const std::uint64_t current = built.generation ? built.generation->load() : built.built_generation;
  // Any difference counts, not only a higher counter: a system built at generation 3 while the
  // counter reads 4 fails with {3, 4}.
  if (current != built.built_generation) {
    return std::unexpected(PropagationError::StaleEphemerisData{built.built_generation, current});
  }
  if (frame != built.frame) return std::unexpected(PropagationError::KeyMismatch{FrameKeyMismatch{built.frame, frame}});
  if (tier != built.tier)
    return std::unexpected(PropagationError::KeyMismatch{ForceModelKeyMismatch{built.tier, tier}});
  if (!(divisor == built.encounter_timescale_divisor)) {
    return std::unexpected(
        PropagationError::KeyMismatch{DivisorKeyMismatch{built.encounter_timescale_divisor, divisor}});
  }
  return {};
}

std::expected<void, PropagationError> check_thrust_params(const std::optional<orbits::ThrustParams>& thrust) {
  if (!thrust) return {};
  if (auto ok = thrust->validate(); !ok) {
    return std::unexpected(PropagationError::NotImplemented{"invalid ThrustParams: " + ok.error()});
  }
  return {};
}

}  // namespace korvanis::propagation
