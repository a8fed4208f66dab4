// Re-expressing a finished fit in the representation the configuration asks
// for. A fit is solved and evaluated in Cartesian elements; only its result is
// converted (Keplerian or Cometary, whichever the configuration asks for;
// Spherical is refused), keeping frame and origin. Every covariance the result
// carries is mapped by the conversion's Jacobian J on the state and the
// identity on the parameters, diag(J, I), so the parameter blocks pass
// unchanged and no variance beyond the state and Marsden block is lost.
#pragma once

#include <expected>

#include "fit/errors.h"
#include "kernels/gm_table.h"
#include "od/result.h"

namespace korvanis::od {

// Consumes `result`: on success the same record comes back rewritten, on
// failure only the error. A Cartesian request returns it unchanged. Errors:
// UnsupportedOutputRepresentation (Spherical), NotSingleOrbit, NotCartesian,
// UnsupportedSolvedWidth (a package alone whose width lies outside 6 to 17),
// DegenerateRepresentation.
std::expected<ODResult, fit::DetermineError> reconstruct_single_orbit(ODResult result,
                                                                      coords::Representation representation,
                                                                      const kernels::GmTable& gm_table);

}  // namespace korvanis::od
