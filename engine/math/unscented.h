// The symmetric sigma-point set of the unscented transform.
#pragma once

#include <expected>
#include <span>
#include <string_view>
#include <vector>

namespace korvanis::math {

enum class UnscentedError {
  NotPositiveDefinite = 0,
  NonFinite = 1,
  NonPositiveSpread = 2,
};

// Display text of the error.
std::string_view to_string(UnscentedError e);

// The 2N + 1 points of dimension N: χ_0 = mean, then mean + γ·l_j and
// mean − γ·l_j for each column l_j of the lower Cholesky factor of the
// covariance, j = 0 … N−1, with γ = √(N + λ).
using SigmaPoints = std::vector<std::vector<double>>;

// Checks in this order: every entry of mean and covariance finite
// (`NonFinite`), the Cholesky factor exists (`NotPositiveDefinite`), N + λ > 0
// (`NonPositiveSpread`). The covariance is N×N row-major; only its diagonal
// and lower triangle are read. A covariance of another size is an internal
// fault.
std::expected<SigmaPoints, UnscentedError> sigma_points(std::span<const double> mean,
                                                        std::span<const double> covariance,
                                                        double lambda);

}  // namespace korvanis::math
