/*
 * Turns an orbit and a list of optical observations into judged residuals without solving
 * anything. Both the full evaluation and the chi-square of excluded observations go through one
 * prediction step, which picks the force model and turns failures into fit errors, and both form
 * the residual pair the same way. The evaluation then builds rows, statistics, summary tables and
 * checks in that order, each from the one before. The missing-Jacobian overlay works on finished
 * rows in place, so statistics taken from them earlier do not follow its changes. No state is kept
 * between calls.
 */
#include "od/residual_evaluation.h"

#include <cmath>
#include <optional>
#include <utility>

#include "ephemerides/optical.h"
#include "fit/observable_rows.h"
#include "fit/rejection.h"
#include "math/chi_square.h"
#include "math/constants.h"
#include "math/linalg.h"
#include "observations/debias.h"
#include "observations/weighting.h"
#include "od/fit_evaluator.h"
#include "text/fault.h"
#include "text/format.h"

namespace korvanis::od {

// NaN stands for "no gate computed this": a comparison such as chi2 > threshold is false on it, so
// readers must go by `kept` and `reason`.
fit::RejectionDecision dropped_decision(fit::RejectionReason::Kind kind) {
  fit::RejectionDecision d;
  d.reason = fit::RejectionReason{kind, {}};
  d.chi2 = math::kNaN;
  d.threshold = math::kNaN;
  d.kept = false;
  return d;
}

namespace {

using fit::DetermineError;

// The predictions of every observer request: on the configuration's
// pre-built system when it belongs to `data` and this request's key (a stale
// one fails), else on a system built for the call.
std::expected<ephemerides::OpticalObservables, DetermineError> predict(
    const orbits::Orbits& orbit, std::span<const ephemerides::ObserverRequest> observers,
    const kernels::EphemerisData& data, const ODConfig& config, const ephemerides::EphemerisConfig& request) {
  const propagation::PropagationConfig& p = request.propagation;
  const auto& built = config.shared_force_model;
  std::expected<ephemerides::OpticalObservables, ephemerides::ObservableError> generated;
  // The pre-built system is matched on the kernels, force model, frame and encounter divisor
  // together, because a system built for another combination would predict a different orbit.
  if (built && built_system_same_source(*built, data, p.force_model, p.frame, p.encounter_timescale_divisor)) {
    generated = ephemerides::generate_optical_for_planning(*built, orbit, observers, request);
  } else {
    generated = ephemerides::generate_optical_for_context(orbit, observers, data, request);
  }
  if (!generated) return std::unexpected(fit::classify_coverage_failure(generated.error().to_string()));
  return std::move(*generated);
}

// The residual row of one observation against its predicted sky state
// (ρ, α, δ, ρ̇, α̇, δ̇), radians.
OpticalResidualRow residual_row(double ra_obs, double dec_obs, const ephemerides::StateRecord& sky,
                                const observations::WeightMatrix& w) {
  const double ra_pred = sky.elements[1];
  const double dec_pred = sky.elements[2];
  OpticalResidualRow row;
  // The wrap keeps a pair straddling 0h small: observed 0.001 against predicted 2π − 0.001 gives
  // 0.002, not about −6.28. The factor is the cosine of the observed declination, and
  // returning_chi2_of must use the same one for its residuals to agree.
  const double x = fit::wrapped_ra_difference(ra_obs, ra_pred) * std::cos(dec_obs);
  const double y = dec_obs - dec_pred;
  row.ra_residual = x;
  row.dec_residual = y;
  // The weight is row-major. With w = {4, 1, 1, 9}, x = 1 and y = 2 this is (4 + 2)·1 + (1 + 18)·2
  // = 44. A NaN in any input carries through to chi2, where evaluate_residuals finds it.
  row.chi2 = (w[0] * x + w[1] * y) * x + (w[2] * x + w[3] * y) * y;
  // With two degrees of freedom the survival function is exp(−χ²/2), so a chi-square of 2 gives
  // about 0.37.
  row.probability = math::chi_square_survival(2, row.chi2);
  row.dof = 2;
  row.selected = true;
  // The inverse of the weight is the measurement covariance. A weight that cannot be inverted
  // leaves the row without one, and the track split below receives the same empty value.
  const std::optional<math::Matrix<2>> covariance = math::invert_2x2(w);
  if (covariance) row.residual_covariance = *covariance;
  // The right ascension rate is scaled by cos δ so that both rates are lengths on the sky,
  // comparable with x and y; the direction of motion would otherwise tilt away from the equator.
  const fit::AlongCrossTrack t =
      fit::along_cross_track(std::cos(dec_pred) * sky.elements[4], sky.elements[5], {x, y}, covariance);
  if (t.tag != fit::AlongCrossTrack::Tag::Absent) {
    TrackResidualRad track;
    if (t.tag == fit::AlongCrossTrack::Tag::WithCovariance) track.along_cross_covariance = t.covariance;
    track.along_track = t.along;
    track.cross_track = t.cross;
    track.along_track_error = t.sigma_along;
    track.cross_track_error = t.sigma_cross;
    track.track_position_angle = t.position_angle;
    row.track = track;
  }
  return row;
}

// Row 0 of `orbit` alone, with its object id and per-orbit records.
std::expected<orbits::Orbits, DetermineError> first_row(const orbits::Orbits& orbit) {
  // try_new takes only ids and coordinates, so every other per-orbit record is copied by hand
  // below. A record type added to Orbits must be added here too, or the evaluated orbit loses it.
  auto table = orbits::Orbits::try_new({orbit.ids()[0]}, {orbit.object_ids()[0]}, {orbit.coordinates()[0]});
  if (!table) return std::unexpected(fit::classify_coverage_failure(table.error().to_string()));
  table->non_grav()[0] = orbit.non_grav()[0];
  table->srp()[0] = orbit.srp()[0];
  table->photometry()[0] = orbit.photometry()[0];
  table->set_thrust_params(0, orbit.thrust()[0]);
  if (const orbits::WideCrossCovariance* carrier = orbit.wide_cross_covariance(0)) {
    table->set_wide_cross_covariance(0, *carrier);
  }
  return std::move(*table);
}

}  // namespace

std::expected<EvaluateResult, DetermineError> evaluate_residuals(
    const orbits::Orbits& orbit, std::span<const observations::WorkingObservation> observations,
    std::span<const ephemerides::ObserverRequest> observers, const kernels::EphemerisData& ephemeris,
    const ODConfig& config) {
  // The size is tested first because the next check reads coordinate 0, which an empty table does
  // not have.
  if (orbit.size() != 1) return std::unexpected(DetermineError::NotSingleOrbit{});
  if (orbit.coordinates()[0].representation != coords::Representation::Cartesian) {
    return std::unexpected(DetermineError::NotCartesian{});
  }
  if (observations.size() != observers.size()) {
    fault(text::fill("evaluate_residuals: {} observations but {} observers", text::integer(observations.size()),
                     text::integer(observers.size())));
  }
  const observations::WeightingConfig& weighting = weighting_of(config);
  const observations::WeightAssignment weights = observations::assign_observation_weights(weighting, observations);

  // The fit's request, except that an evaluation keeps the configured number
  // of light-time iterations and a looser tolerance.
  ephemerides::EphemerisConfig request = fit_ephemeris_config(propagation_settings(config));
  request.max_light_time_iterations = config.max_light_time_iterations;
  // 1e-10 day is about 8.6 microseconds of light time.
  request.light_time_tolerance_days = 1e-10;

  const std::size_t n = observations.size();
  std::vector<OpticalResidualRow> residuals;
  residuals.reserve(n);
  // Without observations nothing is propagated, and the function goes on to return empty rows with
  // their statistics.
  if (n > 0) {
    auto predicted = predict(orbit, observers, ephemeris, config, request);
    if (!predicted) return std::unexpected(std::move(predicted.error()));
    for (std::size_t i = 0; i < n; ++i) {
      const observations::WorkingObservation& o = observations[i];
      const double ra_obs = o.ra();
      const double dec_obs = o.dec();
      const auto row = predicted->result.row(i);
      if (!row) fault(text::fill("evaluate_residuals: no predicted row {}", text::integer(i)));
      residuals.push_back(residual_row(ra_obs, dec_obs, row->sky_state, weights.weights[i]));
    }
  }

  std::vector<std::uint8_t> finite(n);
  std::vector<ObservationExtras> extras(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The flag is taken from chi2 alone, which covers a non-finite residual or weight as well,
    // since both enter it.
    finite[i] = std::isfinite(residuals[i].chi2) ? 1 : 0;
    extras[i] = ObservationExtras{observations[i].ast_cat, observations[i].debias};
  }
  std::vector<FitObservation> rows =
      build_fit_observations(residuals, observations, {}, {}, finite, weights.records, extras);
  for (std::size_t i = 0; i < n; ++i) {
    // The reason is attached after the build because the rows do not exist before it; row i is
    // still observation i.
    if (!finite[i]) rows[i].rejection = dropped_decision(fit::RejectionReason::Kind::NonFiniteChi2);
  }

  FitStatistics statistics = compute_fit_statistics(rows, 0);
  std::optional<DebiasTableInfo> debias;
  if (config.debias_table) {
    debias = DebiasTableInfo{config.debias_table->catalog_codes.size(), config.debias_table->nside};
  }
  FitSummaryTables summary = build_fit_summary_tables(rows, weighting, debias);
  const ResidualChecks checks = residual_checks(statistics, config.acceptability);

  auto copy = first_row(orbit);
  if (!copy) return std::unexpected(std::move(copy.error()));
  return EvaluateResult{std::move(*copy), std::move(rows), std::move(summary), statistics, checks};
}

std::expected<std::vector<double>, DetermineError> returning_chi2_of(const orbits::Orbits& orbit,
                                                                    const OpticalFitInputs& optical,
                                                                    std::span<const std::size_t> indices,
                                                                    const kernels::EphemerisData& ephemeris,
                                                                    const ODConfig& config) {
  if (orbit.size() != 1) return std::unexpected(DetermineError::NotSingleOrbit{});
  if (orbit.coordinates()[0].representation != coords::Representation::Cartesian) {
    return std::unexpected(DetermineError::NotCartesian{});
  }
  std::vector<ephemerides::ObserverRequest> observers;
  observers.reserve(indices.size());
  for (const std::size_t i : indices) {
    // One index reads four parallel arrays here and in the loop below, so it is checked against
    // each of them before any is used.
    if (i >= optical.observers.size() || i >= optical.ra.size() || i >= optical.dec.size() ||
        i >= optical.weights.size()) {
      fault("returning_chi2_of: an index beyond the observations");
    }
    observers.push_back(optical.observers[i]);
  }
  std::vector<double> chi2;
  chi2.reserve(indices.size());
  // Returning here spares a propagation when no observation is excluded.
  if (indices.empty()) return chi2;
  ephemerides::EphemerisConfig request = fit_ephemeris_config(propagation_settings(config));
  request.max_light_time_iterations = config.max_light_time_iterations;
  request.light_time_tolerance_days = 1e-10;
  auto predicted = predict(orbit, observers, ephemeris, config, request);
  if (!predicted) return std::unexpected(std::move(predicted.error()));
  // Two numberings meet here: predictions are by position k, observations by index i. For indices
  // {4, 9}, predicted row 1 belongs to observation 9, and the result keeps the order of `indices`.
  for (std::size_t k = 0; k < indices.size(); ++k) {
    const std::size_t i = indices[k];
    const auto row = predicted->result.row(k);
    if (!row) fault(text::fill("returning_chi2_of: no predicted row {}", text::integer(k)));
    const double c = std::cos(optical.dec[i]);
    const std::array<double, 2> residual{fit::wrapped_ra_difference(optical.ra[i], row->sky_state.elements[1]) * c,
                                         optical.dec[i] - row->sky_state.elements[2]};
    // The prediction's covariance of (x, y): the sky covariance's (α, δ) block
    // with α scaled by cos δ as x is.
    fit::Weight2 prediction{};
    if (row->sky_covariance) {
      const ephemerides::Matrix6& p = *row->sky_covariance;
      // Elements 1 and 2 of the row-major 6×6 are α and δ. The cosine enters the α variance twice
      // and the cross terms once: with c = 0.5, variances 4 and 1 and covariance 2, the block
      // becomes {1, 1, 1, 1}.
      prediction = {c * c * p[1 * 6 + 1], c * p[1 * 6 + 2], c * p[2 * 6 + 1], p[2 * 6 + 2]};
    }
    chi2.push_back(fit::returning_chi2(residual, optical.weights[i], prediction));
  }
  return chi2;
}

std::expected<std::uint64_t, DetermineError> apply_missing_jacobian_overlay(
    std::span<FitObservation> rows, std::span<const std::size_t> indices, std::span<const std::uint8_t> jacobian_ok,
    const std::unordered_set<std::size_t>& protected_rows, std::string_view orbit_id) {
  // Flags and indices are paired by position only, so with unequal lengths a flag could drop the
  // wrong row; the check comes before any row is touched.
  if (indices.size() != jacobian_ok.size()) {
    return std::unexpected(DetermineError::SolverContractViolation{text::fill(
        "orbit {}: the accumulation carries {} residual row(s) for {} fit index/indices — the missing-Jacobian "
        "overlay cannot be aligned, so no per-row selected flag is trustworthy and the result must not be published",
        orbit_id, text::integer(jacobian_ok.size()), text::integer(indices.size()))});
  }
  std::uint64_t count = 0;
  for (std::size_t k = 0; k < indices.size(); ++k) {
    if (jacobian_ok[k]) continue;
    const std::size_t i = indices[k];
    // With indices {3, 5, 8}, flags {1, 0, 0} and row 8 protected, only row 5 is dropped and the
    // count is 1.
    if (protected_rows.contains(i) || i >= rows.size()) continue;
    rows[i].selected = false;
    // This replaces whatever decision the row held, and a row that was already unselected is
    // counted as well.
    rows[i].rejection = dropped_decision(fit::RejectionReason::Kind::MissingJacobian);
    ++count;
  }
  return count;
}

}  // namespace korvanis::od
