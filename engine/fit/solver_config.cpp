/*
 * Tests the solve settings one by one and returns at the first bad one, handing back the rejected
 * value when it is a floating-point setting.
 */
#include "fit/solver_config.h"

#include <cmath>

namespace korvanis::fit {

namespace {
// Infinity would pass `v > 0.0` alone, so the finite test is what refuses it.
bool finite_positive(double v) { return std::isfinite(v) && v > 0.0; }
bool finite_non_negative(double v) { return std::isfinite(v) && v >= 0.0; }
}  // namespace

std::optional<SolverConfigError> SolverConfig::validate() const {
  using E = SolverConfigError;
  if (max_iterations == 0) return E::MaxIterationsZero{};
  if (max_inner_trials == 0) return E::MaxInnerTrialsZero{};
  if (!finite_positive(tau)) return E::TauNotPositive{tau};
  if (!finite_positive(mu_max)) return E::MuMaxNotPositive{mu_max};
  // Both are finite by now, so no NaN can slip through this comparison; equal values pass.
  if (tau > mu_max) return E::TauExceedsMuMax{tau, mu_max};
  if (!finite_non_negative(min_relative_decrease)) return E::MinRelativeDecreaseNegative{min_relative_decrease};
  // Zero passes for this and the next three tolerances, as it switches the test off; -1e-8 fails.
  if (!finite_non_negative(gtol)) return E::GtolNegative{gtol};
  if (!finite_non_negative(qtol)) return E::QtolNegative{qtol};
  if (!finite_non_negative(xtol)) return E::XtolNegative{xtol};
  if (!finite_non_negative(ftol)) return E::FtolNegative{ftol};
  if (max_consecutive_invalid == 0) return E::MaxConsecutiveInvalidZero{};
  if (!finite_positive(avmax)) return E::AvmaxNotPositive{avmax};
  return std::nullopt;
}

}  // namespace korvanis::fit
