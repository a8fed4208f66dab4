// The C orbit-determination configuration (COdConfig) into the engine's
// ODConfig. Fields are applied in record order from the engine defaults; the
// first refusal ends the conversion with a text naming the field, which the
// entry points report with status -1. Nothing built before a refusal is kept.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "korvanis.h"
#include "od/config.h"

namespace korvanis::capi {

// Bounds of counts a host may set: beyond them a run would only spin or
// exhaust the machine. Light-time iterations are capped by the engine's own
// bound (ephemerides::kMaxLightTimeIterations).
inline constexpr std::uint64_t kMaxOdThreads = 1024;

std::expected<od::ODConfig, std::string> od_config_from_c(const COdConfig& config);

}  // namespace korvanis::capi
