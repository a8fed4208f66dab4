/*
 * Turns positions, velocities and gravitational parameters into the angles, lengths and
 * probabilities that encounter detection needs. The routines hold no state and return plain
 * values, so they can be called in any order. The two Jacobi routines share pair_orbit, which
 * makes a small body's constant comparable with the constants at the collinear points. Inverse
 * sines and cosines get clamped arguments, because rounding can push a ratio just past 1 and
 * produce NaN.
 */
#include "events/geometry.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace korvanis::events {

namespace {

using detail::cross;
using detail::dot;
using detail::norm;

Vec3d sub(const Vec3d& a, const Vec3d& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

// Semi-major axis and mean motion of the pair's relative two-body orbit.
void pair_orbit(const Vec3d& primary_x, const Vec3d& primary_v, double gm_primary, const Vec3d& secondary_x,
                const Vec3d& secondary_v, double gm_secondary, double& a, double& n) {
  const double m = gm_primary + gm_secondary;
  const Vec3d dr = sub(secondary_x, primary_x), dv = sub(secondary_v, primary_v);
  // The vis-viva equation solved for a: separation 1, relative speed 1 and m = 1 give 1 / (2 - 1)
  // = 1. An unbound pair gives a negative a, hence the absolute value in the mean motion below.
  a = 1.0 / (2.0 / norm(dr) - dot(dv, dv) / m);
  n = std::sqrt(m / std::pow(std::fabs(a), 3));
}

// Newton's method on γ⁵ + c4 γ⁴ + c3 γ³ + c2 γ² + c1 γ + c0 from γ0.
double quintic_root(double c4, double c3, double c2, double c1, double c0, double gamma) {
  // Stops once a step is below 1e-14; after 50 steps the last iterate is returned with no sign
  // that it has not settled.
  for (int i = 0; i < 50; ++i) {
    const double f = ((((gamma + c4) * gamma + c3) * gamma + c2) * gamma + c1) * gamma + c0;
    const double df = (((5.0 * gamma + 4.0 * c4) * gamma + 3.0 * c3) * gamma + 2.0 * c2) * gamma + c1;
    const double step = f / df;
    gamma -= step;
    if (std::fabs(step) < 1e-14) break;
  }
  return gamma;
}

}  // namespace

std::optional<double> surface_radius_along(const forces::EncounterBody& body, const Vec3d& r) {
  if (!body.equatorial_radius || !body.polar_radius || !body.pole) return body.radius;
  const double a = *body.equatorial_radius, b = *body.polar_radius;
  const double d = norm(r);
  if (d < 1e-30) return a;
  const Vec3d& p = *body.pole;
  // The pole must be a unit vector, as it is not normalised here. Since s enters squared, r and -r
  // give the same radius: with a = 2 and b = 1, s = ±1 gives 1 and s = 0 gives 2.
  const double s = (r[0] * p[0] + r[1] * p[1] + r[2] * p[2]) / d;  // sine of the latitude
  const double c2 = std::max(0.0, 1.0 - s * s);
  return 1.0 / std::sqrt(c2 / (a * a) + s * s / (b * b));
}

double solar_disc_occultation_fraction(const Vec3d& to_sun, const Vec3d& to_body, double radius) {
  const double ds = norm(to_sun), db = norm(to_body);
  if (ds < 1e-30 || db < 1e-30) return 0.0;
  // Capping the ratio at 1 covers a viewpoint inside the sphere, whose apparent radius then
  // becomes π/2.
  const double as = std::asin(std::min(kSolarRadiusAu / ds, 1.0));
  const double ab = std::asin(std::min(radius / db, 1.0));
  const double theta = std::acos(std::clamp(dot(to_sun, to_body) / (ds * db), -1.0, 1.0));
  if (theta >= as + ab) return 0.0;
  // One disc lies inside the other: the Sun is fully hidden if its disc is not the larger,
  // otherwise the share is the ratio of areas, so a body of half the Sun's apparent radius hides
  // 0.25. Handling this first also keeps theta above zero for the divisions below.
  if (theta <= std::fabs(ab - as)) return as <= ab ? 1.0 : (ab / as) * (ab / as);
  const double c1 = std::clamp((as * as + theta * theta - ab * ab) / (2.0 * theta * as), -1.0, 1.0);
  const double c2 = std::clamp((theta * theta + ab * ab - as * as) / (2.0 * theta * ab), -1.0, 1.0);
  const double area = std::numbers::pi * as * as;
  if (area <= 0.0) return 0.0;
  const double k = (as + ab + theta) / 2.0;
  const double k2 = k * (k - as) * (k - ab) * (k - theta);
  // Two circular sectors minus the two triangles they share, whose joint area is 2√k2 by Heron's
  // formula. Equal radii separated by one radius give about 0.39 of the disc.
  const double lens = ab * ab * std::acos(c2) + as * as * std::acos(c1) - (k2 > 0.0 ? 2.0 * std::sqrt(k2) : 0.0);
  return std::clamp(lens / area, 0.0, 1.0);
}

std::optional<double> flight_path_angle(const Vec3d& r, const Vec3d& v) {
  const double nr = norm(r), nv = norm(v);
  if (nr < 1e-30 || nv < 1e-30) return std::nullopt;
  return std::asin(std::clamp(dot(r, v) / (nr * nv), -1.0, 1.0));
}

CrtbpJacobi jacobi_constant_crtbp(const Vec3d& x, const Vec3d& v, const Vec3d& primary_x, const Vec3d& primary_v,
                                  double gm_primary, const Vec3d& secondary_x, const Vec3d& secondary_v,
                                  double gm_secondary) {
  CrtbpJacobi out;
  double a = 0.0;
  pair_orbit(primary_x, primary_v, gm_primary, secondary_x, secondary_v, gm_secondary, a, out.mean_motion);
  const double m = gm_primary + gm_secondary;
  Vec3d bx, bv;
  for (int i = 0; i < 3; ++i) {
    bx[i] = (gm_primary * primary_x[i] + gm_secondary * secondary_x[i]) / m;
    bv[i] = (gm_primary * primary_v[i] + gm_secondary * secondary_v[i]) / m;
  }
  const Vec3d rho = sub(x, bx), nu = sub(v, bv);
  const Vec3d hp = cross(sub(secondary_x, primary_x), sub(secondary_v, primary_v));
  const double nh = norm(hp);
  // The unit normal of the pair's orbit; the pair needs a non-zero angular momentum for it to
  // exist.
  const Vec3d hhat = {hp[0] / nh, hp[1] / nh, hp[2] / nh};
  out.h_z = dot(cross(rho, nu), hhat);
  out.r1 = norm(sub(x, primary_x));
  out.r2 = norm(sub(x, secondary_x));
  // Uses the inertial velocity about the barycentre: the term 2 n h_z accounts for the rotation of
  // the frame, so no rotating coordinates are formed.
  out.c_j = 2.0 * out.mean_motion * out.h_z + 2.0 * (gm_primary / out.r1 + gm_secondary / out.r2) - dot(nu, nu);
  return out;
}

std::array<double, 2> jacobi_constants_l1_l2(const Vec3d& primary_x, const Vec3d& primary_v, double gm_primary,
                                             const Vec3d& secondary_x, const Vec3d& secondary_v, double gm_secondary) {
  const double mu = gm_secondary / (gm_primary + gm_secondary);
  double a = 0.0, n = 0.0;
  pair_orbit(primary_x, primary_v, gm_primary, secondary_x, secondary_v, gm_secondary, a, n);
  const double s = n * n * a * a;
  const double g0 = std::cbrt(mu / 3.0);
  const double g1 = quintic_root(-(3.0 - mu), 3.0 - 2.0 * mu, -mu, 2.0 * mu, -mu, g0);
  const double g2 = quintic_root(3.0 - mu, 3.0 - 2.0 * mu, -mu, -2.0 * mu, -mu, g0);
  const auto c = [&](double xi) {
    // Works in units of a, with the barycentre at 0, the primary at -mu and the secondary at 1 -
    // mu; s restores the physical units, so the result compares directly with c_j.
    return s * (xi * xi + 2.0 * (1.0 - mu) / std::fabs(xi + mu) + 2.0 * mu / std::fabs(xi - (1.0 - mu)));
  };
  return {c(1.0 - mu - g1), c(1.0 - mu + g2)};
}

double normal_cdf(double z) {
  if (z < -8.0) return 0.0;
  if (z > 8.0) return 1.0;
  const double sign = z >= 0.0 ? 0.5 : -0.5;
  const double t = 1.0 / (1.0 + 0.2316419 * std::fabs(z));
  const double p =
      t * (0.31938153 + t * (-0.356563782 + t * (1.781477937 + t * (-1.821255978 + 1.330274429 * t))));
  const double q = std::exp(-z * z / 2.0) / 2.5066282746310002 * p;
  // q is the tail beyond |z|, so this gives 1 - q for z >= 0 and q for z < 0.
  return ((1.0 - q) * 2.0 - 1.0) * sign + 0.5;
}

}  // namespace korvanis::events
