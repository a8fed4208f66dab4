/*
 * Derives from one ODConfig the settings that weighting, initial orbit determination and
 * propagation take, and decides whether an already built force system still fits the loaded
 * ephemeris data. iod_config relies on weighting_of, and built_system_matches on
 * built_system_same_source.
 */
#include "od/config.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "observations/weighting.h"

namespace korvanis::od {

// The reference may point into config, so it must not outlive it. A configured block is ignored
// while weighting is disabled.
const observations::WeightingConfig& weighting_of(const ODConfig& config) {
  if (!config.weighting_enabled) return observations::neutral_weighting();
  return config.weighting ? *config.weighting : observations::default_weighting();
}

iod::IodConfig iod_config(const ODConfig& config) {
  std::optional<observations::WeightingConfig> weighting;
  // With weighting off the optional stays empty instead of holding the neutral block; otherwise
  // the block is copied, so the result does not depend on config's lifetime.
  if (config.weighting_enabled) weighting = weighting_of(config);
  return iod::IodConfig{config.iod, config.origin, std::move(weighting), 1};
}

ODPropagationSettings propagation_settings(const ODConfig& config) {
  ODPropagationSettings s;
  s.force_model = config.force_model;
  s.excluded_perturbers = config.excluded_perturbers;
  s.body_filter = config.body_filter;
  s.epsilon = config.epsilon;
  s.option_value = config.propagation_option_value;
  s.option_enabled = config.propagation_option_enabled;
  // Eight is a lower limit: a configured 3 becomes 8, while 12 stays 12.
  s.max_light_time_iterations = std::max<std::uint64_t>(config.max_light_time_iterations, 8);
  return s;
}

bool built_system_same_source(const forces::BuiltSystemCore& core, const kernels::EphemerisData& data,
                              forces::ForceModelTier tier, coords::Frame frame, double divisor) {
  const bool same_data = core.generation == data.generation_counter() && core.system.spk == data.spk_shared() &&
                         core.system.gm_table == data.gm_shared() && core.system.orientation == data.bpc_shared();
  // The divisor is compared exactly, so any difference at all rules out reuse.
  const bool same_key = core.tier == tier && core.frame == frame && core.encounter_timescale_divisor == divisor;
  return same_data && same_key;
}

std::shared_ptr<const forces::BuiltSystemCore> built_system_matches(
    const std::shared_ptr<const forces::BuiltSystemCore>& handle, const kernels::EphemerisData& data,
    forces::ForceModelTier tier, coords::Frame frame, double divisor) {
  if (!handle) return nullptr;
  const forces::BuiltSystemCore& core = *handle;
  // Beyond the same source and key, the core must have been built at the data's present snapshot
  // generation. On success the caller shares the existing handle; a null handle or any mismatch
  // gives null.
  const bool current = core.built_generation == data.snapshot_generation();
  return current && built_system_same_source(core, data, tier, frame, divisor) ? handle : nullptr;
}

}  // namespace korvanis::od
