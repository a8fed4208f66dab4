// The chain rule on first-order jets, for terms whose partials are formed on
// plain doubles: a term that depends on a few jet inputs u_k (the object's
// position, or its position and velocity) is evaluated with its Jacobian
// c_k = ∂w/∂u_k, and the partials of w with respect to the N variables are then
// Σ_k c_k·∂u_k, one pass over the gradients. Values never pass through here.
#pragma once

#include <array>
#include <cstddef>
#include <utility>

#include "math/jet.h"

namespace korvanis::forces::detail {

// For each row j of the 3-vector w: w[j].grad = Σ_k c[j][k]·u[k].grad when Add
// is false, w[j].grad += that sum when true. One pass over the gradients: each
// chunk of every u[k] is loaded once for the three rows. The sum runs in k
// order, each term rounded as a product and a sum.
template <bool Add, int N, std::size_t K>
[[gnu::always_inline]] inline void chain_gradients(std::array<math::Jet1<N>, 3>& w,
                                                   const std::array<std::array<double, K>, 3>& c,
                                                   const std::array<const math::Jet1<N>*, K>& u) noexcept {
  using namespace math::jet_detail;
  for_chunks<N>([&](int i, auto lanes) KORVANIS_JET_INLINE {
    constexpr int W = decltype(lanes)::count;
    Vec<W> in = load<W>(u[0]->data() + 1 + i);
    Vec<W> s0 = c[0][0] * in, s1 = c[1][0] * in, s2 = c[2][0] * in;
    [&]<std::size_t... P>(std::index_sequence<P...>) KORVANIS_JET_INLINE {
      ((in = load<W>(u[P + 1]->data() + 1 + i), s0 = s0 + c[0][P + 1] * in, s1 = s1 + c[1][P + 1] * in,
        s2 = s2 + c[2][P + 1] * in),
       ...);
    }(std::make_index_sequence<K - 1>{});
    if constexpr (Add) {
      s0 = load<W>(w[0].data() + 1 + i) + s0;
      s1 = load<W>(w[1].data() + 1 + i) + s1;
      s2 = load<W>(w[2].data() + 1 + i) + s2;
    }
    store<W>(w[0].data() + 1 + i, s0);
    store<W>(w[1].data() + 1 + i, s1);
    store<W>(w[2].data() + 1 + i, s2);
  });
}

}  // namespace korvanis::forces::detail
