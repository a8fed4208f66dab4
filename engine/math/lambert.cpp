#include "math/lambert.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "math/kepler.h"
#include "math/kepler_internal.h"
#include "text/format.h"

namespace korvanis::math {

namespace {

constexpr double kTiny = 1e-30;
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kSmallZ = 1e-10;
constexpr double kSqrt2Over40 = 0.035355339059327376;

struct Geometry {
  double r1, r2, sin_dtheta, a;
};

// y(z); sqrt(C) counts as 0 for C <= 0, and below 1e-30 the division is skipped.
double y_of(const Geometry& g, double z, double c, double s) noexcept {
  const double sqrt_c = c > 0.0 ? std::sqrt(c) : 0.0;
  const double term = g.a * (z * s - 1.0);
  return g.r1 + g.r2 + (sqrt_c <= kTiny ? term : term / sqrt_c);
}

// C and S alone: the iteration spends most of its time here and needs neither
// c0, c1 nor c4, c5. 1 - cos s is taken as 2 sin^2(s/2) (and cosh s - 1 as
// 2 sinh^2(s/2)): near z = 4 pi^2 N^2, where C vanishes and long arcs and
// whole revolutions live, the difference would lose all its digits.
struct Stumpff23 {
  double c, s;
};
Stumpff23 c2_c3(double z) noexcept {
  using kepler_detail::kInvFact;
  if (std::fabs(z) < kepler_detail::kSeriesThreshold) {
    double c = kInvFact[14], s = kInvFact[15];
    for (int j = 5; j >= 0; --j) {
      c = kInvFact[2 + 2 * j] - z * c;
      s = kInvFact[3 + 2 * j] - z * s;
    }
    return {c, s};
  }
  if (z > 0.0) {
    const double r = std::sqrt(z);
    const double half = std::sin(0.5 * r);
    return {2.0 * half * half / z, (1.0 - std::sin(r) / r) / z};
  }
  if (z < 0.0) {
    const double r = std::sqrt(-z);
    const double half = std::sinh(0.5 * r);
    return {-2.0 * half * half / z, (1.0 - std::sinh(r) / r) / z};
  }
  return {kInvFact[2], kInvFact[3]};
}

// One Newton evaluation at a z with y >= 0: F'(z) in the closed form of the
// iteration (its z -> 0 limit below 1e-10) and F(z), with y/C taken as y in F
// where C vanishes. F and F' share (y/C)^(3/2) and sqrt(y), each computed once.
struct Newton {
  double slope, f;
};
Newton newton_at(const Geometry& g, double z, double c, double s, double y, double sqrt_mu_dt) noexcept {
  const double sqrt_y = std::sqrt(y);
  const double cubed = std::pow(y / c, 1.5);
  Newton out;
  if (std::fabs(z) > kSmallZ) {
    out.slope = cubed * ((c - 3.0 * s / (2.0 * c)) / (2.0 * z) + 3.0 * s * s / (4.0 * c)) +
                (g.a / 8.0) * (3.0 * s * sqrt_y / c + g.a * std::sqrt(c / y));
  } else {
    out.slope = kSqrt2Over40 * std::pow(y, 1.5) + (g.a / 8.0) * (sqrt_y + g.a * std::sqrt(1.0 / (2.0 * y)));
  }
  out.f = (std::fabs(c) <= kTiny ? std::pow(y, 1.5) : cubed) * s + g.a * sqrt_y - sqrt_mu_dt;
  return out;
}

// C, S and their derivatives in z at the converged z.
struct CS {
  double c, s, dc, ds;
};
CS c_and_s(double z) noexcept {
  if (std::fabs(z) < kepler_detail::kSeriesThreshold) {
    const StumpffValues<double> v = stumpff_c2_c3(z);
    StumpffValues<double> d[3];
    stumpff_derivatives(z, v, d);
    return {v.c2, v.c3, d[0].c2, d[0].c3};
  }
  if (z > 0.0) {
    const double s = std::sqrt(z);
    const double sn = std::sin(s), cs = std::cos(s);
    const double half = std::sin(0.5 * s);
    const double c = 2.0 * half * half / z;
    const double st = (1.0 - sn / s) / z;
    return {c, st, (sn / (2.0 * s) - c) / z, ((sn / s - cs) / (2.0 * s * s) - st) / z};
  }
  if (z < 0.0) {
    const double s = std::sqrt(-z);
    const double sh = std::sinh(s), ch = std::cosh(s);
    const double half = std::sinh(0.5 * s);
    const double c = -2.0 * half * half / z;
    const double st = (1.0 - sh / s) / z;
    return {c, st, (sh / (2.0 * s) - c) / z, ((ch - sh / s) / (2.0 * s * s) - st) / z};
  }
  return {0.5, 1.0 / 6.0, 0.0, 0.0};
}

// Past this z of a hyperbolic arc sinh overflows; an arc still too slow there
// is faster than any double can describe.
constexpr double kMostHyperbolicZ = -700.0 * 700.0;
// Below this |sin(dtheta)| the plane of the transfer, r1 x r2, is rounding
// noise (its direction is known to about 1e-16/|sin|), and so are the
// velocities across it: the positions count as lying on one line.
constexpr double kCollinear = 1e-10;
constexpr double kFourPiSquared = 4.0 * std::numbers::pi * std::numbers::pi;
// Halvings of the search for the shortest arc of N revolutions: the range of z
// is below 4 pi^2 (2N + 1) wide, so 64 reach adjacent doubles.
constexpr int kMinimumSearchSteps = 64;

// The time equation at one z: where it is defined, sqrt(mu) t(z) and F'(z).
struct Point {
  enum class Where { Below, Defined, Above } where;  // y < 0: t -> 0; C <= 0: t -> infinity
  double scaled_time = 0.0, slope = 0.0;
};
Point point_at(const Geometry& g, double z, double sqrt_mu_dt) noexcept {
  const Stumpff23 st = c2_c3(z);
  if (!(st.c > 0.0)) return {Point::Where::Above};
  const double y = y_of(g, z, st.c, st.s);
  if (y < 0.0) return {Point::Where::Below};
  const Newton at = newton_at(g, z, st.c, st.s, y, sqrt_mu_dt);
  return {Point::Where::Defined, at.f + sqrt_mu_dt, at.slope};
}

}  // namespace

LambertDirection short_way(const Vec3<double>& first, const Vec3<double>& second) noexcept {
  return jet_vec3_cross(first, second)[2] < 0.0 ? LambertDirection::Retrograde : LambertDirection::Prograde;
}

std::string to_string(const LambertError& error) {
  switch (error.kind) {
    case LambertError::Kind::DegenerateGeometry:
      return "degenerate Lambert geometry: a position of zero length, two positions on one line through the centre "
             "(a transfer of 0 or 180 degrees), or a vanishing Lagrange coefficient g";
    case LambertError::Kind::NotConverged:
      return text::fill("the Lambert iteration did not converge in {} evaluations (last z = {})",
                        text::integer(error.max_evaluations), text::plain(error.last_z));
    case LambertError::Kind::NoTransfer:
      return text::fill("no Lambert arc of {} revolutions is that short: the shortest takes {}",
                        text::integer(error.revolutions), text::plain(error.shortest_time));
    case LambertError::Kind::NegativeY:
      break;
  }
  return "the converged Lambert solution has y < 0, so no transfer velocities exist";
}

std::expected<LambertSolution, LambertError> kepler_universal_series_f64(const Vec3<double>& first,
                                                                         const Vec3<double>& second,
                                                                         std::uint64_t max_evaluations, double dt,
                                                                         double mu, double tolerance,
                                                                         const LambertArc& arc) noexcept {
  const LambertError degenerate{LambertError::Kind::DegenerateGeometry, 0, 0.0};
  Geometry g{};
  g.r1 = std::sqrt(jet_vec3_norm_squared(first));
  g.r2 = std::sqrt(jet_vec3_norm_squared(second));
  if (g.r1 < kTiny || g.r2 < kTiny) return std::unexpected(degenerate);
  const double cos_dtheta = std::clamp(jet_vec3_dot(first, second) / (g.r1 * g.r2), -1.0, 1.0);
  g.sin_dtheta = std::sqrt(1.0 - cos_dtheta * cos_dtheta);
  if (!(g.sin_dtheta >= kCollinear)) return std::unexpected(degenerate);
  // The arc's sense about +z: against the sense of first x second it goes the
  // long way round, and sin(dtheta) < 0.
  if (short_way(first, second) != arc.direction) g.sin_dtheta = -g.sin_dtheta;
  g.a = g.sin_dtheta * std::sqrt(g.r1 * g.r2 / (1.0 - cos_dtheta));
  if (std::fabs(g.a) < kTiny) return std::unexpected(degenerate);
  if (!(dt > 0.0) || !(mu > 0.0) || !std::isfinite(dt * mu)) return std::unexpected(degenerate);

  const double sqrt_mu = std::sqrt(mu);
  const double sqrt_mu_dt = sqrt_mu * dt;
  const double n_revs = static_cast<double>(arc.revolutions);
  // The bracket [lo, hi] of z, and whether t rises with z inside it.
  double lo, hi, z;
  bool rising = true;
  if (arc.revolutions == 0) {
    lo = -kInfinity, hi = kFourPiSquared, z = 0.0;
  } else {
    // The shortest arc of N revolutions, where F' changes sign.
    double left = kFourPiSquared * n_revs * n_revs, right = kFourPiSquared * (n_revs + 1.0) * (n_revs + 1.0);
    for (int k = 0; k < kMinimumSearchSteps; ++k) {
      const double mid = 0.5 * (left + right);
      if (mid <= left || mid >= right) break;
      const Point p = point_at(g, mid, sqrt_mu_dt);
      if (p.where == Point::Where::Defined && p.slope < 0.0) left = mid;
      else right = mid;
    }
    const double z_min = 0.5 * (left + right);
    const Point shortest = point_at(g, z_min, sqrt_mu_dt);
    if (shortest.where != Point::Where::Defined) return std::unexpected(degenerate);
    if (shortest.scaled_time > sqrt_mu_dt) {
      LambertError none{LambertError::Kind::NoTransfer, 0, 0.0};
      none.revolutions = arc.revolutions;
      none.shortest_time = shortest.scaled_time / sqrt_mu;
      return std::unexpected(none);
    }
    if (arc.branch == LambertBranch::Left) {
      lo = kFourPiSquared * n_revs * n_revs, hi = z_min, rising = false;
    } else {
      lo = z_min, hi = kFourPiSquared * (n_revs + 1.0) * (n_revs + 1.0);
    }
    z = 0.5 * (lo + hi);
  }

  // Safeguarded Newton on ln t(z) - ln dt. Every evaluation moves one end of
  // the bracket to z: below the root when t(z) < dt on a rising side (or where
  // y < 0), above it otherwise.
  std::uint64_t converged_at = 0;
  for (std::uint64_t n = 1; n <= max_evaluations; ++n) {
    const Point p = point_at(g, z, sqrt_mu_dt);
    const bool short_of = p.where == Point::Where::Below ||
                          (p.where == Point::Where::Defined && p.scaled_time < sqrt_mu_dt);
    if ((short_of && rising) || (!short_of && !rising && p.where != Point::Where::Above)) lo = z;
    else hi = z;
    double next;
    bool newton = false;
    if (p.where == Point::Where::Defined && p.scaled_time > 0.0 && std::fabs(p.slope) >= kTiny) {
      const double step = p.scaled_time * std::log(p.scaled_time / sqrt_mu_dt) / p.slope;
      if (std::fabs(step) < tolerance) {
        z = std::clamp(z - step, lo, hi);
        converged_at = n;
        break;
      }
      next = z - step;
      newton = next > std::fmax(lo, kMostHyperbolicZ) && next < hi;
    }
    if (!newton) {
      // Without a lower end yet, reach down geometrically into the hyperbolic
      // range; the edge of doubles ends the search.
      if (lo == -kInfinity) {
        if (z <= kMostHyperbolicZ) {
          LambertError none{LambertError::Kind::NoTransfer, 0, 0.0};
          none.shortest_time = p.where == Point::Where::Defined ? p.scaled_time / sqrt_mu : 0.0;
          return std::unexpected(none);
        }
        next = std::fmax(kMostHyperbolicZ, std::fmin(z, hi) - std::fmax(1.0, 3.0 * std::fabs(z)));
      } else {
        next = 0.5 * (lo + hi);
      }
    }
    // A bracket closed to adjacent doubles is as converged as z can be.
    if (next == z || (lo > -kInfinity && std::nextafter(lo, hi) >= hi)) {
      converged_at = n;
      break;
    }
    z = next;
  }
  if (converged_at == 0) return std::unexpected(LambertError{LambertError::Kind::NotConverged, max_evaluations, z});

  // The exact slope at the final z, from the derivatives of C and S.
  const CS cs = c_and_s(z);
  const double y = y_of(g, z, cs.c, cs.s);
  const double sqrt_c = std::sqrt(cs.c);
  const double dy = g.a * (cs.s + z * cs.ds) / sqrt_c - g.a * (z * cs.s - 1.0) * cs.dc / (2.0 * std::pow(cs.c, 1.5));
  const double y_over_c = y / cs.c;
  const double slope = g.a * dy / (2.0 * std::sqrt(y)) +
                       1.5 * std::sqrt(y_over_c) * ((dy - cs.dc * y_over_c) / cs.c) * cs.s +
                       std::pow(y_over_c, 1.5) * cs.ds;
  return LambertSolution{z, slope, g.a, g.sin_dtheta, g.r1, g.r2, converged_at};
}

std::expected<LambertVelocities, LambertError> kepler_state_f64(const Vec3<double>& first, const Vec3<double>& second,
                                                                std::uint64_t max_evaluations, double dt, double mu,
                                                                double tolerance, const LambertArc& arc) noexcept {
  const auto solved = kepler_universal_series_f64(first, second, max_evaluations, dt, mu, tolerance, arc);
  if (!solved) return std::unexpected(solved.error());
  const Geometry g{solved->r1, solved->r2, solved->sin_transfer_angle, solved->a_coefficient};
  const Stumpff23 st = c2_c3(solved->z);
  const double y = y_of(g, solved->z, st.c, st.s);
  if (y < 0.0) return std::unexpected(LambertError{LambertError::Kind::NegativeY, 0, 0.0});
  const double lagrange_g = g.a * std::sqrt(y / mu);
  if (std::fabs(lagrange_g) < kTiny) {
    return std::unexpected(LambertError{LambertError::Kind::DegenerateGeometry, 0, 0.0});
  }
  const double f = 1.0 - y / g.r1;
  const double g_dot = 1.0 - y / g.r2;
  LambertVelocities out;
  for (int k = 0; k < 3; ++k) {
    out.v1[k] = (second[k] - f * first[k]) / lagrange_g;
    out.v2[k] = (g_dot * second[k] - first[k]) / lagrange_g;
  }
  out.iterations = solved->iterations;
  return out;
}

}  // namespace korvanis::math
