// Time order of working observations, shared by initial orbit determination
// and the fit: both read an arc as a sequence in time (opposition groups,
// triplets, stage plans), so their inputs are put in order first.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "observations/records.h"

namespace korvanis::observations {

// The indices of `observations` stably sorted by the MJD TDB of their epochs:
// equal epochs keep their input order, and epochs that are not numbers come
// last in input order (so the order stays a total one). An invalid UTC epoch
// is an internal fault, as in `Epoch::mjd_tdb`.
std::vector<std::size_t> epoch_order(std::span<const WorkingObservation> observations);

// Whether `order` is 0, 1, 2, ...
bool is_identity_order(std::span<const std::size_t> order);

// The elements of `items` taken in `order`.
template <class T>
std::vector<T> permuted(std::span<const T> items, std::span<const std::size_t> order) {
  std::vector<T> out;
  out.reserve(order.size());
  for (std::size_t i : order) out.push_back(items[i]);
  return out;
}

}  // namespace korvanis::observations
