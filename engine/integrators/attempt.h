// The result of one step attempt, whichever integrator made it.
#pragma once

#include <cstdint>
#include <optional>

#include "integrators/driver_error.h"
#include "integrators/point.h"

namespace korvanis::integrators {

enum class AttemptOutcome : std::uint8_t { Accepted = 0, Rejected = 1, Failed = 2 };

// Accepted: point is the state at t + dt. Rejected: point is the input point,
// unchanged. dt_next is the magnitude proposed for the next attempt. Failed:
// only error is valid.
template <StateScalar S>
struct StepAttempt {
  TrajectoryPoint<S> point;
  double dt_next = 0.0;
  AttemptOutcome outcome = AttemptOutcome::Failed;
  std::optional<DriverError> error;
};

}  // namespace korvanis::integrators
