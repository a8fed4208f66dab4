/*
 * Replaces one 6-D Gaussian by n equally weighted ones whose means lie on a line through the old
 * mean. The covariance's dominant eigenvector gives the line, and the quadratic form gives the
 * variance along it. Part of that variance is taken out of the shared covariance and put back as
 * spacing between the means, so the total is kept. Failures come back as error values, and each
 * check must pass before the arithmetic that relies on it.
 */
#include "math/gaussian_split.h"

#include <cmath>
#include <limits>

namespace korvanis::math {

double quadratic_form_6(const Vector<6>& v, const Matrix<6>& m) {
  double sum = 0.0;
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t j = 0; j < 6; ++j) sum += (m[i * 6 + j] * v[i]) * v[j];
  }
  return sum;
}

std::vector<double> centered_index_offsets(std::size_t n) {
  std::vector<double> offsets(n);
  // For n = 4 the centre is 1.5, giving -1.5, -0.5, 0.5, 1.5; an odd n has an offset of exactly 0
  // in the middle.
  const double centre = (static_cast<double>(n) - 1.0) * 0.5;
  for (std::size_t k = 0; k < n; ++k) offsets[k] = static_cast<double>(k) - centre;
  return offsets;
}

std::string_view fmt_split_error(SplitError error) {
  switch (error) {
    case SplitError::InvalidK: return "InvalidK";
    case SplitError::InvalidDirection: return "InvalidDirection";
    case SplitError::NonFiniteInput: return "NonFiniteInput";
    case SplitError::NegativeVarianceAlongDirection: return "NegativeVarianceAlongDirection";
  }
  // Reached only for a value outside the four enumerators.
  return "InvalidK";
}

std::expected<GaussianSplit, SplitError> split_gaussian(const Vector<6>& mean, const Matrix<6>& covariance,
                                                        std::size_t n) {
  if (n == 0) return std::unexpected(SplitError::InvalidK);
  const Eigenpair6 dominant = dominant_eigenvector_6x6(covariance);
  const Vector<6>& u = dominant.vector;

  // Input faults are reported ahead of direction faults, so a NaN in the covariance gives
  // NonFiniteInput and not InvalidDirection.
  for (double x : mean)
    if (!std::isfinite(x)) return std::unexpected(SplitError::NonFiniteInput);
  for (double x : covariance)
    if (!std::isfinite(x)) return std::unexpected(SplitError::NonFiniteInput);

  double norm_sq = 0.0;
  for (double x : u) {
    if (!std::isfinite(x)) return std::unexpected(SplitError::InvalidDirection);
    norm_sq += x * x;
  }
  const double norm = std::sqrt(norm_sq);
  // A subnormal length would blow the normalised direction up beyond recovery.
  if (!std::isfinite(norm) || norm < std::numeric_limits<double>::min()) {
    return std::unexpected(SplitError::InvalidDirection);
  }
  // An eigenvalue beyond the double range leaves no usable direction either.
  if (!std::isfinite(dominant.value)) return std::unexpected(SplitError::InvalidDirection);
  Vector<6> v;
  for (std::size_t i = 0; i < 6; ++i) v[i] = u[i] / norm;

  // Must return before the spacing is computed: a single offset is 0, which would make it 0/0.
  if (n == 1) return GaussianSplit{1.0, {mean}, covariance};

  const double variance = quadratic_form_6(v, covariance);
  if (!std::isfinite(variance)) return std::unexpected(SplitError::InvalidDirection);
  // Zero passes: nothing is removed and all n means coincide with the input mean.
  if (variance < 0.0) return std::unexpected(SplitError::NegativeVarianceAlongDirection);

  const std::vector<double> offsets = centered_index_offsets(n);
  double offsets_sq = 0.0;
  for (double o : offsets) offsets_sq += o * o;

  const double count = static_cast<double>(n);
  // The spread of the means restores the variance removed along v.
  const double removed = variance * (count - 1.0) / count;
  GaussianSplit split{1.0 / count, {}, covariance};
  for (std::size_t i = 0; i < 6; ++i) {
    // Subtracts removed·v·vᵀ, which leaves variance/n along v and does not touch directions
    // orthogonal to it.
    for (std::size_t j = 0; j < 6; ++j) split.covariance[i * 6 + j] = covariance[i * 6 + j] - (v[i] * removed) * v[j];
  }

  // Scales the offsets so that their mean square is (n - 1)/n. For n = 3 they are -1, 0, 1 with
  // square sum 2, so spacing is 1 and the means sit at -sigma, 0 and +sigma: a spread of 2/3 of
  // the variance, just what was removed.
  const double spacing = std::sqrt((count - 1.0) / offsets_sq);
  const double sigma = std::sqrt(variance);
  split.means.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    const double d = (offsets[k] * spacing) * sigma;
    for (std::size_t j = 0; j < 6; ++j) split.means[k][j] = v[j] * d + mean[j];
  }
  return split;
}

}  // namespace korvanis::math
