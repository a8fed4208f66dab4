/*
 * Turns evaluated residuals into result rows and condenses such rows into summary tables. The
 * first function joins several lists by position, so entry i of each must describe the same
 * observation, and converts radians to arcseconds and degrees. The second reads the weighting and
 * debiasing records that the first attached to the rows, accumulates them in one pass over the
 * optical rows, then derives counts, means and the night histogram. Ordered maps make the table
 * order independent of the row order.
 */
#include "od/summary.h"

#include <cmath>
#include <limits>
#include <map>

#include "text/fault.h"

namespace korvanis::od {

std::vector<FitObservation> build_fit_observations(std::span<const OpticalResidualRow> rows,
                                                   std::span<const observations::WorkingObservation> observations,
                                                   std::span<const fit::RejectionDecision> decisions,
                                                   std::span<const fit::ObservationInfluence> influence,
                                                   std::span<const std::uint8_t> selected,
                                                   std::span<const observations::ObservationWeight> weights,
                                                   std::span<const ObservationExtras> extras) {
  std::vector<FitObservation> out;
  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Only the observations list is mandatory, because the identity, station and epoch of the row
    // come from it. The other lists are tested against their length before each use.
    if (i >= observations.size()) fault("build_fit_observations: a residual row without its observation");
    const OpticalResidualRow& r = rows[i];
    const observations::WorkingObservation& obs = observations[i];
    FitObservation row;
    if (r.residual_covariance) {
      std::array<double, 4> c = *r.residual_covariance;
      // A covariance carries the square of the residual's unit, so it takes the squared factor.
      // The chi-square and probability below have no unit and are copied as they are.
      for (double& v : c) v *= kArcsec2PerRadian2;
      row.residual_covariance = c;
    }
    row.ra_residual_arcsec = r.ra_residual * kArcsecPerRadian;
    row.dec_residual_arcsec = r.dec_residual * kArcsecPerRadian;
    row.chi2 = r.chi2;
    row.dof = r.dof;
    row.probability = r.probability;
    if (i < influence.size()) row.influence = influence[i];
    if (i < decisions.size()) row.rejection = decisions[i];
    if (r.track) {
      TrackResidual t;
      t.has_covariance = r.track->along_cross_covariance.has_value();
      if (t.has_covariance) {
        for (std::size_t k = 0; k < 4; ++k) t.along_cross_covariance[k] = (*r.track->along_cross_covariance)[k] * kArcsec2PerRadian2;
      }
      t.along_track_arcsec = r.track->along_track * kArcsecPerRadian;
      t.cross_track_arcsec = r.track->cross_track * kArcsecPerRadian;
      t.along_track_error_arcsec = r.track->along_track_error * kArcsecPerRadian;
      t.cross_track_error_arcsec = r.track->cross_track_error * kArcsecPerRadian;
      t.track_position_angle_deg = r.track->track_position_angle * kDegreesPerRadian;
      row.track = t;
    }
    row.obs_id = obs.obs_id;
    row.obs_code = obs.stn;
    if (i < extras.size()) row.ast_cat = extras[i].ast_cat;
    row.epoch_mjd_tdb = obs.epoch.mjd_tdb();
    if (i < weights.size()) {
      // The debiasing record travels inside the weighting, so a row beyond the weights list
      // carries no debiasing even if its extras hold one. Its catalogue is still copied above.
      row.weighting = FitWeighting{weights[i], i < extras.size() ? extras[i].debias : std::nullopt};
    }
    // An entry in the selection list overrides the flag of the residual row, with any nonzero byte
    // meaning selected.
    row.selected = i < selected.size() ? selected[i] != 0 : r.selected;
    out.push_back(std::move(row));
  }
  return out;
}

