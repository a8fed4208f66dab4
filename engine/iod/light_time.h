// Light-time correction of a Gauss state: Newton's method on the six state
// components at the middle epoch and the three slant ranges together, each
// observation's position taken at its emission time t - rho/c. The 9x9
// Jacobian comes from first-order jets over the nine unknowns carried through
// the two-body propagation about the Sun.
#pragma once

#include <array>
#include <cstdint>

#include "iod/config.h"

namespace korvanis::iod {

// L: unit lines of sight, t: epochs (MJD TDB), R: heliocentric observer
// positions (AU), for the triplet (i, j, k); gauss: the state at t[1]. Runs
// `iterations` Newton steps (no tolerance test) and never fails: a singular
// system or a propagation that keeps failing ends it with the current estimate.
IodState refine_light_time(const std::array<Vec3<double>, 3>& L, const std::array<double, 3>& t,
                           const std::array<Vec3<double>, 3>& R, const IodState& gauss, std::uint64_t iterations);

}  // namespace korvanis::iod
