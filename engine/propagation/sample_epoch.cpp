/*
 * Finds which sensitivity chain, source kind and mixture components answer for one orbit and
 * epoch. resolve_sample_epoch maps the orbit to a chain through chain_of_orbit, reads the epoch's
 * kind there, and looks for components only when that kind is a mixture. The handle it returns
 * points into `result`, which must outlive it.
 */
#include "propagation/sample_epoch.h"

#include <cstdint>
#include <span>

#include "propagation/resolved_kinds.h"

namespace korvanis::propagation {

std::optional<std::size_t> chain_of_orbit(const PropagationResult& result, std::size_t orbit) {
  const auto& counts = result.rows_per_orbit;
  if (orbit >= counts.size() || result.sensitivity.empty()) return std::nullopt;
  if (result.sensitivity.size() == counts.size()) return orbit;
  if (counts[orbit] == 0) return std::nullopt;
  // With rows_per_orbit {3, 0, 5} and two chains, orbit 2 gets rank 1; orbit 1 has already
  // returned none.
  std::size_t delivering = 0, rank = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (counts[i] == 0) continue;
    if (i < orbit) ++rank;
    ++delivering;
  }
  if (delivering != result.sensitivity.size()) return std::nullopt;
  return rank;
}

std::optional<Uncertainty> resolve_sample_epoch(const PropagationResult& result, std::size_t orbit,
                                                std::size_t epoch_index) {
  const std::optional<std::size_t> index = chain_of_orbit(result, orbit);
  if (!index) return std::nullopt;
  const OrbitSensitivityChain& chain = result.sensitivity[*index];
  const std::size_t tags = chain.resolved_kinds.empty() ? chain.epochs.size() : chain.resolved_kinds.size();
  if (epoch_index >= tags) return std::nullopt;
  const ResolvedKind kind = chain.resolved_kinds.empty() ? ResolvedKind{} : chain.resolved_kinds[epoch_index];
  Uncertainty handle{kind, &chain, epoch_index, std::nullopt};
  if (kind.code != static_cast<std::uint64_t>(CovarianceSourceKind::Mixture)) return handle;
  // Matching a mixture needs the epoch's time, and the kinds list that bounded the index may be
  // longer than `epochs`.
  if (epoch_index >= chain.epochs.size()) return std::nullopt;
  if (orbit >= result.mixtures.size() || !result.mixtures[orbit]) return handle;
  const std::vector<CloseApproachMixture>& mixtures = *result.mixtures[orbit];
  if (const auto found = nearest_mixture(chain.epochs, epoch_index, mixtures)) {
    handle.components = std::span<const MixtureComponent>(mixtures[*found].components);
  }
  return handle;
}

}  // namespace korvanis::propagation
