// Pieces of the dense linear algebra that other math files and the covariance
// samplers of propagation share.
#pragma once

#include <cstddef>

namespace korvanis::math::internal {

// Lower Cholesky factor of the n×n row-major matrix `a`, reading its diagonal
// and lower triangle only, row by row. Writes the full n×n factor (zeros above
// the diagonal) to `l`. Returns false as soon as a diagonal residual is not
// strictly positive and finite; `l` is then partly written.
bool cholesky_lower(const double* a, double* l, std::size_t n);

}  // namespace korvanis::math::internal
