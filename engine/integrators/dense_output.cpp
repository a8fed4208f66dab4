/*
 * Reads a state out of a run on plain doubles: the epoch selects the covering record, becomes a
 * fraction of that step, and the step's interpolant gives position and velocity.
 * PlainTrajectorySource offers the same lookup through the coordinate module's interface, which
 * body_state_checked uses. The records must already be sorted by t_start, because the step search
 * relies on it.
 */
#include "integrators/dense_output.h"

#include <cmath>

#include "coords/body_state.h"

namespace korvanis::integrators {

double dense_fraction(double t, double t_start, double dt) noexcept {
  // Backward steps work too: t_start 10, dt -2 and t 9 give -1 / -2 = 0.5.
  const double s = std::fabs(dt) < 1e-30 ? 0.0 : (t - t_start) / dt;
  return std::fmin(std::fmax(s, 0.0), 1.0);
}

std::optional<PlainDenseState> dense_state_at(const PlainDenseTrajectory& trajectory, double t) {
  if (trajectory.steps.empty()) return std::nullopt;
  // The negated form also turns away a NaN epoch, since its comparisons are false.
  if (!(t >= trajectory.t_min - kDenseEdgeDays && t <= trajectory.t_max + kDenseEdgeDays)) return std::nullopt;
  const auto index = dense_step_index(trajectory.steps, t);
  if (!index) return std::nullopt;
  const DenseStep<double>& step = trajectory.steps[*index];
  // An epoch admitted just outside the step is clamped to its end, not extrapolated.
  const double s = dense_fraction(t, step.t_start(), step.dt());
  return PlainDenseState{step.interpolate_a(s), step.interpolate_b(s), step.origin_value()};
}

std::optional<std::pair<double, double>> PlainTrajectorySource::span() const {
  if (trajectory_->steps.empty()) return std::nullopt;
  return std::pair{trajectory_->t_min, trajectory_->t_max};
}

std::optional<coords::DenseSample> PlainTrajectorySource::sample(double mjd_tdb) const {
  const auto s = dense_state_at(*trajectory_, mjd_tdb);
  if (!s) return std::nullopt;
  return coords::DenseSample{{s->position[0], s->position[1], s->position[2], s->velocity[0], s->velocity[1],
                              s->velocity[2]},
                             s->origin};
}

std::optional<coords::State6> body_state_checked(const PlainDenseTrajectory& trajectory, const kernels::SPKSet& spk,
                                                 coords::Frame frame, double t) {
  return coords::body_state_checked(PlainTrajectorySource(trajectory), spk, frame, t);
}

std::array<double, 6> spk_state_au(const kernels::SPKSet& spk, std::int32_t target, std::int32_t center,
                                   coords::Frame frame, double t) {
  return coords::body_state(spk, target, center, frame, t);
}

}  // namespace korvanis::integrators
