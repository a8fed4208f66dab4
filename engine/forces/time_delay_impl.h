// The body of kepler_dt_backprop, included only by the files that instantiate it
// (first order and second order in one, the heavier third order in another).
#pragma once

#include <cmath>

#include "forces/time_delay.h"

namespace korvanis::forces {

namespace time_delay_detail {
inline constexpr double kLagrangeTolerance = 1e-10;
}

template <class S>
std::expected<Vec3<S>, KeplerError> kepler_dt_backprop(const Vec3<S>& position, const Vec3<S>& velocity, const S& tau,
                                                       double mu) noexcept {
  using math::value_of;

  // The root on the values.
  const Vec3<double> p{value_of(position[0]), value_of(position[1]), value_of(position[2])};
  const Vec3<double> v{value_of(velocity[0]), value_of(velocity[1]), value_of(velocity[2])};
  const auto solved =
      math::solve_universal_kepler(std::sqrt(math::jet_vec3_norm_squared(p)), std::sqrt(math::jet_vec3_norm_squared(v)),
                                   math::jet_vec3_dot(p, v), value_of(tau), mu);
  if (!solved) return std::unexpected(solved.error());

  // The coefficients of the Kepler function
  //   F(chi) = sigma0 chi^2 c2 + (1 - r0 alpha) chi^3 c3 + r0 chi - sqrt(mu) tau
  // as jets.
  const double sqrt_mu = std::sqrt(mu);
  const S r0 = math::sqrt(math::jet_vec3_norm_squared(position));
  const S alpha = 2.0 / r0 - math::jet_vec3_norm_squared(velocity) / mu;
  const S sigma0 = math::jet_vec3_dot(position, velocity) / sqrt_mu;
  const S one_minus_r0_alpha = 1.0 - r0 * alpha;
  const S sqrt_mu_tau = sqrt_mu * tau;

  // First Newton step from the root as a constant, over the solver's radius:
  // the value takes the last correction, the partials become -F_i/R, exact to
  // first order.
  const double chi_root = solved->chi;
  const double chi_root2 = chi_root * chi_root;
  S chi;
  {
    const S psi = alpha * chi_root2;
    const auto st = math::stumpff_c2_c3(psi);
    const S f =
        sigma0 * chi_root2 * st.c2 + one_minus_r0_alpha * (chi_root2 * chi_root) * st.c3 + r0 * chi_root - sqrt_mu_tau;
    chi = chi_root - f / solved->radius;
  }

  // Higher orders: full Newton steps on jets, F' = R as a jet too. They solve
  // F(chi) - F(chi value) = 0, whose root passes through the value already
  // found, so the value stays that of the double run and only the partials move.
  if constexpr (math::is_jet_v<S>) {
    for (int step = 1; step < kepler_lift_steps(S::order); ++step) {
      const S chi2 = chi * chi;
      const S psi = alpha * chi2;
      const auto st = math::stumpff_c2_c3(psi);
      S f = sigma0 * chi2 * st.c2 + one_minus_r0_alpha * (chi2 * chi) * st.c3 + r0 * chi - sqrt_mu_tau;
      const S r = one_minus_r0_alpha * chi2 * st.c2 + sigma0 * chi * (1.0 - psi * st.c3) + r0;
      f.value() = 0.0;
      const double kept = chi.value();
      chi -= f / r;
      chi.value() = kept;
    }
  }

  // Lagrange coefficients and the delayed position.
  const S chi2 = chi * chi;
  const S chi3 = chi2 * chi;
  const auto st = math::stumpff_c2_c3(S(alpha * chi2));
  const S f = 1.0 - chi2 * st.c2 / r0;
  const S g = tau - chi3 * st.c3 / sqrt_mu;
  Vec3<S> out{f * position[0] + g * velocity[0], f * position[1] + g * velocity[1], f * position[2] + g * velocity[2]};

  // f g_dot - f_dot g = 1 on the values catches states whose Stumpff values
  // have lost their digits to cancellation. A NaN never passes: a NaN position
  // would reach the force model unannounced.
  const Vec3<double> q{value_of(out[0]), value_of(out[1]), value_of(out[2])};
  const double r = std::sqrt(math::jet_vec3_norm_squared(q));
  const double g_dot = 1.0 - value_of(chi2) * value_of(st.c2) / r;
  const double f_dot =
      sqrt_mu * (value_of(alpha) * value_of(chi3) * value_of(st.c3) - value_of(chi)) / (value_of(r0) * r);
  const double fg = value_of(f) * g_dot;
  const double gf = f_dot * value_of(g);
  const double violation = std::fabs(fg - gf - 1.0);
  double larger = std::fmax(std::fabs(fg), std::fabs(gf));
  if (std::isnan(larger)) larger = std::fabs(fg);
  const double scale = std::fmax(larger, 1.0);
  if (!(violation <= time_delay_detail::kLagrangeTolerance * scale)) {
    return std::unexpected(KeplerError::lagrange_invariant_violated(violation, solved->iterations));
  }
  return out;
}

}  // namespace korvanis::forces
