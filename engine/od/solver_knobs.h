// The determination's solver knobs: their check, with messages that name the
// knob, and the solver settings and stall gate built from them.
#pragma once

#include <optional>

#include "fit/errors.h"
#include "fit/solver_config.h"
#include "od/config.h"

namespace korvanis::od {

// The first bad knob, in the order tau, gtol, ftol, convergence_tol, the two
// outward-step knobs, then the retired span grouping. The linear cache
// policy's own check belongs to the cache and runs beside this one.
std::optional<fit::DetermineError> validate_solver_knobs(const ODConfig& config);

// The five knobs into the solver's settings; every other setting is fixed.
fit::SolverConfig solver_config(const ODConfig& config);

// The reduced chi-square a stalled fit must meet to be delivered: the smaller
// of the acceptability and escalation limits (a NaN one ignored; the
// acceptability limit when both are NaN).
double stall_gate(const ODConfig& config);

}  // namespace korvanis::od
