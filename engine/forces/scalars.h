// The scalar types the force model is compiled for: plain doubles, first-order
// jets over the propagation widths (6, 7 and 9 to 17: the state alone or with
// the solved force parameters), second-order jets over 1, 6 and 9 variables and
// third-order jets over 6 and 9. Each force term is written once over the scalar
// and instantiated for exactly these; the lists below are the one place that
// names them. Third-order instances are compiled in translation units of their
// own, so that the cheap instances rebuild quickly.
#pragma once

#include <type_traits>

#include "math/jet.h"

// X(type) for each scalar type of a group.
#define KORVANIS_FORCE_SCALARS_FIRST_ORDER(X)                                                              \
  X(::korvanis::math::Jet1<6>) X(::korvanis::math::Jet1<7>) X(::korvanis::math::Jet1<9>)                  \
  X(::korvanis::math::Jet1<10>) X(::korvanis::math::Jet1<11>) X(::korvanis::math::Jet1<12>)               \
  X(::korvanis::math::Jet1<13>) X(::korvanis::math::Jet1<14>) X(::korvanis::math::Jet1<15>)               \
  X(::korvanis::math::Jet1<16>) X(::korvanis::math::Jet1<17>)
#define KORVANIS_FORCE_SCALARS_SECOND_ORDER(X) \
  X(::korvanis::math::Jet2<1>) X(::korvanis::math::Jet2<6>) X(::korvanis::math::Jet2<9>)
#define KORVANIS_FORCE_SCALARS_THIRD_ORDER(X) X(::korvanis::math::Jet3<6>) X(::korvanis::math::Jet3<9>)

namespace korvanis::forces {

template <class S>
inline constexpr bool force_scalar_v = std::is_same_v<S, double>;
template <int N>
inline constexpr bool force_scalar_v<math::Jet1<N>> = N == 6 || N == 7 || (N >= 9 && N <= 17);
template <int N>
inline constexpr bool force_scalar_v<math::Jet2<N>> = N == 1 || N == 6 || N == 9;
template <int N>
inline constexpr bool force_scalar_v<math::Jet3<N>> = N == 6 || N == 9;

template <class S>
concept ForceScalar = force_scalar_v<S>;

template <class S>
inline constexpr bool is_first_order_jet_v = false;
template <int N>
inline constexpr bool is_first_order_jet_v<math::Jet1<N>> = true;

}  // namespace korvanis::forces
