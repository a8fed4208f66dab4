// The second chance of a fit that stalled: refit it on the arc that the
// stalled state explains, and deliver that fit in place of the failure.
//
// The determination core owns the three services this needs (the arc
// selection, its adjustment of a configuration copy for arc refits, and the
// fit dispatch), so they come in as callables:
//   select(stalled state, observations) -> std::optional<Arc>
//   adjust(ODConfig&)                   -> void, on the refit's own copy
//   dispatch(const Arc&, const ODConfig&, const orbits::Orbits&)
//                                       -> std::expected<Outcome, fit::DetermineError>
// The copy and the arc live only for the call.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <span>
#include <utility>

#include "coords/coordinate.h"
#include "fit/errors.h"
#include "observations/records.h"
#include "od/config.h"
#include "orbits/orbits.h"

namespace korvanis::od {

// The state and covariance of a stalled fit, as `stalled_state_of` gives them.
using StalledState = std::pair<coords::CartesianCoordinates<double>, std::array<double, 36>>;

// The refit's result, or `error` unchanged when there is no stalled state,
// when no arc is selected, or when the refit fails (its own error is dropped:
// the caller reports the fit that failed, not the rescue attempt).
template <class Select, class Adjust, class Dispatch>
auto refit_selected_arc(const std::optional<StalledState>& stalled,
                        std::span<const observations::WorkingObservation> observations, const ODConfig& config,
                        const orbits::Orbits& orbit, Select&& select, Adjust&& adjust, Dispatch&& dispatch,
                        fit::DetermineError error)
    -> std::remove_cvref_t<decltype(dispatch(*select(*stalled, observations), config, orbit))> {
  if (!stalled) return std::unexpected(std::move(error));
  auto arc = select(*stalled, observations);
  if (!arc) return std::unexpected(std::move(error));
  ODConfig arc_config = config;
  adjust(arc_config);
  auto refit = dispatch(*arc, std::as_const(arc_config), orbit);
  if (!refit) return std::unexpected(std::move(error));
  return refit;
}

}  // namespace korvanis::od
