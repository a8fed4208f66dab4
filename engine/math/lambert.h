// Lambert's problem in universal variables: the two-body arc that joins two
// positions in a given time, for initial orbit determination.
//
// Positions are relative to the attracting body, in any inertial frame; the
// transfer always runs prograde about that frame's +z axis (positive angular
// momentum z component) and makes less than one revolution, so positions whose
// cross product points to -z are joined the long way round, through more than
// 180 degrees. Units are the caller's; the engine uses AU, days and AU^3/day^2.
// Plain doubles only; nothing allocates and nothing faults.
//
// The time of flight as a function of the universal variable z (Bate, Mueller
// and White, Fundamentals of Astrodynamics, 1971, section 5.3):
//   y(z)  = r1 + r2 + A (z S(z) - 1)/sqrt(C(z)),
//   F(z)  = (y/C)^(3/2) S + A sqrt(y) - sqrt(mu) dt,
// with C = c2(z), S = c3(z) (math/kepler.h) and A = sin(dtheta) sqrt(r1 r2/(1 - cos(dtheta))),
// is solved by Newton's method with its exact derivative from z = 0.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "math/jet_vec3.h"

namespace korvanis::math {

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
    DegenerateGeometry = 0,  // a position of length below 1e-30, parallel positions, a 180-degree transfer
    NotConverged = 1,        // max_evaluations and last_z are set
    NegativeY = 2,           // the converged z gives y < 0: no velocities
  };
  Kind kind = Kind::DegenerateGeometry;
  std::uint64_t max_evaluations = 0;
  double last_z = 0.0;

  bool operator==(const LambertError&) const = default;
};

// "degenerate Lambert geometry: ...", "Lambert iteration did not converge in {}
// evaluations (last z = {})", "Lambert solution at z = ... has y < 0: ...".
std::string to_string(const LambertError& error);

// Solves for z by at most max_evaluations Newton evaluations, until a step is
// smaller than tolerance. An evaluation at a z with y < 0 moves z up by 0.5, one
// with |F'| < 1e-30 by 0.1, and both count.
std::expected<LambertSolution, LambertError> kepler_universal_series_f64(const Vec3<double>& first,
                                                                         const Vec3<double>& second,
                                                                         std::uint64_t max_evaluations, double dt,
                                                                         double mu, double tolerance) noexcept;

// The velocities at both ends of the arc from the Lagrange coefficients at the
// solved z: g = A sqrt(y/mu), f = 1 - y/r1, g_dot = 1 - y/r2,
// v1 = (second - f first)/g, v2 = (g_dot second - first)/g.
std::expected<LambertVelocities, LambertError> kepler_state_f64(const Vec3<double>& first, const Vec3<double>& second,
                                                                std::uint64_t max_evaluations, double dt, double mu,
                                                                double tolerance) noexcept;

}  // namespace korvanis::math
