/*
 * Runs the engine's refine, evaluate and determine calls and turns the C records they fill into
 * the wrapper's own result types. Each call converts the input orbits, zeroes a record, and picks
 * the engine function by whether a built system was given. A refused status becomes an Error;
 * otherwise a guard frees the record's engine memory on the way out, so the readers must copy
 * whatever they keep. The readers turn the has_ flags, NaN and negative markers into optionals,
 * and check the counts of fixed arrays before reading them. The name tables translate codes to
 * text by position.
 */
#include "od_records.h"

#include <cmath>
#include <iterator>
#include <cstring>
#include <limits>

#include "engine_api.h"
#include "text.h"

namespace korvanis {

namespace {

// Null and empty text both come out as absent, so a caller cannot tell the two apart.
std::optional<std::string> text_or_absent(const char* s) {
  if (s == nullptr) return std::nullopt;
  std::string t = utf8_lossy(s);
  if (t.empty()) return std::nullopt;
  return t;
}

// The caller vouches that p holds at least N doubles; nothing here can check it.
template <std::size_t N>
std::array<double, N> copy_doubles(const double* p) {
  std::array<double, N> a;
  std::memcpy(a.data(), p, sizeof(double) * N);
  return a;
}

// One bad element drops the whole array: {1.0, 2.0, NaN} gives nullopt, not two usable values.
template <std::size_t N>
std::optional<std::array<double, N>> all_finite(const double* p) {
  for (std::size_t i = 0; i < N; ++i)
    if (!std::isfinite(p[i])) return std::nullopt;
  return copy_doubles<N>(p);
}

// Only NaN stands for a missing value here; an infinity is passed on as a number.
std::optional<double> unless_nan(double v) { return std::isnan(v) ? std::nullopt : std::optional<double>(v); }

// 1..8 are the reasons in order; the record's own "unrecognized" and anything else past them is unrecognized.
Termination termination_from_code(int32_t code) {
  // Codes count from 1 and the enum from 0, so code 5 becomes value 4, which termination_name
  // prints as "damping_exhausted". Codes 0 and 9 both give unrecognized.
  return code >= 1 && code <= 8 ? static_cast<Termination>(code - 1) : Termination::unrecognized;
}

// The engine numbers its photometric models from 1 (H only); 0 and anything unknown is auto.
uint32_t photometry_model_from_code(int32_t code) { return code >= 1 && code <= 4 ? static_cast<uint32_t>(code) : 0; }

// For counts that exceed a fixed array in the record, where reading on would leave the array. A
// width of 21 reads "the engine reported 21 solved columns, but its record holds at most 20".
Error capacity_error(const char* what, int64_t count, int64_t capacity) {
  return Error::own("the engine reported " + std::to_string(count) + " " + what + ", but its record holds at most " +
                    std::to_string(capacity));
}

PhotometryResult photometry_from_c(const CPhotometryFit& c) {
  PhotometryResult p;
  p.h = c.h, p.slope1 = c.slope1, p.slope2 = c.slope2;
  // Without the flag the nine numbers are not read and the covariance stays absent, rather than
  // appearing as a matrix of zeros.
  if (c.has_covariance != 0) p.covariance = copy_doubles<9>(c.covariance);
  p.model_used = photometry_model_from_code(c.model_used);
  p.reduced_chi2 = c.reduced_chi2;
  p.constraint_active = c.constraint_active != 0;
  p.n_mags_used = c.n_mags_used;
  p.n_mags_rejected_photometric = c.n_mags_rejected_photometric;
  p.n_obs_without_mags = c.n_obs_without_mags;
  p.n_mags_from_astrometric_selected = c.n_mags_from_astrometric_selected;
  p.n_mags_from_astrometric_rejected = c.n_mags_from_astrometric_rejected;
  p.alpha_min_deg = c.alpha_min_deg, p.alpha_max_deg = c.alpha_max_deg, p.alpha_span_deg = c.alpha_span_deg;
  p.n_mags_dropped_unconvertible = c.n_mags_dropped_unconvertible;
  // The null test is part of the loop condition, so a null array gives an empty list whatever its
  // count says. The same pattern guards the other lists that come with a pointer and a count.
  for (std::size_t i = 0; c.bands != nullptr && i < c.n_bands; ++i) {
    const CPhotometryBand& b = c.bands[i];
    p.bands.push_back({engine_text(b.band), b.band_n, b.band_offset_applied, b.band_mean_residual, b.band_rms});
  }
  for (std::size_t i = 0; c.gates != nullptr && i < c.n_gates; ++i) {
    const CPhotometryGate& g = c.gates[i];
    p.gates.push_back({engine_text(g.gate_reason), g.gate_passed != 0, photometry_model_from_code(g.gate_model)});
  }
  // A null band name keeps its place, unlike a null warning.
  for (std::size_t i = 0; c.dropped_bands != nullptr && i < c.n_dropped_bands; ++i)
    p.dropped_bands.push_back(engine_text(c.dropped_bands[i]));
  return p;
}

// Each verdict is taken as the engine gave it and is not worked out again from the value and
// threshold beside it.
Acceptability acceptability_from_c(const CAcceptability& c) {
  Acceptability a;
  a.fit_acceptable = c.fit_acceptable != 0;
  a.extrapolation_acceptable = c.extrapolation_acceptable != 0;
  a.converged_ok = c.converged_ok != 0;
  a.reduced_chi2_ok = c.reduced_chi2_ok != 0;
  a.reduced_chi2_value = c.reduced_chi2_value;
  a.reduced_chi2_threshold = c.reduced_chi2_threshold;
  a.rms_ok = c.rms_ok != 0;
  a.rms_value_arcsec = c.rms_value_arcsec;
  a.rms_threshold_arcsec = c.rms_threshold_arcsec;
  a.residual_isotropy_ok = c.residual_isotropy_ok != 0;
  a.at_ct_ratio_value = c.at_ct_ratio_value;
  a.at_ct_ratio_threshold = c.at_ct_ratio_threshold;
  a.covariance_ok = c.covariance_ok != 0;
  a.arc_coverage_ok = c.arc_coverage_ok != 0;
  a.arc_days_value = c.arc_days_value;
  a.arc_days_threshold = c.arc_days_threshold;
  a.fractional_sigma_a_ok = c.fractional_sigma_a_ok != 0;
  a.fractional_sigma_a_value = c.fractional_sigma_a_value;
  a.fractional_sigma_a_threshold = c.fractional_sigma_a_threshold;
  a.selection_fraction_ok = c.selection_fraction_ok != 0;
  a.selection_fraction_value = c.selection_fraction_value;
  a.selection_fraction_threshold = c.selection_fraction_threshold;
  a.selected_arc_coverage_ok = c.selected_arc_coverage_ok != 0;
  a.selected_arc_days_value = c.selected_arc_days_value;
  a.selected_arc_fraction_value = c.selected_arc_fraction_value;
  a.selected_arc_fraction_threshold = c.selected_arc_fraction_threshold;
  a.trailing_gap_ok = c.trailing_gap_ok != 0;
  a.trailing_gap_days_value = c.trailing_gap_days_value;
  a.trailing_gap_threshold = c.trailing_gap_threshold;
  // The record's own convention: 255 no verdict, 0 failed, otherwise passed.
  if (c.radar_fit_ok != 255) a.radar_fit_ok = c.radar_fit_ok != 0;
  return a;
}

// Maps the verdict code and then reads only the detail fields that belong to that verdict, so
// details of the others keep their defaults. Code 0 and any code above 7 give no verdict at all.
std::optional<CovarianceTrust> trust_from_c(const COdResult& c) {
  CovarianceTrust t;
  switch (c.covariance_trust_verdict) {
    case 1: t.verdict = CovarianceTrust::trusted; break;
    case 2: t.verdict = CovarianceTrust::encounter_intervenes; break;
    case 3: t.verdict = CovarianceTrust::weakly_determined_high_n; break;
    case 4: t.verdict = CovarianceTrust::poor_fit; break;
    case 5: t.verdict = CovarianceTrust::statistics_inconsistent; break;
    case 6: t.verdict = CovarianceTrust::nonlinear_representation; break;
    case 7: t.verdict = CovarianceTrust::multiple_solutions; break;
    default: return std::nullopt;
  }
  // These four verdicts carry no details.
  if (t.verdict == CovarianceTrust::trusted || t.verdict == CovarianceTrust::poor_fit ||
      t.verdict == CovarianceTrust::statistics_inconsistent || t.verdict == CovarianceTrust::multiple_solutions) {
    return t;
  }
  if (t.verdict == CovarianceTrust::nonlinear_representation) {
    t.nonlinearity = c.covariance_trust_nonlinearity;
    t.threshold = c.covariance_trust_threshold;
    return t;
  }
  // Only encounter_intervenes and weakly_determined_high_n get this far. Both report the solved
  // width, and the second has nothing more to add.
  t.solved_width = c.covariance_trust_solved_width;
  if (t.verdict == CovarianceTrust::weakly_determined_high_n) return t;
  t.second_order_recoverable = c.covariance_trust_second_order_recoverable != 0;
  t.epoch_mjd_tdb = c.covariance_trust_epoch_mjd_tdb;
  // An encounter event comes in two kinds. Kind 2 is described by a nonlinearity and its
  // threshold, any other kind by a body and a distance; the pair that does not apply is left
  // unset.
  t.high_nonlinearity = c.covariance_trust_event_kind == 2;
  if (t.high_nonlinearity) {
    t.nonlinearity = c.covariance_trust_nonlinearity;
    t.threshold = c.covariance_trust_threshold;
  } else {
    t.body = engine_text(c.covariance_trust_body);
    t.distance_au = c.covariance_trust_distance_au;
  }
  return t;
}

// There are three outcomes: an error for a count beyond the record's arrays, an empty optional
// when the engine gave no solved covariance, and a filled one otherwise.
Result<std::optional<SolvedCovariance>> solved_from_c(const COdResult& c) {
  if (c.has_solved_covariance == 0) return std::optional<SolvedCovariance>();
  // Both counts are checked before any element is read, since they bound the loops over fixed
  // arrays below.
  if (c.solved_width > 20) return std::unexpected(capacity_error("solved columns", c.solved_width, 20));
  if (c.n_thrust_slots > 3) return std::unexpected(capacity_error("thrust slot triples", c.n_thrust_slots, 3));
  SolvedCovariance s;
  s.width = c.solved_width;
  // The matrix is stored with a fixed row length of 20, whatever the width. At width 7, row 1 is
  // read from elements 20 to 26 and the 13 after them are skipped.
  for (uint64_t i = 0; i < s.width; ++i)
    s.matrix.emplace_back(c.solved_covariance + i * 20, c.solved_covariance + i * 20 + s.width);
  // A negative slot means the parameter has no column in the matrix. Slot 0 is a real column, so
  // the test is for below zero.
  auto slot = [](int32_t v) { return v < 0 ? std::nullopt : std::optional<uint64_t>(static_cast<uint64_t>(v)); };
  s.marsden_slot = slot(c.marsden_slot);
  s.dt_slot = slot(c.dt_slot);
  s.amrat_slot = slot(c.amrat_slot);
  for (uint32_t k = 0; k < c.n_thrust_slots; ++k) {
    std::array<uint64_t, 3> triple;
    for (int a = 0; a < 3; ++a) triple[a] = static_cast<uint64_t>(static_cast<uint32_t>(c.thrust_slots[k][a]));
    s.thrust_slots.push_back(triple);
  }
  return std::optional<SolvedCovariance>(std::move(s));
}

// Passes the byte through when it is 0, 1 or 2. The label goes into the error text, so the caller
// can see which axis was refused.
Result<uint8_t> disposition(uint8_t byte, const std::string& label) {
  if (byte > 2)
    return std::unexpected(Error::own("the engine returned " + std::to_string(byte) + " for the " + label +
                                      " disposition, which is not fixed (0), solved (1) or considered (2)"));
  return byte;
}

// The fitted orbit of the record, in the output representation, with its covariance, Marsden and
// radiation-pressure blocks and its cross-covariance terms.
Result<Orbit> fitted_orbit_from_c(const COdResult& c) {
  const CPropagationRow& row = c.orbit;
  // The origin, frame and representation are all checked before the orbit is built, so a refused
  // record yields no half-filled orbit.
  auto origin = Body::from_naif_id(row.origin_naif_id);
  if (!origin)
    return std::unexpected(
        Error::own("C ABI returned unknown NAIF id for origin: " + std::to_string(row.origin_naif_id)));
  if (row.frame > 2) return std::unexpected(Error::own("unknown frame code: " + std::to_string(row.frame)));
  // The engine writes the fitted state and its covariance together in the
  // output representation (angles in degrees, as orbit inputs take them), so
  // the row is one consistent orbit in that representation.
  if (c.covariance_representation < 0 || c.covariance_representation > 3)
    return std::unexpected(
        Error::own("unknown representation code: " + std::to_string(c.covariance_representation)));
  Orbit o;
  o.epoch = row.epoch_mjd_tdb;
  o.epoch_scale = 1;
  o.elements = copy_doubles<6>(row.state);
  o.representation = c.covariance_representation;
  o.frame = static_cast<int32_t>(row.frame);
  o.origin = *origin;
  // The covariance and the cross terms are optional blocks with a flag each; an unset flag leaves
  // the field absent.
  if (row.has_covariance != 0) o.covariance = copy_doubles<36>(row.covariance);
  if (row.has_non_grav_cross != 0) o.non_grav_cross = copy_doubles<18>(row.non_grav_cross);
  // The variance and covariance blocks are read only inside this test: without the
  // non-gravitational terms their own flags are ignored.
  if (c.has_orbit_non_grav != 0) {
    o.a1 = c.orbit_a1, o.a2 = c.orbit_a2, o.a3 = c.orbit_a3;
    o.ng_alpha = c.orbit_ng_alpha, o.ng_r0 = c.orbit_ng_r0, o.ng_m = c.orbit_ng_m, o.ng_n = c.orbit_ng_n,
    o.ng_k = c.orbit_ng_k;
    if (c.has_orbit_non_grav_dt != 0) o.non_grav_dt = c.orbit_non_grav_dt;
    if (c.has_orbit_non_grav_dt_variance != 0) o.non_grav_dt_variance = c.orbit_non_grav_dt_variance;
    if (c.has_orbit_non_grav_cov != 0) o.non_grav_cov = copy_doubles<9>(c.orbit_non_grav_cov);
  }
  if (c.has_orbit_srp != 0) {
    // The variance starts absent and is filled only when the engine flags one.
    Srp s{c.orbit_srp_amrat, c.orbit_srp_cr, std::nullopt};
    if (c.has_orbit_srp_amrat_variance != 0) s.amrat_variance = c.orbit_srp_amrat_variance;
    o.srp = s;
  }
  // read_param_columns can refuse the extra cross-covariance columns, and that error then refuses
  // the whole orbit.
  auto wide = read_param_columns(row.state_param_cross, row.n_state_param_cross, row.param_pair_cross,
                                 row.n_param_pair_cross);
  if (!wide) return std::unexpected(std::move(wide.error()));
  o.wide_cross = std::move(*wide);
  return o;
}

}  // namespace

// The names stand in the order of the Termination values and the lookup has no range check, so a
// new enumerator needs its name at the same position. "unrecognized" has to stay at index 8.
const char* termination_name(Termination t) {
  static constexpr const char* kNames[] = {"gradient_tolerance",     "step_tolerance",       "cost_tolerance",
                                           "max_iterations",         "damping_exhausted",    "inner_trials_exhausted",
                                           "stalled_delivered",      "schur_step_tolerance", "unrecognized"};
  return kNames[static_cast<int>(t)];
}

namespace {
// The position in this table is the engine's rejection code, so a name inserted in the middle
// would shift the meaning of each code after it. New names belong at the end.
constexpr const char* kRejectionNames[] = {
      "accepted",           "chi_squared",
      "sigma_clip",         "cooks_distance",
      "adaptive",           "unsupported_observatory",
      "cmc2003",            "radar_observations_unsupported",
      "occultation_observations_unsupported", "outside_arc",
      "non_finite_chi2",    "missing_jacobian",
      "spacecraft_kernel_missing", "observer_construction_failed",
      "never_absorbed",     "per_observation_site_required",
      "invalid_weight"};
// Taken from the table, so both lookups below follow when a name is added. With 17 names the valid
// codes are 0 to 16.
constexpr int32_t kRejectionCodes = static_cast<int32_t>(std::size(kRejectionNames));
}  // namespace

// A code outside the table, such as -1 or 17, reads as "not_evaluated".
const char* rejection_reason_name(int32_t code) {
  return code >= 0 && code < kRejectionCodes ? kRejectionNames[code] : "not_evaluated";
}

// The reverse of rejection_reason_name, by exact comparison. An unknown name gives -1, and so does
// "not_evaluated", which rejection_reason_name turns back into the same text.
int32_t rejection_reason_code(std::string_view name) {
  for (int32_t c = 0; c < kRejectionCodes; ++c)
    if (name == kRejectionNames[c]) return c;
  return -1;
}

// An unknown model falls back to "auto", in line with photometry_model_from_code, which maps
// unknown codes to 0.
const char* photometry_model_name(uint32_t model) {
  static constexpr const char* kNames[] = {"auto", "honly", "hg", "hg12", "hg1g2"};
  return model < 5 ? kNames[model] : "auto";
}

const char* disposition_name(uint8_t d) {
  static constexpr const char* kNames[] = {"fixed", "solved", "considered"};
  return d < 3 ? kNames[d] : "fixed";
}

// Indexed by the enum value without a range check, so the names must keep the order of
// SolveForUsed::Mode.
const char* solve_for_name(SolveForUsed::Mode m) {
  static constexpr const char* kNames[] = {"state_only", "state_and_nongrav", "auto", "explicit"};
  return kNames[m];
}

// Statuses count from 1, so 5 is index 4, "iod". Any other status keeps its number in the text: 12
// gives "unknown_12".
std::string DetermineFailure::kind_name() const {
  static constexpr const char* kKinds[] = {"observation_conversion",
                                           "observer_construction",
                                           "unsupported_coordinate_system",
                                           "earth_orientation_coverage",
                                           "iod",
                                           "od",
                                           "duplicate_obs_ids",
                                           "radar_only",
                                           "non_grav_not_recovered"};
  if (status >= 1 && status <= 9) return kKinds[status - 1];
  return "unknown_" + std::to_string(status);
}

// Copies the rows in the engine's order, one Residual per row, rejected observations included. A
// null array gives an empty list even when n is not zero.
std::vector<Residual> read_residuals(const CResidual* rows, std::size_t n) {
  std::vector<Residual> out;
  if (rows == nullptr) return out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const CResidual& c = rows[i];
    Residual r;
    r.obs_id = engine_text(c.obs_id);
    r.object_id = text_or_absent(c.object_id);
    r.obs_code = station_code_from_c(c.obs_code);
    r.ast_cat = text_or_absent(c.ast_cat);
    r.epoch = Epoch::tdb(c.epoch_mjd_tdb);
    r.ra_residual_arcsec = c.ra_residual_arcsec;
    r.dec_residual_arcsec = c.dec_residual_arcsec;
    r.chi2 = c.chi2;
    r.probability = c.probability;
    r.dof = static_cast<uint32_t>(c.dof);
    r.selected = c.selected != 0;
    r.residual_cov_ra = c.residual_cov_ra;
    r.residual_cov_dec = c.residual_cov_dec;
    r.residual_cov_corr = c.residual_cov_corr;
    // Kept as the engine's raw code; rejection_reason_name gives its text.
    r.rejection_reason = c.rejection_reason;
    r.rejection_criterion = c.rejection_criterion;
    r.rejection_threshold = c.rejection_threshold;
    r.rejection_effective_threshold = c.rejection_effective_threshold;
    r.rejection_information_loss = c.rejection_information_loss;
    r.cooks_distance = c.cooks_distance;
    r.leverage = c.leverage;
    r.fractional_information = c.fractional_information;
    r.along_track_arcsec = c.along_track_arcsec;
    r.cross_track_arcsec = c.cross_track_arcsec;
    r.along_track_error_arcsec = c.along_track_error_arcsec;
    r.cross_track_error_arcsec = c.cross_track_error_arcsec;
    r.track_position_angle_deg = c.track_position_angle_deg;
    r.influence_information_loss = c.influence_information_loss;
    r.along_cross_covariance_arcsec2 = c.along_cross_covariance_arcsec2;
    // The radar part is present only on rows the engine flags; on the others the radar fields are
    // not read.
    if (c.has_radar != 0) {
      RadarResidual rr;
      // Any kind other than Doppler counts as a delay, as in RadarObservation.
      rr.doppler = c.radar_kind == KORVANIS_RADAR_KIND_DOPPLER;
      rr.residual = c.radar_residual;
      rr.chi2 = c.radar_chi2;
      rr.probability = c.radar_probability;
      rr.dof = static_cast<uint32_t>(c.radar_dof);
      // A NaN or infinite variance is left absent, while the rest of the radar residual is still
      // delivered.
      if (std::isfinite(c.radar_variance)) rr.variance = c.radar_variance;
      r.radar = rr;
    }
    out.push_back(std::move(r));
  }
  return out;
}

