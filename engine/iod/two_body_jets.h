// Two-body position of a state carried by first-order jets, as ranging and
// Herget's method need it for their Jacobians: the universal anomaly is solved
// on the values and one Newton step in jet arithmetic gives it its partials
// (Danby, Fundamentals of Celestial Mechanics, 1988, section 6.9).
#pragma once

#include <cmath>
#include <expected>

#include "math/jet.h"
#include "math/jet_vec3.h"
#include "math/kepler.h"

namespace korvanis::iod {

template <int N>
std::expected<math::Vec3<math::Jet1<N>>, math::KeplerError> two_body_position_jet(
    const math::Vec3<math::Jet1<N>>& r0v, const math::Vec3<math::Jet1<N>>& v0v, double dt, double gm) {
  using J = math::Jet1<N>;
  const J rr = math::jet_vec3_norm_squared(r0v);
  const J vv = math::jet_vec3_norm_squared(v0v);
  const J sigma = math::jet_vec3_dot(r0v, v0v);
  const J r0 = math::sqrt(rr);
  const auto solved = math::solve_universal_kepler(r0.value(), std::sqrt(vv.value()), sigma.value(), dt, gm);
  if (!solved) return std::unexpected(solved.error());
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
