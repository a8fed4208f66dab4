// Two small services that the fit driver and the refine share: the check that
// every solved thrust segment's burn window lies on the arc the fit can see,
// and the text that names a layout's considered parameters.
//
// A Δv whose burn window no leg from the solved epoch to an observation
// crosses changes no residual: its posterior would only echo its prior. Such
// a segment fails the fit, unless the caller allows unbracketed maneuvers, in
// which case its three solved columns are flagged unidentifiable. Epochs are
// MJD TDB.
#pragma once

#include <array>
#include <expected>
#include <span>
#include <string>

#include "fit/errors.h"
#include "fit/param_layout.h"
#include "orbits/orbits.h"

namespace korvanis::od {

// One flag per solved column 6 to 16.
using UnidentifiableMask = std::array<bool, fit::kMaxParameterColumns>;

// The mask for `layout` fitted to row 0 of `orbit` over observations at
// `epochs_mjd_tdb` (NaN epochs are skipped), or `ThrustParamsMissing`,
// `NotSingleOrbit` (no finite orbit epoch) or `ManeuverNotBracketed`.
// Solved triple k belongs to declared segment k here.
std::expected<UnidentifiableMask, fit::DetermineError> check_maneuver_bracketing(
    const fit::ParamLayout& layout, const orbits::Orbits& orbit, std::span<const double> epochs_mjd_tdb,
    bool allow_unbracketed_maneuvers);

// The considered parameters' names ("A1", "DT", "thrust[0].x", ...) joined
// with ", ". More than eleven entries is an internal fault.
std::string considered_axes_text(const fit::ParamLayout& layout);

}  // namespace korvanis::od
