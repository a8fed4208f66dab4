// Body states from the kernels for re-centring, and the barycentric state of a
// propagated trajectory that was integrated about a body.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "coords/frame.h"
#include "coords/origin.h"
#include "coords/origin_shift.h"
#include "kernels/spk.h"

namespace korvanis::coords {

// A trajectory's state at one epoch and the body it is relative to.
struct DenseSample {
  State6 state{};                // AU, AU/day
  std::optional<Origin> center;  // none: barycentric (origin tag 255)
};

// A dense propagation output as its samplers see it. The integrator fills one
// with its steps and their interpolants; this module only reads it.
class DenseTrajectory {
 public:
  virtual ~DenseTrajectory() = default;
  // Epochs (MJD TDB) of the first and the last step boundary, in integration
  // order (a backward run starts later than it ends); none when it holds no step.
  virtual std::optional<std::pair<double, double>> span() const = 0;
  // The interpolated state at an epoch inside the span or within
  // `kDenseEdgeTolerance` of its ends; none where no step covers it (a gap
  // between steps), which is never filled with a made-up state.
  virtual std::optional<DenseSample> sample(double mjd_tdb) const = 0;
};

// Requests this close outside a trajectory (day) are still served: epochs
// that went through time-scale conversions land a few ulps off the ends.
inline constexpr double kDenseEdgeTolerance = 1e-10;

// The trajectory's state at an epoch, or none when it holds no step, the
// epoch lies more than `kDenseEdgeTolerance` outside it (a NaN epoch too) or
// no step covers it.
std::optional<DenseSample> dense_state_at(const DenseTrajectory& trajectory, double mjd_tdb);

// State of `target` relative to `center` from the kernels, in AU and AU/day,
// in ICRF or EclipticJ2000. Used where the body must exist (perturbers and
// integration centres), so a kernel failure or another frame is an internal fault.
State6 body_state(const kernels::SPKSet& spk, std::int32_t target, std::int32_t center, Frame frame,
                  double mjd_tdb);

// The trajectory's state at an epoch made barycentric: a state integrated
// about a body gets that body's barycentric state (in `frame`, the frame of
// the trajectory's states) added. None where the trajectory has no state
// (outside it, or in a gap between its steps).
std::optional<State6> body_state_checked(const DenseTrajectory& trajectory, const kernels::SPKSet& spk, Frame frame,
                                         double mjd_tdb);

}  // namespace korvanis::coords
