// Where the propagation exports hand a converted request to the engine: on a
// context (a force model built for the call) or on a BuiltSystem handle that
// has passed its checks.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "capi/builtsystem.h"
#include "capi/propagation_options.h"
#include "data/context.h"
#include "orbits/orbits.h"
#include "propagation/errors.h"
#include "propagation/result.h"
#include "time/epoch.h"

namespace korvanis::capi {

// A failure is the context error's text ("Propagation error: ...").
std::expected<propagation::PropagationResult, std::string> run_on_context(const data::EngineContext& context,
                                                                          const orbits::Orbits& orbits,
                                                                          const std::vector<time::Epoch>& epochs,
                                                                          const PropagationRequest& request);

std::expected<propagation::PropagationResult, propagation::PropagationError> run_on_handle(
    const KorvanisBuiltSystem& handle, const orbits::Orbits& orbits, const std::vector<time::Epoch>& epochs,
    const PropagationRequest& request);

}  // namespace korvanis::capi
