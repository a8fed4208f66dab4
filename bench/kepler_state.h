// Heliocentric states of Keplerian elements for the benchmarks' orbits.
#pragma once

#include <array>
#include <cmath>

#include "coords/frame.h"

namespace korvanis::bench {

// The heliocentric ICRF position (AU) and velocity (AU/day) of elements given
// in the J2000 ecliptic: a (AU), e, i, node, argument of perihelion and mean
// anomaly (radians), about a Sun of GM 0.00029591220828411956 AU³/day² (DE440).
inline std::array<double, 6> heliocentric_icrf(double a, double e, double i, double node, double peri, double m) {
  constexpr double gm_sun = 0.00029591220828411956;
  double ea = m;
  for (int k = 0; k < 50; ++k) ea -= (ea - e * std::sin(ea) - m) / (1.0 - e * std::cos(ea));
  const double n = std::sqrt(gm_sun / (a * a * a));
  const double b = a * std::sqrt(1.0 - e * e), edot = n / (1.0 - e * std::cos(ea));
  const double px = a * (std::cos(ea) - e), py = b * std::sin(ea);
  const double vx = -a * std::sin(ea) * edot, vy = b * std::cos(ea) * edot;
  const double cn = std::cos(node), sn = std::sin(node), cw = std::cos(peri), sw = std::sin(peri);
  const double ci = std::cos(i), si = std::sin(i);
  // Perifocal -> ecliptic: Rz(node) Rx(i) Rz(peri); ecliptic -> ICRF by the J2000 obliquity.
  const std::array<double, 3> p{cn * cw - sn * sw * ci, sn * cw + cn * sw * ci, sw * si};
  const std::array<double, 3> q{-cn * sw - sn * cw * ci, -sn * sw + cn * cw * ci, cw * si};
  std::array<double, 3> r, v;
  for (int k = 0; k < 3; ++k) r[k] = px * p[k] + py * q[k], v[k] = vx * p[k] + vy * q[k];
  const double ce = coords::kCosObliquity, se = coords::kSinObliquity;
  return {r[0], ce * r[1] - se * r[2], se * r[1] + ce * r[2], v[0], ce * v[1] - se * v[2], se * v[1] + ce * v[2]};
}

}  // namespace korvanis::bench
