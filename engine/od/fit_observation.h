// One result row per observation of a determination, the statistics of a row
// list, and the warnings that name the rows no fit used.
//
// Rows come from three producers: the residual evaluation of optical
// observations, the radar residual rows, and `FitObservation::excluded` for
// observations no fit used. Residuals are observed minus computed, in
// arcseconds (206264.80624709636 per radian); covariances in arcsec².
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fit/influence.h"
#include "fit/rejection.h"
#include "observations/records.h"

namespace korvanis::od {

inline constexpr double kArcsecPerRadian = 206264.80624709636;
inline constexpr double kArcsec2PerRadian2 = 42545170296.15221;
inline constexpr double kDegreesPerRadian = 57.29577951308232;

// The residual pair rotated onto the apparent motion (along) and its normal
// (cross).
struct TrackResidual {
  bool has_covariance = false;  // without one, both errors are NaN
  std::array<double, 4> along_cross_covariance{};  // arcsec², meaningful with covariance
  double along_track_arcsec = 0.0;
  double cross_track_arcsec = 0.0;
  double along_track_error_arcsec = 0.0;
  double cross_track_error_arcsec = 0.0;
  double track_position_angle_deg = 0.0;

  bool operator==(const TrackResidual&) const = default;
};

struct RadarResidual {
  observations::RadarKind radar_kind = observations::RadarKind::Delay;
  std::optional<double> radar_variance;
  double radar_residual = 0.0;  // in the unit of the measurement
  double radar_chi2 = 0.0;
  std::uint32_t radar_dof = 0;  // 1 when the residual is finite
  double radar_probability = 0.0;

  bool operator==(const RadarResidual&) const = default;
};

struct FitWeighting {
  observations::ObservationWeight weight;
  std::optional<observations::DebiasRecord> debias;
  bool operator==(const FitWeighting&) const = default;
};

struct FitObservation {
  std::string obs_id;
  std::string obs_code;
  std::optional<std::string> ast_cat;
  double epoch_mjd_tdb = 0.0;
  bool selected = false;
  std::optional<std::array<double, 4>> residual_covariance;  // var(RA), cov, cov, var(Dec); arcsec²
  double ra_residual_arcsec = 0.0;  // Δα cos δ
  double dec_residual_arcsec = 0.0;
  double chi2 = 0.0;
  std::uint64_t dof = 2;  // 0 for radar rows
  double probability = 0.0;
  std::optional<fit::ObservationInfluence> influence;
  std::optional<RadarResidual> radar;
  std::optional<fit::RejectionDecision> rejection;
  std::optional<TrackResidual> track;
  std::optional<FitWeighting> weighting;

  // The placeholder row of an observation that no fit used: not selected, NaN
  // residuals, chi-square and probability, two degrees of freedom, and a
  // decision that is not kept with the given reason.
  static FitObservation excluded(const observations::WorkingObservation& observation,
                                 const std::optional<std::string>& ast_cat, fit::RejectionReason reason);

  // A deep copy (rows never share storage).
  FitObservation clone() const { return *this; }

  bool operator==(const FitObservation&) const = default;
};

// Ascending epoch, rows with equal epochs keeping their order. A NaN epoch is
// an internal fault (no producer makes one).
void sort_fit_observations_by_epoch(std::vector<FitObservation>& rows);

// The summary of a row list, over the selected rows; residual statistics in
// arcsec, undefined ones NaN.
struct FitStatistics {
  std::uint64_t num_obs = 0;
  std::uint64_t num_selected = 0;
  std::uint64_t num_rejected = 0;
  double chi2 = -0.0;  // sum of the finite chi-squares
  std::uint64_t dof = 0;
  double reduced_chi2 = 0.0;
  double rms_ra = 0.0, rms_dec = 0.0, rms_combined = 0.0;
  double weighted_rms_ra = 0.0, weighted_rms_dec = 0.0, weighted_rms_combined = 0.0;
  double mean_ra = 0.0, mean_dec = 0.0;
  double std_ra = 0.0, std_dec = 0.0;
  double rms_along_track = 0.0, rms_cross_track = 0.0;
};

// `n_solved` is the number of parameters the fit estimated (0 for a plain
// evaluation); the degrees of freedom are the measured components of the rows
// with a finite chi-square minus it, or 0.
FitStatistics compute_fit_statistics(std::span<const FitObservation> rows, std::uint64_t n_solved);

// The warnings that say which observations a fit never saw: those whose
// observer could not be built (an unknown station, a missing spacecraft
// kernel, a roving site without its own position) and those in radar or
// occultation mode. Each keeps a row with its reason, but a caller who reads
// only the status and the acceptability would not learn that most of the data
// went unused. One text per such reason among `rows`, in order of first
// appearance: "{n} of {total} observation(s) set aside: {reason} ({k}
// station(s): A, B, ... and {m} more)", the stations distinct, in order of
// first appearance, the first `kSetAsideStationsListed` named. `total` counts
// every observation of the result; rows with any other reason, or none, are
// not counted.
inline constexpr std::size_t kSetAsideStationsListed = 10;
std::vector<std::string> set_aside_warnings(std::span<const FitObservation> rows, std::size_t total);

}  // namespace korvanis::od
