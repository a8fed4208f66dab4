// The loop of the flat step kernels: every double of a run of m is an
// independent copy of the same scalar recurrence, so the run is walked two
// lanes at a time with a scalar tail. Only IEEE multiplies, adds and subtracts
// in the written order: the lanes give the same bits as the scalar code.
#pragma once

#include "math/jet_simd.h"

namespace korvanis::integrators::lanes {

using math::jet_detail::load;
using math::jet_detail::store;
using math::jet_detail::Vec;

// body(e, Lanes<W>) for e = 0, 2, 4, ... and the odd tail.
template <class Body>
[[gnu::always_inline]] inline void for_each(int m, Body&& body) {
  math::jet_detail::for_row(m, body);
}

}  // namespace korvanis::integrators::lanes
