// A C propagation request into the engine's configuration: the options record
// with its embedded uncertainty method, and the output epochs.
//
// The record is read only during the call. A refusal is a text the export
// stores with its own status (-1 from the context entry point, -2 through a
// handle); nothing is kept between calls.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "forces/system.h"
#include "korvanis.h"
#include "propagation/config.h"

namespace korvanis::capi {

// The largest step the integrators take, days; a smaller bound above it could
// never be met and would end the run as an internal fault.
inline constexpr double kLargestStepDays = 100.0;

// The largest tolerance a request may set. Gauss-Radau's error estimate is
// relative to the acceleration: above 1e-3 it lets steps grow to tens of days,
// which step over planetary encounters (at 1 the 2029 Apophis approach is lost
// and the orbit ends 0.2 AU off), so no such run is an orbit any more.
inline constexpr double kLargestTolerance = 1e-3;

// The engine configuration a record asks for.
struct PropagationRequest {
  propagation::PropagationConfig config;
};

// A force-model tier code of a C record: 0 to 2; Full (3) is refused as
// reserved, any larger code as unknown.
std::expected<forces::ForceModelTier, std::string> force_model_tier_from_c(std::uint32_t code);

std::expected<propagation::UncertaintyMethod, std::string> uncertainty_method_from_c(const CUncertaintyMethod& method);

// Refusals in the order the fields are checked: tier, excluded perturbers,
// method, frame, body filter, overlap policy, initial step, minimum step,
// tolerance. The thread count is lowered to the CPUs the process may use.
std::expected<PropagationRequest, std::string> propagation_options_from_c(const CPropagationOptions& options);

// The output epochs (MJD TDB) in the caller's order; a non-finite one is
// refused, since it cannot be placed on an orbit's row grid.
std::expected<std::vector<double>, std::string> output_epochs_from_c(const double* epochs, std::size_t count);

}  // namespace korvanis::capi
