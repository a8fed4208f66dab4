#include "orbits/magnitude.h"

#include <cmath>
#include <numbers>

#include "math/jet_vec3.h"

namespace korvanis::orbits {

namespace {

// HG (Bowell et al. 1989): Phi_i = exp(A_i t^B_i).
constexpr double kHgA1 = -3.332, kHgB1 = 0.631;
constexpr double kHgA2 = -1.862, kHgB2 = 1.218;
// HG1G2 basis: exponential forms from 7.5 degrees on, the cubic below it.
constexpr double kHg1g2A1 = -6.5, kHg1g2B1 = 0.7;
constexpr double kHg1g2A2 = -5.0, kHg1g2B2 = 1.22;
constexpr double kHg1g2SwitchAngle = 0.1308996938995747;  // 7.5 degrees in rad
constexpr double kHg1g2CubicSlope1 = 0.6189800696997982;
constexpr double kHg1g2CubicSlope2 = 0.16468248630923865;
// G12 -> (G1, G2) (Muinonen et al. 2010): offset and slope of each, below 0.2 and from 0.2 on.
constexpr double kG12Split = 0.2;
constexpr double kG1LowOffset = 0.06164, kG1LowSlope = 0.7527, kG2LowOffset = 0.627, kG2LowSlope = -0.9612;
constexpr double kG1HighOffset = 0.02162, kG1HighSlope = 0.9529, kG2HighOffset = 0.5572, kG2HighSlope = -0.6125;
constexpr double kLog10E = 0.43429448190325176;
// Phase angles at |cos alpha| = 0.9999, where the positional partials stop.
constexpr double kCosPhaseClamp = 0.9999;
constexpr double kPhaseAtClampNear = 0.014142253477512098;
constexpr double kPhaseAtClampFar = 3.127450400112281;

double log10_of(double u) { return std::log10(u); }
MagnitudeJet log10_of(const MagnitudeJet& u) { return math::compose(u, std::log10(u.value()), kLog10E / u.value()); }

// t = tan(alpha/2) as sin/cos of the half angle; dt = dalpha 0.5/cos^2(alpha/2).
double half_angle_tangent(double alpha) { return std::sin(alpha / 2.0) / std::cos(alpha / 2.0); }
MagnitudeJet half_angle_tangent(const MagnitudeJet& alpha) {
  const double half = alpha.value() / 2.0;
  const double c = std::cos(half);
  return math::compose(alpha, std::sin(half) / c, 0.5 / (c * c));
}

// t^p, p > 0. At t = 0 the slope p t^(p-1) is 0 for p > 1 and infinite for
// p < 1; a variable with no partial in t adds nothing either way, where the
// chain rule's 0 * inf would make it NaN.
double phase_power(double t, double p) { return std::pow(t, p); }
MagnitudeJet phase_power(const MagnitudeJet& t, double p) {
  const double v = t.value();
  const double slope = v == 0.0 && p > 1.0 ? 0.0 : p * std::pow(v, p - 1.0);
  MagnitudeJet out(std::pow(v, p));
  for (int i = 0; i < 3; ++i) out.grad(i) = t.grad(i) == 0.0 ? 0.0 : slope * t.grad(i);
  return out;
}

// exp(a t^b).
template <class S>
S exponential_basis(const S& t, double a, double b) {
  return math::exp(phase_power(t, b) * a);
}

// -2.5 log10 of the HG1G2 phase function.
template <class S>
S hg1g2_term(const S& alpha, const S& g1, const S& g2) {
  // Compared in radians: the double nearest 7.5 degrees converts back to
  // 7.499999999999999 degrees, and the exponential forms start there.
  S phi1, phi2;
  if (!(math::value_of(alpha) < kHg1g2SwitchAngle)) {  // NaN included
    const S t = half_angle_tangent(alpha);
    phi1 = exponential_basis(t, kHg1g2A1, kHg1g2B1);
    phi2 = exponential_basis(t, kHg1g2A2, kHg1g2B2);
  } else {
    const S x = alpha / kHg1g2SwitchAngle;
    const S s = x * x * 3.0 - x * x * x * 2.0;
    phi1 = 1.0 - s * kHg1g2CubicSlope1;
    phi2 = 1.0 - s * kHg1g2CubicSlope2;
  }
  const S phi3 = 1.0 - alpha / std::numbers::pi;
  const S phi = g1 * phi1 + g2 * phi2 + (1.0 - g1 - g2) * phi3;
  return log10_of(phi) * -2.5;
}

// -2.5 log10(Phi) of the orbit's system.
template <class S>
S phase_term(PhotometricModel model, const S& alpha, const S& slope1, const S& slope2) {
  switch (model) {
    case PhotometricModel::HG: {
      const S t = half_angle_tangent(alpha);
      const S phi = (1.0 - slope1) * exponential_basis(t, kHgA1, kHgB1) + slope1 * exponential_basis(t, kHgA2, kHgB2);
      return log10_of(phi) * -2.5;
    }
    case PhotometricModel::HG12: {
      const bool low = math::value_of(slope1) < kG12Split;
      const S g1 = low ? slope1 * kG1LowSlope + kG1LowOffset : slope1 * kG1HighSlope + kG1HighOffset;
      const S g2 = low ? slope1 * kG2LowSlope + kG2LowOffset : slope1 * kG2HighSlope + kG2HighOffset;
      return hg1g2_term(alpha, g1, g2);
    }
    case PhotometricModel::HG1G2:
    default:
      return hg1g2_term(alpha, slope1, slope2);
  }
}

template <class S>
S magnitude_of(PhotometricModel model, const S& h, const S& slope1, const S& slope2, const S& r, const S& delta,
               const S& alpha) {
  return h + log10_of(r * delta) * 5.0 + phase_term(model, alpha, slope1, slope2);
}

// g^T C g of a 3-gradient and a row-major 3x3 matrix.
double quadratic_form3(const MagnitudeJet& g, const std::array<double, 9>& c) {
  double sum = 0.0;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) sum += g.grad(i) * c[i * 3 + j] * g.grad(j);
  }
  return sum;
}

}  // namespace

