/*
 * Builds force-model systems from an engine context for three uses: a plain build handed to the
 * caller, a temporary build for one propagation, and a shared build kept in the context's slot for
 * orbit determination. Each build goes through forces::build_dynamical_system_shared on one
 * ephemeris snapshot. The slot is read and replaced under the context's mutex, and its system is
 * reused only when kernels, generation and key all match.
 */
#include "data/context_system.h"

#include <memory>
#include <mutex>
#include <utility>

#include "coords/frame.h"
#include "forces/system_key.h"
#include "propagation/batch.h"

namespace korvanis::data {

namespace {

// Whether `core` was built from exactly these kernels (shared objects, not
// equal contents) at the generation the snapshot is at now.
bool built_from(const forces::BuiltSystemCore& core, const kernels::EphemerisData& snapshot,
                std::uint64_t generation) {
  return core.generation == snapshot.generation_counter() && core.system.spk == snapshot.spk_shared() &&
         core.system.gm_table == snapshot.gm_shared() && core.system.orientation == snapshot.bpc_shared() &&
         core.built_generation == generation;
}

bool same_key(const forces::BuiltSystemCore& core, const forces::SystemKey& key) {
  // The divisor matches on reuse because resolve_od_system stamps the key's own value on the
  // system after building it.
  return core.tier == key.tier && core.frame == key.frame &&
         core.encounter_timescale_divisor == key.encounter_timescale_divisor;
}

}  // namespace

std::expected<forces::BuiltSystemCore, ContextError> context_build_system(const kernels::EphemerisData& snapshot,
                                                                          std::uint8_t tier, std::uint8_t frame) {
  auto core = forces::build_dynamical_system_shared(snapshot, static_cast<forces::ForceModelTier>(tier),
                                                    static_cast<coords::Frame>(frame));
  if (!core) return std::unexpected(ContextError::SystemBuild{std::move(core.error().message)});
  return std::move(*core);
}

std::expected<forces::BuiltSystemCore, ContextError> context_build_system(const EngineContext& context,
                                                                          std::uint8_t tier, std::uint8_t frame) {
  return context_build_system(*context.ephemeris(), tier, frame);
}

std::expected<propagation::PropagationResult, ContextError> context_propagate(const EngineContext& context,
                                                                             const orbits::Orbits& orbits,
                                                                             std::span<const time::Epoch> epochs,
                                                                             const propagation::PropagationConfig& config) {
  auto core = forces::build_dynamical_system_shared(*context.ephemeris(), config.force_model, config.frame);
  if (!core) {
    return std::unexpected(ContextError::Propagation{
        propagation::PropagationError(propagation::PropagationError::SystemBuild{core.error().message}).to_string()});
  }
  // The builder is given only tier and frame, so the divisor is stamped on afterwards. It is held
  // both on the core and on the inner system, and the two are set together here and in
  // resolve_od_system.
  core->encounter_timescale_divisor = config.encounter_timescale_divisor;
  core->system.encounter_timescale_divisor = config.encounter_timescale_divisor;
  // Built for this call on one snapshot, which it keeps: never stale.
  core->generation.reset();
  auto result = propagation::propagate_batch(*core, orbits, epochs, config);
  if (!result) return std::unexpected(ContextError::Propagation{result.error().to_string()});
  return std::move(*result);
}

od::ODConfig resolve_od_system(const EngineContext& context, const od::ODConfig& config) {
  od::ODConfig resolved = config;
  // A config that brings its own model returns before the lock, so it never waits for another
  // caller's build.
  if (resolved.shared_force_model) return resolved;
  const forces::SystemKey key = od::od_system_key(config);

  // Held while building, so that concurrent fits wait for one build. A fault
  // unwinds through the guard and leaves the slot as it was.
  std::lock_guard lock(context.od_mutex());
  std::optional<EngineContext::OdSystem>& slot = context.od_slot();
  // One pointer serves the generation, the comparison and the build, so all three speak of the
  // same snapshot even if the context moves to another meanwhile.
  const std::shared_ptr<const kernels::EphemerisData> snapshot = context.ephemeris();
  const std::uint64_t generation = snapshot->snapshot_generation();
  if (slot && slot->system && slot->generation == generation && built_from(*slot->system, *snapshot, generation) &&
      same_key(*slot->system, key)) {
    resolved.shared_force_model = slot->system;
    return resolved;
  }
  auto built = context_build_system(*snapshot, static_cast<std::uint8_t>(key.tier),
                                    coords::frame_code(key.frame));
  // Nothing records the failure, so the next call with this key tries the build again.
  if (!built) return resolved;
  built->encounter_timescale_divisor = key.encounter_timescale_divisor;
  built->system.encounter_timescale_divisor = key.encounter_timescale_divisor;
  auto shared = std::make_shared<const forces::BuiltSystemCore>(std::move(*built));
  // The slot holds a single system: calls with keys A, B, A build three times. Configs resolved
  // earlier keep their replaced system alive through their own shared pointer.
  slot = EngineContext::OdSystem{shared, generation};
  resolved.shared_force_model = std::move(shared);
  return resolved;
}

}  // namespace korvanis::data
