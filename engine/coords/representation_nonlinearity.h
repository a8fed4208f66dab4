// How far a covariance stays linear when a state is re-expressed in elements.
//
// A covariance mapped by the Jacobian of a conversion describes the converted
// state only while the conversion is nearly linear over the covariance's own
// spread. For a short arc's orbit, whose Cartesian uncertainty is long and
// thin, the map into Keplerian or cometary elements can bend so far over that
// spread that the true state lies well outside the mapped ellipsoid while it
// lies well inside the Cartesian one.
#pragma once

#include <optional>

#include "coords/coordinate.h"
#include "kernels/gm_table.h"

namespace korvanis::coords {

// Nonlinearity above which a mapped covariance is no longer taken for the
// converted state's: a sigma point's image two standard deviations from its
// linear image. In our surveys of main-belt fits (truth against the mapped
// covariance), arcs at about 1 stay calibrated, at about 2 one fit in thirty
// lies beyond the 99.9% region, at 9 and more a large share does.
inline constexpr double kRepresentationNonlinearityLimit = 2.0;

// The departure of the conversion of `cartesian` (a Cartesian state in
// radians with its 6×6 covariance, about the origin and in the frame it keeps)
// into `representation` from its linearisation: at the unscented points
// x ± √6·√λ·v along each principal axis (λ, v) of the covariance, the distance
// between the converted point and its linear image, measured in standard
// deviations of the linearly mapped covariance (angles differenced modulo
// 2π); the largest of them. 0 for a Cartesian target; +inf when a point cannot
// be converted (the element set breaks down inside the spread). None without
// a covariance, for one that is not positive semidefinite or not finite, or
// when the state itself cannot be converted or its Jacobian inverted.
std::optional<double> representation_nonlinearity(const Coordinate& cartesian, Representation representation,
                                                  const kernels::GmTable& gm_table);

}  // namespace korvanis::coords
