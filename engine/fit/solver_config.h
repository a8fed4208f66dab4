// The settings of one damped least-squares solve.
//
// Five come from the determination's knobs (iteration budget, tau, gtol, the
// step tolerance and ftol); the rest are fixed for every solve. The knobs are
// checked with user-facing messages before a solve starts (od/solver_knobs.h),
// so of the checks here only a zero iteration budget and a tau above the
// damping ceiling can still fail.
#pragma once

#include <cstdint>
#include <optional>

#include "fit/errors.h"

namespace korvanis::fit {

struct SolverConfig {
  std::uint64_t max_iterations = 100;
  std::uint64_t max_inner_trials = 30;   // failed trials allowed in one iteration
  double tau = 0.001;                    // μ0 = tau × max_j N_jj / D'_j²
  double mu_max = 1e32;                  // damping ceiling
  double min_relative_decrease = 1e-4;   // actual reduction must exceed this × predicted
  double gtol = 1e-8;                    // gradient test; 0 is off
  double qtol = 1e-5;                    // undamped step δᵀNδ ≤ qtol; 0 is off
  double xtol = 0.0;                     // relative step length; 0 is off
  double ftol = 1.49e-8;                 // cost test; 0 is off
  std::uint64_t max_consecutive_invalid = 5;
  double avmax = 0.75;                   // geodesic acceleration acceptance ratio (width 6)
  bool cost_test_from_rows = true;       // the cost test's undamped reduction from the square-root rows

  // The first failing check, in field order.
  std::optional<SolverConfigError> validate() const;
};

}  // namespace korvanis::fit
