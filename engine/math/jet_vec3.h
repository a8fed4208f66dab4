// Norms, dot and cross products of 3-vectors whose components are jets (or
// plain doubles), as the force model and the integrators use them on the
// object's state. Values are formed exactly as on doubles, so a jet run and a
// double run agree in value; partials follow the product rule through the jet
// arithmetic. Pure: no allocation, no failure.
#pragma once

#include <array>

#include "math/jet.h"

namespace korvanis::math {

template <class S>
using Vec3 = std::array<S, 3>;

// |v|^2 = vx^2 + vy^2 + vz^2.
template <class S>
inline S jet_vec3_norm_squared(const Vec3<S>& v) noexcept {
  return v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
}

// a . b = ax bx + ay by + az bz.
template <class S>
inline S jet_vec3_dot(const Vec3<S>& a, const Vec3<S>& b) noexcept {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// a x b.
template <class S>
inline Vec3<S> jet_vec3_cross(const Vec3<S>& a, const Vec3<S>& b) noexcept {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

}  // namespace korvanis::math
