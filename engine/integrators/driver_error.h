// The failure of a step or of a driver call. The steps produce ForceModel (a
// failed force evaluation, with its text) and StepTooSmall (a DOP853 step that
// cannot shrink below its floor); the driver adds the others, and a run whose
// step settings are unusable fails with Configuration before its first step.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace korvanis::integrators {

struct StepTooSmall {
  double dt = 0.0;  // the signed step of the failed attempt
  double t = 0.0;   // its start epoch
};
struct MaxSteps {
  std::uint64_t steps = 0;
  double t = 0.0;
  double t_final = 0.0;
};
struct ForceModelError {
  std::string text;
};
struct WallTime {
  double elapsed = 0.0;  // seconds
  double limit = 0.0;    // seconds
  std::uint64_t steps = 0;
  double t = 0.0;
  double t_final = 0.0;
};
struct MissingBodyState {
  std::int32_t naif_id = 0;
  double t = 0.0;
};
// Step settings the run cannot start with (a minimum step that is not
// positive, a tolerance that is not finite): the request's, not the force's.
struct ConfigurationError {
  std::string text;
};

using DriverError = std::variant<StepTooSmall, MaxSteps, ForceModelError, WallTime, MissingBodyState,
                                 ConfigurationError>;

// The display text, e.g. "Step size too small: dt=1e-6 at t=60000.500000".
std::string to_string(const DriverError& error);

}  // namespace korvanis::integrators
