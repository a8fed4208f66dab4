/*
 * Guards the states that enter the topocentric difference and computes the parts of an observation
 * that work in plain doubles: second partials, distances, angles and the time span to propagate.
 * The checks run before any arithmetic and report through fault, while the numeric functions
 * signal an unusable input by an empty optional or a zero angle. The angles share one clamped arc
 * cosine, and the span rests on a distance bound taken from the orbit alone.
 */
#include "coords/observation_geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "text/fault.h"
#include "text/format.h"
#include "text/utf8.h"

namespace korvanis::coords {

// Also the last state check of check_topocentric_inputs, so a bad observer there is reported under
// the name Observer::position.
void check_observer_state(const ObserverState& observer) {
  if (observer.frame != Frame::ICRF) {
    fault(text::fill("Observer::position requires ICRF state (got {}); call .transform(Frame::ICRF, "
                     "Origin::SolarSystemBarycenter, &spk) first",
                     fmt_frame_debug(observer.frame)));
  }
  if (observer.origin != Origin::SolarSystemBarycenter) {
    fault(text::fill("Observer::position requires SSB-relative state (got {}); call .transform(Frame::ICRF, "
                     "Origin::SolarSystemBarycenter, &spk) first",
                     fmt_origin_debug(observer.origin)));
  }
}

void check_topocentric_inputs(Frame target_frame, const Origin& target_origin, const ObserverState& observer) {
  if (target_frame != Frame::ICRF) {
    fault(text::fill("topocentric_from_aberrated requires an ICRF aberrated state (got {})",
                     fmt_frame_debug(target_frame)));
  }
  if (target_origin != Origin::SolarSystemBarycenter) {
    fault(text::fill("topocentric_from_aberrated requires an SSB-relative aberrated state (got {})",
                     fmt_origin_debug(target_origin)));
  }
  check_observer_state(observer);
  // The view covers the whole fixed-size array; the zero bytes that fill a short code are
  // themselves valid UTF-8 and pass.
  const std::string_view code(reinterpret_cast<const char*>(observer.code.data()), observer.code.size());
  if (!text::is_utf8(code)) fault("observatory code is valid UTF-8");
}

namespace {

// The span's distance bound (AU) and its limits: GM_sun and its square
// (AU^3/day^2, DE440), the cap, the bound of non-Cartesian orbits and of
// unbound ones beyond their distance, the observer's allowance.
constexpr double kSpanGmSun = 0.00029591220828411956;
// Must change together with the constant above, or the eccentricity and the aphelion come out
// wrong.
constexpr double kSpanGmSunSquared = 8.756403501158415e-8;
constexpr double kSpanDistanceCap = 1000.0;
constexpr double kSpanDistanceElements = 50.0;
constexpr double kSpanUnboundExtra = 10.0;
constexpr double kSpanObserverAllowance = 1.5;
constexpr double kSpanLightTimes = 3.0;
constexpr double kSpanMinimumMargin = 0.05;  // day

double span_distance_bound(const Coordinate& orbit) {
  if (orbit.representation != Representation::Cartesian) return kSpanDistanceElements;
  const auto& e = orbit.elements;
  const math::Vec3<double> r{e[0], e[1], e[2]};
  const math::Vec3<double> v{e[3], e[4], e[5]};
  const double r_norm = std::sqrt(math::jet_vec3_norm_squared(r));
  // Specific orbital energy, negative for a bound orbit. A NaN state fails the test below and
  // returns NaN, which the caller's fmin replaces by the cap.
  const double energy = math::jet_vec3_norm_squared(v) / 2.0 - kSpanGmSun / r_norm;
  if (energy < 0.0) {
    const double a = -kSpanGmSun / (2.0 * energy);
    const double h2 = math::jet_vec3_norm_squared(math::jet_vec3_cross(r, v));
    // Rounding can push the radicand of a circular orbit just below zero, hence the fmax. For r =
    // 1 and v squared = GM, the energy is -GM/2, a = 1, the radicand 0 and the bound 1 AU.
    const double e_orbit = std::sqrt(std::fmax(0.0, 1.0 + 2.0 * energy * h2 / kSpanGmSunSquared));
    return a * (1.0 + e_orbit);  // aphelion
  }
  return r_norm + kSpanUnboundExtra;
}

// Points from b to a, so the vector from object to Sun is difference3(sun, object).
math::Vec3<double> difference3(const Vector3& a, const Vector3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

// Rounding can give parallel vectors a cosine slightly above 1, where acos would return NaN.
double clamped_angle(double cosine) { return std::acos(std::clamp(cosine, -1.0, 1.0)); }

}  // namespace

SphericalHessians spherical_hessians(const CartesianCoordinates<double>& topocentric) {
  using J2 = math::Jet2<6>;
  const auto s = direction_to_ra_dec(seeded_cartesian<J2>(topocentric));
  // This order fixes the observable index q of both output arrays.
  const J2* rows[6] = {&s.r, &s.lon, &s.lat, &s.vr, &s.vlon, &s.vlat};
  SphericalHessians out;
  for (int q = 0; q < 6; ++q) {
    const auto hess = rows[q]->hess();
    for (int i = 0; i < 6; ++i) {
      out.jacobian[q * 6 + i] = rows[q]->grad(i);
      for (int j = 0; j <= i; ++j) {
        // Only the lower triangle is read from packed storage and each value is written to both
        // halves: q = 1, i = 2, j = 0 fills elements 48 and 38.
        const double h = hess[math::packed2_index(i, j)];
        out.hessians[q * 36 + i * 6 + j] = h;
        out.hessians[q * 36 + j * 6 + i] = h;
      }
    }
  }
  return out;
}

ObservingAngles observing_angles(const Vector3& object, const Vector3& observer, const Vector3& sun) {
  // Both vectors of an angle start at its vertex: the object for the phase, the observer for the
  // elongation. With the Sun at 0, the observer at 1 and the object at 2 on one axis, the phase is
  // 0 and the elongation pi.
  const auto object_to_sun = difference3(sun, object);
  const auto object_to_observer = difference3(observer, object);
  const auto observer_to_sun = difference3(sun, observer);
  const auto observer_to_object = difference3(object, observer);
  ObservingAngles out;
  const double r = std::sqrt(math::jet_vec3_norm_squared(object_to_sun));
  const double delta = std::sqrt(math::jet_vec3_norm_squared(object_to_observer));
  out.heliocentric_distance = r;
  out.observer_distance = delta;
  const double r_delta = r * delta;
  // Written as a negation so that a NaN product enters the branch instead of passing for the
  // zero-distance case.
  if (!(r_delta <= 0.0)) {
    out.phase_angle = clamped_angle(math::jet_vec3_dot(object_to_sun, object_to_observer) / r_delta);
  }
  const double sun_delta = std::sqrt(math::jet_vec3_norm_squared(observer_to_sun)) * delta;
  if (!(sun_delta <= 0.0)) {
    out.elongation = clamped_angle(math::jet_vec3_dot(observer_to_sun, observer_to_object) / sun_delta);
  }
  return out;
}

std::optional<double> lunar_elongation(const Vector3& moon, const Vector3& observer, double ra, double dec) {
  const auto to_moon = difference3(moon, observer);
  const double n2 = math::jet_vec3_norm_squared(to_moon);
  // A NaN position also fails this test and gives none.
  if (!(n2 > 0.0)) return std::nullopt;
  const double n = std::sqrt(n2);
  const math::Vec3<double> unit{to_moon[0] / n, to_moon[1] / n, to_moon[2] / n};
  const math::Vec3<double> direction{std::cos(dec) * std::cos(ra), std::cos(dec) * std::sin(ra), std::sin(dec)};
  return clamped_angle(math::jet_vec3_dot(unit, direction));
}

std::optional<PropagationSpan> ephemeris_propagation_span(const Coordinate& orbit,
                                                          std::span<const time::Epoch> epochs) {
  // Starting from opposite infinities lets the first usable epoch replace both; an empty or
  // all-NaN list leaves them and is refused after the loop.
  double first = std::numeric_limits<double>::infinity();
  double last = -std::numeric_limits<double>::infinity();
  for (const time::Epoch& epoch : epochs) {
    const auto tdb = epoch.to_tdb();
    if (!tdb) return std::nullopt;
    if (std::isnan(tdb->mjd)) continue;
    first = std::fmin(first, tdb->mjd);
    last = std::fmax(last, tdb->mjd);
  }
  if (!std::isfinite(first) || !std::isfinite(last)) return std::nullopt;
  const double distance = std::fmin(span_distance_bound(orbit), kSpanDistanceCap);
  // A 1 AU bound gives 3 * 2.5 / 173.14 = 0.043 day, raised to 0.05; the 1000 AU cap limits the
  // margin to about 17.35 days.
  const double margin =
      std::fmax(kSpanLightTimes * (distance + kSpanObserverAllowance) / kSpeedOfLightAuDay, kSpanMinimumMargin);
  return PropagationSpan{time::Epoch::tdb(first - margin), time::Epoch::tdb(last)};
}

}  // namespace korvanis::coords
