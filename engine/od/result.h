// One object's delivered determination: the fitted orbit with its covariances,
// the result rows and their statistics, and the acceptability report.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "coords/od_transform.h"
#include "od/acceptability.h"
#include "od/fit_observation.h"
#include "orbits/orbits.h"

namespace korvanis::od {

struct ODResult {
  orbits::Orbits orbit;  // one row
  coords::StateCovariance state_covariance{};
  std::optional<coords::Covariance9> state_and_marsden_covariance{};  // state, then A1..A3
  std::optional<coords::SolvedCovariance> solved_covariance{};
  coords::Representation output_representation = coords::Representation::Cartesian;
  FitStatistics statistics{};
  std::vector<FitObservation> observations{};
  std::optional<FitAcceptability> acceptability{};
  std::array<std::uint8_t, 6> solved_dispositions{};
  std::vector<std::string> warnings{};
};

}  // namespace korvanis::od
