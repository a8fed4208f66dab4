// The determination of one object that a session refit runs: the session's
// active observations (creation order), the seed (the latest fit's orbit;
// none for the first refit, which starts from initial orbit determination),
// the context and the session's configuration with its force model attached.
// It gives the fit or the determination error's text.
//
// The session calls it through this one seam so that the object determination
// of the batch driver (od::determine_object) serves sessions too, and so that
// tests can put a determination of known outcome in its place.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "data/context.h"
#include "observations/records.h"
#include "od/config.h"
#include "od/result.h"
#include "orbits/orbits.h"

namespace korvanis::capi {

using SessionDetermination = std::function<std::expected<od::ODResult, std::string>(
    std::span<const observations::OpticalObservation> active, const std::optional<orbits::Orbits>& seed,
    const data::EngineContext& context, const od::ODConfig& config)>;

// A copy of the determination in use.
SessionDetermination session_determination();

// Puts `determination` in place and returns the one it replaces; an empty one
// restores the engine's.
SessionDetermination set_session_determination(SessionDetermination determination);

}  // namespace korvanis::capi