FitSummary fit_summary_from_c(const CFitStatistics& c) {
  FitSummary s;
  s.num_obs = c.num_obs, s.num_selected = c.num_selected, s.num_rejected = c.num_rejected;
  s.chi2 = c.chi2;
  s.dof = c.dof;
  s.reduced_chi2 = c.reduced_chi2;
  s.rms_ra = c.rms_ra, s.rms_dec = c.rms_dec, s.rms_combined = c.rms_combined;
  s.weighted_rms_ra = c.weighted_rms_ra, s.weighted_rms_dec = c.weighted_rms_dec;
  s.weighted_rms_combined = c.weighted_rms_combined;
  s.mean_ra = c.mean_ra, s.mean_dec = c.mean_dec, s.std_ra = c.std_ra, s.std_dec = c.std_dec;
  s.rms_along_track = c.rms_along_track, s.rms_cross_track = c.rms_cross_track;
  return s;
}

// Builds the whole result or returns the first error; a partly filled result is never handed out.
// The orbit comes first, so its unknown origin, frame or representation is reported before any bad
// count or disposition.
Result<OdResult> od_result_from_c(const COdResult& c) {
  auto orbit = fitted_orbit_from_c(c);
  if (!orbit) return std::unexpected(std::move(orbit.error()));
  OdResult r;
  r.orbit = std::move(*orbit);
  if (c.has_covariance_9x9 != 0) r.covariance_9x9 = copy_doubles<81>(c.covariance_9x9);
  if (c.has_non_grav_delta != 0) r.non_grav_delta = copy_doubles<3>(c.non_grav_delta);
  if (c.has_dt_delta != 0) r.dt_delta = c.dt_delta;
  if (c.has_amrat_delta != 0) r.amrat_delta = c.amrat_delta;
  r.gn_step_qnorm = unless_nan(c.gn_step_qnorm);
  r.mu_final = unless_nan(c.mu_final);
  // A negative count means the engine has none to report; zero is a real count and is kept.
  if (c.final_solve_iterations >= 0) r.final_solve_iterations = c.final_solve_iterations;
  auto solved = solved_from_c(c);
  if (!solved) return std::unexpected(std::move(solved.error()));
  r.solved_covariance = std::move(*solved);
  if (c.has_photometry != 0) r.photometry = photometry_from_c(c.photometry);
  r.residuals = read_residuals(c.residuals, c.n_residuals);
  for (std::size_t i = 0; c.station_biases != nullptr && i < c.n_station_biases; ++i) {
    const CStationBias& b = c.station_biases[i];
    StationBias s;
    s.obs_code = engine_text(b.obs_code);
    s.n_obs = b.n_obs;
    s.ra_arcsec = b.ra_arcsec, s.sigma_ra_arcsec = b.sigma_ra_arcsec;
    s.dec_arcsec = b.dec_arcsec, s.sigma_dec_arcsec = b.sigma_dec_arcsec;
    // The comma joins both assignments into one statement, so the timing value and its sigma are
    // set or left out together.
    if (b.has_timing != 0) s.timing_sec = b.timing_sec, s.sigma_timing_sec = b.sigma_timing_sec;
    s.significance = b.significance;
    r.station_biases.push_back(std::move(s));
  }
  // The per-segment arrays hold three segments; a larger count is the engine's fault.
  if (c.n_thrust_delta < 0 || c.n_thrust_delta > 3)
    return std::unexpected(capacity_error("thrust delta-v segments", c.n_thrust_delta, 3));
  // Both segment counts must lie in 0..3 before the loops below, which index fixed arrays with
  // them.
  if (c.n_thrust_correction_covariances < 0 || c.n_thrust_correction_covariances > 3)
    return std::unexpected(
        capacity_error("thrust correction covariances", c.n_thrust_correction_covariances, 3));
  // Adds one entry per segment even when it is not finite. If segment 1 of three holds a NaN, the
  // list is value, absent, value, so an index still names its segment.
  for (int32_t k = 0; k < c.n_thrust_delta; ++k) r.thrust_delta_m_per_s.push_back(all_finite<3>(c.thrust_delta_m_per_s[k]));
  for (int32_t k = 0; k < c.n_thrust_correction_covariances; ++k)
    r.thrust_correction_covariances.push_back(all_finite<9>(c.thrust_correction_covariances[k]));
  // Null warnings are skipped here, so this list can be shorter than n_warnings.
  for (std::size_t i = 0; c.warnings != nullptr && i < c.n_warnings; ++i)
    if (c.warnings[i] != nullptr) r.warnings.push_back(utf8_lossy(c.warnings[i]));
  r.covariance_trust = trust_from_c(c);
  r.acceptability = acceptability_from_c(c.acceptability);
  // Only the value 1 counts here, unlike the other flags, where any nonzero value does.
  if (c.has_stall_delivery == 1)
    r.stall_delivery = StallDelivery{termination_from_code(c.stall_underlying_stop), c.stall_gn_qnorm,
                                     c.stall_convergence_tol, c.stall_optical_reduced_chi2};
  r.summary = fit_summary_from_c(c.statistics);
  r.update_norm = c.update_norm;
  r.covariance = copy_doubles<36>(c.covariance);
  // Codes 0 and 1 are kept, and any other code is reported as 2.
  r.force_model_used = c.force_model_used == 0 || c.force_model_used == 1 ? static_cast<uint32_t>(c.force_model_used) : 2;
  // The frame of the delta-v is passed on only when there is at least one thrust segment and the
  // code is 0, 1 or 2.
  if (c.n_thrust_delta >= 1 && c.dv_frame >= 0 && c.dv_frame <= 2) r.dv_frame = c.dv_frame;
  r.iterations = static_cast<uint32_t>(c.iterations);
  r.rejection_passes = c.rejection_passes;
  r.num_oppositions_fit = c.num_oppositions_fit;
  r.accepted_steps = static_cast<uint32_t>(c.accepted_steps);

  // Thrust segments first, then the named parameters: the first bad byte names its slot.
  for (int k = 0; k < 3; ++k) {
    // The record keeps six bytes: marsden, dt and amrat at 0..2, then the thrust segments at 3..5.
    // Segment 1 is therefore byte 4.
    auto d = disposition(c.dispositions[3 + k], "thrust[" + std::to_string(k) + "]");
    if (!d) return std::unexpected(std::move(d.error()));
    r.dispositions.thrust[static_cast<std::size_t>(k)] = *d;
  }
  // The two arrays run in step with record bytes 0..2, so a change of order must be made in both.
  const char* labels[] = {"marsden", "dt", "amrat"};
  uint8_t* named[] = {&r.dispositions.marsden, &r.dispositions.dt, &r.dispositions.amrat};
  for (int k = 0; k < 3; ++k) {
    auto d = disposition(c.dispositions[k], labels[k]);
    if (!d) return std::unexpected(std::move(d.error()));
    *named[k] = *d;
  }

  // Code 2 and any unknown code both end up as auto.
  switch (c.solve_for_used) {
    case 0: r.solve_for_used.mode = SolveForUsed::state_only; break;
    case 1: r.solve_for_used.mode = SolveForUsed::state_and_nongrav; break;
    case 3: r.solve_for_used.mode = SolveForUsed::explicit_; break;
    default: r.solve_for_used.mode = SolveForUsed::auto_; break;
  }
  // In explicit mode the solved axes are read from the columns of the solved covariance; without
  // that matrix the flags keep their defaults. Two thrust triples set thrust[0] and thrust[1] to
  // true and thrust[2] to false.
  if (r.solve_for_used.mode == SolveForUsed::explicit_ && r.solved_covariance) {
    const SolvedCovariance& s = *r.solved_covariance;
    r.solve_for_used.marsden = s.marsden_slot.has_value();
    r.solve_for_used.dt = s.dt_slot.has_value();
    r.solve_for_used.amrat = s.amrat_slot.has_value();
    for (std::size_t k = 0; k < 3; ++k) r.solve_for_used.thrust[k] = k < s.thrust_slots.size();
  }
  r.converged = c.converged != 0;
  r.covariance_representation =
      c.covariance_representation >= 0 && c.covariance_representation <= 3 ? static_cast<uint32_t>(c.covariance_representation) : 3;
  // Zero or a negative code sets no termination; a positive code past 8 is reported as
  // unrecognized.
  if (c.termination > 0) r.termination = termination_from_code(c.termination);
  return r;
}

