// The integrated state and the right-hand side the steps call.
//
// Units and scales, once for the whole module: epochs are MJD TDB (days), steps
// signed days (negative backward), positions AU, velocities AU/day,
// accelerations AU/day^2, in the integration frame and relative to the current
// integration origin.
//
// The steps are written once over the scalar S of the state: double or a jet of
// math/jet.h. Decisions (error norms, convergence, step control) read values
// only; everything else acts on whole scalars. Every operation of a step on the
// state is linear (sums and products with doubles), so the steps treat a 3-vector
// of scalars as one flat run of 3 * scalar_doubles<S> doubles and do that
// arithmetic in kernels compiled once for every width (kernels.h). A jet's
// layout (one std::array of doubles, nothing else) makes a Vec3 of jets, and an
// array of such vectors, contiguous; the static_asserts below keep it so.
#pragma once

#include <array>
#include <concepts>
#include <expected>
#include <string>
#include <type_traits>

#include "math/jet.h"
#include "math/jet_vec3.h"

namespace korvanis::integrators {

using math::Vec3;

// Doubles per scalar: 1 for double, the coefficient count of a jet.
template <class S>
inline constexpr int scalar_doubles = 0;
template <>
inline constexpr int scalar_doubles<double> = 1;
template <int O, int N>
inline constexpr int scalar_doubles<math::Jet<O, N>> = math::Jet<O, N>::size;

template <class S>
concept StateScalar = scalar_doubles<S> > 0 && std::is_standard_layout_v<S> &&
                      sizeof(S) == sizeof(double) * static_cast<std::size_t>(scalar_doubles<S>);

// Doubles in one 3-vector of S.
template <StateScalar S>
inline constexpr int vec3_doubles = 3 * scalar_doubles<S>;

// The first double of a vector (or of an array of vectors); the vector's
// doubles follow contiguously, value of x first.
template <StateScalar S>
double* flat(Vec3<S>& v) noexcept {
  static_assert(sizeof(Vec3<S>) == sizeof(double) * vec3_doubles<S>);
  if constexpr (std::is_same_v<S, double>) {
    return v.data();
  } else {
    return v[0].data();
  }
}
template <StateScalar S>
const double* flat(const Vec3<S>& v) noexcept {
  static_assert(sizeof(Vec3<S>) == sizeof(double) * vec3_doubles<S>);
  if constexpr (std::is_same_v<S, double>) {
    return v.data();
  } else {
    return v[0].data();
  }
}
template <StateScalar S, std::size_t K>
double* flat(std::array<Vec3<S>, K>& vs) noexcept {
  static_assert(sizeof(vs) == K * sizeof(Vec3<S>));
  return flat(vs[0]);
}
template <StateScalar S, std::size_t K>
const double* flat(const std::array<Vec3<S>, K>& vs) noexcept {
  static_assert(sizeof(vs) == K * sizeof(Vec3<S>));
  return flat(vs[0]);
}

// One point of the integrated trajectory: a is the right-hand side at (t, x, v).
template <StateScalar S>
struct TrajectoryPoint {
  double t = 0.0;
  Vec3<S> x{};
  Vec3<S> v{};
  Vec3<S> a{};
};

// The force evaluation a step calls at each stage: writes the acceleration at
// (t, x, v) into a, or returns the force model's error text. The setup passes
// a lambda over the orbit's propagation context; tests pass plain fields. It
// must not allocate on success if the step is to stay allocation-free.
template <class F, class S>
concept RightHandSide = requires(F& f, double t, const Vec3<S>& x, const Vec3<S>& v, Vec3<S>& a) {
  { f(t, x, v, a) } -> std::same_as<std::expected<void, std::string>>;
};

}  // namespace korvanis::integrators
