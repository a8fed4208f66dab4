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

// For the lambdas of the kernels: a row that is not inlined costs more than
// its arithmetic.
#define KORVANIS_JET_INLINE __attribute__((always_inline))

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
  [&]<int... P>(std::integer_sequence<int, P...>) KORVANIS_JET_INLINE {
    (body(2 * P, Lanes<2>{}), ...);
  }(std::make_integer_sequence<int, Count / 2>{});
  if constexpr (Count % 2 != 0) body(Count - 1, Lanes<1>{});
}

// Chunks of a row whose length is an Int<L> (unrolled) or a plain int.
template <class Len, class Body>
[[gnu::always_inline]] inline void for_row(Len len, Body&& body) {
  if constexpr (std::is_same_v<Len, int>) {
    int k = 0;
    for (; k + 2 <= len; k += 2) body(k, Lanes<2>{});
    if (k < len) body(k, Lanes<1>{});
  } else {
    for_chunks<Len::value>(body);
  }
}

// i + 1, kept a compile-time constant when i is one.
template <int V>
constexpr Int<V + 1> succ(Int<V>) noexcept {
  return {};
}
constexpr int succ(int v) noexcept { return v + 1; }

// The kernels walk the packed triangles with every index a compile-time
// constant, so that each row is straight-line code on fixed offsets. Sanitizer
// builds instrument every one of those instances, which takes minutes to
// compile, so they walk the same rows in plain loops instead: the arithmetic
// and its order are the same.
#if defined(__SANITIZE_ADDRESS__)
#define KORVANIS_JET_ROLLED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define KORVANIS_JET_ROLLED 1
#endif
#endif

// Calls body(i) for i = 0 .. Count-1, i an Int<i> (or an int when rolled).
template <int Count, class Body>
[[gnu::always_inline]] inline void for_index(Body&& body) {
#ifdef KORVANIS_JET_ROLLED
  for (int i = 0; i < Count; ++i) body(i);
#else
  [&]<int... I>(std::integer_sequence<int, I...>) KORVANIS_JET_INLINE {
    (body(Int<I>{}), ...);
  }(std::make_integer_sequence<int, Count>{});
#endif
}

// Calls body(i, j) for every pair i >= j of N variables in packed order.
template <int N, class Body>
[[gnu::always_inline]] inline void for_pairs(Body&& body) {
#ifdef KORVANIS_JET_ROLLED
  for (int i = 0; i < N; ++i)
    for (int j = 0; j <= i; ++j) body(i, j);
#else
  for_index<N>([&](auto i) KORVANIS_JET_INLINE {
    for_index<decltype(i)::value + 1>([&](auto j) KORVANIS_JET_INLINE { body(i, j); });
  });
#endif
}

}  // namespace korvanis::math::jet_detail
