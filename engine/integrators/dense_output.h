// Dense output of a run integrated on plain doubles, and body states from the
// kernels in the integrator's units.
//
// Epochs are MJD TDB; positions AU, velocities AU/day. A plain trajectory's
// states are relative to the origin of the record that serves them, in the
// integration frame.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "coords/body_state.h"
#include "coords/frame.h"
#include "coords/origin.h"
#include "integrators/dense_step.h"
#include "kernels/spk.h"

namespace korvanis::integrators {

// A run's records sorted by t_start, and the interval they cover.
struct PlainDenseTrajectory {
  std::vector<DenseStep<double>> steps;
  double t_min = 0.0;
  double t_max = 0.0;
};

struct PlainDenseState {
  Vec3<double> position{};
  Vec3<double> velocity{};
  std::optional<coords::Origin> origin;  // none: barycentric
};

// Epochs this far outside a step or a run are still served (day).
inline constexpr double kDenseEdgeDays = 1e-10;

// The fraction of a step at epoch t, clamped to [0, 1] (0 for a step shorter
// than 1e-30 day).
double dense_fraction(double t, double t_start, double dt) noexcept;

// The state at t from the record covering it, or none when the run is empty,
// t lies more than 1e-10 day outside [t_min, t_max] (or is NaN) or no record
// covers it. Allocation-free.
std::optional<PlainDenseState> dense_state_at(const PlainDenseTrajectory& trajectory, double t);

// A plain trajectory as the coordinate module's samplers read it: its span
// [t_min, t_max] (none when it holds no record) and its state at an epoch, none
// where dense_state_at has none, so that a gap between records reaches
// body_state_checked as a missing state. Borrows the trajectory.
class PlainTrajectorySource final : public coords::DenseTrajectory {
 public:
  explicit PlainTrajectorySource(const PlainDenseTrajectory& trajectory) noexcept : trajectory_(&trajectory) {}
  std::optional<std::pair<double, double>> span() const override;
  std::optional<coords::DenseSample> sample(double mjd_tdb) const override;

 private:
  const PlainDenseTrajectory* trajectory_;
};

// The barycentric state (AU, AU/day, in `frame`, the frame of the records) of a
// plain trajectory at MJD TDB t: the record's state plus its origin's kernel
// state. None outside the run or in a gap between its records; a kernel that
// cannot place the origin is an internal fault (coords::body_state).
std::optional<coords::State6> body_state_checked(const PlainDenseTrajectory& trajectory, const kernels::SPKSet& spk,
                                                 coords::Frame frame, double t);

// Position and velocity (AU, AU/day) of `target` relative to `center` at MJD TDB
// t, in ICRF or EclipticJ2000. A kernel that cannot place the body, or another
// frame, is an internal fault naming both bodies and the epoch.
std::array<double, 6> spk_state_au(const kernels::SPKSet& spk, std::int32_t target, std::int32_t center,
                                   coords::Frame frame, double t);

}  // namespace korvanis::integrators
