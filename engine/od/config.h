// The configuration of an orbit determination, as far as the choice of its
// force model goes: the tier it fits under and, once resolved, the shared
// system every solve of the fit integrates with. Copies share that system; it
// is built once per key and never copied.
#pragma once

#include <memory>

#include "coords/frame.h"
#include "forces/system.h"
#include "forces/system_key.h"

namespace korvanis::od {

struct ODConfig {
  forces::ForceModelTier force_model = forces::ForceModelTier::Standard;
  // None until resolved against a context (or when the build failed there).
  std::shared_ptr<const forces::BuiltSystemCore> shared_force_model;
};

// Fits integrate in EclipticJ2000 with the default encounter divisor, whatever
// the tier.
inline forces::SystemKey od_system_key(const ODConfig& config) {
  return forces::SystemKey{config.force_model, coords::Frame::EclipticJ2000, 1000.0};
}

}  // namespace korvanis::od
