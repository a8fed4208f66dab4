// The geometric routines of the detectors and of the impact probability: the
// surface radius of an ellipsoidal body along a direction, the share of the
// solar disc a body hides, the flight-path angle, the Jacobi constants of a
// body pair at L1 and L2, and the normal distribution function.
//
// Units: AU, AU/day, AU³/day²; angles in radians.
#pragma once

#include <array>
#include <cmath>
#include <optional>

#include "forces/encounter_body.h"

namespace korvanis::events {

using Vec3d = std::array<double, 3>;

// 3-vector arithmetic of the geometric routines and the B-plane.
namespace detail {

inline double dot(const Vec3d& a, const Vec3d& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline double norm(const Vec3d& a) { return std::sqrt(dot(a, a)); }
inline Vec3d cross(const Vec3d& a, const Vec3d& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

}  // namespace detail

// The Sun's radius, 695700 km (IAU 2015 nominal value).
inline constexpr double kSolarRadiusAu = 0.004650467260962158;
// The atmosphere above an ellipsoidal body's surface: 100 km.
inline constexpr double kAtmosphereOffsetAu = 6.684587122268446e-7;

// The radius of the body's ellipsoid (equatorial a, polar b, axis along the
// body's pole in the integration frame) along r, which is in that same frame.
// A body without the two radii or its pole gives its mean radius; none without
// that either. |r| below 1e-30 gives a.
std::optional<double> surface_radius_along(const forces::EncounterBody& body, const Vec3d& r);

// The share of the solar disc hidden by a sphere of radius `radius` centred at
// `to_body`, seen from the origin, the Sun's centre being at `to_sun`: disc
// areas in the small-angle form, the partial overlap from the lens of two
// circles of apparent radii α_s, α_b at separation θ. In [0, 1].
double solar_disc_occultation_fraction(const Vec3d& to_sun, const Vec3d& to_body, double radius);

// asin(r·v / (|r| |v|)), negative while descending; none when |r| or |v| is
// below 1e-30.
std::optional<double> flight_path_angle(const Vec3d& r, const Vec3d& v);

// The small body's Jacobi constant in the pair (primary, secondary), with the
// pair's mean motion, the distances to both and the normal angular momentum
// about the pair's barycentre.
struct CrtbpJacobi {
  double c_j = 0.0;
  double mean_motion = 0.0;
  double r1 = 0.0;
  double r2 = 0.0;
  double h_z = 0.0;
};
CrtbpJacobi jacobi_constant_crtbp(const Vec3d& x, const Vec3d& v, const Vec3d& primary_x, const Vec3d& primary_v,
                                  double gm_primary, const Vec3d& secondary_x, const Vec3d& secondary_v,
                                  double gm_secondary);

// The Jacobi constants at the pair's collinear points L1 and L2, scaled to the
// pair's actual separation and mean motion: Newton's method on the quintics of
// the distances γ1, γ2 from the secondary (Szebehely 1967, §4.5), started at
// cbrt(μ/3).
std::array<double, 2> jacobi_constants_l1_l2(const Vec3d& primary_x, const Vec3d& primary_v, double gm_primary,
                                             const Vec3d& secondary_x, const Vec3d& secondary_v, double gm_secondary);

// The standard normal distribution function by Abramowitz and Stegun 26.2.17
// (absolute error below 7.5e-8); 0 below −8, 1 above 8.
double normal_cdf(double z);

}  // namespace korvanis::events
