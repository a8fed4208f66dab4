// Which covariance source serves one (orbit, epoch) of a finished propagation:
// the per-epoch source kind of the orbit's sensitivity chain and, for a
// Gaussian-mixture epoch, the mixture retained at the close approach nearest
// to it. Mixtures are retained at their approaches' own epochs, which need not
// lie on the output grid, so the match is made within half the grid's median
// spacing (at least half a day; resolved_kinds.h).
#pragma once

#include <cstddef>
#include <optional>

#include "propagation/readback.h"
#include "propagation/result.h"

namespace korvanis::propagation {

// The index of orbit `orbit`'s sensitivity chain: the orbit index when there
// is one chain per orbit; the orbit's rank among the orbits that delivered
// rows when there is one chain per such orbit; none otherwise.
std::optional<std::size_t> chain_of_orbit(const PropagationResult& result, std::size_t orbit);

// The handle of (orbit, epoch index), borrowing `result`: none when the orbit
// has no chain or the index is past the chain's kinds (past its epochs for a
// chain that carries no kinds, whose epochs all read at first order). A
// mixture epoch carries the components of the matched approach, or none when
// no approach lies within the tolerance; its read-back then reports that.
std::optional<Uncertainty> resolve_sample_epoch(const PropagationResult& result, std::size_t orbit,
                                                std::size_t epoch_index);

}  // namespace korvanis::propagation
