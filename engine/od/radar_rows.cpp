/*
 * Compares radar measurements with what a delivered orbit predicts and reports residual,
 * chi-square and influence for each. One batch call predicts all requests, and the loop then picks
 * delay or Doppler, with the matching gradient, by the measurement's kind. Requests, observed
 * values, kinds, sigmas and observations are tied together by index alone. A failed model build or
 * prediction ends the whole call, whereas an unusable sigma or residual only puts NaN into its own
 * row.
 */
#include "od/radar_rows.h"

#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "ephemerides/radar.h"
#include "fit/influence.h"
#include "math/chi_square.h"
#include "math/constants.h"
#include "od/fit_evaluator.h"
#include "od/seed_orbit.h"
#include "text/fault.h"
#include "text/format.h"

namespace korvanis::od {

namespace {

OdFailure classified_failure(const std::string& text) {
  return OdFailure::DifferentialCorrection{fit::classify_coverage_failure(text)};
}

// The influence of one scalar measurement with partials h and variance v on
// a fit of information N (covariance p = N⁻¹); r its residual.
fit::ObservationInfluence scalar_influence(const math::Vector<6>& h, double v, double r, const math::Matrix<6>& n,
                                           const math::Matrix<6>& p) {
  // n and p must be inverses of each other: the leverage is taken from p and the information loss
  // from n.
  fit::ObservationInfluence out;
  out.information = math::outer_product_scaled_6x6(h, 1.0 / v);
  double hph = 0.0;
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t j = 0; j < 6; ++j) hph += h[i] * p[i * 6 + j] * h[j];
  }
  // The variance the fit predicts for this measurement over the measurement's own: 2 against 4
  // gives a leverage of 0.5.
  const double leverage = hph / v;
  math::Matrix<6> downdated = n;
  for (std::size_t i = 0; i < 36; ++i) downdated[i] -= out.information[i];
  // Removing the measurement scales det N by 1 − ℓ, so a leverage of 0.5 costs ln 2 ≈ 0.693. If
  // the rest of the fit no longer fixes all six elements, the logarithm is −∞ and the loss is set
  // to infinity.
  const double after = fit::log_abs_determinant(downdated);
  out.information_loss =
      std::isfinite(after) ? fit::log_abs_determinant(n) - after : std::numeric_limits<double>::infinity();
  // A residual below 1e-15 in size counts as zero. Testing it first gives 0 rather than infinity
  // when the leverage is also 1.
  if (r * r < 1e-30) {
    out.cooks_distance = 0.0;
  } else if (!(std::fabs(1.0 - leverage) >= 1e-150)) {
    // Reached when the leverage equals 1 to within 1e-150, where the division below would break
    // down, and also for a NaN leverage, because the comparison is negated.
    out.cooks_distance = std::numeric_limits<double>::infinity();
  } else {
    const double q = r / (1.0 - leverage);
    out.cooks_distance = leverage * (q * q) / 6.0;
  }
  double fractional = 0.0;
  // The elementwise sum is the trace of P times the information block, both being symmetric; for a
  // single scalar it equals the leverage up to rounding.
  for (std::size_t i = 0; i < 36; ++i) fractional += p[i] * out.information[i];
  out.fractional_information = fractional;
  // One scalar has a single hat value, so the other three entries stay zero.
  out.hat = {leverage, 0.0, 0.0, 0.0};
  out.leverage = leverage;
  return out;
}

}  // namespace

std::expected<std::vector<FitObservation>, OdFailure> radar_residual_rows(
    const orbits::Orbits& orbit, std::span<const observations::WorkingObservation> observations,
    const fit::RadarInputs& radar, const math::Matrix<6>& state_covariance, const kernels::EphemerisData& data,
    const ODConfig& config) {
  const std::size_t n = radar.requests.size();
  if (radar.observed.size() != n || radar.kinds.size() != n || radar.sigmas.size() != n ||
      observations.size() != n) {
    fault("radar_residual_rows: the radar inputs and their observations differ in length");
  }
  const ODPropagationSettings settings = propagation_settings(config);
  const auto built = resolve_od_built_system(config, data);
  if (!built) return std::unexpected(classified_failure(built.error()));
  const std::vector<ephemerides::RadarRequest> requests = radar_requests_of(radar);
  auto generated =
      ephemerides::generate_radar(orbit, requests, (*built)->system, data, fit_ephemeris_config(settings));
  if (!generated) return std::unexpected(classified_failure(generated.error().to_string()));
  // Prediction k is matched to measurement k purely by position, so a different count would pair
  // the wrong values.
  if (generated->predictions.size() != n) fault("radar_residual_rows: one prediction per request");

  const std::optional<math::Matrix<6>> information = math::invert_6x6(state_covariance);
  // The covariance is inverted back from N instead of being used as given, so that the two
  // matrices passed on are inverses of each other to rounding.
  const std::optional<math::Matrix<6>> covariance =
      information ? math::invert_6x6(*information) : std::optional<math::Matrix<6>>{};

  std::vector<FitObservation> rows;
  rows.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint8_t kind = radar.kinds[k];
    // Without this check an unknown kind would be handled as Doppler, since the code below only
    // asks whether it is delay.
    if (kind != fit::kRadarDelay && kind != fit::kRadarDoppler) {
      fault(text::fill("radar_residual_rows: measurement {} has kind {}", text::integer(k), text::integer(kind)));
    }
    const ephemerides::RadarPrediction& p = generated->predictions[k];
    const bool delay = kind == fit::kRadarDelay;
    const double r = radar.observed[k] - (delay ? p.delay : p.doppler);
    const double sigma = radar.sigmas[k];
    const double v = sigma * sigma;
    RadarResidual block;
    block.radar_kind = delay ? observations::RadarKind::Delay : observations::RadarKind::Doppler;
    block.radar_variance = v;
    block.radar_residual = r;
    if (std::isfinite(r)) {
      block.radar_dof = 1;
      // A residual of 2e-6 s with a sigma of 1e-6 s gives 4. An infinite variance is kept out
      // because it would give 0 and look like a perfect match; the degree of freedom stays 1 even
      // when the chi-square is NaN.
      block.radar_chi2 = v > 0.0 && std::isfinite(v) ? r * r / v : math::kNaN;
    } else {
      block.radar_dof = 0;
      block.radar_chi2 = math::kNaN;
    }
    block.radar_probability = math::chi_square_survival(block.radar_dof, block.radar_chi2);

    const observations::WorkingObservation& o = observations[k];
    FitObservation row;
    row.obs_id = o.obs_id;
    row.obs_code = o.stn;
    row.epoch_mjd_tdb = o.epoch.mjd_tdb();
    // No measurement is rejected here, so each row is marked as selected.
    row.selected = true;
    // The sky-plane fields have no meaning for radar and are filled with NaN and zero degrees of
    // freedom; the real figures are in the radar block.
    row.ra_residual_arcsec = math::kNaN;
    row.dec_residual_arcsec = math::kNaN;
    row.chi2 = math::kNaN;
    row.dof = 0;
    row.probability = math::kNaN;
    if (information && covariance) {
      // The gradient has to follow the kind, because v is in s² for delay and Hz² for Doppler.
      const math::Vector<6>& h = delay ? p.delay_gradient : p.doppler_gradient;
      row.influence = scalar_influence(h, v, r, *information, *covariance);
    }
    row.radar = block;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace korvanis::od
