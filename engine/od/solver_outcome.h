// What a delivered fit records of the solve that produced it: the solver's
// counters and stop reasons, the numbers of a stalled delivery, the tier and
// the solve-for selection it ran with. Shared by the fit driver and the
// refine so that both results read alike.
#pragma once

#include <limits>
#include <variant>

#include "fit/lm_solver.h"
#include "od/config.h"
#include "od/result.h"

namespace korvanis::od {

template <std::size_t N>
void record_solver_outcome(ODResult& result, const fit::LmSolution<N>& solution, const ODConfig& config) {
  result.termination = solution.stop;
  result.underlying_stop = solution.underlying_stop;
  result.iterations = solution.iterations;
  result.accepted_steps = solution.accepted_moves;
  result.update_norm = solution.update_norm;
  result.mu_final = solution.mu;
  result.gn_step_qnorm = solution.gn_step_qnorm;
  if (std::holds_alternative<fit::StopReason::StalledDelivered>(solution.stop.kind)) {
    result.stall_delivery = StallDelivery{solution.gn_step_qnorm.value_or(std::numeric_limits<double>::quiet_NaN()),
                                          solution.convergence_tol, solution.stalled_optical_reduced_chi2};
  } else {
    result.stall_delivery.reset();
  }
  result.force_model_used = config.force_model;
  result.solve_for_used = config.solve_for;
  // Thrust corrections are solved in the fit's integration frame.
  if (!result.thrust_delta.empty()) result.thrust_frame = od_system_key(config).frame;
}

}  // namespace korvanis::od
