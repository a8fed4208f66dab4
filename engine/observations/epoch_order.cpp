/*
 * Computes each epoch's key once and sorts indices rather than records, so the result can be
 * tested for identity or used to permute a list.
 */
#include "observations/epoch_order.h"

#include <algorithm>
#include <cmath>

namespace korvanis::observations {

std::vector<std::size_t> epoch_order(std::span<const WorkingObservation> observations) {
  std::vector<double> keys;
  keys.reserve(observations.size());
  for (const WorkingObservation& o : observations) keys.push_back(o.epoch.mjd_tdb());
  std::vector<std::size_t> order(observations.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // NaN ranks above every number, so the comparison is a strict weak order.
  std::stable_sort(order.begin(), order.end(), [&keys](std::size_t a, std::size_t b) {
    const double x = keys[a], y = keys[b];
    // With y NaN, x goes first unless it is NaN too; with only x NaN, x < y is already false, so
    // NaNs tie among themselves.
    if (std::isnan(y)) return !std::isnan(x);
    return x < y;
  });
  return order;
}

bool is_identity_order(std::span<const std::size_t> order) {
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (order[i] != i) return false;
  }
  return true;
}

}  // namespace korvanis::observations
