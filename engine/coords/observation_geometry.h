// Geometry of one observation once its light time is known: the topocentric
// direction of a light-time-corrected barycentric state, and the two radar
// observables (round-trip delay and Doppler shift) with the Shapiro delay of
// each leg in the Sun's field.
//
// Everything is ICRF and barycentric, AU, AU/day, MJD TDB and radians, written
// once over the scalar S (double or a first-order jet): the partials of the
// results are those the caller seeded into the states. No stellar aberration is
// applied anywhere here; the state handed in is already the one to observe.
//
// Constants: c = 173.1446326742403 AU/day and 1/c = 0.005775518331436996 day/AU
// (IAU 2012 astronomical unit, SI speed of light); 2 GM_sun / c^3 =
// 1.140159941938267e-10 day for the Shapiro delay (Shapiro 1964, with the
// IAU 2015 nominal solar mass parameter).
#pragma once

#include <array>
#include <cmath>
#include <cstdint>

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

// Object minus observer seen as range, right ascension, declination and their
// rates (AU, rad, AU/day, rad/day), at the observer's epoch, ICRF.
template <class S>
struct TopocentricState {
  time::Epoch epoch;
  ObsCode code{};
  S rho{}, ra{}, dec{}, rho_dot{}, ra_dot{}, dec_dot{};
};

// Faults unless the target is a barycentric ICRF state and the observer a
// barycentric ICRF state with a UTF-8 code; the checks run in that order.
void check_topocentric_inputs(Frame target_frame, const Origin& target_origin, const ObserverState& observer);
// Faults unless the observer is a barycentric ICRF state (frame first).
void check_observer_state(const ObserverState& observer);

// Range, direction and rates of `target` (a light-time-corrected state) from
// `observer`. Right ascension is in [0, 2pi) (the wrap moves the value only);
// along the pole the declination is +-pi/2 and the right-ascension rate 0.
template <class S>
TopocentricState<S> topocentric_from_aberrated(const JetStateRecord<S>& target, const ObserverState& observer) {
  using math::asin;
  using math::atan2;
  using math::sqrt;
  check_topocentric_inputs(target.frame, target.origin, observer);
  std::array<S, 3> d, w;
  for (int i = 0; i < 3; ++i) {
    d[i] = target.state[i] - observer.position[i];
    w[i] = target.state[i + 3] - observer.velocity[i];
  }
  TopocentricState<S> out;
  out.epoch = observer.epoch;
  out.code = observer.code;
  const S rho2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
  out.rho = sqrt(rho2);
  out.ra = atan2(d[1], d[0]);
  if (math::value_of(out.ra) < 0.0) out.ra = out.ra + kFullTurn;
  const bool zero_range = math::value_of(rho2) == 0.0;
  out.dec = zero_range ? S(0.0) : asin(d[2] / out.rho);
  out.rho_dot = zero_range ? S(0.0) : (d[0] * w[0] + d[1] * w[1] + d[2] * w[2]) / out.rho;
  const S xy2 = d[0] * d[0] + d[1] * d[1];
  const bool on_pole = math::value_of(d[0]) == 0.0 && math::value_of(d[1]) == 0.0;
  out.ra_dot = on_pole ? S(0.0) : (d[0] * w[1] - d[1] * w[0]) / xy2;
  out.dec_dot = on_pole || zero_range ? S(0.0) : (w[2] - d[2] * out.rho_dot / out.rho) / sqrt(xy2);
  return out;
}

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

// Relativistic delay (day) of a signal between positions a and b passing the
// Sun at `sun`: 2GM/c^3 ln((r_a + r_b + r_ab) / (r_a + r_b - r_ab)).
template <class S>
S shapiro_delay(const std::array<S, 3>& a, const std::array<S, 3>& b, const std::array<double, 3>& sun) {
  using math::ln;
  using math::sqrt;
  std::array<S, 3> as, bs, ab;
  for (int i = 0; i < 3; ++i) {
    as[i] = a[i] - sun[i];
    bs[i] = b[i] - sun[i];
    ab[i] = a[i] - b[i];
  }
  const S sum = sqrt(math::jet_vec3_norm_squared(as)) + sqrt(math::jet_vec3_norm_squared(bs));
  const S length = sqrt(math::jet_vec3_norm_squared(ab));
  return ln((sum + length) / (sum - length)) * kShapiroScaleDays;
}

// Round-trip delay (s) and Doppler shift (unit of f) of a signal sent from
// `transmitter`, reflected by `target` and received at `receiver`, with the
// Sun at `sun` for both legs. The received frequency is f (c - rho_dot_up) /
// (c + rho_dot_down), so a receding target gives a negative shift.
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
  const S s_up = shapiro_delay(tx, x, sun);
  const S s_down = shapiro_delay(x, rx, sun);
  RoundTrip<S> out;
  out.delay = ((up.rho + down.rho) * kInverseSpeedOfLight + s_up + s_down) * 86400.0;
  out.doppler = (up.rho_dot + down.rho_dot) * (-frequency * kInverseSpeedOfLight) /
                (down.rho_dot * kInverseSpeedOfLight + 1.0);
  return out;
}

}  // namespace korvanis::coords
