// Two-lane vector helpers for the jet kernels.
//
// The library is built for the baseline x86-64 instruction set, so two doubles
// per register. The kernels are written as rows of contiguous coefficients; a row
// runs in pairs with a scalar tail, each pair computed in registers and stored
// once. Only plain IEEE multiplies, adds, subtracts and divides are used, so the
// results are the same as the scalar formulas evaluated in the same order.
#pragma once

#include <type_traits>
#include <utility>

namespace korvanis::math::jet_detail {

using v2 = double __attribute__((vector_size(16)));

template <int W>
struct Lanes {
  static constexpr int count = W;
};

template <int W>
struct VecOf {
  using type = double;
};
template <>
struct VecOf<2> {
  using type = v2;
};

template <int W>
using Vec = typename VecOf<W>::type;

// Unaligned loads and stores: rows start at arbitrary packed offsets.
template <int W>
[[gnu::always_inline]] inline Vec<W> load(const double* p) noexcept {
  if constexpr (W == 1) {
    return *p;
  } else {
    Vec<W> v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
  }
}

template <int W>
[[gnu::always_inline]] inline void store(double* p, Vec<W> v) noexcept {
  if constexpr (W == 1) {
    *p = v;
  } else {
    __builtin_memcpy(p, &v, sizeof v);
  }
}

template <int V>
using Int = std::integral_constant<int, V>;

// Calls body(k, Lanes<W>{}) over [0, Count) in pairs, then a single tail
// element; fully unrolled so that small jets stay in registers.
template <int Count, class Body>
[[gnu::always_inline]] inline void for_chunks(Body&& body) {
  [&]<int... P>(std::integer_sequence<int, P...>) __attribute__((always_inline)) {
    (body(2 * P, Lanes<2>{}), ...);
  }(std::make_integer_sequence<int, Count / 2>{});
  if constexpr (Count % 2 != 0) body(Count - 1, Lanes<1>{});
}

// Calls body(Int<i>{}) for i = 0 .. Count-1, unrolled.
template <int Count, class Body>
[[gnu::always_inline]] inline void for_index(Body&& body) {
  [&]<int... I>(std::integer_sequence<int, I...>) __attribute__((always_inline)) {
    (body(Int<I>{}), ...);
  }(std::make_integer_sequence<int, Count>{});
}

// Calls body(Int<i>{}, Int<j>{}) for every pair i >= j of N variables in
// packed order, unrolled.
template <int N, class Body>
[[gnu::always_inline]] inline void for_pairs(Body&& body) {
  for_index<N>([&](auto i) __attribute__((always_inline)) {
    for_index<decltype(i)::value + 1>([&](auto j) __attribute__((always_inline)) { body(i, j); });
  });
}

}  // namespace korvanis::math::jet_detail
