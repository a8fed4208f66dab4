// The damped solve of an orbit fit together with nuisance parameters (station
// biases), by eliminating the nuisance block with a Schur complement.
//
// Each iteration evaluates the fit at x, forms the normal equations of both
// blocks and eliminates the nuisance block group by group (it is
// block-diagonal by station group, so the elimination is linear in the number
// of stations). The solve starts where the caller says (the fit without
// biases, so that a wide bias prior cannot throw a raw initial orbit far off)
// and moves only downhill: it stops converged (`SchurStepTolerance`) when the
// undamped Gauss-Newton step's quadratic measure δᵀSδ falls below
// convergence_tol; otherwise it tries Marquardt-damped steps (the diagonal
// scaled by 1 + λ) and takes the first that lowers the cost, the data χ²
// with the biases at their best for the trial orbit plus both priors. When
// no damping gives a lower cost it stops: converged (`CostTolerance`) when
// the undamped step's predicted decrease (half its measure) is at most ftol
// times the cost, else unconverged (`DampingExhausted`); after
// max_iterations iterations, with `MaxIterations`.
//
// The point delivered is always the point evaluated: after the last step the
// fit is evaluated once more at the final x, and the cost, the covariance, the
// nuisance values and the committed evaluation all belong to that point.
//
// Sign conventions: r = observed − predicted, J = ∂predicted/∂x; the nuisance
// parameters b enter the model as observed = predicted + p·b, with p the
// partials of the observation's residual pair against them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "fit/lm_solver.h"

namespace korvanis::fit {

// One nuisance column's partials for one observation.
struct NuisancePartial {
  std::uint64_t column = 0;  // in the whole nuisance vector
  double p_ra = 0.0;
  double p_dec = 0.0;
};

// One optical observation as the Schur solve reads it: its residual pair, its
// 2×2 weight (row-major), its 2×N Jacobian (row-major), the partials of its
// pair against the considered parameters (2 rows of 11), its chi-square and
// its nuisance partials. An observation whose Jacobian is all zero (no
// sensitivity) contributes nothing, not even nuisance partials.
template <std::size_t N>
struct SchurObservation {
  std::array<double, 2> r{};
  std::array<double, 4> w{};
  std::array<double, 2 * N> j{};
  std::array<double, 2 * kMaxParameterColumns> k{};
  double chi2 = 0.0;
  std::vector<NuisancePartial> partials;
};

// The nuisance block: consecutive groups of columns (group g holds the next
// group_sizes[g] columns) with one dense prior precision each (row-major,
// side × side), none shared between groups.
struct SchurNuisanceBlock {
  std::vector<std::uint64_t> group_sizes;
  std::vector<std::vector<double>> group_priors;
};

// Evaluates the fit at x (one propagation in the real fit). The source keeps
// the evaluation of the last call as the committed payload.
template <std::size_t N>
class SchurSource {
 public:
  virtual ~SchurSource() = default;
  virtual std::expected<std::vector<SchurObservation<N>>, DetermineError> evaluate(const math::Vector<N>& x) = 0;
};

template <std::size_t N>
struct SchurSolution {
  LmSolution<N> solution;
  std::vector<double> nuisance;                         // b at the delivered point
  std::vector<std::vector<double>> group_covariances;  // one row-major block per group
};

// Reads of `inputs`: max_iterations, qtol (as convergence_tol), ftol, the prior
// precision (used as supplied), the reference state, layout and base values.
// `start` is the first x. A missing or misshapen group prior, a singular
// group block, a singular Gauss-Newton or damped system or a singular final
// reduced matrix give SingularNormalMatrix.
template <std::size_t N>
std::expected<SchurSolution<N>, DetermineError> nuisance_block_solve(SchurSource<N>& source,
                                                                     const SchurNuisanceBlock& block,
                                                                     const LmInputs<N>& inputs,
                                                                     const math::Vector<N>& start);

}  // namespace korvanis::fit
