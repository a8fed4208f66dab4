#include "coords/twobody.h"

#include <cmath>

namespace korvanis::coords {

namespace {
constexpr double kLagrangeTolerance = 1e-10;
}

template <class S>
std::expected<CartesianCoordinates<S>, KeplerError> propagate_two_body(const CartesianCoordinates<S>& state,
                                                                       const S& dt, double mu) {
  using math::value_of;
  const S r0 = math::sqrt(state.x * state.x + state.y * state.y + state.z * state.z);
  const S v0 = math::sqrt(state.vx * state.vx + state.vy * state.vy + state.vz * state.vz);
  const S sigma0 = state.x * state.vx + state.y * state.vy + state.z * state.vz;

  const auto solved =
      math::solve_universal_kepler(value_of(r0), value_of(v0), value_of(sigma0), value_of(dt), mu);
  if (!solved) return std::unexpected(solved.error());

  const double sqrt_mu = std::sqrt(mu);
  const S alpha = 2.0 / r0 - v0 * v0 / mu;
  const S one_minus_r0_alpha = 1.0 - r0 * alpha;

  // One Newton step from the solver's chi, taken as a constant: on jets this
  // gives chi the partials -(dF/dp)/F' of the implicit solution, while its value
  // moves only by the solver's last residual.
  S chi(solved->chi);
  {
    const S chi2 = chi * chi;
    const auto st = math::stumpff_c2_c3(S(alpha * chi2));
    const S f = r0 * chi + (sigma0 / sqrt_mu) * chi2 * st.c2 + one_minus_r0_alpha * (chi2 * chi) * st.c3 -
                sqrt_mu * dt;
    chi = chi - f / solved->radius;
  }

  // Lagrange coefficients at the refined chi.
  const S chi2 = chi * chi;
  const S chi3 = chi2 * chi;
  const auto st = math::stumpff_c2_c3(S(alpha * chi2));
  const S f = 1.0 - chi2 * st.c2 / r0;
  const S g = dt - chi3 * st.c3 / sqrt_mu;
  CartesianCoordinates<S> out;
  out.x = f * state.x + g * state.vx;
  out.y = f * state.y + g * state.vy;
  out.z = f * state.z + g * state.vz;
  const S r = math::sqrt(out.x * out.x + out.y * out.y + out.z * out.z);
  const S fdot = sqrt_mu / (r * r0) * (alpha * chi3 * st.c3 - chi);
  const S gdot = 1.0 - chi2 * st.c2 / r;
  out.vx = fdot * state.x + gdot * state.vx;
  out.vy = fdot * state.y + gdot * state.vy;
  out.vz = fdot * state.z + gdot * state.vz;

  // The identity f*g_dot - f_dot*g = 1 catches states whose Stumpff values have
  // lost all digits to cancellation; a NaN violation never passes.
  const double fg = value_of(f) * value_of(gdot);
  const double gf = value_of(fdot) * value_of(g);
  const double violation = std::fabs(fg - gf - 1.0);
  const double scale = std::fmax(1.0, std::fmax(std::fabs(fg), std::fabs(gf)));
  if (!(kLagrangeTolerance * scale >= violation)) {
    return std::unexpected(KeplerError::lagrange_invariant_violated(violation, solved->iterations));
  }

  out.t = time::Epoch::tdb(state.t.mjd_tdb() + value_of(dt));
  out.frame = state.frame;
  out.origin = state.origin;
  return out;
}

template std::expected<CartesianCoordinates<double>, KeplerError> propagate_two_body(
    const CartesianCoordinates<double>&, const double&, double);
template std::expected<CartesianCoordinates<math::Jet1<6>>, KeplerError> propagate_two_body(
    const CartesianCoordinates<math::Jet1<6>>&, const math::Jet1<6>&, double);
template std::expected<CartesianCoordinates<math::Jet1<9>>, KeplerError> propagate_two_body(
    const CartesianCoordinates<math::Jet1<9>>&, const math::Jet1<9>&, double);

}  // namespace korvanis::coords
