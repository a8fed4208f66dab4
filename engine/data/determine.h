// Orbit determination of a batch of objects on an engine context: one
// snapshot of the context's data and its cached orbit-determination force
// model serve every object of the call.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "data/context.h"
#include "data/context_system.h"
#include "od/determine_batch.h"

namespace korvanis::data {

// The snapshot is taken once, then the force model resolved against the
// context (`resolve_od_system`); a model that turns out built over another
// snapshot is not used, and the fits build their own.
inline std::expected<od::DetermineBatchOutput, std::string> determine_batch(
    const EngineContext& context, std::span<const observations::OpticalObservation> optical,
    std::span<const observations::RadarObservation> radar, const std::map<std::string, orbits::Orbits>* initial,
    const od::ODConfig& config) {
  const std::shared_ptr<const kernels::EphemerisData> snapshot = context.ephemeris();
  const od::ODConfig resolved = resolve_od_system(context, config);
  return od::determine_batch(*snapshot, optical, radar, initial, resolved);
}

}  // namespace korvanis::data
