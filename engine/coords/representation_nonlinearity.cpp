/*
 * Measures curvature by pushing displaced states through the full conversion and comparing them
 * with the tangent map. One conversion of the nominal state supplies its elements and the
 * Jacobian; each eigen axis of the covariance then gives two displaced states, converted without
 * derivatives. Each difference is solved back to Cartesian space and measured there against the
 * same axes, so the mapped covariance is never formed or inverted.
 */
#include "coords/representation_nonlinearity.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "coords/od_transform.h"
#include "math/linalg.h"

namespace korvanis::coords {

namespace {

// The elements of each representation that are angles, whose differences
// wrap.
bool is_angle(Representation representation, std::size_t k) {
  // Only values on a circle count: cometary element 5 is a time and spherical elements 4 and 5 are
  // rates, so none of these may wrap.
  switch (representation) {
    case Representation::Keplerian: return k >= 2;
    case Representation::Cometary: return k >= 2 && k <= 4;
    case Representation::Spherical: return k == 1 || k == 2;
    case Representation::Cartesian: return false;
  }
  return false;
}

// The result lies in [-π, π]: 6.27 becomes about -0.013, so angles just either side of zero stay
// close.
double wrapped(double d) { return std::remainder(d, 2.0 * std::numbers::pi); }

}  // namespace

std::optional<double> representation_nonlinearity(const Coordinate& cartesian, Representation representation,
                                                  const kernels::GmTable& gm_table) {
  if (!cartesian.covariance || cartesian.representation != Representation::Cartesian) return std::nullopt;
  if (representation == Representation::Cartesian) return 0.0;
  const auto nominal =
      transform_orbit_state(cartesian, representation, cartesian.frame, cartesian.origin, gm_table, true);
  if (!nominal) return std::nullopt;
  const StateJacobian& jacobian = nominal->jacobian;

  // Zeros fill everything outside the 6×6 block, so axes that belong to the padding have no length
  // in the first six components and are skipped below.
  math::Matrix<17> padded{};
  for (std::size_t r = 0; r < 6; ++r) {
    for (std::size_t c = 0; c < 6; ++c) padded[r * 17 + c] = (*cartesian.covariance)[r * 6 + c];
  }
  const auto axes = math::symmetric_eigen_17x17(padded);
  if (!axes || axes->empty()) return std::nullopt;

  math::Matrix<6> j{};
  for (std::size_t k = 0; k < 36; ++k) j[k] = jacobian[k];
  const double scale = std::sqrt(6.0);
  double worst = 0.0;
  for (const math::Vector<17>& axis : *axes) {
    double length2 = 0.0;
    for (std::size_t k = 0; k < 6; ++k) length2 += axis[k] * axis[k];
    if (!(length2 > 0.0)) continue;
    for (const double sign : {-1.0, 1.0}) {
      Coordinate point = cartesian;
      point.covariance.reset();
      point.extended_covariance.reset();
      std::array<double, 6> step{};
      for (std::size_t k = 0; k < 6; ++k) {
        step[k] = sign * scale * axis[k];
        point.elements[k] += step[k];
      }
      const auto converted =
          transform_orbit_state(point, representation, cartesian.frame, cartesian.origin, gm_table, false);
      if (!converted) return std::numeric_limits<double>::infinity();
      // The nonlinear image less the linear one, carried back to Cartesian
      // through the Jacobian and measured along the covariance's axes.
      math::Vector<6> error{};
      for (std::size_t r = 0; r < 6; ++r) {
        double d = converted->coordinate.elements[r] - nominal->coordinate.elements[r];
        if (is_angle(representation, r)) d = wrapped(d);
        for (std::size_t c = 0; c < 6; ++c) d -= jacobian[r * 6 + c] * step[c];
        error[r] = d;
      }
      const auto back = math::solve_linear_system<6>(j, error);
      if (!back) return std::nullopt;
      double whitened2 = 0.0;
      // Axes carry length √λ, so along²/other2² equals (v·back)²/λ. With an axis of length 0.01
      // and an error of 0.02 along it, along is 2e-4, other2 is 1e-4 and the term is 4: two
      // standard deviations.
      for (const math::Vector<17>& other : *axes) {
        double along = 0.0;
        double other2 = 0.0;
        for (std::size_t k = 0; k < 6; ++k) {
          along += other[k] * (*back)[k];
          other2 += other[k] * other[k];
        }
        if (other2 > 0.0) whitened2 += along * along / (other2 * other2);
      }
      const double distance = std::sqrt(whitened2);
      // std::max would keep the old worst when handed a NaN, so a non-finite distance has to leave
      // here.
      if (!std::isfinite(distance)) return std::numeric_limits<double>::infinity();
      worst = std::max(worst, distance);
    }
  }
  return worst;
}

}  // namespace korvanis::coords
