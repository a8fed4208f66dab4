// Checks on 6x6 covariances that tests share.
#pragma once

#include <array>
#include <cmath>

namespace korvanis::testing {

// The smallest pivot of the Cholesky factorisation of a covariance scaled to
// unit diagonal: negative when the matrix is indefinite (or a variance is
// negative, returned as is).
inline double smallest_correlation_pivot(const std::array<double, 36>& c) {
  for (int i = 0; i < 6; ++i)
    if (!(c[7 * i] > 0.0)) return c[7 * i];
  std::array<double, 36> a{};
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) a[6 * i + j] = c[6 * i + j] / std::sqrt(c[7 * i] * c[7 * j]);
  double smallest = 1.0;
  for (int k = 0; k < 6; ++k) {
    const double pivot = a[7 * k];
    smallest = std::fmin(smallest, pivot);
    if (!(pivot > 0.0)) return pivot;
    for (int i = k + 1; i < 6; ++i)
      for (int j = k + 1; j < 6; ++j) a[6 * i + j] -= a[6 * i + k] * a[6 * k + j] / pivot;
  }
  return smallest;
}

}  // namespace korvanis::testing
