// Writing a fit's covariance onto the one-orbit table a determination delivers.
//
// The 6×6 state block goes into the coordinate record, the state × Marsden
// cross terms into its extended covariance, each solved parameter's own
// variance or 3×3 block into its parameter record, and every remaining cross
// term (state × parameter, parameter × parameter) into the row's
// `WideCrossCovariance`, which is rebuilt from empty. Terms are stored only
// when non-zero (NaN counts as non-zero). Elements, epoch, frame, origin and
// representation are left as they are.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "coords/od_transform.h"
#include "fit/param_layout.h"
#include "orbits/orbits.h"

namespace korvanis::od {

// The considered parameters of a fit: their keys (an entry may be empty), the
// solved-versus-considered block B (one row per solved column, stride 11) and
// the considered block K (11×11).
struct ConsiderCovariance {
  std::array<std::optional<orbits::ParameterIdentity>, fit::kMaxParameterColumns> considered{};
  std::uint64_t n_considered = 0;
  std::optional<std::array<double, fit::kMaxSolvedWidth * fit::kMaxParameterColumns>> solved_cross;  // B
  std::uint64_t solved_cross_rows = 0;
  std::array<double, fit::kMaxParameterColumns * fit::kMaxParameterColumns> considered_block{};  // K
};

// Row 0 of `orbits` receives `covariance` (absent: nothing changes). Missing
// row-0 entries and out-of-range columns are internal faults.
void attach_fit_covariance(orbits::Orbits& orbits, const std::optional<coords::SolvedCovariance>& covariance,
                           const ConsiderCovariance* consider);

// A copy of every row and column of `orbits` (the table itself is move-only).
orbits::Orbits clone_orbits(const orbits::Orbits& orbits);

}  // namespace korvanis::od
