// The resolved kinds of an orbit's rows in a batch: each orbit delivers one
// method tag per row (the tag codes are the resolved-kind codes), the batch
// gathers them per orbit label, and each orbit's sensitivity series receives
// the ones that line up with its epochs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "propagation/errors.h"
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

}  // namespace korvanis::propagation
