#include "capi/propagation_run.h"

#include "data/context_error.h"

namespace korvanis::capi {

namespace {
propagation::PropagationError front_end_missing() {
  return propagation::PropagationError::NotImplemented{"the propagation front end is not part of this build"};
}
}  // namespace

std::expected<propagation::PropagationResult, std::string> run_on_context(const data::EngineContext&,
                                                                          const orbits::Orbits&,
                                                                          const std::vector<time::Epoch>&,
                                                                          const PropagationRequest&) {
  return std::unexpected(
      data::fmt_context_error(data::ContextError(data::ContextError::Propagation{front_end_missing().to_string()})));
}

std::expected<propagation::PropagationResult, propagation::PropagationError> run_on_handle(
    const KorvanisBuiltSystem&, const orbits::Orbits&, const std::vector<time::Epoch>&, const PropagationRequest&) {
  return std::unexpected(front_end_missing());
}

}  // namespace korvanis::capi
