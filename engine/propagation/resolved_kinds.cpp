/*
 * Gives each epoch of a sensitivity series the kind of its covariance source. Tags become kinds
 * with payload 0, attaching copies the matching ones into the series, and marking then replaces
 * the payload of Mixture epochs with a close-approach index, so it must run after attaching.
 */
#include "propagation/resolved_kinds.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace korvanis::propagation {

std::vector<ResolvedKind> resolved_kinds_from_tags(std::span<const std::uint8_t> tags) {
  std::vector<ResolvedKind> out;
  out.reserve(tags.size());
  for (std::uint8_t t : tags) out.push_back(ResolvedKind{t, 0});
  return out;
}

void attach_resolved_kinds(OrbitSensitivityChain& series, std::span<const ResolvedKind> delivered,
                           std::size_t first_row, std::size_t rows, const std::string& orbit_id,
                           std::vector<PropagationWarning>& warnings) {
  const std::size_t n = series.epochs.size();
  if (delivered.size() == n) {
    series.resolved_kinds.assign(delivered.begin(), delivered.end());
    return;
  }
  // Checking first_row before subtracting keeps the unsigned difference from wrapping. With 10
  // kinds, first_row 4 and 3 epochs, entries 4 to 6 are taken.
  if (delivered.size() > n && rows == n && first_row <= delivered.size() && rows <= delivered.size() - first_row) {
    const auto part = delivered.subspan(first_row, rows);
    series.resolved_kinds.assign(part.begin(), part.end());
    return;
  }
  warnings.push_back(PropagationWarning::ResolvedKindLengthMismatch{orbit_id, n, delivered.size()});
}

std::optional<std::size_t> nearest_mixture(std::span<const double> chain_epochs, std::size_t epoch_index,
                                           std::span<const CloseApproachMixture> mixtures) {
  if (epoch_index >= chain_epochs.size() || mixtures.empty()) return std::nullopt;
  double tolerance = 0.5;
  if (chain_epochs.size() >= 2) {
    std::vector<double> gaps;
    gaps.reserve(chain_epochs.size() - 1);
    for (std::size_t i = 1; i < chain_epochs.size(); ++i) gaps.push_back(std::abs(chain_epochs[i] - chain_epochs[i - 1]));
    std::sort(gaps.begin(), gaps.end());
    // Half the middle gap, but at least half a day: epochs 0, 4, 8 give gaps 4, 4 and a tolerance
    // of 2 days. An even number of gaps uses the upper middle one.
    tolerance = std::max(0.5 * gaps[gaps.size() / 2], 0.5);
  }
  const double t = chain_epochs[epoch_index];
  std::size_t best = 0;
  double best_gap = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < mixtures.size(); ++i) {
    const double gap = std::abs(mixtures[i].t_ca.mjd_tdb() - t);
    // The strict comparison keeps the first approach on ties.
    if (gap < best_gap) {
      best = i;
      best_gap = gap;
    }
  }
  if (!(best_gap <= tolerance)) return std::nullopt;
  return best;
}

void mark_mixture_kinds(OrbitSensitivityChain& series, std::span<const CloseApproachMixture> mixtures) {
  constexpr auto kMixture = static_cast<std::uint64_t>(CovarianceSourceKind::Mixture);
  for (std::size_t k = 0; k < series.epochs.size() && k < series.resolved_kinds.size(); ++k) {
    if (series.resolved_kinds[k].code != kMixture) continue;
    if (const auto found = nearest_mixture(series.epochs, k, mixtures)) {
      // The payload indexes this list, so its order must not change afterwards.
      series.resolved_kinds[k].payload = *found;
    } else {
      // Left as Mixture, the epoch's payload of 0 would read as the first close approach.
      series.resolved_kinds[k] = ResolvedKind{static_cast<std::uint64_t>(CovarianceSourceKind::Linear), 0};
    }
  }
}

}  // namespace korvanis::propagation
