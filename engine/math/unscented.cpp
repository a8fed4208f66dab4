/*
 * Turns a mean and covariance into the 2N + 1 sigma points by stepping away from the mean along
 * the scaled columns of a Cholesky factor. Both inputs are checked before any point is built, so a
 * caller gets the whole set or one error. A size mismatch goes to `fault` instead, since the flat
 * covariance could not be indexed as N×N.
 */
#include "math/unscented.h"

#include <cmath>
#include <string>

#include "math/linalg_internal.h"
#include "text/fault.h"

namespace korvanis::math {

std::string_view to_string(UnscentedError e) {
  switch (e) {
    case UnscentedError::NotPositiveDefinite:
      return "covariance is not positive-definite";
    case UnscentedError::NonFinite:
      return "mean or covariance contains NaN/Inf";
    case UnscentedError::NonPositiveSpread:
      return "scaled unscented transform has non-positive N + lambda";
  }
  fault("UnscentedError: unknown variant " + std::to_string(static_cast<int>(e)));
}

std::expected<SigmaPoints, UnscentedError> sigma_points(std::span<const double> mean,
                                                        std::span<const double> covariance,
                                                        double lambda) {
  const std::size_t n = mean.size();
  if (covariance.size() != n * n) {
    fault("sigma_points: covariance has " + std::to_string(covariance.size()) +
          " entries for dimension " + std::to_string(n));
  }
  for (double m : mean) {
    if (!std::isfinite(m)) return std::unexpected(UnscentedError::NonFinite);
  }
  for (double c : covariance) {
    if (!std::isfinite(c)) return std::unexpected(UnscentedError::NonFinite);
  }
  std::vector<double> l(n * n);
  if (!internal::cholesky_lower(covariance.data(), l.data(), n)) {
    return std::unexpected(UnscentedError::NotPositiveDefinite);
  }
  const double spread = static_cast<double>(n) + lambda;
  // Written as a negated comparison so that a NaN lambda is refused too; for N = 3, lambda = −3
  // gives 0 and fails.
  if (!(spread > 0.0)) return std::unexpected(UnscentedError::NonPositiveSpread);
  const double gamma = std::sqrt(spread);

  SigmaPoints points;
  points.reserve(2 * n + 1);
  points.emplace_back(mean.begin(), mean.end());
  for (std::size_t j = 0; j < n; ++j) {
    std::vector<double> plus(n), minus(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Column j of the factor is zero above row j, so for N = 2 the second pair moves only
      // component 1.
      const double offset = gamma * l[i * n + j];
      plus[i] = mean[i] + offset;
      minus[i] = mean[i] - offset;
    }
    points.push_back(std::move(plus));
    points.push_back(std::move(minus));
  }
  return points;
}

}  // namespace korvanis::math
