// The target plane of an encounter as a function of the relative state, over
// a generic scalar (plain numbers, or jets that carry the partials along):
// Öpik's B-plane across the incoming asymptote of the relative two-body
// hyperbola (Kizner 1961) or, for an approach that is not hyperbolic or a body
// without GM, the plane across the relative velocity; and the periapsis
// distance of the relative two-body conic. On a two-body orbit both are the
// same wherever along the pass they are read: at the closest approach, or at
// the surface crossing of a path that hits, before the point-mass field inside
// the body has bent it.
//
// The asymptote is written without the unit normal ĥ, ŝ = (μe + v∞ h × e)/(μe²)
// and b = ŝ × h / v∞, so that a head-on path (h = 0, e = 1) has its plane and
// its partials like any other.
//
// Units: any consistent set (AU, AU/day, AU³/day²; or km, km/s, km³/s²).
#pragma once

#include <array>
#include <cmath>
#include <optional>

#include "math/jet.h"

namespace korvanis::events {

template <class T>
struct TargetPlaneVector {
  std::array<T, 3> b;  // the impact-parameter vector, in the plane
  std::array<T, 3> s;  // unit vector along the incoming asymptote (or the velocity)
  T v_inf;             // v∞ on the hyperbola, |v| on the straight line
  bool hyperbolic = false;
  double speed = 0.0;  // the value of v_inf
};

namespace target_plane_detail {

template <class T>
T dot(const std::array<T, 3>& a, const std::array<T, 3>& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
template <class T>
std::array<T, 3> cross(const std::array<T, 3>& a, const std::array<T, 3>& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

}  // namespace target_plane_detail

// The plane of the relative state (r, v) about a body of GM μ: the B-plane
// when μ > 0 and the two-body energy is positive, else the plane across v.
// None when the speed is not a positive finite number (no plane).
template <class T>
std::optional<TargetPlaneVector<T>> target_plane_vector(const std::array<T, 3>& r, const std::array<T, 3>& v,
                                                        double mu) {
  using target_plane_detail::cross;
  using target_plane_detail::dot;
  using math::sqrt;
  const T v2 = dot(v, v);
  const double speed = std::sqrt(math::value_of(v2));
  if (!(speed > 1e-30) || !std::isfinite(speed)) return std::nullopt;
  TargetPlaneVector<T> out;
  const T dist = sqrt(dot(r, r));
  const T energy = T(0.5) * v2 - T(mu) / dist;
  if (mu > 0.0 && math::value_of(energy) > 0.0) {
    const std::array<T, 3> h = cross(r, v);
    const std::array<T, 3> vh = cross(v, h);
    std::array<T, 3> e;
    for (int k = 0; k < 3; ++k) e[k] = vh[k] / T(mu) - r[k] / dist;
    const T v_inf = sqrt(T(2.0) * energy);
    const std::array<T, 3> he = cross(h, e);
    for (int k = 0; k < 3; ++k) out.s[k] = T(mu) * e[k] + v_inf * he[k];
    const T s_norm = sqrt(dot(out.s, out.s));
    for (int k = 0; k < 3; ++k) out.s[k] = out.s[k] / s_norm;
    const std::array<T, 3> sh = cross(out.s, h);
    for (int k = 0; k < 3; ++k) out.b[k] = sh[k] / v_inf;
    out.v_inf = v_inf;
    out.hyperbolic = true;
    out.speed = math::value_of(v_inf);
  } else {
    const T v_norm = sqrt(v2);
    for (int k = 0; k < 3; ++k) out.s[k] = v[k] / v_norm;
    const T along = dot(r, out.s);
    for (int k = 0; k < 3; ++k) out.b[k] = r[k] - along * out.s[k];
    out.v_inf = v_norm;
    out.speed = speed;
  }
  return out;
}

// The periapsis distance of the relative two-body conic, h²/(μ(1 + e)); the
// straight line's closest distance |r × v|/|v| when μ ≤ 0.
template <class T>
T conic_periapsis(const std::array<T, 3>& r, const std::array<T, 3>& v, double mu) {
  using target_plane_detail::cross;
  using target_plane_detail::dot;
  using math::sqrt;
  const std::array<T, 3> h = cross(r, v);
  const T h2 = dot(h, h);
  if (!(mu > 0.0)) return sqrt(h2) / sqrt(dot(v, v));
  const std::array<T, 3> vh = cross(v, h);
  const T dist = sqrt(dot(r, r));
  std::array<T, 3> e;
  for (int k = 0; k < 3; ++k) e[k] = vh[k] / T(mu) - r[k] / dist;
  return h2 / (T(mu) * (T(1.0) + sqrt(dot(e, e))));
}

// The capture radius of a hyperbolic approach at excess speed v∞, the impact
// radius widened by the body's focusing, R√(1 + 2μ/(R v∞²)) (Öpik 1976); R
// itself otherwise.
template <class T>
T capture_radius(double radius, double mu, const T& v_inf, bool hyperbolic) {
  using math::sqrt;
  if (!hyperbolic) return T(radius);
  return T(radius) * sqrt(T(1.0) + T(2.0 * mu / radius) / (v_inf * v_inf));
}

// The impact parameter in units of its own capture radius, b·b*₀/b*(v∞), b*₀ the
// nominal one: the approach hits exactly when it lies inside b*₀. Slow
// encounters make b and b* both vary as 1/v∞ across a spread of speeds; their
// ratio, h/√(R²v∞² + 2μR) in size, does not.
template <class T>
std::array<T, 3> scaled_impact_parameter(const TargetPlaneVector<T>& plane, double radius, double mu) {
  const T scale = T(capture_radius(radius, mu, plane.speed, plane.hyperbolic)) /
                  capture_radius(radius, mu, plane.v_inf, plane.hyperbolic);
  return {plane.b[0] * scale, plane.b[1] * scale, plane.b[2] * scale};
}

}  // namespace korvanis::events
