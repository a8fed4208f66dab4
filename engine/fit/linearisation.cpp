/*
 * Decides how far from its base point a linearised fit may be used, and tracks how well that
 * holds. Assumed curvature constants and the tightest sigmas give a trust radius, stored in the
 * state together with a whitened curvature scale. The gate ratio then weighs a truncation
 * allowance against the cost reduction reachable inside that radius. When an exact cost is
 * available, comparing it with the linear one can request an exact evaluation next and raise the
 * curvature multiplier, which uses the stored scale; the radius therefore has to be computed
 * first.
 */
#include "fit/linearisation.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>
#include <utility>

#include "math/constants.h"
#include "text/format.h"

namespace korvanis::fit {

namespace {

// Curvature constants of the observable families, in the units of each
// family's residuals per squared parameter step.
struct CurvatureFamily {
  std::string_view name;
  double constant;
};
constexpr CurvatureFamily kOpticalFamily{"optical", 0.112};
constexpr CurvatureFamily kDelayFamily{"radar delay", 131.0};
constexpr CurvatureFamily kDopplerFamily{"radar Doppler", 239000.0};

// Positive and finite, subnormals included; NaN fails.
bool positive_finite(double v) { return v > 0.0 && std::isfinite(v); }

// Zero is excluded because it would shrink the radius to nothing, and the upper bound keeps the
// allowed truncation within one sigma.
bool valid_fraction(double v) { return positive_finite(v) && v <= 1.0; }

DetermineError invalid_config(std::string detail) { return DetermineError::InvalidSolverConfig{std::move(detail)}; }

// The smaller value, NaN skipped.
double min_skip_nan(double a, double b) { return std::fmin(a, b); }

}  // namespace

std::expected<void, DetermineError> LinearCachePolicy::validate() const {
  if (!valid_fraction(sigma_fraction)) {
    return std::unexpected(invalid_config(text::fill(
        "LinearCachePolicy.sigma_fraction must be finite and in (0, 1] — it is the fraction of the tightest 1σ the "
        "linearization's truncation may reach at the edge of the trust region, got {}",
        text::plain(sigma_fraction))));
  }
  if (!valid_fraction(serve_gate_fraction)) {
    return std::unexpected(invalid_config(text::fill(
        "LinearCachePolicy.serve_gate_fraction must be finite and in (0, 1] — it is the share of the achievable cost "
        "reduction the linearization's truncation allowance may eat before serving is refused, got {}",
        text::plain(serve_gate_fraction))));
  }
  return {};
}

// Solves constant · radius² = sigma · sigma_fraction for each present family and keeps the
// smallest radius. An optical sigma of 1.12e-4 with a fraction of 0.1 gives 1.12e-5 / 0.112 =
// 1e-4, hence a radius of 0.01.
std::expected<double, DetermineError> LinearCachePolicy::validity_radius(Family optical, Family delay,
                                                                         Family doppler) const {
  // Runs first so that the square root below gets a positive, finite fraction.
  if (auto ok = validate(); !ok) return std::unexpected(std::move(ok.error()));
  const std::array<std::pair<Family, CurvatureFamily>, 3> families{
      {{optical, kOpticalFamily}, {delay, kDelayFamily}, {doppler, kDopplerFamily}}};
  double radius = math::kInf;
  for (const auto& [family, curvature] : families) {
    if (!family.present) continue;
    if (!positive_finite(family.tightest_sigma)) {
      return std::unexpected(invalid_config(text::fill(
          "the {} family's tightest 1σ is {}, which cannot size a validity radius; a non-positive or non-finite σ is "
          "a weighting defect, not a reason to pick a radius anyway",
          curvature.name, text::plain(family.tightest_sigma))));
    }
    radius = min_skip_nan(radius, std::sqrt(family.tightest_sigma * sigma_fraction / curvature.constant));
  }
  // With no family present the radius is still infinite; zero is returned instead, which
  // serve_gate_ratio answers with +∞.
  return std::isfinite(radius) ? radius : 0.0;
}

std::expected<double, DetermineError> linearisation_radius(LinearisationState& state, const LinearCachePolicy& policy,
                                                           std::span<const SquareRootInformation> optical,
                                                           std::span<const double> radar_sigmas,
                                                           std::span<const std::uint8_t> radar_kinds) {
  // Once stored, the radius is returned without looking at the other arguments, so a state must
  // not be reused for different weights or another policy.
  if (state.radius) return *state.radius;
  double optical_sigma = math::kInf;
  double sum = 0.0;
  for (const SquareRootInformation& u : optical) {
    // The sum of squares is the trace of UᵀU, which is at least its largest eigenvalue, so the
    // result never exceeds the tightest sigma in any direction. Two uncorrelated components of
    // equal σ give about 0.71 σ.
    optical_sigma = min_skip_nan(optical_sigma, 1.0 / std::sqrt(u.u00 * u.u00 + u.u01 * u.u01 + u.u11 * u.u11));
    const double a = kOpticalFamily.constant * (std::fabs(u.u00) + std::fabs(u.u01));
    const double b = kOpticalFamily.constant * std::fabs(u.u11);
    // Adds the squared whitened curvature of both components. The root of the total, times a
    // squared step, bounds the norm of the whitened truncation error under the assumed constants.
    sum += a * a + b * b;
  }
  double delay_sigma = math::kInf;
  double doppler_sigma = math::kInf;
  const std::size_t n_radar = std::min(radar_sigmas.size(), radar_kinds.size());
  for (std::size_t i = 0; i < n_radar; ++i) {
    const double sigma = radar_sigmas[i];
    if (radar_kinds[i] == kRadarDelay) {
      delay_sigma = min_skip_nan(delay_sigma, sigma);
    } else if (radar_kinds[i] == kRadarDoppler) {
      doppler_sigma = min_skip_nan(doppler_sigma, sigma);
    }
  }
  // A sigma still at infinity means that no measurement of the family was seen, and marks it
  // absent.
  const auto family = [](double sigma) { return LinearCachePolicy::Family{std::isfinite(sigma), sigma}; };
  auto radius = policy.validity_radius(family(optical_sigma), family(delay_sigma), family(doppler_sigma));
  // Returns before the state is written, so a failed call caches nothing. It also stops a zero
  // delay or Doppler sigma ahead of the divisions below.
  if (!radius) return radius;
  for (std::size_t i = 0; i < n_radar; ++i) {
    const double c = radar_kinds[i] == kRadarDelay ? kDelayFamily.constant : kDopplerFamily.constant;
    const double q = c / radar_sigmas[i];
    sum += q * q;
  }
  state.radius = *radius;
  state.curvature_scale = std::sqrt(sum);
  return *radius;
}

// The vector g is the gradient of the summed squared residuals, so radius · |g| is the largest
// first-order reduction within the radius. With an allowance of 0.5, a radius of 0.01 and |g| =
// 200, the ratio is 0.5 / 2 = 0.25.
template <std::size_t N>
double serve_gate_ratio(const WhitenedRows<N>& rows, double allowance, double radius) {
  if (!positive_finite(radius)) return math::kInf;
  const std::size_t n = std::min(rows.residuals.size(), rows.rows.size());
  std::array<double, N> g{};
  for (std::size_t i = 0; i < n; ++i) {
    const double r2 = 2.0 * rows.residuals[i];
    for (std::size_t k = 0; k < N; ++k) g[k] += rows.rows[i][k] * r2;
  }
  double norm2 = 0.0;
  for (const double v : g) norm2 += v * v;
  const double d = radius * std::sqrt(norm2);
  // A vanishing gradient leaves nothing to gain, and +∞ lies above every valid
  // serve_gate_fraction. The negated test catches NaN as well.
  if (!(d != 0.0 && std::isfinite(d))) return math::kInf;
  return allowance / d;
}

void update_curvature_multiplier(LinearisationState& state, double chi2_linear, double allowance, double chi2_exact,
                                 double step) {
  const double delta = std::fabs(chi2_exact - chi2_linear);
  // A NaN difference fails this comparison and so still forces an exact evaluation.
  if (delta <= allowance) return;
  state.force_exact_next = true;
  // The estimate divides by step², so a step within a thousandth of the radius would mostly
  // magnify rounding noise. The exact evaluation stays requested even so.
  if (state.radius ? step <= 0.001 * *state.radius : step <= 0.0) return;
  const double t = state.curvature_scale;
  if (t <= 0.0) return;
  const double p = std::fmax(chi2_linear, 0.0);
  // The root difference is the growth of the residual norm that accounts for delta. With p = 4 and
  // delta = 5 the norm goes from 2 to 3; a step of 0.1 and t = 100 then give 2 · 1 / (0.01 · 100)
  // = 2.
  const double k_observed = 2.0 * (std::sqrt(delta + p) - std::sqrt(p)) / (step * step * t);
  // The multiplier can rise but not fall, so one good step does not undo what a bad one showed.
  if (std::isfinite(k_observed) && k_observed > state.multiplier) state.multiplier = k_observed;
}

// The template's body lives in this source file, so other sources can link just the widths listed
// here. A width that is not listed, such as 8, needs its own line.
#define KORVANIS_FIT_SERVE_GATE(N) template double serve_gate_ratio<N>(const WhitenedRows<N>&, double, double);
KORVANIS_FIT_SERVE_GATE(6)
KORVANIS_FIT_SERVE_GATE(7)
KORVANIS_FIT_SERVE_GATE(9)
KORVANIS_FIT_SERVE_GATE(10)
KORVANIS_FIT_SERVE_GATE(11)
KORVANIS_FIT_SERVE_GATE(12)
KORVANIS_FIT_SERVE_GATE(13)
KORVANIS_FIT_SERVE_GATE(14)
KORVANIS_FIT_SERVE_GATE(15)
KORVANIS_FIT_SERVE_GATE(16)
KORVANIS_FIT_SERVE_GATE(17)
#undef KORVANIS_FIT_SERVE_GATE

}  // namespace korvanis::fit
