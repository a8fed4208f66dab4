/*
 * Reads one epoch's first-order covariance out of a sensitivity chain and grades it. The initial
 * covariance is carried to the epoch through its state transition matrix, then an eigenvalue check
 * on the product sets the quality fields. A matrix that fails the check is still returned, marked
 * by its quality code, while epochs of other kinds come back as errors.
 */
#include "capi/covariance_readback.h"

#include <cmath>
#include <limits>

namespace korvanis::capi {

namespace {
using propagation::SensitivityError;
}  // namespace

PsdCheck check_psd_6x6(const std::array<double, 36>& m) {
  double a[6][6];
  // The rotations below assume symmetry, so mirrored entries are averaged first.
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) a[i][j] = (m[6 * i + j] + m[6 * j + i]) * 0.5;
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0.0;
    for (int i = 0; i < 6; ++i)
      for (int j = i + 1; j < 6; ++j) off += a[i][j] * a[i][j];
    if (off <= 1e-300) break;
    for (int p = 0; p < 5; ++p) {
      for (int q = p + 1; q < 6; ++q) {
        // Skipping a zero entry also avoids dividing by zero in `theta`.
        if (a[p][q] == 0.0) continue;
        const double theta = (a[q][q] - a[p][p]) / (2.0 * a[p][q]);
        // The smaller root of t² + 2θt − 1 = 0, which keeps the rotation within 45 degrees. For
        // diagonal entries 2 and 2 with 1 between them, theta is 0 and t is 1, and the diagonal
        // becomes 1 and 3.
        const double t = std::copysign(1.0, theta) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0);
        const double s = t * c;
        for (int k = 0; k < 6; ++k) {
          const double kp = a[k][p], kq = a[k][q];
          a[k][p] = c * kp - s * kq;
          a[k][q] = s * kp + c * kq;
        }
        // Rows are rotated after columns, on the already updated values; both passes are needed to
        // keep the matrix symmetric and its eigenvalues unchanged.
        for (int k = 0; k < 6; ++k) {
          const double pk = a[p][k], qk = a[q][k];
          a[p][k] = c * pk - s * qk;
          a[q][k] = s * pk + c * qk;
        }
      }
    }
  }
  double largest = 0.0;
  double smallest = std::numeric_limits<double>::infinity();
  for (int i = 0; i < 6; ++i) {
    const double l = a[i][i];
    if (std::isnan(l)) continue;
    largest = std::fmax(largest, std::fabs(l));
    smallest = std::fmin(smallest, l);
  }
  // With a largest magnitude of 1e4 the limit is -1e-8, so a smallest eigenvalue of -1e-9 passes
  // as rounding and -1e-7 fails.
  const double tolerance = -1e-12 * std::fmax(1.0, largest);
  return PsdCheck{smallest <= tolerance, smallest};
}

std::expected<TaggedCovariance, SensitivityError> chain_covariance_at(const propagation::OrbitSensitivityChain& chain,
                                                                      std::size_t index) {
  if (!chain.initial_covariance) return std::unexpected(SensitivityError::NoInitialCovariance{});
  // An epoch beyond the end of `resolved_kinds` counts as first order, and its index must still
  // pass the matrix bounds test below.
  const std::uint64_t kind = index < chain.resolved_kinds.size() ? chain.resolved_kinds[index].code : 0;
  // Decided before the matrix is looked up, so a kind 4 epoch without one reports Monte Carlo, not
  // a missing matrix.
  switch (kind) {
    case 0:
      break;
    case 1:
    case 2: {
      const auto order = kind == 1 ? propagation::CovarianceOrder::SecondOrder : propagation::CovarianceOrder::ThirdOrder;
      return std::unexpected(SensitivityError::OrderUnavailable{
          order, "higher-order read-back is not part of this engine build"});
    }
    case 3:
      return std::unexpected(SensitivityError::MixtureWithoutComponents{});
    case 4:
      return std::unexpected(SensitivityError::MonteCarloElsewhere{});
    default:
      return std::unexpected(SensitivityError::SigmaPointElsewhere{});
  }
  if (index >= chain.stms.size()) return std::unexpected(SensitivityError::NoStm{});
  TaggedCovariance out;
  out.matrix = propagation::covariance_congruence_6x6(*chain.initial_covariance, chain.stms[index]);
  const PsdCheck psd = check_psd_6x6(out.matrix);
  out.quality = psd.not_psd ? 1 : 0;
  out.quality_value = psd.min_eigenvalue;
  out.frame = chain.frame;
  out.origin = chain.origin;
  if (chain.solved_shape) out.shape = *chain.solved_shape;
  return out;
}

}  // namespace korvanis::capi
