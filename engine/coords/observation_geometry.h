// Geometry of one observation once its light time is known: the topocentric
// state of a light-time-corrected barycentric state and its direction (range,
// right ascension, declination and their rates) with first and second partials,
// the observing angles (phase, elongation, lunar elongation), the two radar
// observables (round-trip delay and Doppler shift) with the Shapiro delay of
// each leg in the Sun's field, and the span an ephemeris run must cover.
//
// Everything is ICRF and barycentric, AU, AU/day, MJD TDB and radians, written
// once over the scalar S (double or a jet) where partials are wanted: the
// partials of the results are those the caller seeded into the states. No
// stellar aberration is applied anywhere here; the state handed in is already
// the one to observe.
//
// Constants: c = 173.1446326742403 AU/day and 1/c = 0.005775518331436996 day/AU
// (IAU 2012 astronomical unit, SI speed of light); 2 GM_sun / c^3 =
// 1.140159941938267e-10 day for the Shapiro delay (Shapiro 1964, with the
// IAU 2015 nominal solar mass parameter); GM_sun = 0.00029591220828411956
// AU^3/day^2 (DE440) for the span.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>

#include "coords/coordinate.h"
#include "coords/element_sets.h"
#include "coords/frame.h"
#include "coords/observer.h"
#include "coords/origin.h"
#include "math/jet.h"
#include "math/jet_vec3.h"
#include "time/epoch.h"

