// What a built system is frozen under, and the two ways a call may no longer
// use it: its kernels were reloaded after it was built (stale), or the call asks
// for another tier, frame or encounter divisor than it was built with (key
// mismatch). Propagation refuses both before it integrates; the C interface
// turns them into the handle statuses.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "coords/frame.h"
#include "forces/system.h"

namespace korvanis::forces {

struct SystemKey {
  ForceModelTier tier = ForceModelTier::Standard;
  coords::Frame frame = coords::Frame::ICRF;
  double encounter_timescale_divisor = 1000.0;
};

// The generation counter moved on after the system was built.
struct StaleSystem {
  std::uint64_t built_generation = 0;
  std::uint64_t current_generation = 0;
};

// The first key field that differs, with the built value and the requested one.
struct SystemKeyMismatch {
  struct FrameField {
    coords::Frame built, requested;
  };
  struct TierField {
    ForceModelTier built, requested;
  };
  struct DivisorField {
    double built, requested;
  };
  std::variant<FrameField, TierField, DivisorField> field;

  // "frame: the BuiltSystem was built in {} but the call's config.frame is {}"
  // and its two siblings.
  std::string field_text() const;
};

struct SystemKeyError {
  std::variant<StaleSystem, SystemKeyMismatch> kind;

  // "stale ephemeris data: ..." or "BuiltSystem key mismatch ({}); rebuild ...".
  std::string to_string() const;
};

// Stale first, then the frame, the tier and the divisor, in that order. The
// divisors must be equal as doubles, so a NaN on either side never matches.
std::expected<void, SystemKeyError> check_system_key(const BuiltSystemCore& core, const SystemKey& key);

}  // namespace korvanis::forces