// Gives one entry per object, holding either a result or a failure. A failed object is ordinary
// data here, but a delivered record that cannot be read ends the call with an error and drops the
// other entries too.
Result<DetermineResults> read_determine_results(const CDetermineResults& c) {
  DetermineResults out;
  for (std::size_t i = 0; c.entries != nullptr && i < c.n_entries; ++i) {
    const CDetermineEntry& e = c.entries[i];
    DetermineEntry entry;
    entry.object_id = engine_text(e.object_id);
    if (e.delivered != 0) {
      auto r = od_result_from_c(e.result);
      if (!r) return std::unexpected(std::move(r.error()));
      entry.delivered = std::move(*r);
    } else {
      entry.failure = DetermineFailure{entry.object_id, engine_text(e.error), e.status};
    }
    out.entries.push_back(std::move(entry));
  }
  // A null warning keeps its place through engine_text, whereas od_result_from_c leaves null ones
  // out.
  for (std::size_t i = 0; c.warnings != nullptr && i < c.n_warnings; ++i)
    out.warnings.push_back(engine_text(c.warnings[i]));
  return out;
}

Result<OdResult> refine(const KorvanisBuiltSystem* system, const KorvanisContext* context, const Orbit& orbit,
                        const COpticalObservation* obs, std::size_t n_obs, const COdConfig& config) {
  // The orbit is converted before the engine is touched, so a refused orbit costs no engine call.
  // The converted orbit stays in scope until the engine has read it.
  auto c = orbit_to_c(orbit);
  if (!c) return std::unexpected(std::move(c.error()));
  const EngineApi& api = engine_api();
  // 8 KiB: kept off the caller's stack, which may be a worker's.
  auto record = std::make_unique<COdResult>();
  // Starting from zeros, a field the engine does not write reads as an unset flag or a null
  // pointer.
  std::memset(record.get(), 0, sizeof(COdResult));
  const int32_t status =
      system != nullptr
          ? api.korvanis_builtsystem_refine(system, context, &c->record, obs, n_obs, &config, record.get())
          : api.korvanis_refine(context, &c->record, obs, n_obs, &config, record.get());
  // The guard is created only after this test, so the free function is not called for a refused
  // status.
  if (status != 0) return std::unexpected(Error::from_last_error(status));
  // Frees the engine's arrays once the result has been built, and also when od_result_from_c
  // returns an error. It is declared after the record, so it runs while the record still exists.
  FreeOnExit guard{*record, api.korvanis_od_result_free};
  return od_result_from_c(*record);
}