FitSummaryTables build_fit_summary_tables(std::span<const FitObservation> rows,
                                          const observations::WeightingConfig& weighting,
                                          const std::optional<DebiasTableInfo>& debias_table) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  FitSummaryTables s;
  for (const observations::WeightLayer& layer : weighting.layers) {
    if (const auto* nightly = std::get_if<observations::NightlyDeweighting>(&layer)) {
      // The nightly layer always caps a station-night at the weight of four.
      if (!s.nightly_layer) s.nightly_layer = NightlyLayerSummary{nightly->max_gap_days, 1.0, 4, true};
    } else {
      ++s.n_rule_layers;
    }
  }
  s.weighting_source = weighting.rule_source;
  s.default_sigma_arcsec = weighting.default_sigma_arcsec;
  s.sigma_policy = static_cast<std::uint8_t>(weighting.sigma_policy);

  // Counts rows by station and night size, not by individual night. The number of nights is
  // recovered after the loop by dividing by that size.
  std::map<std::pair<std::string, std::uint64_t>, std::uint64_t> station_nights;
  double scale_sum = 0.0;
  double scale_max = -std::numeric_limits<double>::infinity();
  std::uint64_t n_debiased = 0;
  double correction_sum = 0.0;
  // Starts as NaN so that the maximum stays NaN when no correction is seen.
  double correction_max = kNaN;
  std::map<std::string, std::uint64_t> catalogues;
  for (const FitObservation& row : rows) {
    if (row.radar) continue;
    ++s.n_optical;
    const observations::ObservationWeight* w = row.weighting ? &row.weighting->weight : nullptr;
    if (w && w->sigma_source) ++s.n_weighted;
    if (w && w->nightly && w->nightly->n_in_night >= 2) ++station_nights[{row.obs_code, w->nightly->n_in_night}];
    // A missing factor counts as 1, so unweighted optical rows still enter the mean. For example,
    // factors 1.5 and 2 give a scale of 3, and together with one unscaled row the mean is 2 and
    // the maximum 3.
    const double a = w && w->rule_scaling ? w->rule_scaling->sigma_factor : 1.0;
    const double b = w && w->nightly ? w->nightly->sigma_factor : 1.0;
    const double scale = a * b;
    scale_sum += scale;
    if (scale > scale_max) scale_max = scale;
    if (debias_table && row.weighting && row.weighting->debias) {
      const observations::DebiasRecord& d = *row.weighting->debias;
      const double magnitude = std::hypot(d.ra_arcsec, d.dec_arcsec);
      ++n_debiased;
      correction_sum += magnitude;
      // The first real magnitude replaces the NaN start value, and a NaN magnitude never replaces
      // a real one. It does still enter the sum, and so the mean.
      if (!std::isnan(magnitude) && (std::isnan(correction_max) || magnitude > correction_max)) {
        correction_max = magnitude;
      }
      ++catalogues[d.catalogue];
    }
  }
  std::map<std::uint64_t, std::uint64_t> histogram;
  for (const auto& [key, count] : station_nights) {
    const std::uint64_t n = key.second;
    if (n == 0) fault("build_fit_summary_tables: a station-night group of size 0");
    // Six rows of one station with night size 3 make 6 / 3 = 2 nights. Stations sharing a night
    // size add into the same bin. The division is exact only when all members of each night are
    // among the rows.
    histogram[n] += count / n;
    s.n_grouped += count;
  }
  for (const auto& [n, nights] : histogram) {
    s.night_group_histogram.emplace_back(n, nights);
    s.n_station_nights += nights;
  }
  // Without optical rows both figures are NaN, which also keeps the negative infinity that seeds
  // the maximum out of the result.
  s.mean_sigma_scale = s.n_optical > 0 ? scale_sum / static_cast<double>(s.n_optical) : kNaN;
  s.max_sigma_scale = s.n_optical > 0 ? scale_max : kNaN;

  if (debias_table) {
    DebiasSummary d;
    d.catalogue_counts.assign(catalogues.begin(), catalogues.end());
    d.table_catalogues = debias_table->n_catalogues;
    d.resolution = debias_table->nside;
    d.resolution_class = d.resolution == 64 ? 0 : d.resolution == 256 ? 1 : 2;
    d.standard_resolution = d.resolution == 64 || d.resolution == 256;
    d.n_debiased = n_debiased;
    d.mean_correction = n_debiased > 0 ? correction_sum / static_cast<double>(n_debiased) : kNaN;
    d.max_correction = correction_max;
    s.debias = d;
  }
  return s;
}

}  // namespace korvanis::od