double apparent_magnitude(const PhotometricParams& params, double r, double delta, double alpha) {
  return magnitude_of(params.model, params.h, params.slope1, params.slope2, r, delta, alpha);
}

MagnitudeJet apparent_magnitude_jet(PhotometricModel model, const MagnitudeJet& h, const MagnitudeJet& slope1,
                                    const MagnitudeJet& slope2, const MagnitudeJet& r, const MagnitudeJet& delta,
                                    const MagnitudeJet& alpha) {
  return magnitude_of(model, h, slope1, slope2, r, delta, alpha);
}

MagnitudeJet phase_function_magnitude(const MagnitudeJet& alpha, const MagnitudeJet& g1, const MagnitudeJet& g2) {
  return hg1g2_term(alpha, g1, g2);
}

std::optional<double> magnitude_variance(const PhotometricParams& params, const Vector3& object, const Vector3& sun,
                                         const Vector3& observer,
                                         const std::optional<std::array<double, 36>>& state_covariance, double r,
                                         double delta, double alpha) {
  if (!params.covariance && !state_covariance) return std::nullopt;
  double variance = 0.0;
  if (params.covariance) {
    const MagnitudeJet v = apparent_magnitude_jet(
        params.model, MagnitudeJet::variable(params.h, 0), MagnitudeJet::variable(params.slope1, 1),
        MagnitudeJet::variable(params.slope2, 2), MagnitudeJet(r), MagnitudeJet(delta), MagnitudeJet(alpha));
    variance += quadratic_form3(v, *params.covariance);
  }
  if (state_covariance) {
    math::Vec3<MagnitudeJet> from_sun, from_observer;
    for (int i = 0; i < 3; ++i) {
      const MagnitudeJet x = MagnitudeJet::variable(object[i], i);
      from_sun[i] = x - sun[i];
      from_observer[i] = x - observer[i];
    }
    const MagnitudeJet r_jet = math::sqrt(math::jet_vec3_norm_squared(from_sun));
    const MagnitudeJet delta_jet = math::sqrt(math::jet_vec3_norm_squared(from_observer));
    const MagnitudeJet cos_alpha = math::jet_vec3_dot(from_sun, from_observer) / (r_jet * delta_jet);
    MagnitudeJet alpha_jet;
    if (cos_alpha.value() > kCosPhaseClamp) {
      alpha_jet = MagnitudeJet(kPhaseAtClampNear);
    } else if (cos_alpha.value() < -kCosPhaseClamp) {
      alpha_jet = MagnitudeJet(kPhaseAtClampFar);
    } else {
      alpha_jet = math::acos(cos_alpha);
    }
    const MagnitudeJet v = apparent_magnitude_jet(params.model, MagnitudeJet(params.h), MagnitudeJet(params.slope1),
                                                  MagnitudeJet(params.slope2), r_jet, delta_jet, alpha_jet);
    const auto& c = *state_covariance;
    const std::array<double, 9> position{c[0], c[1], c[2], c[6], c[7], c[8], c[12], c[13], c[14]};
    variance += quadratic_form3(v, position);
  }
  if (variance > 0.0) return std::sqrt(variance);
  return std::nullopt;
}

}  // namespace korvanis::orbits
