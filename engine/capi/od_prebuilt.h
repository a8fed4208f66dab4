// The pre-built force model of an orbit-determination call through a
// BuiltSystem handle: the handle must come from this context's current data
// and carry the key fits integrate under (EclipticJ2000, the configuration's
// tier, divisor 1000), and the configuration must not pick its tier as it
// goes. An accepted handle's force model is attached to the configuration.
#pragma once

#include <expected>

#include "capi/builtsystem.h"
#include "data/context.h"
#include "od/config.h"

namespace korvanis::capi {

// NULL handle: -1 "null pointer argument"; then the statuses of
// `check_builtsystem` (-25, -20, -24, -21 to -23).
std::expected<void, HandleFailure> check_prebuilt_system(const data::EngineContext& context,
                                                         const KorvanisBuiltSystem* handle, od::ODConfig& config);

}  // namespace korvanis::capi
