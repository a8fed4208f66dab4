// The time delay of the Marsden non-gravitational model: the heliocentric
// position the object had DT days earlier, on the two-body orbit about the Sun
// through its current state.
//
// Units: AU, AU/day, days, mu in AU^3/day^2. The position and velocity are
// heliocentric, in the integration frame; the result is in the same frame.
//
// The universal anomaly is solved once on the values (math::solve_universal_kepler)
// and lifted onto the jets by Newton steps in jet arithmetic, so the partials of
// the delayed position with respect to the state and, when DT is solved for,
// DT come from the implicit solution. Values are formed exactly as the double
// instance forms them: a jet run and a double run agree in value bit for bit.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "math/jet.h"
#include "math/jet_vec3.h"
#include "forces/scalars.h"
#include "math/kepler.h"

namespace korvanis::forces {

using math::KeplerError;
using math::Vec3;

// Newton steps that lift the universal anomaly onto a jet of the given order.
// The anomaly starts as the solver's root, a constant: exact in value, wrong
// from the first partials on. The first step divides by the solver's radius, a
// constant, and makes the first partials exact. Each further step is a full
// Newton step in jet arithmetic (the derivative of the Kepler function as a
// jet too), which doubles the number of exact orders: two steps are exact to
// third order.
constexpr int kepler_lift_steps(int order) noexcept {
  int steps = 1;
  while ((1 << steps) < order + 1) ++steps;
  return steps;
}

// The position at t + tau of the two-body orbit (gravitational parameter mu)
// through `position` and `velocity` at t. The Marsden term passes tau = -DT,
// whose partial is -1 in the DT column when DT is solved for and zero
// otherwise; tau = 0 returns the position itself.
//
// Fails with the solver's NonConvergence (its iterations and residual passed
// on), or with LagrangeInvariantViolated (the solver's iterations and
// |f g_dot - f_dot g - 1|) when the Lagrange identity of the values misses by
// more than 1e-10 of max(|f g_dot|, |f_dot g|, 1), which a NaN always does.
// Pure; allocates nothing.
//
// Instantiated for double, Jet1 over 6, 7 and 9 to 17 variables, Jet2 over 1, 6
// and 9 variables and Jet3 over 6 and 9 (time_delay_instances*.cpp).
template <class S>
std::expected<Vec3<S>, KeplerError> kepler_dt_backprop(const Vec3<S>& position, const Vec3<S>& velocity, const S& tau,
                                                       double mu) noexcept;

// "kepler-dt-backprop-nonconvergence[dt_days={dt};iterations={iterations};residual={residual}]: ..."
// with the doubles in their shortest plain form.
std::string format_kepler_dt_backprop_nonconvergence(double dt, double residual, std::uint32_t iterations);
// Whether a force-model message begins with that head (the prefix and "[").
inline bool is_kepler_dt_backprop_nonconvergence(std::string_view message) {
  return message.starts_with("kepler-dt-backprop-nonconvergence[");
}

// The delayed position of the Marsden term: kepler_dt_backprop with tau = -dt,
// or the text of format_kepler_dt_backprop_nonconvergence on failure (both
// failure kinds print the same text). `dt` is the jet DT: a variable in its
// column when DT is solved for, a constant otherwise. A failure is an error for
// a fixed DT as much as for a solved one: falling back to the undelayed
// position would evaluate a different force model without saying so. The
// caller skips the call only for a fixed DT of exactly zero.
template <class S>
std::expected<Vec3<S>, std::string> delayed_heliocentric_position(const Vec3<S>& position, const Vec3<S>& velocity,
                                                                  const S& dt, double mu) {
  const S tau = -dt;
  auto delayed = kepler_dt_backprop(position, velocity, tau, mu);
  if (!delayed) {
    return std::unexpected(format_kepler_dt_backprop_nonconvergence(math::value_of(dt), delayed.error().residual,
                                                                    delayed.error().iterations));
  }
  return *delayed;
}

#define KORVANIS_TIME_DELAY_EXTERN(S)                                                                              \
  extern template std::expected<Vec3<S>, KeplerError> kepler_dt_backprop(const Vec3<S>&, const Vec3<S>&, const S&, \
                                                                         double) noexcept;
KORVANIS_TIME_DELAY_EXTERN(double)
KORVANIS_FORCE_SCALARS_FIRST_ORDER(KORVANIS_TIME_DELAY_EXTERN)
KORVANIS_FORCE_SCALARS_SECOND_ORDER(KORVANIS_TIME_DELAY_EXTERN)
KORVANIS_FORCE_SCALARS_THIRD_ORDER(KORVANIS_TIME_DELAY_EXTERN)
#undef KORVANIS_TIME_DELAY_EXTERN

}  // namespace korvanis::forces
