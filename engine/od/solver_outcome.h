// What a delivered fit records of the solve that produced it: the solver's
// counters and stop reasons, the numbers of a stalled delivery, the tier and
// the solve-for selection it ran with. Shared by the fit driver and the
// refine so that both results read alike.
#pragma once

#include <array>
#include <limits>
#include <variant>

#include "fit/lm_solver.h"
#include "fit/param_layout.h"
#include "od/config.h"
#include "od/result.h"
#include "orbits/orbits.h"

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

// Per thrust segment of the orbit: its solved Δv (`thrust`, three values per
// solved slot) and its 3×3 block of the solved covariance; a segment not
// solved stays empty.
template <std::size_t N>
void record_thrust_corrections(ODResult& result, const fit::ParamLayout& layout, const orbits::Orbits& orbit,
                               const fit::NormalMatrix<N>& covariance, const std::array<double, 9>& thrust) {
  const auto& block = orbit.thrust()[0];
  if (!block) return;
  const std::size_t segments = block->correction_covariances.size();
  result.thrust_delta.assign(segments, std::nullopt);
  result.thrust_correction_covariances.assign(segments, std::nullopt);
  for (std::size_t k = 0; k < layout.n_thrust_slots; ++k) {
    const fit::ThrustSlot& slot = layout.thrust_slots[k];
    if (slot.segment >= segments) continue;
    std::array<double, 9> cov{};
    for (std::size_t a = 0; a < 3; ++a) {
      for (std::size_t b = 0; b < 3; ++b) cov[a * 3 + b] = covariance[slot.columns[a] * N + slot.columns[b]];
    }
    result.thrust_correction_covariances[slot.segment] = cov;
    result.thrust_delta[slot.segment] = std::array<double, 3>{thrust[3 * k], thrust[3 * k + 1], thrust[3 * k + 2]};
  }
}

}  // namespace korvanis::od
