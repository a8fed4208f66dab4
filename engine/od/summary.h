// The residual table of one evaluation and the summary of how its observations
// were weighted and debiased.
//
// `build_fit_observations` turns the per-observation results of a residual
// evaluation (radians) into result rows (arcseconds, arcsec², degrees);
// `build_fit_summary_tables` condenses the rows.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "od/fit_observation.h"

namespace korvanis::od {

// The along/cross-track decomposition of one residual pair, radians.
struct TrackResidualRad {
  std::optional<std::array<double, 4>> along_cross_covariance;  // rad²
  double along_track = 0.0;
  double cross_track = 0.0;
  double along_track_error = 0.0;
  double cross_track_error = 0.0;
  double track_position_angle = 0.0;  // from north towards east, (−π, π]
};

// The evaluated residual of one optical observation, radians.
struct OpticalResidualRow {
  std::optional<std::array<double, 4>> residual_covariance;  // W⁻¹, rad²
  std::optional<TrackResidualRad> track;
  double ra_residual = 0.0;  // wrap(α_obs − α_pred) · cos δ_obs
  double dec_residual = 0.0;
  double chi2 = 0.0;
  std::uint64_t dof = 2;
  double probability = 0.0;
  bool selected = true;
};

// What a row takes from its observation beyond the working record: the
// reference catalogue and the debiasing applied to it.
struct ObservationExtras {
  std::optional<std::string> ast_cat;
  std::optional<observations::DebiasRecord> debias;
};

// One row per evaluated observation, in order. The four optional lists may be
// shorter than the rows (or empty): a row beyond a list gets nothing from it
// (beyond the selection list, its own flag). Observation i must exist (else an
// internal fault).
std::vector<FitObservation> build_fit_observations(std::span<const OpticalResidualRow> rows,
                                                   std::span<const observations::WorkingObservation> observations,
                                                   std::span<const fit::RejectionDecision> decisions,
                                                   std::span<const fit::ObservationInfluence> influence,
                                                   std::span<const std::uint8_t> selected,
                                                   std::span<const observations::ObservationWeight> weights,
                                                   std::span<const ObservationExtras> extras);

// The debiasing table as the summary reads it.
struct DebiasTableInfo {
  std::uint64_t n_catalogues = 0;
  std::uint32_t nside = 0;  // HEALPix resolution
};

struct DebiasSummary {
  std::vector<std::pair<std::string, std::uint64_t>> catalogue_counts;  // ascending code bytes
  std::uint64_t table_catalogues = 0;
  std::uint32_t resolution = 0;
  std::uint8_t resolution_class = 2;  // 0 for NSIDE 64, 1 for 256, 2 otherwise
  bool standard_resolution = false;
  std::uint64_t n_debiased = 0;
  double mean_correction = 0.0;  // arcsec, magnitude of (Δα, Δδ)
  double max_correction = 0.0;
};

struct NightlyLayerSummary {
  double max_gap_days = 0.0;
  double constant = 1.0;
  std::uint64_t cap = 0;  // 4 when the layer caps a night at four observations
  bool capped = false;
};

struct FitSummaryTables {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> night_group_histogram;  // (N, station-nights), N ≥ 2
  std::optional<DebiasSummary> debias;
  std::optional<observations::RuleSource> weighting_source;
  std::optional<NightlyLayerSummary> nightly_layer;
  std::uint64_t n_rule_layers = 0;
  double default_sigma_arcsec = 1.0;
  std::uint8_t sigma_policy = 0;
  std::uint64_t n_optical = 0;
  std::uint64_t n_weighted = 0;
  std::uint64_t n_grouped = 0;
  std::uint64_t n_station_nights = 0;
  double mean_sigma_scale = 0.0;
  double max_sigma_scale = 0.0;
};

FitSummaryTables build_fit_summary_tables(std::span<const FitObservation> rows,
                                          const observations::WeightingConfig& weighting,
                                          const std::optional<DebiasTableInfo>& debias_table);

}  // namespace korvanis::od
