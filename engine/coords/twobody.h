// Two-body propagation of a Cartesian state by universal variables.
//
// The state moves along the conic of one attracting body (gravitational
// parameter mu, AU^3/day^2) by a step dt in days; every eccentricity takes the
// same path. On jets the partials of the state and of dt are carried through:
// the universal anomaly is solved on the values, and one Newton step in jet
// arithmetic gives it the partials of the implicit solution.
#pragma once

#include <expected>

#include "coords/element_sets.h"
#include "math/jet.h"
#include "math/kepler.h"

namespace korvanis::coords {

using math::KeplerError;

// The state at t + dt (epoch in TDB), frame and origin copied; or the solver's
// NonConvergence, or LagrangeInvariantViolated when f*g_dot - f_dot*g misses 1
// by more than 1e-10 of the larger product. Instantiated for double and for
// Jet1 over 6 and 9 variables.
template <class S>
std::expected<CartesianCoordinates<S>, KeplerError> propagate_two_body(const CartesianCoordinates<S>& state,
                                                                       const S& dt, double mu);

inline std::expected<CartesianCoordinates<math::Jet1<6>>, KeplerError> propagate_two_body_jet(
    const CartesianCoordinates<math::Jet1<6>>& state, const math::Jet1<6>& dt, double mu) {
  return propagate_two_body(state, dt, mu);
}

// The state of the light-time refinement: six state components and three ranges.
using JetState9 = CartesianCoordinates<math::Jet1<9>>;
inline std::expected<JetState9, KeplerError> propagate_two_body_jet9(const JetState9& state, const math::Jet1<9>& dt,
                                                                     double mu) {
  return propagate_two_body(state, dt, mu);
}

extern template std::expected<CartesianCoordinates<double>, KeplerError> propagate_two_body(
    const CartesianCoordinates<double>&, const double&, double);
extern template std::expected<CartesianCoordinates<math::Jet1<6>>, KeplerError> propagate_two_body(
    const CartesianCoordinates<math::Jet1<6>>&, const math::Jet1<6>&, double);
extern template std::expected<CartesianCoordinates<math::Jet1<9>>, KeplerError> propagate_two_body(
    const CartesianCoordinates<math::Jet1<9>>&, const math::Jet1<9>&, double);

}  // namespace korvanis::coords
