// The orbit-determination configuration on the wrapper's side and its C
// record. OdConfig starts from the defaults of a Python config_dict with no
// keys; od_config_to_c builds the engine's COdConfig plus the storage it
// points into (layers, excluded bodies, bias table path), which the caller
// keeps until the engine call returns. Codes are stored as the C record wants
// them. Nothing here touches Python.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bodies.h"
#include "korvanis.h"
#include "wrapper.h"

namespace korvanis {

// An observatory rule (sigmas of one station, optionally in an epoch window)
// or the nightly de-weighting layer (1/sqrt(N) per station-night).
struct WeightingLayer {
  bool nightly = false;
  std::string obs_code;
  double sigma_ra_arcsec = 0.0, sigma_dec_arcsec = 0.0;
  std::optional<double> start_epoch_mjd_tdb, end_epoch_mjd_tdb;
  double scale = 1.0;
  double max_gap_days = 0.5;
  static WeightingLayer nightly_layer(double max_gap_days) {
    WeightingLayer l;
    l.nightly = true;
    l.max_gap_days = max_gap_days;
    return l;
  }
};

struct WeightingConfig {
  bool enabled = true;
  uint8_t preset = KORVANIS_WEIGHTING_PRESET_VFCC2017;
  double default_sigma_arcsec = 1.0;
  int32_t sigma_policy = -1;  // 0 default only, 1 floor, -1 unset (the preset's)
  std::vector<WeightingLayer> layers{WeightingLayer::nightly_layer(0.5)};
};

struct DebiasingConfig {
  bool enabled = true;
  int32_t resolution = 0;  // 0 standard, 1 high resolution
  std::optional<std::string> bias_dat_path;
};

struct IodConfig {
  uint32_t max_triplet_attempts = 10;
  double max_triplet_span_days = 30.0, opposition_gap_days = 90.0, max_iod_arc_days = 30.0,
         curvature_snr_threshold = 3.0, max_iod_fractional_sigma_a = 1.0;
};

struct OutputEpoch {
  int32_t mode = 0;  // 0 mid-arc, 1 last observation, 2 explicit, 3 epoch of the initial orbit
  double mjd_tdb = 0.0;
};

// Dispositions of the non-state axes: 0 fixed, 1 solved, 2 considered.
struct SolveFor {
  int32_t mode = 2;  // 0 state only, 1 state and Marsden terms, 2 automatic, 3 explicit
  uint8_t marsden = 0, dt = 0, amrat = 0;
  std::array<uint8_t, 3> thrust{};
};

struct PhotometryConfig {
  int32_t model = 0;  // 0 auto, 1 H only, 2 HG, 3 HG12, 4 HG1G2
  double sigma_lightcurve = 0.0;
  bool include_rejected = false;
  uint32_t max_irls_iterations = 0;
  double huber_k = 0.0;
};

struct AutoEscalationConfig {
  double reduced_chi2 = 10.0, at_ct_ratio = 3.0, min_arc_days = 30.0;
  uint32_t min_n_obs = 50;
};

struct AcceptabilityConfig {
  double reduced_chi2 = 3.0, rms_arcsec = 1.0, at_ct_ratio = 3.0, min_arc_days = 7.0, fractional_sigma_a = 0.1;
};

struct StationRadecConfig {
  double sigma_prior_arcsec = 0.3;
  uint64_t min_obs_per_station = 5;
};

struct RejectionConfig {
  bool enabled = true;
  uint8_t kind = KORVANIS_REJECTION_KIND_ADAPTIVE;
  double chi2_base = 9.21, lambda = 1.0, max_threshold = 100.0, chi2_rej = 8.0, chi2_rec = 7.0;
  uint32_t max_passes = 4;
};

struct OdConfig {
  int32_t force_model = 2;  // 0 Approximate, 1 Basic, 2 Standard
  double epsilon = 1e-9;
  uint64_t max_light_time_iterations = 3, num_threads = 0;
  int32_t frame = 0;
  WeightingConfig weighting;
  DebiasingConfig debiasing;
  std::vector<Body> excluded_perturbers;
  std::optional<Body> origin;  // absent: the engine chooses
  IodConfig iod;
  OutputEpoch output_epoch;
  uint32_t max_iterations = 100;
  double convergence_tol = 1e-5;
  bool allow_arc_truncation = true, coorbital_enabled = true;
  SolveFor solve_for;
  bool allow_unbracketed_maneuvers = false;
  std::optional<PhotometryConfig> photometry;
  AutoEscalationConfig auto_escalation;
  AcceptabilityConfig acceptability;
  bool fit_station_biases = false;
  StationRadecConfig station_radec;
  bool use_span_grouping = false;
  RejectionConfig rejection;
  bool auto_force_model = false;
  int32_t output_representation = 0;  // 0 Cartesian, 1 Keplerian, 2 Cometary, 3 Spherical
};

// What a COdConfig points into; the record must not outlive it.
struct OdConfigCStorage {
  std::vector<int32_t> excluded_perturbers;
  std::vector<COdWeightingLayer> layers;
  std::string bias_dat_path;
};

struct OdConfigC {
  COdConfig record;
  std::unique_ptr<OdConfigCStorage> storage;
};

// Refuses a rule's station code that is empty, longer than 4 bytes or not
// printable ASCII (naming the layer), a bias table path holding a NUL byte and
// a representation code outside 0..3, instead of letting the engine guess.
Result<OdConfigC> od_config_to_c(const OdConfig& config);

// The shortest text that reads back as `v`, ".0" on integral values, exponent
// form below 1e-4 and from 1e16 on ("1e-5"), "NaN", "inf", "-inf".
std::string debug_double(double v);

}  // namespace korvanis
