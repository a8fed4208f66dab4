// The column table in which a propagation carries its output states: one row
// per (orbit, output epoch). Built once from three columns the caller
// assembled, then filled in place with optional per-row data; it does no
// arithmetic and never reorders rows. Columns of unequal length are an
// internal fault: every caller builds them from one loop over the same rows.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "coords/coordinate.h"
#include "orbits/params.h"
#include "propagation/epoch_output.h"

namespace korvanis::propagation {

class States {
 public:
  States() = default;
  static States make(std::vector<std::string> orbit_ids, std::vector<EpochState> coordinates,
                     std::vector<std::optional<std::array<double, 36>>> covariances);
  // The extended-covariance length is checked before the others.
  static States with_extended_covariances(std::vector<std::string> orbit_ids, std::vector<EpochState> coordinates,
                                          std::vector<std::optional<std::array<double, 36>>> covariances,
                                          std::vector<std::optional<coords::ExtendedCovariance>> extended);

  // Row i's carrier, held separately; none clears the row.
  void set_wide_cross_covariance(std::size_t row, std::optional<orbits::WideCrossCovariance> value);

  std::size_t size() const noexcept { return orbit_ids.size(); }

  std::vector<std::string> orbit_ids;
  std::vector<std::optional<std::string>> object_ids;
  std::vector<EpochState> coordinates;
  std::vector<std::optional<std::array<double, 36>>> covariances;
  std::vector<std::optional<coords::ExtendedCovariance>> extended_covariances;
  std::vector<std::unique_ptr<orbits::WideCrossCovariance>> wide_cross_covariances;
};

// n copies of `value`, the last one the value itself; n = 0 gives none.
std::vector<std::optional<std::string>> repeat_optional_text(std::optional<std::string> value, std::size_t n);

}  // namespace korvanis::propagation
