// Fit observations as C residual rows (CResidual), for the determination,
// refine, evaluate and session results, and their release.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "korvanis.h"
#include "od/fit_observation.h"

namespace korvanis::capi {

struct ResidualRows {
  CResidual* rows = nullptr;  // NULL when there are none
  std::size_t count = 0;
};

// One library-allocated row per fit observation, in order. Absent groups are
// NaN (rejection code -1, radar dof 0); empty texts are NULL. A station code
// longer than three bytes, or a text holding a NUL, is refused naming the row
// and field; an allocation failure throws std::bad_alloc. Nothing stays
// allocated on either.
std::expected<ResidualRows, std::string> residual_rows_to_c(std::span<const od::FitObservation> rows,
                                                            std::optional<std::string_view> object_id);

// Frees the three texts of each row, then the array; NULL or count 0 does nothing.
void free_residual_rows(CResidual* rows, std::size_t count) noexcept;

}  // namespace korvanis::capi
