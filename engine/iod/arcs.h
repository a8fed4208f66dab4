// Which Lambert arcs the IOD methods join two positions with. Each choice is
// a rule of its own here, so that no method depends on where a Lambert
// iteration happens to converge.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "iod/vec.h"
#include "math/lambert.h"

namespace korvanis::iod {

// The sense of a single-revolution arc follows the observed motion: the
// object runs from the first position to the second the short way round,
// through less than 180 degrees. The arc of one IOD track (a few nights up to
// one opposition) is a small part of a heliocentric orbit, so the short way
// is the one the object took, prograde or retrograde alike; a fixed prograde
// sense would send a retrograde object the long way round.
inline math::LambertArc observed_arc(const V3& r1, const V3& r2) {
  return {0, math::LambertBranch::Left, math::short_way(r1, r2)};
}

// The most whole revolutions any arc between r1 and r2 can make in dt: every
// ellipse through both positions has a semi-major axis of at least
// a_min = (r1 + r2 + c)/4 (c the chord), so a revolution takes at least the
// period at a_min and fewer than dt / P(a_min) fit. `cap` bounds the cost.
inline std::uint32_t revolutions_possible(const V3& r1, const V3& r2, double dt, double gm, std::uint32_t cap) {
  const double a_min = (norm(r1) + norm(r2) + norm(r2 - r1)) / 4.0;
  const double shortest_period = 2.0 * std::numbers::pi * std::sqrt(a_min * a_min * a_min / gm);
  const double fit = std::floor(dt / shortest_period);
  if (!(fit >= 1.0)) return 0;
  return fit >= static_cast<double>(cap) ? cap : static_cast<std::uint32_t>(fit);
}

// The arcs a Herget range pair is tried on. With max_revolutions = 0 only the
// observed arc. Above 0 (the geocentric retry of a short-period orbit, see
// retry_revolutions below) the object may have gone round the
// centre within the track, so both senses of the single-revolution arc and
// both branches and senses of every revolution count the geometry admits;
// the interior observations choose among them.
inline std::vector<math::LambertArc> candidate_arcs(const V3& r1, const V3& r2, double dt, double gm,
                                                    std::uint64_t max_revolutions) {
  std::vector<math::LambertArc> arcs{observed_arc(r1, r2)};
  if (max_revolutions == 0) return arcs;
  const auto other = arcs.front().direction == math::LambertDirection::Prograde ? math::LambertDirection::Retrograde
                                                                                  : math::LambertDirection::Prograde;
  arcs.push_back({0, math::LambertBranch::Left, other});
  const auto cap = static_cast<std::uint32_t>(max_revolutions > 64 ? 64 : max_revolutions);
  const std::uint32_t most = revolutions_possible(r1, r2, dt, gm, cap);
  for (std::uint32_t n = 1; n <= most; ++n)
    for (const auto branch : {math::LambertBranch::Left, math::LambertBranch::Right})
      for (const auto sense : {math::LambertDirection::Prograde, math::LambertDirection::Retrograde})
        arcs.push_back({n, branch, sense});
  return arcs;
}

// Revolutions are asked of a body-centric Herget only when the centred Gauss
// orbit says the object went round the centre within the track: it is bound
// and its period is shorter than the track. A heliocentric track of one
// opposition is far shorter than any period about the Sun, but an object
// bound to the Earth can circle it several times in a few nights, and a
// single-revolution arc cannot follow it. Then up to one more than the
// revolutions that period fits in (Gauss's period is rough), at most
// kMostRetryRevolutions, which bounds the cost: each adds four arcs per pair.
inline constexpr std::uint64_t kMostRetryRevolutions = 3;
inline std::uint64_t retry_revolutions(const V3& position, const V3& velocity, double gm, double track_days) {
  const V3& p = position;
  const V3& v = velocity;
  const double energy = dot(v, v) / 2.0 - gm / norm(p);
  if (!(energy < 0.0)) return 0;
  const double a = -gm / (2.0 * energy);
  const double period = 2.0 * std::numbers::pi * std::sqrt(a * a * a / gm);
  if (!(period < track_days)) return 0;
  const double fit = std::floor(track_days / period) + 1.0;
  return fit >= static_cast<double>(kMostRetryRevolutions) ? kMostRetryRevolutions
                                                           : static_cast<std::uint64_t>(fit);
}

// Whether Herget's grid keeps a range pair's arc: its energy about the centre
// must stay below that of a hyperbolic excess speed of 100 km/s, three times
// the fastest interstellar visitor seen ('Oumuamua 26 km/s, Borisov 32 km/s).
// The grid reaches 100 AU, where two ranges joined in a few days give nearly
// straight arcs at thousands of km/s that fit a short track about as well as
// the real orbit at the grid's spacing; no small body moves so.
inline constexpr double kMostExcessSpeed = 100.0 / 1731.45683681;  // AU/day
inline bool plausible_arc(const V3& r, const V3& v, double gm) {
  const double energy = dot(v, v) / 2.0 - gm / norm(r);
  return energy <= kMostExcessSpeed * kMostExcessSpeed / 2.0;
}

}  // namespace korvanis::iod
