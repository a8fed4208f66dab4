// What the radar and shared-trajectory tests share: an Arecibo-like and a
// Goldstone-like site, S- and X-band, echo requests and a near-Earth orbit
// with a covariance.
#pragma once

#include "coords/observer.h"
#include "ephemerides/radar.h"
#include "ephemeris_fixtures.h"

namespace korvanis::ephemerides::testing {

struct Site {
  const char* code;
  double lon, lat, height;  // deg, deg, m
};
constexpr Site kArecibo{"ARE", -66.7528, 18.3441, 497.0};
constexpr Site kGoldstone{"GDS", -116.8895, 35.4259, 1002.0};
constexpr double kSBand = 2380e6;  // Hz
constexpr double kXBand = 8560e6;

inline coords::Observer at(const Site& s) { return coords::Observer::from_geodetic(s.code, s.lon, s.lat, s.height); }

inline RadarRequest echo(const Site& tx, const Site& rx, double t, double frequency) {
  return RadarRequest{at(tx), at(rx), time::Epoch::tdb(t), frequency};
}

// About 0.03 AU from the Earth, approaching at 1 km/s, with a covariance.
inline coords::Coordinate close_orbit() {
  auto c = propagation::testing::earth_approach(0.03, 0.0006, 0.004, {0.3, 1.0, 0.2});
  c.covariance = propagation::testing::diagonal_covariance(1e-8, 1e-10);
  return c;
}

}  // namespace korvanis::ephemerides::testing
