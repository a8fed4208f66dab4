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
//
// A caller that propagates one state to many epochs (every observation of a
// ranging pass) forms the state's own quantities once in a TwoBodyJetStart and
// propagates from it; the result is the same, bit for bit, as from the state.
#pragma once

#include <bit>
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

// The universal Kepler function of one state in the form the solvers iterate
// it, with the constants math/kepler.h forms from (|r|, |v|, r.v, mu).
struct UniversalKepler {
  double r0 = 0.0, v0 = 0.0, d0 = 0.0, mu = 0.0;
  double sqrt_mu = 0.0, alpha = 0.0, sigma0 = 0.0, one_minus_r0_alpha = 0.0;

  UniversalKepler() = default;
  UniversalKepler(double r0_, double v0_, double d0_, double mu_) noexcept
      : r0(r0_), v0(v0_), d0(d0_), mu(mu_), sqrt_mu(std::sqrt(mu_)), alpha(2.0 / r0_ - v0_ * v0_ / mu_),
        sigma0(d0_ / sqrt_mu), one_minus_r0_alpha(1.0 - r0_ * alpha) {}
};

// Newton on the universal Kepler equation of math/kepler.h from `guess`, with
// the cold solver's stop (a step below 1e-14); none when it has not stopped
// within 16 evaluations or left the finite numbers, and the caller solves cold.
inline std::optional<WarmKeplerRoot> warm_universal_kepler(const UniversalKepler& k, double dt,
                                                           double guess) noexcept {
  constexpr int kWarmEvaluations = 16;
  const double sqrt_mu_dt = k.sqrt_mu * dt;
  double chi = guess;
  for (int n = 0; n < kWarmEvaluations && std::isfinite(chi); ++n) {
    const double chi2 = chi * chi;
    const double psi = k.alpha * chi2;
    const auto st = math::stumpff_pair(psi);
    const double f = k.sigma0 * chi2 * st.c2 + k.one_minus_r0_alpha * chi2 * chi * st.c3 + k.r0 * chi - sqrt_mu_dt;
    const double r = k.one_minus_r0_alpha * chi2 * st.c2 + k.sigma0 * chi * (1.0 - psi * st.c3) + k.r0;
    const double delta = f / r;
    if (!std::isfinite(delta)) return std::nullopt;
    if (std::fabs(delta) < 1e-14) return WarmKeplerRoot{chi - delta, r, static_cast<std::uint32_t>(n + 1)};
    chi -= delta;
  }
  return std::nullopt;
}

