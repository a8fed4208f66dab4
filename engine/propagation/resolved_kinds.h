// The resolved kinds of an orbit's rows in a batch: each orbit delivers one
// method tag per row (the tag codes are the resolved-kind codes), the batch
// gathers them per orbit label, and each orbit's sensitivity series receives
// the ones that line up with its epochs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "propagation/errors.h"
#include "propagation/result.h"
#include "propagation/sensitivity.h"

namespace korvanis::propagation {

// One resolved kind per tag, with no payload.
std::vector<ResolvedKind> resolved_kinds_from_tags(std::span<const std::uint8_t> tags);

// Attaches to `series` the kinds gathered for its label (`delivered`, empty
// when the label has none): all of them when they are as many as its epochs;
// entries [first_row, first_row + rows) when the list is longer and those rows
// are the series' epochs. Otherwise the series keeps its kinds and a
// ResolvedKindLengthMismatch is appended to `warnings`.
void attach_resolved_kinds(OrbitSensitivityChain& series, std::span<const ResolvedKind> delivered,
                           std::size_t first_row, std::size_t rows, const std::string& orbit_id,
                           std::vector<PropagationWarning>& warnings);

// The close approach of `mixtures` nearest to chain epoch `epoch_index` (the
// first on ties), within max(½ median epoch spacing, 0.5) days; none when it is
// farther, the list is empty or the index is past the epochs.
std::optional<std::size_t> nearest_mixture(std::span<const double> chain_epochs, std::size_t epoch_index,
                                           std::span<const CloseApproachMixture> mixtures);

// Points every Mixture epoch of `series` matched to a close approach at it:
// the kind's payload becomes the approach's index in `mixtures`. A Mixture
// epoch that no approach's mixture reaches (away from the approaches, or an
// approach that was never split) is resolved by the chain itself, at first
// order, as the rows of a first-order run are.
void mark_mixture_kinds(OrbitSensitivityChain& series, std::span<const CloseApproachMixture> mixtures);

}  // namespace korvanis::propagation
