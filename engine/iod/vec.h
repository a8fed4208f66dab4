// Plain 3-vector arithmetic of the IOD methods.
#pragma once

#include <cmath>

#include "math/jet_vec3.h"

namespace korvanis::iod {

using V3 = math::Vec3<double>;

inline V3 operator+(const V3& a, const V3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
inline V3 operator-(const V3& a, const V3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
// Only a number on the left is declared here; products of two vectors are spelled dot or cross.
inline V3 operator*(double s, const V3& a) { return {s * a[0], s * a[1], s * a[2]}; }
inline double dot(const V3& a, const V3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline V3 cross(const V3& a, const V3& b) { return math::jet_vec3_cross(a, b); }
// The zero vector gives 0, so a caller that normalises by this must exclude it first.
inline double norm(const V3& a) { return std::sqrt(dot(a, a)); }

}  // namespace korvanis::iod
