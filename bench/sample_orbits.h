// Orbits of the batch benchmarks: heliocentric ICRF Cartesian states at MJD
// TDB 60000, a near-Earth one (a near 0.92 AU, e near 0.19) and a main-belt
// one, each turned about the z axis by `phase` (radians) so that a batch
// spreads along the orbit, with a small diagonal covariance (1e-7 AU, 1e-9
// AU/day).
#pragma once

#include <array>
#include <cmath>

#include "coords/coordinate.h"

namespace korvanis::bench {

inline constexpr double kSampleEpoch = 60000.0;  // MJD TDB

inline coords::Coordinate turned_state(const std::array<double, 6>& e, double phase) {
  const double c = std::cos(phase), s = std::sin(phase);
  coords::Coordinate x;
  x.representation = coords::Representation::Cartesian;
  x.t = time::Epoch::tdb(kSampleEpoch);
  x.origin = coords::Origin::Sun;
  x.elements = {e[0] * c - e[1] * s, e[0] * s + e[1] * c, e[2], e[3] * c - e[4] * s, e[3] * s + e[4] * c, e[5]};
  std::array<double, 36> p{};
  for (int k = 0; k < 3; ++k) {
    p[k * 7] = 1e-14;
    p[(k + 3) * 7] = 1e-18;
  }
  x.covariance = p;
  return x;
}

inline coords::Coordinate near_earth_state(double phase) {
  return turned_state({0.82, -0.61, 0.05, 0.0105, 0.0128, 0.0021}, phase);
}

inline coords::Coordinate main_belt_state(double phase) {
  return turned_state({-2.1, 1.6, 0.2, -0.0068, -0.0079, 0.0009}, phase);
}

}  // namespace korvanis::bench