inline std::optional<WarmKeplerRoot> warm_universal_kepler(double r0, double v0, double d0, double dt, double mu,
                                                           double guess) noexcept {
  return warm_universal_kepler(UniversalKepler(r0, v0, d0, mu), dt, guess);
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

// What a state (r0, v0) on jets contributes to every propagation from it.
template <int N>
struct TwoBodyJetStart {
  using J = math::Jet1<N>;
  math::Vec3<J> r0v, v0v;
  J vv, sigma, r0, a, sigma_over_sqrt_gm, one_minus_a_r0;
  double gm = 0.0, sqrt_gm = 0.0;
  UniversalKepler kepler;

  TwoBodyJetStart(const math::Vec3<J>& r, const math::Vec3<J>& v, double gm_) noexcept
      : r0v(r), v0v(v), vv(math::jet_vec3_norm_squared(v)), sigma(math::jet_vec3_dot(r, v)),
        r0(math::sqrt(math::jet_vec3_norm_squared(r))), a(2.0 / r0 - vv / gm_), gm(gm_), sqrt_gm(std::sqrt(gm_)) {
    sigma_over_sqrt_gm = sigma / sqrt_gm;
    one_minus_a_r0 = 1.0 - a * r0;
    kepler = UniversalKepler(r0.value(), std::sqrt(vv.value()), sigma.value(), gm);
  }
};

// `chi_hint`, when given and finite, starts the solve; it receives the anomaly
// solved on the values. With a hint, a hyperbolic state whose hinted start does
// not settle starts from the hyperbolic first guess before the cold solve.
// `guess_first` swaps the two starts, for a caller that knows its hint stale: a
// hint far from the root costs 16 wasted evaluations on a strongly hyperbolic
// state, where the first guess settles in two or three.
template <int N>
std::expected<math::Vec3<math::Jet1<N>>, math::KeplerError> two_body_position_jet(const TwoBodyJetStart<N>& s,
                                                                                   double dt,
                                                                                   double* chi_hint = nullptr,
                                                                                   bool guess_first = false) {
  using J = math::Jet1<N>;
  const UniversalKepler& k = s.kepler;
  std::optional<WarmKeplerRoot> solved;
  if (chi_hint) {
    const bool hinted = std::isfinite(*chi_hint);
    double guess = 0.0;
    bool have_guess = false;
    const auto first_guess = [&] {
      if (!have_guess) {
        guess = hyperbolic_first_guess(k.r0, s.vv.value(), k.d0, dt, s.gm);
        have_guess = true;
      }
      return guess;
    };
    bool guess_tried = false;
    if (guess_first && std::isfinite(first_guess())) {
      guess_tried = true;
      solved = warm_universal_kepler(k, dt, guess);
    }
    if (!solved && hinted) solved = warm_universal_kepler(k, dt, *chi_hint);
    if (!solved && !guess_tried && std::isfinite(first_guess())) solved = warm_universal_kepler(k, dt, guess);
  }
  if (!solved) {
    const auto cold = math::solve_universal_kepler(k.r0, k.v0, k.d0, dt, s.gm);
    if (!cold) return std::unexpected(cold.error());
    solved = WarmKeplerRoot{cold->chi, cold->radius, cold->iterations};
  }
  if (chi_hint) *chi_hint = solved->chi;
  const double sqrt_gm = s.sqrt_gm;
  const J& a = s.a;
  const J& r0 = s.r0;
  // The Newton step moves the anomaly's value by rounding at most, so the
  // second psi often has the first one's value, and its c2, c3 and their
  // derivatives are taken over instead of summed again.
  double psi_first = 0.0, c[2], d[2];
  const auto stumpff = [&](const J& psi, bool reuse) {
    if (!(reuse && std::bit_cast<std::uint64_t>(psi.value()) == std::bit_cast<std::uint64_t>(psi_first))) {
      psi_first = psi.value();
      math::kepler_detail::stumpff_pair_plain<true>(psi_first, c, d);
    }
    return math::StumpffPair<J>{math::compose(psi, c[0], d[0]), math::compose(psi, c[1], d[1])};
  };
  // The solved anomaly has no partials yet: the step's products with it are
  // products with a number.
  J chi;
  {
    const double x = solved->chi, x2 = x * x;
    const auto st = stumpff(a * x2, false);
    const J f = r0 * x + s.sigma_over_sqrt_gm * x2 * st.c2 + s.one_minus_a_r0 * (x2 * x) * st.c3 - sqrt_gm * dt;
    chi = x - f / solved->radius;
  }
  const J chi2 = chi * chi;
  const J chi3 = chi2 * chi;
  const auto st = stumpff(J(a * chi2), true);
  const J f = 1.0 - chi2 * st.c2 / r0;
  const J g = dt - chi3 * st.c3 / sqrt_gm;
  const auto& r0v = s.r0v;
  const auto& v0v = s.v0v;
  math::Vec3<J> r{f * r0v[0] + g * v0v[0], f * r0v[1] + g * v0v[1], f * r0v[2] + g * v0v[2]};
  // Only values decide the consistency test, so the derivatives of f_dot and
  // g_dot are not needed.
  const double rn = std::sqrt(r[0].value() * r[0].value() + r[1].value() * r[1].value() + r[2].value() * r[2].value());
  const double fdot = sqrt_gm / (rn * r0.value()) * (a.value() * chi3.value() * st.c3.value() - chi.value());
  const double gdot = 1.0 - chi2.value() * st.c2.value() / rn;
  const double fg = f.value() * gdot;
  const double gf = fdot * g.value();
  const double violation = std::fabs(fg - gf - 1.0);
  if (!(violation <= 1e-10 * std::fmax(1.0, std::fmax(std::fabs(fg), std::fabs(gf)))))
    return std::unexpected(math::KeplerError::lagrange_invariant_violated(violation, solved->iterations));
  return r;
}

template <int N>
std::expected<math::Vec3<math::Jet1<N>>, math::KeplerError> two_body_position_jet(
    const math::Vec3<math::Jet1<N>>& r0v, const math::Vec3<math::Jet1<N>>& v0v, double dt, double gm,
    double* chi_hint = nullptr) {
  return two_body_position_jet(TwoBodyJetStart<N>(r0v, v0v, gm), dt, chi_hint);
}

}  // namespace korvanis::iod
