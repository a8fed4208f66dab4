// Records for the conversion tests.
#pragma once

#include <cstring>
#include <limits>

#include "korvanis.h"

namespace korvanis::capi::testing {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kPi = 3.141592653589793;

// A heliocentric ICRF record with every optional block absent, as the library
// writes one.
inline COrbit blank_orbit(int32_t representation = 1) {
  COrbit r;
  std::memset(&r, 0, sizeof r);
  r.state.epoch_mjd_tdb = 60000.0;
  r.state.representation = representation;
  r.state.origin = 10;
  const double keplerian[6] = {2.5, 0.1, 10.0, 80.0, 30.0, 120.0};
  const double cartesian[6] = {1.0, 0.5, -0.2, 0.001, 0.015, 0.002};
  std::memcpy(r.state.elements, representation == 0 ? cartesian : keplerian, sizeof r.state.elements);
  r.non_grav_dt = kNaN;
  r.non_grav_dt_variance = kNaN;
  r.phot_system = -1;
  r.h_mag = kNaN;
  r.srp_amrat_variance = kNaN;
  return r;
}

}  // namespace korvanis::capi::testing