// Follows the same steps as refine, but returns only the residuals and the fit statistics, and its
// readers cannot fail once the engine has succeeded.
Result<EvaluateResult> evaluate(const KorvanisBuiltSystem* system, const KorvanisContext* context,
                                const Orbit& orbit, const COpticalObservation* obs, std::size_t n_obs,
                                const COdConfig& config) {
  auto c = orbit_to_c(orbit);
  if (!c) return std::unexpected(std::move(c.error()));
  const EngineApi& api = engine_api();
  CEvaluateResult record;
  std::memset(&record, 0, sizeof record);
  const int32_t status =
      system != nullptr ? api.korvanis_builtsystem_evaluate(system, context, &c->record, obs, n_obs, &config, &record)
                        : api.korvanis_evaluate(context, &c->record, obs, n_obs, &config, &record);
  if (status != 0) return std::unexpected(Error::from_last_error(status));
  FreeOnExit guard{record, api.korvanis_evaluate_result_free};
  // Both readers finish before the guard frees the record, because the return value is built
  // first.
  return EvaluateResult{read_residuals(record.residuals, record.n_residuals), fit_summary_from_c(record.statistics)};
}

// Without initial orbits, or with an empty list, the engine gets a null pointer and a count of
// zero, so it sees no difference between the two.
Result<DetermineResults> determine(const KorvanisBuiltSystem* system, const KorvanisContext* context,
                                   const COpticalObservation* obs, std::size_t n_obs,
                                   const CRadarObservation* radar, std::size_t n_radar,
                                   const std::optional<std::vector<Orbit>>& initial_orbits, const COdConfig& config) {
  std::vector<OrbitC> converted;
  std::vector<COrbit> records;
  if (initial_orbits) {
    auto c = orbits_to_c(*initial_orbits);
    if (!c) return std::unexpected(std::move(c.error()));
    converted = std::move(*c);
    records.reserve(converted.size());
    // The engine wants the COrbit records side by side in one array, so each is copied out of its
    // OrbitC. The copy does not include anything a record points to, which is why converted has to
    // live until the call returns.
    for (const OrbitC& o : converted) records.push_back(o.record);
  }
  const COrbit* orbits = records.empty() ? nullptr : records.data();
  const EngineApi& api = engine_api();
  CDetermineResults record;
  std::memset(&record, 0, sizeof record);
  const int32_t status =
      system != nullptr
          ? api.korvanis_builtsystem_determine(system, context, obs, n_obs, radar, n_radar, orbits, records.size(),
                                               &config, &record)
          : api.korvanis_determine(context, obs, n_obs, radar, n_radar, orbits, records.size(), &config, &record);
  // Status -4 is let through like 0: its record is read and freed the same way, and the caller
  // gets the entries rather than an Error.
  if (status != 0 && status != -4) return std::unexpected(Error::from_last_error(status));
  FreeOnExit guard{record, api.korvanis_determine_results_free};
  return read_determine_results(record);
}

}  // namespace korvanis
