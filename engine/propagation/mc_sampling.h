// The draws of Monte Carlo propagation: a factor of the orbit's state↔parameter
// covariance, and samples of the wide vector (layout.h) drawn through it.
//
// Two forms of factor. Width 6 uses the lower Cholesky factor L of the 6x6
// state covariance: x = x0 + L·z. Wider layouts, and a singular 6x6 (a state
// element held fixed), use the eigen-decomposition of the correlation matrix
// over the active slots (positive variance): x[g] = μ[g] + σ_g·Σ_k M[g][k]·z_k
// with M = V·√max(Λ, 0). The eigen factor samples a singular covariance in its
// range: the null directions get no spread. The decomposition always runs on
// the full 17x17 matrix (identity beyond the active slots), so every width
// costs the same and consumes the same deviates.
//
// Deviates come from one ChaCha12 generator per call (math/random.h), in the
// order sample 0, 1, ...; within a sample 6 deviates (Cholesky form) or always
// 17 (eigen form), the k-th pairing with the k-th largest eigenvalue. A shorter
// run from the same seed is a prefix of a longer one.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "propagation/errors.h"
#include "propagation/joint.h"
#include "propagation/layout.h"

namespace korvanis::propagation {

struct SamplingFactor {
  bool six_slot = false;
  Matrix6 lower{};     // six-slot form: P0 = L·Lᵀ, zeros above the diagonal
  WideVector sigma{};  // eigen form: √J[g][g] on active slots, 0 elsewhere
  JointMatrix m{};     // eigen form: rows of active slots, zero rows elsewhere
};

// The eigenvalues of a symmetric 17x17 matrix, largest first, and the unit
// eigenvectors as the matching columns of `vectors` (row-major).
struct CorrelationEigen {
  WideVector values{};
  JointMatrix vectors{};
  bool converged = true;  // false: the 64th sweep still left off-diagonal mass
};

// Cyclic Jacobi rotations (row by row over the pairs p < q) until the
// off-diagonal sum of squares falls below 1e-28 times the initial sum of all
// squares, at most 64 sweeps; then a stable sort of the diagonal, largest
// first. `r` must be exactly symmetric.
CorrelationEigen jacobi_correlation_eigen(JointMatrix r);

// The eigen factor of the joint's leading width x width block: refused as
// JointCovarianceNotPsd when a row is not a covariance's, an eigenvalue is not
// finite, or one lies below -1e-9 (the detail names the slots that weigh most).
std::expected<SamplingFactor, PropagationError> correlation_sampling_factor(const JointMatrix& joint,
                                                                            std::size_t width,
                                                                            const std::string& orbit_id);

// What sampling an orbit starts from: a factor, or none with the reason why
// the covariance cannot be sampled at all.
struct SamplingPlan {
  std::optional<SamplingFactor> factor;
  std::string unsampled_reason;  // set when `factor` is absent
};

// Width 6: the Cholesky factor of P0; when P0 has none, the eigen factor of P0
// (a valid singular covariance); when that is refused too, or P0 has no
// positive variance at all, no factor and the reason. Wider layouts: the eigen
// factor of the joint, whose refusal is the call's error.
std::expected<SamplingPlan, PropagationError> build_sampling_factor(const ParamLayout& layout, const Matrix6& p0,
                                                                    const JointMatrix& joint,
                                                                    const std::string& orbit_id);

// `n_samples` wide vectors about `mean` (the nominal wide vector).
std::vector<WideVector> draw_samples(const SamplingFactor& factor, const WideVector& mean, std::uint64_t n_samples,
                                     std::uint64_t seed);

// The seed of a run that was given none: 64 bits of the operating system's
// entropy, so that the run can be reported and repeated.
std::uint64_t entropy_seed();

}  // namespace korvanis::propagation
