// Lambert's problem in universal variables: the two-body arc that joins two
// positions in a given time, for initial orbit determination.
//
// Positions are relative to the attracting body, in any inertial frame. The
// arc asked for (`LambertArc`) names the sense of the transfer about that
// frame's +z axis and the number of whole revolutions; by default it runs
// prograde (positive angular momentum z component) with less than one
// revolution, so positions whose cross product points to -z are joined the
// long way round, through more than 180 degrees. Units are the caller's; the
// engine uses AU, days and AU^3/day^2. Plain doubles only; nothing allocates
// and nothing faults.
//
// The time of flight as a function of the universal variable z (Bate, Mueller
// and White, Fundamentals of Astrodynamics, 1971, section 5.3):
//   y(z)  = r1 + r2 + A (z S(z) - 1)/sqrt(C(z)),
//   F(z)  = (y/C)^(3/2) S + A sqrt(y) - sqrt(mu) dt,
// with C = c2(z), S = c3(z) (math/kepler.h) and A = sin(dtheta) sqrt(r1 r2/(1 - cos(dtheta))),
// The time of flight rises monotonically with z over the single-revolution
// range (the edge where y = 0, or -infinity, up to 4 pi^2) and has one minimum
// inside each range (4 pi^2 N^2, 4 pi^2 (N+1)^2) of N whole revolutions, whose
// two sides are the left (smaller z) and right branches. The root is found by
// Newton's method on ln t(z), kept inside a bracket that every evaluation
// narrows and falling back to bisection when a step leaves it (a safeguarded
// Newton iteration: Press et al., Numerical Recipes, 3rd ed., 9.4), so every
// transfer that exists converges; the log keeps Newton's steps sensible both
// where t(z) blows up near 4 pi^2 and where it vanishes.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "math/jet_vec3.h"

namespace korvanis::math {

enum class LambertDirection : std::uint8_t {
  Prograde,    // angular momentum along +z of the positions' frame
  Retrograde,  // along -z
};

// Of an arc with whole revolutions: the root below (left) or above (right) the
// z of the shortest such transfer.
enum class LambertBranch : std::uint8_t { Left, Right };

struct LambertArc {
  std::uint32_t revolutions = 0;  // whole revolutions before the second position
  LambertBranch branch = LambertBranch::Left;  // read only when revolutions > 0
  LambertDirection direction = LambertDirection::Prograde;

  bool operator==(const LambertArc&) const = default;
};

// The sense that joins the two positions through less than 180 degrees.
LambertDirection short_way(const Vec3<double>& first, const Vec3<double>& second) noexcept;

struct LambertSolution {
  double z = 0.0;                   // the universal variable at convergence
  double slope = 0.0;               // F'(z) there
  double a_coefficient = 0.0;       // A
  double sin_transfer_angle = 0.0;  // sin(dtheta), negative the long way round
  double r1 = 0.0;                  // |first position|
  double r2 = 0.0;                  // |second position|
  std::uint64_t iterations = 0;     // evaluations made, counting from 1
};

struct LambertVelocities {
  Vec3<double> v1{};  // at the first position
  Vec3<double> v2{};  // at the second position
  std::uint64_t iterations = 0;
};

struct LambertError {
  enum class Kind : std::uint32_t {
    DegenerateGeometry = 0,  // a position of length below 1e-30, positions within 1e-10 of one line
    NotConverged = 1,        // max_evaluations and last_z are set
    NegativeY = 2,           // the converged z gives y < 0: no velocities
    NoTransfer = 3,          // the time is shorter than any arc of that many revolutions: revolutions and
                             // shortest_time are set
  };
  Kind kind = Kind::DegenerateGeometry;
  std::uint64_t max_evaluations = 0;
  double last_z = 0.0;
  std::uint32_t revolutions = 0;
  double shortest_time = 0.0;

  bool operator==(const LambertError&) const = default;
};

// "degenerate Lambert geometry: ...", "the Lambert iteration did not converge
// in {} evaluations (last z = {})", "the converged Lambert solution has y < 0,
// ...", "no Lambert arc of {} revolutions is that short: the shortest takes {}".
std::string to_string(const LambertError& error);

// Solves for z by at most max_evaluations evaluations of the time equation,
// until a Newton step is smaller than tolerance or the bracket has closed to
// adjacent doubles. With revolutions > 0 the search for the shortest arc takes
// up to 64 further evaluations, not counted. The sign of A, and so of the
// returned sin(dtheta), carries the arc's sense.
std::expected<LambertSolution, LambertError> kepler_universal_series_f64(const Vec3<double>& first,
                                                                         const Vec3<double>& second,
                                                                         std::uint64_t max_evaluations, double dt,
                                                                         double mu, double tolerance,
                                                                         const LambertArc& arc = {}) noexcept;

// The velocities at both ends of the arc from the Lagrange coefficients at the
// solved z: g = A sqrt(y/mu), f = 1 - y/r1, g_dot = 1 - y/r2,
// v1 = (second - f first)/g, v2 = (g_dot second - first)/g.
std::expected<LambertVelocities, LambertError> kepler_state_f64(const Vec3<double>& first, const Vec3<double>& second,
                                                                std::uint64_t max_evaluations, double dt, double mu,
                                                                double tolerance, const LambertArc& arc = {}) noexcept;

}  // namespace korvanis::math
