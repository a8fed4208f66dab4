#include "integrators/dense_output.h"

#include <cmath>

#include "coords/body_state.h"

namespace korvanis::integrators {

double dense_fraction(double t, double t_start, double dt) noexcept {
  const double s = std::fabs(dt) < 1e-30 ? 0.0 : (t - t_start) / dt;
  return std::fmin(std::fmax(s, 0.0), 1.0);
}

std::optional<PlainDenseState> dense_state_at(const PlainDenseTrajectory& trajectory, double t) {
  if (trajectory.steps.empty()) return std::nullopt;
  if (!(t >= trajectory.t_min - kDenseEdgeDays && t <= trajectory.t_max + kDenseEdgeDays)) return std::nullopt;
  const auto index = dense_step_index(trajectory.steps, t);
  if (!index) return std::nullopt;
  const DenseStep<double>& step = trajectory.steps[*index];
  const double s = dense_fraction(t, step.t_start(), step.dt());
  return PlainDenseState{step.interpolate_a(s), step.interpolate_b(s), step.origin_value()};
}

std::array<double, 6> spk_state_au(const kernels::SPKSet& spk, std::int32_t target, std::int32_t center,
                                   coords::Frame frame, double t) {
  return coords::body_state(spk, target, center, frame, t);
}

}  // namespace korvanis::integrators
