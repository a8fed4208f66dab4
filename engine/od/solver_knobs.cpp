/*
 * Checks the solver knobs of a configuration and derives the solver settings and the stall limit
 * from them. Validation stops at the first bad knob and returns its error, or nullopt when all
 * pass. The two derivations copy values without checking them, so validation has to come first for
 * their results to be usable.
 */
#include "od/solver_knobs.h"

#include <cmath>
#include <utility>

#include "text/format.h"

namespace korvanis::od {

namespace {

using D = fit::DetermineError;

D invalid(std::string_view templ, double value) {
  return D::InvalidSolverConfig{text::fill(templ, text::plain(value))};
}

}  // namespace

std::optional<fit::DetermineError> validate_solver_knobs(const ODConfig& c) {
  const auto finite_non_negative = [](double v) { return std::isfinite(v) && v >= 0.0; };
  if (!(std::isfinite(c.tau) && c.tau > 0.0)) return invalid("tau must be finite and > 0 (got {})", c.tau);
  if (!finite_non_negative(c.gtol)) return invalid("gtol must be finite and >= 0 (got {})", c.gtol);
  if (!finite_non_negative(c.ftol)) return invalid("ftol must be finite and >= 0 (got {})", c.ftol);
  if (!finite_non_negative(c.convergence_tol)) {
    return invalid("convergence_tol must be finite and >= 0 (got {})", c.convergence_tol);
  }
  // The negated comparison also rejects NaN, which compares false with everything. Infinity passes
  // here, unlike for the tolerances above.
  if (!(c.outward_chi2_entrance_gate >= 0.0)) {
    return invalid("outward_chi2_entrance_gate must be >= 0 or INFINITY (got {})", c.outward_chi2_entrance_gate);
  }
  if (!(std::isfinite(c.outward_post_fit_chi2_growth) && c.outward_post_fit_chi2_growth >= 1.0)) {
    return invalid("outward_post_fit_chi2_growth must be finite and >= 1 (got {})", c.outward_post_fit_chi2_growth);
  }
  if (c.use_span_grouping) {
    return D::RetiredSolverKnob{
        "use_span_grouping",
        "span-grouped Jacobian reuse amortized Jacobian extraction across a night on the composed STM-cache "
        "route's cache-update iterations. That route was deleted; the single observable pathway takes every "
        "Jacobian by automatic differentiation off the propagation it already ran, so there is no extraction to "
        "amortize and no cache-update iteration to key on. Leave it false."};
  }
  // Checked last, so a cache policy error surfaces only once every knob above has passed.
  if (auto valid = c.linear_cache_policy.validate(); !valid) return std::move(valid.error());
  return std::nullopt;
}

fit::SolverConfig solver_config(const ODConfig& c) {
  fit::SolverConfig s;
  s.max_iterations = c.max_iterations;
  s.tau = c.tau;
  s.gtol = c.gtol;
  s.qtol = c.convergence_tol;
  s.ftol = c.ftol;
  return s;
}

double stall_gate(const ODConfig& c) {
  // fmin ignores a single NaN: limits of NaN and 3 give 3, and limits of 5 and 3 also give 3. Only
  // two NaN limits leave the gate NaN, and the fallback then returns NaN as well.
  const double gate = std::fmin(c.acceptability.reduced_chi2, c.auto_escalation.reduced_chi2);
  return std::isnan(gate) ? c.acceptability.reduced_chi2 : gate;
}

}  // namespace korvanis::od