namespace korvanis::coords {

inline constexpr double kSpeedOfLightAuDay = 173.1446326742403;
inline constexpr double kInverseSpeedOfLight = 0.005775518331436996;  // day/AU
inline constexpr double kShapiroScaleDays = 1.140159941938267e-10;    // 2 GM_sun / c^3
inline constexpr double kFullTurn = 6.283185307179586;

// A Cartesian state on S labelled like a coordinate state.
template <class S>
struct JetStateRecord {
  double epoch = 0.0;  // MJD in `scale`
  time::TimeScale scale = time::TimeScale::TDB;
  Origin origin = Origin::SolarSystemBarycenter;
  std::array<S, 6> state{};  // x, y, z, vx, vy, vz: AU, AU/day
  Frame frame = Frame::ICRF;
};

// Faults unless the target is a barycentric ICRF state and the observer a
// barycentric ICRF state with a UTF-8 code; the checks run in that order.
void check_topocentric_inputs(Frame target_frame, const Origin& target_origin, const ObserverState& observer);
// Faults unless the observer is a barycentric ICRF state (frame first).
void check_observer_state(const ObserverState& observer);

// Object minus observer, ICRF: the object's position and velocity at emission
// (a light-time-corrected state) less the observer's at reception. The result
// carries the observer's epoch with its own time scale and the observatory
// origin of the observer's code.
template <class S>
CartesianCoordinates<S> topocentric_from_aberrated(const JetStateRecord<S>& target, const ObserverState& observer) {
  check_topocentric_inputs(target.frame, target.origin, observer);
  CartesianCoordinates<S> out;
  out.t = observer.epoch;
  out.x = target.state[0] - observer.position[0];
  out.y = target.state[1] - observer.position[1];
  out.z = target.state[2] - observer.position[2];
  out.vx = target.state[3] - observer.velocity[0];
  out.vy = target.state[4] - observer.velocity[1];
  out.vz = target.state[5] - observer.velocity[2];
  out.frame = Frame::ICRF;
  out.origin = Origin::observatory(observer.code);
  return out;
}

// Range, right ascension (lon), declination (lat) and their rates (AU, rad,
// AU/day, rad/day) of a Cartesian state, whose epoch, frame and origin are
// carried over; the coordinate transforms use it for the spherical set too.
// The right ascension lies in [0, 2pi): the wrap moves the value only, the
// partials stay those of atan2. Its rate is d(RA)/dt, not multiplied by
// cos(Dec). Along the pole (x = y = 0) both angular rates are 0; at range 0 the
// declination and every rate are 0 and the partials of the range not finite.
// Seeded with the identity, first-order jets give the 6x6 Jacobian and
// Jet2<6> adds the Hessians (`spherical_hessians`).
template <class S>
SphericalCoordinates<S> direction_to_ra_dec(const CartesianCoordinates<S>& c) {
  using math::asin;
  using math::atan2;
  using math::sqrt;
  SphericalCoordinates<S> s{c.t, {}, {}, {}, {}, {}, {}, c.frame, c.origin};
  const S rho2 = c.x * c.x + c.y * c.y + c.z * c.z;
  s.r = sqrt(rho2);
  s.lon = atan2(c.y, c.x);
  if (math::value_of(s.lon) < 0.0) s.lon = s.lon + kFullTurn;
  const bool away_from_origin = !(math::value_of(rho2) == 0.0);  // NaN counts as away
  if (away_from_origin) {
    s.lat = asin(c.z / s.r);
    s.vr = (c.x * c.vx + c.y * c.vy + c.z * c.vz) / s.r;
  } else {
    s.lat = S(0.0);
    s.vr = S(0.0);
  }
  if (!(math::value_of(c.x) == 0.0) || !(math::value_of(c.y) == 0.0)) {
    const S xy2 = c.x * c.x + c.y * c.y;
    s.vlon = (c.x * c.vy - c.y * c.vx) / xy2;
    s.vlat = away_from_origin ? (c.vz - c.z * s.vr / s.r) / sqrt(xy2) : S(0.0);
  } else {
    s.vlon = S(0.0);
    s.vlat = S(0.0);
  }
  return s;
}

// `c` with component k as jet variable k (unit partial), for the Jacobian and
// Hessians of what is computed from it.
template <class J>
CartesianCoordinates<J> seeded_cartesian(const CartesianCoordinates<double>& c) {
  return {c.t,
          J::variable(c.x, 0),
          J::variable(c.y, 1),
          J::variable(c.z, 2),
          J::variable(c.vx, 3),
          J::variable(c.vy, 4),
          J::variable(c.vz, 5),
          c.frame,
          c.origin};
}

// The second partials of (rho, RA, Dec, rho rate, RA rate, Dec rate) with
// respect to the six components of a topocentric Cartesian state, the same
// formulas evaluated on Jet2<6>: `hessians` holds six full symmetric 6x6
// matrices, observable index first (element [q * 36 + i * 6 + j]), and
// `jacobian` the first partials (row = observable).
struct SphericalHessians {
  std::array<double, 216> hessians{};
  std::array<double, 36> jacobian{};
};
SphericalHessians spherical_hessians(const CartesianCoordinates<double>& topocentric);

// The distances and angles of one observation, from barycentric positions
// (AU, one frame) of the object at emission, the observer and the Sun.
struct ObservingAngles {
  double heliocentric_distance = 0.0;  // Sun to object
  double observer_distance = 0.0;      // observer to object
  double phase_angle = 0.0;            // Sun-object-observer, 0 when a distance is 0
  double elongation = 0.0;             // Sun-observer-object, 0 when a distance is 0
};
ObservingAngles observing_angles(const Vector3& object, const Vector3& observer, const Vector3& sun);

// The Moon-observer-object angle, with the object's direction given by right
// ascension and declination (rad); none when the Moon and the observer coincide.
std::optional<double> lunar_elongation(const Vector3& moon, const Vector3& observer, double ra, double dec);

// The epochs (TDB) over which an orbit must be propagated so that every light
// time of the requests reaches back onto the trajectory: from the earliest
// request less a margin to the latest request. The margin is three light
// times over a bound on the object's distance from the Sun (the aphelion of a
// bound Cartesian state, |r| + 10 AU otherwise, 50 AU for other element sets,
// capped at 1000 AU) plus 1.5 AU for the observer, and at least 0.05 day. NaN
// epochs are skipped; none without a finite earliest and latest epoch, or when
// an epoch has no TDB value (an invalid UTC one).
struct PropagationSpan {
  time::Epoch start;
  time::Epoch end;
};
std::optional<PropagationSpan> ephemeris_propagation_span(const Coordinate& orbit, std::span<const time::Epoch> epochs);

// Range and range rate of the leg between two states (position then velocity).
template <class S>
struct LegGeometry {
  S rho{}, rho_dot{};
};
template <class S>
LegGeometry<S> range_and_rate(const std::array<S, 6>& a, const std::array<S, 6>& b) {
  using math::sqrt;
  std::array<S, 3> d, w;
  for (int i = 0; i < 3; ++i) {
    d[i] = a[i] - b[i];
    w[i] = a[i + 3] - b[i + 3];
  }
  LegGeometry<S> out;
  out.rho = sqrt(math::jet_vec3_norm_squared(d));
  out.rho_dot = math::jet_vec3_dot(d, w) / out.rho;
  return out;
}

// The distance of a from the fixed point p.
template <class S>
S distance_from_point(const std::array<S, 3>& a, const std::array<double, 3>& p) {
  using math::sqrt;
  std::array<S, 3> d;
  for (int i = 0; i < 3; ++i) d[i] = a[i] - p[i];
  return sqrt(math::jet_vec3_norm_squared(d));
}

// Relativistic delay (day) of a signal between positions a and b passing the
// Sun, from their distances r_a and r_b from the Sun and r_ab between them:
// 2GM/c^3 ln((r_a + r_b + r_ab) / (r_a + r_b - r_ab)).
template <class S>
S shapiro_delay_of_distances(const S& r_a, const S& r_b, const S& r_ab) {
  using math::ln;
  const S sum = r_a + r_b;
  return ln((sum + r_ab) / (sum - r_ab)) * kShapiroScaleDays;
}

// The same from the positions, with the Sun at `sun`.
template <class S>
S shapiro_delay(const std::array<S, 3>& a, const std::array<S, 3>& b, const std::array<double, 3>& sun) {
  using math::sqrt;
  std::array<S, 3> ab;
  for (int i = 0; i < 3; ++i) ab[i] = a[i] - b[i];
  return shapiro_delay_of_distances(distance_from_point(a, sun), distance_from_point(b, sun),
                                    sqrt(math::jet_vec3_norm_squared(ab)));
}

// Round-trip delay (s) and Doppler shift (unit of f) of a signal sent from
// `transmitter`, reflected by `target` and received at `receiver`, with the
// Sun at `sun` for both legs. The received frequency is f (c - rho_dot_up) /
// (c + rho_dot_down), so a receding target gives a negative shift. The legs'
// lengths and the target's distance from the Sun serve both the ranges and
// the Shapiro delays: a length computed from either end is the same number.
template <class S>
struct RoundTrip {
  S delay{}, doppler{};
};
template <class S>
RoundTrip<S> radar_round_trip(const std::array<S, 6>& target, const std::array<S, 6>& transmitter,
                              const std::array<S, 6>& receiver, const std::array<double, 3>& sun, double frequency) {
  const LegGeometry<S> up = range_and_rate(target, transmitter);
  const LegGeometry<S> down = range_and_rate(target, receiver);
  const std::array<S, 3> tx{transmitter[0], transmitter[1], transmitter[2]};
  const std::array<S, 3> x{target[0], target[1], target[2]};
  const std::array<S, 3> rx{receiver[0], receiver[1], receiver[2]};
  const S r_x = distance_from_point(x, sun);
  const S s_up = shapiro_delay_of_distances(distance_from_point(tx, sun), r_x, up.rho);
  const S s_down = shapiro_delay_of_distances(r_x, distance_from_point(rx, sun), down.rho);
  RoundTrip<S> out;
  out.delay = ((up.rho + down.rho) * kInverseSpeedOfLight + s_up + s_down) * 86400.0;
  out.doppler = (up.rho_dot + down.rho_dot) * (-frequency * kInverseSpeedOfLight) /
                (down.rho_dot * kInverseSpeedOfLight + 1.0);
  return out;
}

}  // namespace korvanis::coords
