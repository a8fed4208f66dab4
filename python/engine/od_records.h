// The wrapper's side of refinement, evaluation and batch determination: owned
// result types, the readers of the engine's result records (COdResult,
// CEvaluateResult, CDetermineResults) and the calls that zero a record, call
// the engine, read the record and release it exactly once. Every epoch read
// back is MJD TDB. Codes are checked where a wrong one would mislabel data
// (origin, frame, dispositions, counts beyond the record's arrays) and fail the
// read with code -1; the others fold into a stated default. Nothing here
// touches Python, so the calls run with the interpreter lock released.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvanis.h"
#include "orbits.h"
#include "wrapper.h"

namespace korvanis {

// Why a solver stopped; `unrecognized` stands for any code the wrapper does not know.
enum class Termination : uint8_t {
  gradient_tolerance, step_tolerance, cost_tolerance, max_iterations, damping_exhausted,
  inner_trials_exhausted, stalled_delivered, schur_step_tolerance, unrecognized
};
const char* termination_name(Termination t);

// The name of a residual's rejection code: all of the engine's codes 0 to 16
// keep their own names; -1 (no decision) and unknown codes read "not_evaluated".
const char* rejection_reason_name(int32_t code);
// Its inverse for the result-table writers: -1 for "not_evaluated" and any other text.
int32_t rejection_reason_code(std::string_view name);

struct RadarResidual {
  bool doppler = false;  // delay otherwise
  double residual = 0.0, chi2 = 0.0, probability = 0.0;
  uint32_t dof = 0;
  std::optional<double> variance;  // finite engine values only
};

struct Residual {
  std::string obs_id;
  std::optional<std::string> object_id;  // absent when null or empty
  std::string obs_code;
  std::optional<std::string> ast_cat;
  Epoch epoch;
  double ra_residual_arcsec = 0.0, dec_residual_arcsec = 0.0, chi2 = 0.0, probability = 0.0;
  uint32_t dof = 0;
  bool selected = false;
  double residual_cov_ra = 0.0, residual_cov_dec = 0.0, residual_cov_corr = 0.0;
  // The engine's code as it came (-1 no decision), so that a row written back
  // to a result file keeps it.
  int32_t rejection_reason = -1;
  double rejection_criterion = 0.0, rejection_threshold = 0.0, rejection_effective_threshold = 0.0,
         rejection_information_loss = 0.0, cooks_distance = 0.0, leverage = 0.0, fractional_information = 0.0,
         along_track_arcsec = 0.0, cross_track_arcsec = 0.0, along_track_error_arcsec = 0.0,
         cross_track_error_arcsec = 0.0, track_position_angle_deg = 0.0, influence_information_loss = 0.0,
         along_cross_covariance_arcsec2 = 0.0;
  std::optional<RadarResidual> radar;
};

// The statistics of a fit's observations; the same 18 values as the C record.
struct FitSummary {
  uint64_t num_obs = 0, num_selected = 0, num_rejected = 0;
  double chi2 = 0.0;
  int64_t dof = 0;
  double reduced_chi2 = 0.0, rms_ra = 0.0, rms_dec = 0.0, rms_combined = 0.0, weighted_rms_ra = 0.0,
         weighted_rms_dec = 0.0, weighted_rms_combined = 0.0, mean_ra = 0.0, mean_dec = 0.0, std_ra = 0.0,
         std_dec = 0.0, rms_along_track = 0.0, rms_cross_track = 0.0;
};

struct StationBias {
  std::string obs_code;
  uint64_t n_obs = 0;
  double ra_arcsec = 0.0, sigma_ra_arcsec = 0.0, dec_arcsec = 0.0, sigma_dec_arcsec = 0.0;
  std::optional<double> timing_sec, sigma_timing_sec;
  double significance = 0.0;
};

struct Acceptability {
  bool fit_acceptable = false, extrapolation_acceptable = false, converged_ok = false, reduced_chi2_ok = false;
  double reduced_chi2_value = 0.0, reduced_chi2_threshold = 0.0;
  bool rms_ok = false;
  double rms_value_arcsec = 0.0, rms_threshold_arcsec = 0.0;
  bool residual_isotropy_ok = false;
  double at_ct_ratio_value = 0.0, at_ct_ratio_threshold = 0.0;
  bool covariance_ok = false, arc_coverage_ok = false;
  double arc_days_value = 0.0, arc_days_threshold = 0.0;
  bool fractional_sigma_a_ok = false;
  double fractional_sigma_a_value = 0.0, fractional_sigma_a_threshold = 0.0;
  bool selection_fraction_ok = false;
  double selection_fraction_value = 0.0, selection_fraction_threshold = 0.0;
  bool selected_arc_coverage_ok = false;
  double selected_arc_days_value = 0.0, selected_arc_fraction_value = 0.0, selected_arc_fraction_threshold = 0.0;
  bool trailing_gap_ok = false;
  double trailing_gap_days_value = 0.0, trailing_gap_threshold = 0.0;
  std::optional<bool> radar_fit_ok;  // absent when the fit has no radar verdict
};

// The covariance over the solved columns: six state columns, then A1-A3, DT,
// AMRAT and the thrust triples that were solved, at the slots given.
struct SolvedCovariance {
  uint64_t width = 0;
  std::vector<std::vector<double>> matrix;  // width rows of width values
  std::optional<uint64_t> marsden_slot, dt_slot, amrat_slot;
  std::vector<std::array<uint64_t, 3>> thrust_slots;
};

struct PhotometryBand {
  std::string band;
  uint64_t n;
  double offset_applied, mean_residual, rms;
};
struct PhotometryGate {
  std::string reason;
  bool passed;
  uint32_t model;  // 0 auto, 1 honly, 2 hg, 3 hg12, 4 hg1g2
};

struct PhotometryResult {
  double h = 0.0, slope1 = 0.0, slope2 = 0.0;
  std::optional<std::array<double, 9>> covariance;
  uint32_t model_used = 0;  // 0 auto, 1 honly, 2 hg, 3 hg12, 4 hg1g2
  double reduced_chi2 = 0.0;
  bool constraint_active = false;
  uint64_t n_mags_used = 0, n_mags_rejected_photometric = 0, n_obs_without_mags = 0,
           n_mags_from_astrometric_selected = 0, n_mags_from_astrometric_rejected = 0;
  double alpha_min_deg = 0.0, alpha_max_deg = 0.0, alpha_span_deg = 0.0;
  uint64_t n_mags_dropped_unconvertible = 0;
  std::vector<PhotometryBand> bands;
  std::vector<PhotometryGate> gates;
  std::vector<std::string> dropped_bands;
};
// "auto", "honly", "hg", "hg12", "hg1g2"; codes above 4 read as "auto".
const char* photometry_model_name(uint32_t model);

struct CovarianceTrust {
  enum Verdict : uint8_t {
    trusted,
    encounter_intervenes,
    weakly_determined_high_n,
    poor_fit,
    statistics_inconsistent,
    nonlinear_representation,
    multiple_solutions
  };
  Verdict verdict = trusted;
  uint32_t solved_width = 0;             // encounter_intervenes and weakly_determined_high_n
  bool second_order_recoverable = false;  // encounter_intervenes
  // The encounter: a high nonlinearity (with `nonlinearity`, `threshold`) or
  // else a close approach (with `body`, `distance_au`), at `epoch_mjd_tdb`.
  // A nonlinear representation fills `nonlinearity` and `threshold` too.
  bool high_nonlinearity = false;
  std::string body;
  double epoch_mjd_tdb = 0.0, distance_au = 0.0, nonlinearity = 0.0, threshold = 0.0;
};

struct StallDelivery {
  Termination underlying_stop = Termination::unrecognized;
  double gn_qnorm = 0.0, convergence_tol = 0.0, optical_reduced_chi2 = 0.0;
};

// 0 fixed, 1 solved, 2 considered.
struct Dispositions {
  uint8_t marsden = 0, dt = 0, amrat = 0;
  std::array<uint8_t, 3> thrust{};
};
const char* disposition_name(uint8_t d);

struct SolveForUsed {
  enum Mode : uint8_t { state_only, state_and_nongrav, auto_, explicit_ };
  Mode mode = auto_;
  // Explicit layouts only, from the solved covariance's slots.
  bool marsden = false, dt = false, amrat = false;
  std::array<bool, 3> thrust{};
};
const char* solve_for_name(SolveForUsed::Mode m);

struct OdResult {
  Orbit orbit;  // the output representation, TDB, no ids, no thrust arcs, no photometry
  std::optional<std::array<double, 81>> covariance_9x9;
  std::optional<std::array<double, 3>> non_grav_delta;
  std::optional<double> dt_delta, amrat_delta, gn_step_qnorm, mu_final;
  std::optional<int64_t> final_solve_iterations;
  std::optional<SolvedCovariance> solved_covariance;
  std::optional<PhotometryResult> photometry;
  std::vector<Residual> residuals;
  std::vector<StationBias> station_biases;
  std::vector<std::optional<std::array<double, 3>>> thrust_delta_m_per_s;
  std::vector<std::optional<std::array<double, 9>>> thrust_correction_covariances;
  std::vector<std::string> warnings;
  std::optional<CovarianceTrust> covariance_trust;
  Acceptability acceptability;
  std::optional<StallDelivery> stall_delivery;
  FitSummary summary;
  double update_norm = 0.0;
  std::array<double, 36> covariance{};
  uint32_t force_model_used = 2;  // 0 approximate, 1 basic, 2 standard
  std::optional<int32_t> dv_frame;
  uint32_t iterations = 0, rejection_passes = 0, num_oppositions_fit = 0, accepted_steps = 0;
  Dispositions dispositions;
  SolveForUsed solve_for_used;
  bool converged = false;
  uint32_t covariance_representation = 0;  // 0 cartesian ... 3 spherical
  std::optional<Termination> termination;
};

struct EvaluateResult {
  std::vector<Residual> residuals;
  FitSummary summary;
};

struct DetermineFailure {
  std::string object_id, message;
  int32_t status = 0;
  // "observation_conversion" ... "non_grav_not_recovered"; "unknown_{status}" otherwise.
  std::string kind_name() const;
};

struct DetermineEntry {
  std::string object_id;
  std::optional<OdResult> delivered;  // or else `failure`
  DetermineFailure failure;
};

struct DetermineResults {
  std::vector<DetermineEntry> entries;
  std::vector<std::string> warnings;  // unmatched initial-orbit ids
};

// Readers of borrowed engine records; none of them frees anything.
Result<OdResult> od_result_from_c(const COdResult& c);
std::vector<Residual> read_residuals(const CResidual* rows, std::size_t n);
FitSummary fit_summary_from_c(const CFitStatistics& c);
Result<DetermineResults> read_determine_results(const CDetermineResults& c);

// The calls. `config` is the caller's converted configuration; the optical
// records are engine arrays. The result record is released exactly once
// after a successful call, also when reading it fails, and never after a
// failed one. `system` (may be null) selects the BuiltSystem form.
Result<OdResult> refine(const KorvanisBuiltSystem* system, const KorvanisContext* context, const Orbit& orbit,
                        const COpticalObservation* obs, std::size_t n_obs, const COdConfig& config);
Result<EvaluateResult> evaluate(const KorvanisBuiltSystem* system, const KorvanisContext* context,
                                const Orbit& orbit, const COpticalObservation* obs, std::size_t n_obs,
                                const COdConfig& config);
// Status -4 (no object got an orbit) still delivers its entries.
Result<DetermineResults> determine(const KorvanisBuiltSystem* system, const KorvanisContext* context,
                                   const COpticalObservation* obs, std::size_t n_obs,
                                   const CRadarObservation* radar, std::size_t n_radar,
                                   const std::optional<std::vector<Orbit>>& initial_orbits, const COdConfig& config);

}  // namespace korvanis
