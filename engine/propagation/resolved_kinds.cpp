#include "propagation/resolved_kinds.h"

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
  if (delivered.size() > n && rows == n && first_row <= delivered.size() && rows <= delivered.size() - first_row) {
    const auto part = delivered.subspan(first_row, rows);
    series.resolved_kinds.assign(part.begin(), part.end());
    return;
  }
  warnings.push_back(PropagationWarning::ResolvedKindLengthMismatch{orbit_id, n, delivered.size()});
}

}  // namespace korvanis::propagation
