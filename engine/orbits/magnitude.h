// The apparent magnitude of an orbit with photometric parameters, and its
// uncertainty.
//
// V = H + 5 log10(r Delta) - 2.5 log10(Phi(alpha)), with r the heliocentric and
// Delta the observer distance (AU), alpha the phase angle (rad, Sun-object-
// observer) and Phi the phase function of the orbit's system, in the band of H:
//   HG (Bowell et al. 1989, Asteroids II): Phi = (1 - G) Phi1 + G Phi2 with
//     Phi1 = exp(-3.332 t^0.631), Phi2 = exp(-1.862 t^1.218), t = tan(alpha/2);
//   HG1G2 (Muinonen et al. 2010, Icarus 209): Phi = G1 Phi1 + G2 Phi2 +
//     (1 - G1 - G2) Phi3 with closed-form basis functions in place of the
//     published splines: from 7.5 degrees on Phi1 = exp(-6.5 t^0.7) and
//     Phi2 = exp(-5.0 t^1.22), below it the cubic 1 - k s(x) in x = alpha/7.5
//     degrees, s = 3x^2 - 2x^3, with k making both forms meet at 7.5 degrees;
//     Phi3 = 1 - alpha/pi;
//   HG12 (same paper): HG1G2 with G1, G2 linear in G12, one rule below 0.2 and
//     another from 0.2 on.
// Nothing is guarded: Phi <= 0 or r Delta <= 0 give a non-finite magnitude.
//
// The jet forms take first-order jets over three variables of the caller's
// choosing. Where alpha = 0 makes t = 0, t^p has slope 0 for p > 1 and an
// infinite one for p < 1; a variable that does not move t contributes nothing
// there, so the partials by H and the slopes stay finite at exact opposition.
#pragma once

#include <array>
#include <optional>

#include "math/jet.h"
#include "orbits/params.h"

namespace korvanis::orbits {

using MagnitudeJet = math::Jet1<3>;

// V of the orbit's parameters at (r, Delta, alpha).
double apparent_magnitude(const PhotometricParams& params, double r, double delta, double alpha);

// V with the partials of every argument.
MagnitudeJet apparent_magnitude_jet(PhotometricModel model, const MagnitudeJet& h, const MagnitudeJet& slope1,
                                    const MagnitudeJet& slope2, const MagnitudeJet& r, const MagnitudeJet& delta,
                                    const MagnitudeJet& alpha);

// The HG1G2 phase term -2.5 log10(Phi) at alpha.
MagnitudeJet phase_function_magnitude(const MagnitudeJet& alpha, const MagnitudeJet& g1, const MagnitudeJet& g2);

// The one-sigma uncertainty of V: the photometric covariance carried through
// the partials by (H, slope1, slope2) at (r, Delta, alpha), plus the state
// covariance's 3x3 position block (rows and columns 0 to 2 of the row-major
// 6x6) carried through the partials by the object's position, with r, Delta
// and alpha formed again from the positions (AU, one frame) and alpha held at
// 0.014142253477512098 or 3.127450400112281 rad, without partials, where
// |cos alpha| exceeds 0.9999. None without either covariance, or when the
// variance is not positive.
std::optional<double> magnitude_variance(const PhotometricParams& params, const Vector3& object, const Vector3& sun,
                                         const Vector3& observer,
                                         const std::optional<std::array<double, 36>>& state_covariance, double r,
                                         double delta, double alpha);

}  // namespace korvanis::orbits
