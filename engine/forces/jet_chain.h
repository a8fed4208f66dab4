// The chain rule on first-order jets, for terms whose partials are formed on
// plain doubles: a term that depends on a few jet inputs u_k (the object's
// position, or its position and velocity) is evaluated with its Jacobian
// c_k = ∂w/∂u_k, and the partials of w with respect to the N variables are then
// Σ_k c_k·∂u_k, one pass over the gradients. Values never pass through here.
#pragma once

#include <array>

#include "math/jet.h"

namespace korvanis::forces::detail {

// w.grad = Σ_k c[k]·u[k].grad when Add is false; w.grad += that sum when true.
// The sum runs in k order, each term rounded as a product and a sum.
template <bool Add, int N, std::size_t K>
[[gnu::always_inline]] inline void chain_gradient(math::Jet1<N>& w, const std::array<double, K>& c,
                                                  const std::array<const math::Jet1<N>*, K>& u) noexcept {
  using namespace math::jet_detail;
  double* wg = w.data() + 1;
  for_chunks<N>([&](int i, auto lanes) KORVANIS_JET_INLINE {
    constexpr int W = decltype(lanes)::count;
    Vec<W> s = c[0] * load<W>(u[0]->data() + 1 + i);
    for (std::size_t k = 1; k < K; ++k) s = s + c[k] * load<W>(u[k]->data() + 1 + i);
    if constexpr (Add) s = load<W>(wg + i) + s;
    store<W>(wg + i, s);
  });
}

}  // namespace korvanis::forces::detail
