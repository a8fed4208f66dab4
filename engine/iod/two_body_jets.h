// Two-body position of a state carried by first-order jets, as ranging and
// Herget's method need it for their Jacobians: the universal anomaly is solved
// on the values and one Newton step in jet arithmetic gives it its partials
// (Danby, Fundamentals of Celestial Mechanics, 1988, section 6.9).
//
// A caller that propagates nearly the same state again (the next Gauss-Newton
// pass of a ranging node) passes the anomaly of the last solve as a hint: Newton
// then starts there and settles in a few evaluations, where the cold start of
// math/kepler.h can take hundreds on a strongly hyperbolic trial state (its
// first guess lies far out on the exponential branch). The root is the same to
// the solver's tolerance.
#pragma once

#include <cmath>
#include <cstdint>
#include <expected>
#include <optional>

#include "math/jet.h"
#include "math/jet_vec3.h"
#include "math/kepler.h"

namespace korvanis::iod {

struct WarmKeplerRoot {
  double chi = 0.0;     // the universal anomaly
  double radius = 0.0;  // dF/dchi at the last evaluation
  std::uint32_t iterations = 0;
};

// Newton on the universal Kepler equation of math/kepler.h from `guess`, with
// the cold solver's stop (a step below 1e-14); none when it has not stopped
// within 16 evaluations or left the finite numbers, and the caller solves cold.
inline std::optional<WarmKeplerRoot> warm_universal_kepler(double r0, double v0, double d0, double dt, double mu,
                                                           double guess) noexcept {
  constexpr int kWarmEvaluations = 16;
  const double sqrt_mu = std::sqrt(mu);
  const double alpha = 2.0 / r0 - v0 * v0 / mu;
  const double sigma0 = d0 / sqrt_mu, one_minus_r0_alpha = 1.0 - r0 * alpha, sqrt_mu_dt = sqrt_mu * dt;
  double chi = guess;
  for (int k = 0; k < kWarmEvaluations && std::isfinite(chi); ++k) {
    const double chi2 = chi * chi;
    const double psi = alpha * chi2;
    const auto st = math::stumpff_c2_c3(psi);
    const double f = sigma0 * chi2 * st.c2 + one_minus_r0_alpha * chi2 * chi * st.c3 + r0 * chi - sqrt_mu_dt;
    const double r = one_minus_r0_alpha * chi2 * st.c2 + sigma0 * chi * (1.0 - psi * st.c3) + r0;
    const double delta = f / r;
    if (!std::isfinite(delta)) return std::nullopt;
    if (std::fabs(delta) < 1e-14) return WarmKeplerRoot{chi - delta, r, static_cast<std::uint32_t>(k + 1)};
    chi -= delta;
  }
  return std::nullopt;
}

// The first guess of the universal anomaly on a hyperbolic orbit (Vallado,
// Fundamentals of Astrodynamics and Applications, 4th ed., 2013, algorithm 8);
// NaN on a bound orbit or where the logarithm has no argument.
inline double hyperbolic_first_guess(double r0, double vv, double d0, double dt, double mu) noexcept {
  const double alpha = 2.0 / r0 - vv / mu;
  if (!(alpha < 0.0) || dt == 0.0) return std::nan("");
  const double a = 1.0 / alpha, s = dt > 0.0 ? 1.0 : -1.0;
  const double arg = -2.0 * mu * alpha * dt / (d0 + s * std::sqrt(-mu * a) * (1.0 - r0 * alpha));
  return arg > 0.0 ? s * std::sqrt(-a) * std::log(arg) : std::nan("");
}

// `chi_hint`, when given and finite, starts the solve; it receives the anomaly
// solved on the values. With a hint, a hyperbolic state whose hinted start does
// not settle starts from the hyperbolic first guess before the cold solve.
template <int N>
std::expected<math::Vec3<math::Jet1<N>>, math::KeplerError> two_body_position_jet(
    const math::Vec3<math::Jet1<N>>& r0v, const math::Vec3<math::Jet1<N>>& v0v, double dt, double gm,
    double* chi_hint = nullptr) {
  using J = math::Jet1<N>;
  const J rr = math::jet_vec3_norm_squared(r0v);
  const J vv = math::jet_vec3_norm_squared(v0v);
  const J sigma = math::jet_vec3_dot(r0v, v0v);
  const J r0 = math::sqrt(rr);
  std::optional<WarmKeplerRoot> solved;
  if (chi_hint && std::isfinite(*chi_hint))
    solved = warm_universal_kepler(r0.value(), std::sqrt(vv.value()), sigma.value(), dt, gm, *chi_hint);
  if (chi_hint && !solved) {
    const double guess = hyperbolic_first_guess(r0.value(), vv.value(), sigma.value(), dt, gm);
    if (std::isfinite(guess))
      solved = warm_universal_kepler(r0.value(), std::sqrt(vv.value()), sigma.value(), dt, gm, guess);
  }
  if (!solved) {
    const auto cold = math::solve_universal_kepler(r0.value(), std::sqrt(vv.value()), sigma.value(), dt, gm);
    if (!cold) return std::unexpected(cold.error());
    solved = WarmKeplerRoot{cold->chi, cold->radius, cold->iterations};
  }
  if (chi_hint) *chi_hint = solved->chi;
  const double sqrt_gm = std::sqrt(gm);
  const J a = 2.0 / r0 - vv / gm;
  J chi(solved->chi);
  {
    const J chi2 = chi * chi;
    const auto st = math::stumpff_jet(J(a * chi2));
    const J f = r0 * chi + (sigma / sqrt_gm) * chi2 * st.c2 + (1.0 - a * r0) * (chi2 * chi) * st.c3 - sqrt_gm * dt;
    chi = chi - f / solved->radius;
  }
  const J chi2 = chi * chi;
  const J chi3 = chi2 * chi;
  const auto st = math::stumpff_jet(J(a * chi2));
  const J f = 1.0 - chi2 * st.c2 / r0;
  const J g = dt - chi3 * st.c3 / sqrt_gm;
  math::Vec3<J> r{f * r0v[0] + g * v0v[0], f * r0v[1] + g * v0v[1], f * r0v[2] + g * v0v[2]};
  // Only values decide the consistency test, so the derivatives of f_dot and
  // g_dot are not needed.
  const double rn = std::sqrt(math::jet_vec3_norm_squared(r).value());
  const double fdot = sqrt_gm / (rn * r0.value()) * (a.value() * chi3.value() * st.c3.value() - chi.value());
  const double gdot = 1.0 - chi2.value() * st.c2.value() / rn;
  const double fg = f.value() * gdot;
  const double gf = fdot * g.value();
  const double violation = std::fabs(fg - gf - 1.0);
  if (!(violation <= 1e-10 * std::fmax(1.0, std::fmax(std::fabs(fg), std::fabs(gf)))))
    return std::unexpected(math::KeplerError::lagrange_invariant_violated(violation, solved->iterations));
  return r;
}

}  // namespace korvanis::iod
