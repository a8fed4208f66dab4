#include "capi/propagation_run.h"

#include "data/context_error.h"
#include "data/context_system.h"
#include "propagation/batch.h"

namespace korvanis::capi {

std::expected<propagation::PropagationResult, std::string> run_on_context(const data::EngineContext& context,
                                                                          const orbits::Orbits& orbits,
                                                                          const std::vector<time::Epoch>& epochs,
                                                                          const PropagationRequest& request) {
  const propagation::PropagationConfig& config = request.config;
  auto core = data::context_build_system(context, static_cast<std::uint8_t>(config.force_model),
                                         coords::frame_code(config.frame));
  // A system the kernels cannot serve is a failure of the propagation too.
  if (!core) return std::unexpected("Propagation error: " + data::fmt_context_error(core.error()));
  core->encounter_timescale_divisor = config.encounter_timescale_divisor;
  core->system.encounter_timescale_divisor = config.encounter_timescale_divisor;
  // Built for this call on one snapshot, which it keeps: a load meanwhile
  // replaces the context's kernels, not these, so it cannot make it stale.
  core->generation.reset();
  auto result = propagation::propagate_batch(*core, orbits, epochs, config);
  if (!result) return std::unexpected("Propagation error: " + result.error().to_string());
  return std::move(*result);
}

std::expected<propagation::PropagationResult, propagation::PropagationError> run_on_handle(
    const KorvanisBuiltSystem& handle, const orbits::Orbits& orbits, const std::vector<time::Epoch>& epochs,
    const PropagationRequest& request) {
  return propagation::propagate_batch(*handle.core, orbits, epochs, request.config);
}

}  // namespace korvanis::capi
