// The engine's propagation result copied into the caller's C result record,
// and the handle that keeps the whole engine result for the covariance
// queries.
//
// Rows are placed on their orbits through the result's per-orbit row counts:
// orbit i owns rows [first(i), first(i) + count(i)), and the k-th of them is
// the orbit's k-th stored epoch. An orbit may deliver fewer rows than epochs
// were asked for (a stop, an impact), so a row's orbit is never its index
// divided by the number of epochs.
//
// Everything the record points to is malloc'ed; `release_propagation_result`
// frees it and accepts a record filled only in part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvanis.h"
#include "propagation/result.h"

namespace korvanis::capi {

// What `CPropagationResult::retained` points to.
struct RetainedPropagation {
  propagation::PropagationResult result;
  std::size_t n_epochs = 0;  // as the caller asked
};

// The rows of one orbit: [first, first + count).
struct OrbitRows {
  std::size_t first = 0;
  std::size_t count = 0;
};

// The rows of orbit `orbit`, or none when the result has no count for it or
// its rows run beyond the table.
std::optional<OrbitRows> orbit_rows(const propagation::PropagationResult& result, std::size_t orbit);

// Fills `out` (untouched on failure) and takes the result into the retained
// handle; 0, or -5 with the last error set.
std::int32_t fill_propagation_result(propagation::PropagationResult&& result, std::size_t n_epochs,
                                     const std::vector<std::string>& orbit_ids,
                                     const std::vector<std::string>& object_ids, CPropagationResult* out);

// The body of `korvanis_propagation_result_free`.
void release_propagation_result(CPropagationResult& result) noexcept;

}  // namespace korvanis::capi
