/*
 * Two instantiations of one setup, for plain numbers and for second-order jets in six variables.
 * Both translate the configuration with integrator_config and pass configuration errors back
 * unchanged, so a change to one normally belongs in the other.
 */
#include "propagation/step_setup.h"

namespace korvanis::propagation {

std::expected<integrators::IntegratorState<double>, integrators::IntegratorConfigError> integrator_setup_plain(
    const PropagationConfig& config, const std::array<double, 3>& position, const std::array<double, 3>& velocity) {
  return integrators::initial_integrator_state<double>(integrator_config(config), position, velocity);
}

std::expected<integrators::IntegratorState<math::Jet2<6>>, integrators::IntegratorConfigError> integrator_setup_jet2(
    const PropagationConfig& config, const std::array<double, 3>& position, const std::array<double, 3>& velocity) {
  return integrators::initial_integrator_state<math::Jet2<6>>(integrator_config(config), position, velocity);
}

}  // namespace korvanis::propagation
