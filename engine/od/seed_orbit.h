// Between initial orbit determination and the fit: the seed orbit, moved to
// the barycentre with a nominal covariance, and the shared force model every
// propagation of the determination runs on.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "forces/system.h"
#include "iod/config.h"
#include "kernels/ephemeris_data.h"
#include "od/config.h"
#include "orbits/orbits.h"

namespace korvanis::od {

// One orbit "iod" (no object id): the IOD state plus its origin's barycentric
// state at the IOD epoch, Cartesian about the barycentre, with the diagonal
// covariance 1e-6 AU^2 per position and 1e-10 (AU/day)^2 per velocity
// component. A state whose origin the kernels cannot place at its epoch is
// refused with "origin-SSB lookup for IOD orbit conversion: {}".
std::expected<orbits::Orbits, std::string> iod_state_to_orbits(const iod::IodState& state,
                                                               const kernels::EphemerisData& data);

// The configuration's pre-built force model when it fits `data` and the
// determination's propagation settings (`built_system_matches`), else a new one
// built over `data` with the settings' tier, frame and encounter divisor; the
// text of a failed build.
std::expected<std::shared_ptr<const forces::BuiltSystemCore>, std::string> resolve_od_built_system(
    const ODConfig& config, const kernels::EphemerisData& data);

}  // namespace korvanis::od
