// The integrator state of a plain-number or second-order run before its first
// step, with the first and smallest steps from the two-body period of the
// start (integrators/integration.h) unless the configuration names them, and
// the settings of the stepper it selects.
#pragma once

#include <array>
#include <expected>

#include "integrators/integration.h"
#include "math/jet.h"
#include "propagation/config.h"

namespace korvanis::propagation {

std::expected<integrators::IntegratorState<double>, integrators::IntegratorConfigError> integrator_setup_plain(
    const PropagationConfig& config, const std::array<double, 3>& position, const std::array<double, 3>& velocity);

std::expected<integrators::IntegratorState<math::Jet2<6>>, integrators::IntegratorConfigError> integrator_setup_jet2(
    const PropagationConfig& config, const std::array<double, 3>& position, const std::array<double, 3>& velocity);

}  // namespace korvanis::propagation
