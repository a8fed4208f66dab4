// Re-expressing a finished fit in the representation the configuration asks
// for. A fit is solved and evaluated in Cartesian elements; only its result is
// converted (Keplerian, Cometary or Spherical, whichever the configuration
// asks for), keeping frame and origin. Every covariance the result carries is mapped by the conversion's
// Jacobian J on the state and the identity on the parameters, diag(J, I), so
// the parameter blocks pass unchanged and no variance beyond the state and
// Marsden block is lost.
#pragma once

#include <expected>

#include "fit/errors.h"
#include "kernels/gm_table.h"
#include "od/result.h"

namespace korvanis::od {

// Consumes `result`: on success the same record comes back rewritten, on
// failure only the error. A Cartesian request returns it unchanged.
std::expected<ODResult, fit::DetermineError> reconstruct_single_orbit(ODResult result,
                                                                      coords::Representation representation,
                                                                      const kernels::GmTable& gm_table);

}  // namespace korvanis::od
