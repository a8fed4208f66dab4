/*
 * Flattens a finished orbit-determination result into the plain C record COdResult, with angles in
 * degrees, and builds the placeholder record that stands for no result. od_result_to_c zeroes a
 * local record, writes the orbit row and lets fill_od_result run the block writers, several of
 * which return early and rely on those zeros for absent parts. Arrays and texts come from
 * od_allocate, whose failure is thrown as OdAllocationFailed and turned into a status at the top.
 * A failed conversion releases the partly filled record through drop_od_result, and the caller's
 * record is assigned only once everything has succeeded.
 */
#include "capi/od_result_record.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <span>
#include <variant>

#include "capi/orbit_conversion.h"
#include "capi/residual_rows.h"
#include "capi/result_release.h"
#include "coords/frame.h"
#include "coords/transform.h"
#include "text/format.h"

namespace korvanis::capi {

namespace {

// Marks a number that was not computed, so that a host can tell it from a real 0.
constexpr double kOdRecordNaN = std::numeric_limits<double>::quiet_NaN();
// The engine and record strides are separate constants, so the matrix must be copied element by
// element and not as one block. The record stride must be at least the engine's, or rows would
// overlap.
constexpr std::size_t kOdEngineSolved = coords::kSolvedDim;  // engine stride of the solved covariance
constexpr std::size_t kOdRecordSolved = 20;            // record stride
// Metres per second in one AU per day: 149597870700 m / 86400 s.
constexpr double kAuPerDayToMetresPerSecond = 1731456.8368055555;

// An allocation that failed: the text names what could not be allocated.
struct OdAllocationFailed {
  // An owned copy, so the text does not depend on the storage behind the caller's view while the
  // exception unwinds.
  std::string what;
};

// Turns the thrown text into the failure that od_result_to_c returns; the wording is the same for
// all arrays and only the name varies.
OdRecordFailure od_allocation_failure(std::string_view what) {
  return OdRecordFailure{KORVANIS_ALLOCATION_FAILED, text::fill("allocation failed for the {}", what)};
}

// Zeroed storage for count elements. The zeros matter: pointers inside a new array read as NULL
// until they are filled, so a half-written array can still be walked when the record is released.
template <class T>
T* od_allocate(std::size_t count, std::string_view what) {
  // An empty array is a NULL pointer with count 0. A failed allocation throws instead, so a NULL
  // return is not an error.
  if (count == 0) return nullptr;
  // Keeps count * sizeof(T) within size_t; a wrapped product would describe a block far smaller
  // than the array.
  if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw OdAllocationFailed{std::string(what)};
  void* block = std::calloc(count, sizeof(T));
  if (block == nullptr) throw OdAllocationFailed{std::string(what)};
  return static_cast<T*>(block);
}

// A record text: NULL for an empty text or one holding a NUL byte.
char* od_record_text(std::string_view text, std::string_view what) {
  if (text.empty() || text.find('\0') != std::string_view::npos) return nullptr;
  // One byte more than the text: calloc has already zeroed it, so the memcpy needs no terminator
  // of its own.
  char* copy = od_allocate<char>(text.size() + 1, what);
  std::memcpy(copy, text.data(), text.size());
  return copy;
}

// The factor of element i when angles go to degrees (1 for the rest).
double od_degree_factor(std::span<const std::size_t> angles, std::size_t i) {
  return std::find(angles.begin(), angles.end(), i) != angles.end() ? coords::kRadToDeg : 1.0;
}

// A square row-major matrix of dimension n whose first six rows and columns
// are state elements: the angular ones scaled to degrees.
template <std::size_t Size>
std::array<double, Size> od_matrix_to_degrees(std::array<double, Size> m, std::size_t n,
                                           std::span<const std::size_t> angles) {
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t c = 0; c < n; ++c) {
      // Row and column each bring their own factor, since a covariance entry carries the units of
      // both. With element 2 angular and element 0 not, entry (2,2) grows by about 57.2958
      // squared, or 3282.8, entry (0,2) by 57.2958, and (0,0) is left alone. Indices from 6 on are
      // parameters and bring a factor of 1, so in a 9x9 matrix entry (2,7) is scaled once.
      const double f = (r < 6 ? od_degree_factor(angles, r) : 1.0) * (c < 6 ? od_degree_factor(angles, c) : 1.0);
      if (f != 1.0) m[r * n + c] *= f;
    }
  }
  return m;
}

// The code is the variant's position plus one, which leaves 0 free to mean "no stop" in
// stall_underlying_stop. Reordering the alternatives of the stop kind would therefore change the
// codes that hosts see.
std::int32_t od_stop_code(const fit::StopReason& stop) { return static_cast<std::int32_t>(stop.kind.index()) + 1; }

// Saturates instead of wrapping: a count of 3000000000 is reported as 2147483647, where a bare
// cast would give a negative number.
std::int32_t od_clamp_int32(std::uint64_t v) {
  return static_cast<std::int32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::int32_t>::max()));
}

// Codes: 0 when all dispositions are Fixed, 1 when the first is Solved and the rest are Fixed, 2
// for the automatic choice, 3 for any other mix. The automatic flag is tested first, so the
// dispositions have no say when it is set.
std::int32_t od_solve_for_code(const fit::SolveForParams& solve_for) {
  if (solve_for.is_auto) return 2;
  const auto& d = solve_for.dispositions;
  const bool rest_fixed = std::all_of(d.begin() + 1, d.end(), [](fit::Disposition x) {
    return x == fit::Disposition::Fixed;
  });
  if (rest_fixed && d[0] == fit::Disposition::Fixed) return 0;
  if (rest_fixed && d[0] == fit::Disposition::Solved) return 1;
  return 3;
}

// Without a verdict the flags become 0 and the measured values and thresholds NaN, so a missing
// assessment does not look like one with zero residuals. empty_od_result calls this with nullopt
// to get the same block.
void od_write_acceptability(const std::optional<od::FitAcceptability>& given, CAcceptability& out) {
  if (!given) {
    out = CAcceptability{};
    for (double* v : {&out.reduced_chi2_value, &out.reduced_chi2_threshold, &out.rms_value_arcsec,
                      &out.rms_threshold_arcsec, &out.at_ct_ratio_value, &out.at_ct_ratio_threshold,
                      &out.arc_days_value, &out.arc_days_threshold, &out.fractional_sigma_a_value,
                      &out.fractional_sigma_a_threshold, &out.selection_fraction_value,
                      &out.selection_fraction_threshold, &out.selected_arc_days_value,
                      &out.selected_arc_fraction_value, &out.selected_arc_fraction_threshold,
                      &out.trailing_gap_days_value, &out.trailing_gap_threshold}) {
      *v = kOdRecordNaN;
    }
    // 255 means that there is no radar verdict, as distinct from 0 for a failed one and 1 for a
    // passed one.
    out.radar_fit_ok = 255;
    return;
  }
  const od::FitAcceptability& a = *given;
  out.fit_acceptable = a.fit_acceptable;
  out.extrapolation_acceptable = a.extrapolation_acceptable;
  out.converged_ok = a.converged_ok;
  out.reduced_chi2_ok = a.reduced_chi2_ok;
  out.reduced_chi2_value = a.reduced_chi2_value;
  out.reduced_chi2_threshold = a.reduced_chi2_threshold;
  out.rms_ok = a.rms_ok;
  out.rms_value_arcsec = a.rms_value_arcsec;
  out.rms_threshold_arcsec = a.rms_threshold_arcsec;
  out.residual_isotropy_ok = a.residual_isotropy_ok;
  out.at_ct_ratio_value = a.at_ct_ratio_value;
  out.at_ct_ratio_threshold = a.at_ct_ratio_threshold;
  out.covariance_ok = a.covariance_ok;
  out.arc_coverage_ok = a.arc_coverage_ok;
  out.arc_days_value = a.arc_days_value;
  out.arc_days_threshold = a.arc_days_threshold;
  out.fractional_sigma_a_ok = a.fractional_sigma_a_ok;
  out.fractional_sigma_a_value = a.fractional_sigma_a_value;
  out.fractional_sigma_a_threshold = a.fractional_sigma_a_threshold;
  out.selection_fraction_ok = a.selection_fraction_ok;
  out.selection_fraction_value = a.selection_fraction_value;
  out.selection_fraction_threshold = a.selection_fraction_threshold;
  out.selected_arc_coverage_ok = a.selected_arc_coverage_ok;
  out.selected_arc_days_value = a.selected_arc_days_value;
  out.selected_arc_fraction_value = a.selected_arc_fraction_value;
  out.selected_arc_fraction_threshold = a.selected_arc_fraction_threshold;
  out.trailing_gap_ok = a.trailing_gap_ok;
  out.trailing_gap_days_value = a.trailing_gap_days_value;
  out.trailing_gap_threshold = a.trailing_gap_threshold;
  // Two levels of optional value: absent gives 255, present gives the flag itself as 1 or 0.
  out.radar_fit_ok = a.radar_fit_ok ? (*a.radar_fit_ok ? 1 : 0) : 255;
}

// Writes the non-gravitational parameters of the fitted orbit. It needs a zeroed record, since
// both the early return and the standard-law case leave fields as they were.
void od_write_marsden(const std::optional<orbits::NonGravParams>& ng, COdResult& out) {
  if (!ng) return;  // every field stays 0
  out.has_orbit_non_grav = 1;
  out.orbit_a1 = ng->a1;
  out.orbit_a2 = ng->a2;
  out.orbit_a3 = ng->a3;
  // With alpha 1, r0 1, m 2, n 0 and k 0 the Marsden distance law reduces to the plain inverse
  // square. That case leaves the five law fields at 0, so five zeros stand for the inverse-square
  // law; if even one value differs, all five are written.
  const bool standard_law = ng->ng_alpha == 1.0 && ng->ng_r0 == 1.0 && ng->ng_m == 2.0 && ng->ng_n == 0.0 &&
                            ng->ng_k == 0.0;
  if (!standard_law) {
    out.orbit_ng_alpha = ng->ng_alpha;
    out.orbit_ng_r0 = ng->ng_r0;
    out.orbit_ng_m = ng->ng_m;
    out.orbit_ng_n = ng->ng_n;
    out.orbit_ng_k = ng->ng_k;
  }
  out.has_orbit_non_grav_dt = ng->non_grav_dt ? 1 : 0;
  // The flag and the NaN agree: an absent delay is NaN with flag 0, while a delay of exactly 0
  // keeps its value with flag 1.
  out.orbit_non_grav_dt = ng->non_grav_dt.value_or(kOdRecordNaN);
  out.has_orbit_non_grav_dt_variance = ng->non_grav_dt_variance ? 1 : 0;
  out.orbit_non_grav_dt_variance = ng->non_grav_dt_variance.value_or(kOdRecordNaN);
  if (ng->covariance) {
    out.has_orbit_non_grav_cov = 1;
    std::copy(ng->covariance->begin(), ng->covariance->end(), out.orbit_non_grav_cov);
  }
}

// Copies the wide covariance together with the slots that tell which row and column belongs to
// which parameter.
void od_write_solved_covariance(const std::optional<coords::SolvedCovariance>& solved,
                             std::span<const std::size_t> angles, COdResult& out) {
  // Set before the early return, because 0 is a possible index and a zeroed slot would point at
  // the first row.
  out.marsden_slot = out.dt_slot = out.amrat_slot = -1;
  for (auto& segment : out.thrust_slots) std::fill(std::begin(segment), std::end(segment), -1);
  if (!solved) return;
  const coords::SolvedMatrix m = od_matrix_to_degrees(solved->matrix, kOdEngineSolved, angles);
  out.has_solved_covariance = 1;
  for (std::size_t r = 0; r < kOdEngineSolved; ++r) {
    // Moves from the engine's stride to the record's: entry (1,0) is read at index kOdEngineSolved
    // and written at index 20. Columns beyond the engine's width keep the zeros of the cleared
    // record.
    for (std::size_t c = 0; c < kOdEngineSolved; ++c) out.solved_covariance[r * kOdRecordSolved + c] = m[r * kOdEngineSolved + c];
  }
  out.solved_width = static_cast<std::uint32_t>(solved->width);
  auto slot = [](const std::optional<std::uint64_t>& s) { return s ? static_cast<std::int32_t>(*s) : -1; };
  out.marsden_slot = slot(solved->marsden_slot);
  out.dt_slot = slot(solved->dt_slot);
  out.amrat_slot = slot(solved->amrat_slot);
  // The record is filled for at most three thrust segments. The count written below is the capped
  // one, so a host does not read past the rows that were filled.
  const std::size_t segments = std::min<std::uint64_t>(solved->n_thrust_segments, 3);
  for (std::size_t k = 0; k < segments; ++k) {
    for (std::size_t a = 0; a < 3; ++a) out.thrust_slots[k][a] = static_cast<std::int32_t>(solved->thrust_slots[k][a]);
  }
  out.n_thrust_slots = static_cast<std::uint32_t>(segments);
}

void od_write_srp(const od::ODResult& result, const std::optional<orbits::SRPForceParams>& srp, COdResult& out) {
  if (!srp) return;  // the three values stay 0
  out.has_orbit_srp = 1;
  out.orbit_srp_amrat = srp->srp_amrat;
  out.orbit_srp_cr = srp->srp_cr;
  // The orbit's own variance is only the fallback. If the fit solved for this parameter, the
  // diagonal entry of the solved covariance replaces it; for slot 9 that is row 9, column 9, found
  // with the engine's stride.
  std::optional<double> variance = srp->srp_amrat_variance;
  if (result.solved_covariance && result.solved_covariance->amrat_slot) {
    const std::size_t s = *result.solved_covariance->amrat_slot;
    variance = result.solved_covariance->matrix[s * kOdEngineSolved + s];
  }
  out.has_orbit_srp_amrat_variance = variance ? 1 : 0;
  out.orbit_srp_amrat_variance = variance.value_or(kOdRecordNaN);
}

// Writes the thrust corrections, with NaN in the segments that have none.
void od_write_thrust(const od::ODResult& result, COdResult& out) {
  for (auto& row : out.thrust_delta_m_per_s) std::fill(std::begin(row), std::end(row), kOdRecordNaN);
  for (auto& block : out.thrust_correction_covariances) std::fill(std::begin(block), std::end(block), kOdRecordNaN);
  // The number of covariance blocks, capped at three, sets both counts. A delta beyond that number
  // is not reported, and a segment within it whose delta or block is absent keeps its NaN values.
  const std::size_t count = std::min<std::size_t>(result.thrust_correction_covariances.size(), 3);
  out.n_thrust_delta = static_cast<std::int32_t>(count);
  out.n_thrust_correction_covariances = static_cast<std::int32_t>(count);
  for (std::size_t k = 0; k < count; ++k) {
    if (k < result.thrust_delta.size() && result.thrust_delta[k]) {
      // Engine velocities are in AU per day, so a correction of 0.001 comes out as about 1731.46
      // m/s.
      for (std::size_t a = 0; a < 3; ++a) out.thrust_delta_m_per_s[k][a] = (*result.thrust_delta[k])[a] * kAuPerDayToMetresPerSecond;
    }
    if (const auto& block = result.thrust_correction_covariances[k]) {
      std::copy(block->begin(), block->end(), out.thrust_correction_covariances[k]);
    }
  }
  out.dv_frame = result.thrust_frame ? coords::frame_code(*result.thrust_frame) : 0;
}

// Maps the verdict to a fixed code and fills only the details that belong to it. The codes are
// written out by hand and do not follow the variant's order. With no verdict the code stays 0 from
// the cleared record and the four measures are NaN.
void od_write_trust(const std::optional<od::CovarianceTrust>& trust, COdResult& out) {
  out.covariance_trust_epoch_mjd_tdb = out.covariance_trust_distance_au = kOdRecordNaN;
  out.covariance_trust_nonlinearity = out.covariance_trust_threshold = kOdRecordNaN;
  if (!trust) return;
  using T = od::CovarianceTrust;
  if (std::holds_alternative<T::Trusted>(trust->verdict)) {
    out.covariance_trust_verdict = 1;
  } else if (const auto* weak = std::get_if<T::WeaklyDeterminedHighN>(&trust->verdict)) {
    out.covariance_trust_verdict = 3;
    out.covariance_trust_solved_width = weak->solved_width;
  } else if (std::holds_alternative<T::PoorFit>(trust->verdict)) {
    out.covariance_trust_verdict = 4;  // why: among the warnings
  } else if (std::holds_alternative<T::StatisticsInconsistent>(trust->verdict)) {
    out.covariance_trust_verdict = 5;  // why: among the warnings
  } else if (std::holds_alternative<T::MultipleSolutions>(trust->verdict)) {
    out.covariance_trust_verdict = 7;  // which: among the warnings
  } else if (const auto* nonlinear = std::get_if<T::NonlinearRepresentation>(&trust->verdict)) {
    out.covariance_trust_verdict = 6;
    out.covariance_trust_nonlinearity = nonlinear->nonlinearity;
    out.covariance_trust_threshold = nonlinear->threshold;
  } else {
    // The last alternative is fetched without a test, so a new verdict type needs its own branch
    // above; otherwise std::get would throw here.
    const auto& encounter = std::get<T::EncounterIntervenes>(trust->verdict);
    out.covariance_trust_verdict = 2;
    out.covariance_trust_solved_width = encounter.solved_width;
    out.covariance_trust_second_order_recoverable = encounter.second_order_recoverable ? 1 : 0;
    // The event kind tells which details are valid: 1 gives a distance and a body, 2 gives a
    // nonlinearity and its threshold. Both set the epoch.
    if (const auto* approach = std::get_if<T::CloseApproach>(&encounter.event)) {
      out.covariance_trust_event_kind = 1;
      out.covariance_trust_epoch_mjd_tdb = approach->epoch_mjd_tdb;
      out.covariance_trust_distance_au = approach->distance_au;
      out.covariance_trust_body = od_record_text(approach->body, "covariance-trust body text");
    } else {
      const auto& nonlinear = std::get<T::HighNonlinearity>(encounter.event);
      out.covariance_trust_event_kind = 2;
      out.covariance_trust_epoch_mjd_tdb = nonlinear.epoch_mjd_tdb;
      out.covariance_trust_nonlinearity = nonlinear.nonlinearity;
      out.covariance_trust_threshold = nonlinear.threshold;
    }
  }
}

// Writes the magnitude fit and its three arrays. Texts that od_record_text refuses become NULL
// entries, so the indices still match the engine's lists.
void od_write_photometry(const std::optional<fit::PhotometryFit>& fit, COdResult& out) {
  if (!fit) return;  // the whole block stays zero
  CPhotometryFit& p = out.photometry;
  out.has_photometry = 1;
  p.h = fit->h;
  p.slope1 = fit->slope1;
  p.slope2 = fit->slope2;
  p.has_covariance = 1;
  std::copy(fit->covariance.begin(), fit->covariance.end(), p.covariance);
  // Shifted by one, so that 0 in a cleared record does not name a model. The gate models below use
  // the same shift.
  p.model_used = static_cast<std::int32_t>(fit->model_used) + 1;
  p.reduced_chi2 = fit->reduced_chi2;
  p.constraint_active = fit->constraint_active ? 1 : 0;
  p.n_mags_used = fit->n_mags_used;
  p.n_mags_rejected_photometric = fit->n_mags_rejected_photometric;
  p.n_obs_without_mags = fit->n_obs_without_mags;
  p.n_mags_from_astrometric_selected = fit->n_mags_from_astrometric_selected;
  p.n_mags_from_astrometric_rejected = fit->n_mags_from_astrometric_rejected;
  p.alpha_min_deg = fit->alpha_min_deg;
  p.alpha_max_deg = fit->alpha_max_deg;
  p.alpha_span_deg = fit->alpha_span_deg;
  p.n_mags_dropped_unconvertible = fit->n_mags_dropped_unconvertible;

  p.bands = od_allocate<CPhotometryBand>(fit->bands.size(), "OD photometric band array");
  // The count is set before the texts are filled. If a text allocation throws halfway, the record
  // already describes the whole array, with NULL in the entries not yet reached. The gate and
  // dropped-band arrays follow the same order.
  p.n_bands = fit->bands.size();
  for (std::size_t i = 0; i < fit->bands.size(); ++i) {
    const fit::BandSummary& b = fit->bands[i];
    p.bands[i].band = od_record_text(b.band, "OD photometric band array");
    p.bands[i].band_n = b.band_n;
    p.bands[i].band_offset_applied = b.band_offset_applied;
    p.bands[i].band_mean_residual = b.band_mean_residual;
    p.bands[i].band_rms = b.band_rms;
  }
  p.gates = od_allocate<CPhotometryGate>(fit->gates.size(), "OD photometric gate array");
  p.n_gates = fit->gates.size();
  for (std::size_t i = 0; i < fit->gates.size(); ++i) {
    const fit::GateReport& g = fit->gates[i];
    p.gates[i].gate_model = static_cast<std::int32_t>(g.gate_model) + 1;
    p.gates[i].gate_passed = g.gate_passed ? 1 : 0;
    p.gates[i].gate_reason = od_record_text(g.gate_reason, "OD photometric gate array");
  }
  p.dropped_bands = od_allocate<char*>(fit->dropped_bands.size(), "OD dropped-band array");
  p.n_dropped_bands = fit->dropped_bands.size();
  for (std::size_t i = 0; i < fit->dropped_bands.size(); ++i) {
    p.dropped_bands[i] = od_record_text(fit->dropped_bands[i], "OD dropped-band array");
  }
}

// Everything after the orbit row. A throw leaves what was allocated in `out`
// for the caller to release.
std::expected<void, OdRecordFailure> fill_od_result(const od::ODResult& result,
                                                    std::optional<std::string_view> object_id, COdResult& out) {
  // Only the first orbit is reported. Index 0 exists because od_result_to_c builds the orbit row
  // first, and that step refuses an empty table.
  const coords::Coordinate& row = result.orbit.coordinates()[0];
  const auto angles = coords::angular_indices(row.representation);

  // An out-of-memory error from the residual conversion is renamed here. As a plain bad_alloc it
  // would reach the catch-all in od_result_to_c and be rethrown instead of returned as an
  // allocation status.
  try {
    auto rows = residual_rows_to_c(result.observations, object_id);
    if (!rows) return std::unexpected(OdRecordFailure{KORVANIS_COMPUTATION_FAILED, std::move(rows.error())});
    out.residuals = rows->rows;
    out.n_residuals = rows->count;
  } catch (const std::bad_alloc&) {
    throw OdAllocationFailed{"OD residual array"};
  }

  fit_statistics_to_c(result.statistics, out.statistics);
  out.iterations = od_clamp_int32(result.iterations);
  out.update_norm = result.update_norm;
  // Without an acceptability verdict the fit is reported as not converged.
  out.converged = result.acceptability && result.acceptability->converged_ok ? 1 : 0;

  if (result.station_biases) {
    const auto& biases = *result.station_biases;
    out.station_biases = od_allocate<CStationBias>(biases.size(), "OD station-bias array");
    out.n_station_biases = biases.size();
    for (std::size_t i = 0; i < biases.size(); ++i) {
      const fit::StationBiasEstimate& b = biases[i];
      CStationBias& c = out.station_biases[i];
      c.obs_code = od_record_text(b.obs_code, "OD station-bias array");
      c.n_obs = b.n_obs;
      c.ra_arcsec = b.ra_arcsec;
      c.sigma_ra_arcsec = b.sigma_ra_arcsec;
      c.dec_arcsec = b.dec_arcsec;
      c.sigma_dec_arcsec = b.sigma_dec_arcsec;
      // A timing bias counts only together with its sigma; if either is missing, both are written
      // as NaN and the flag is 0.
      const bool timing = b.timing_sec && b.sigma_timing_sec;
      c.has_timing = timing ? 1 : 0;
      c.timing_sec = timing ? *b.timing_sec : kOdRecordNaN;
      c.sigma_timing_sec = timing ? *b.sigma_timing_sec : kOdRecordNaN;
      c.significance = b.significance;
    }
  }

  od_write_marsden(result.orbit.non_grav()[0], out);

  // The same angle indices scale the 6x6, 9x9 and solved matrices, so all three agree with the
  // degrees of the orbit row.
  const coords::StateCovariance covariance = od_matrix_to_degrees(result.state_covariance, 6, angles);
  std::copy(covariance.begin(), covariance.end(), out.covariance);
  out.covariance_representation = static_cast<std::int32_t>(row.representation);
  if (result.state_and_marsden_covariance) {
    out.has_covariance_9x9 = 1;
    const coords::Covariance9 nine = od_matrix_to_degrees(*result.state_and_marsden_covariance, 9, angles);
    std::copy(nine.begin(), nine.end(), out.covariance_9x9);
  }
  out.has_non_grav_delta = result.non_grav_delta ? 1 : 0;
  for (std::size_t i = 0; i < 3; ++i) out.non_grav_delta[i] = result.non_grav_delta ? (*result.non_grav_delta)[i] : kOdRecordNaN;

  out.rejection_passes = static_cast<std::uint32_t>(result.rejection_passes);
  out.num_oppositions_fit = static_cast<std::uint32_t>(result.num_oppositions_fit);
  // Capped at 2: any later force-model value is reported as 2 as well.
  out.force_model_used = std::min<std::int32_t>(static_cast<std::int32_t>(result.force_model_used), 2);
  out.solve_for_used = od_solve_for_code(result.solve_for_used);
  od_write_acceptability(result.acceptability, out.acceptability);
  od_write_trust(result.covariance_trust, out);
  od_write_solved_covariance(result.solved_covariance, angles, out);
  // An absent delta is 0.0 here, not NaN as for non_grav_delta, so the flag alone separates "not
  // solved" from "no change".
  out.has_dt_delta = result.dt_delta ? 1 : 0;
  out.dt_delta = result.dt_delta.value_or(0.0);
  out.has_amrat_delta = result.amrat_delta ? 1 : 0;
  out.amrat_delta = result.amrat_delta.value_or(0.0);
  od_write_srp(result, result.orbit.srp()[0], out);
  od_write_thrust(result, out);
  std::copy(result.solved_dispositions.begin(), result.solved_dispositions.end(), out.dispositions);

  // The Marsden cross block and the wide cross-covariance of the fitted orbit.
  if (row.extended_covariance) {
    out.orbit.has_non_grav_cross = 1;
    std::array<double, 18> cross = row.extended_covariance->cross;
    for (std::size_t r = 0; r < 6; ++r) {
      // Rows are state elements and columns the three parameters, so only the row brings a degree
      // factor: for r = 2 and c = 1, index 7 is scaled once if element 2 is an angle.
      for (std::size_t c = 0; c < 3; ++c) cross[r * 3 + c] *= od_degree_factor(angles, r);
    }
    std::copy(cross.begin(), cross.end(), out.orbit.non_grav_cross);
  }
  if (const orbits::WideCrossCovariance* wide = result.orbit.wide_cross_covariance(0)) {
    // The cross terms are scaled to degrees before they are copied out. An empty result is
    // reported as an allocation failure, with the sizes of both lists in the text.
    const auto arrays = covariance_to_c(orbits::scale_state_param_cross(*wide, angles, coords::kRadToDeg));
    if (!arrays) {
      return std::unexpected(OdRecordFailure{
          KORVANIS_ALLOCATION_FAILED,
          text::fill("allocation failed for the {} wide cross-covariance arrays ({} state column(s), {} parameter "
                     "pair(s))",
                     "fitted orbit", text::integer(wide->state_param_cross.size()),
                     text::integer(wide->param_pair_cross.size()))});
    }
    // From here the record holds the two arrays, and they are released with it if a later step
    // fails.
    out.orbit.state_param_cross = arrays->state_param_cross;
    out.orbit.n_state_param_cross = arrays->state_param_cross_len;
    out.orbit.param_pair_cross = arrays->param_pair_cross;
    out.orbit.n_param_pair_cross = arrays->param_pair_cross_len;
  }

  // A warning that cannot be copied as a C text becomes NULL but still counts, so n_warnings
  // equals the engine's number.
  out.warnings = od_allocate<char*>(result.warnings.size(), "OD warnings array");
  out.n_warnings = result.warnings.size();
  for (std::size_t i = 0; i < result.warnings.size(); ++i) {
    out.warnings[i] = od_record_text(result.warnings[i], "OD warnings array");
  }

  od_write_photometry(result.photometry, out);

  out.termination = od_stop_code(result.termination);
  out.accepted_steps = od_clamp_int32(result.accepted_steps);
  // Here -1 means that no final solve was recorded, which 0 iterations could not express.
  out.final_solve_iterations = result.final_solve_iterations ? od_clamp_int32(*result.final_solve_iterations) : -1;
  out.gn_step_qnorm = result.gn_step_qnorm.value_or(kOdRecordNaN);
  out.mu_final = result.mu_final;
  // The stall block applies only when the result was delivered from a stall. The underlying stop
  // then uses the same codes as termination, with 0 if none is known.
  if (result.stall_delivery) {
    out.has_stall_delivery = 1;
    out.stall_underlying_stop = result.underlying_stop ? od_stop_code(*result.underlying_stop) : 0;
    out.stall_gn_qnorm = result.stall_delivery->gn_qnorm;
    out.stall_convergence_tol = result.stall_delivery->convergence_tol;
    out.stall_optical_reduced_chi2 = result.stall_delivery->optical_reduced_chi2;
  } else {
    out.has_stall_delivery = 0;
    out.stall_underlying_stop = 0;
    out.stall_gn_qnorm = out.stall_convergence_tol = out.stall_optical_reduced_chi2 = kOdRecordNaN;
  }
  return {};
}

}  // namespace

// Copies the statistics field by field with no change of unit; only the degrees of freedom are
// cast, to a signed 64-bit integer.
void fit_statistics_to_c(const od::FitStatistics& s, CFitStatistics& out) {
  out.num_obs = s.num_obs;
  out.num_selected = s.num_selected;
  out.num_rejected = s.num_rejected;
  out.chi2 = s.chi2;
  out.dof = static_cast<std::int64_t>(s.dof);
  out.reduced_chi2 = s.reduced_chi2;
  out.rms_ra = s.rms_ra;
  out.rms_dec = s.rms_dec;
  out.rms_combined = s.rms_combined;
  out.weighted_rms_ra = s.weighted_rms_ra;
  out.weighted_rms_dec = s.weighted_rms_dec;
  out.weighted_rms_combined = s.weighted_rms_combined;
  out.mean_ra = s.mean_ra;
  out.mean_dec = s.mean_dec;
  out.std_ra = s.std_ra;
  out.std_dec = s.std_dec;
  out.rms_along_track = s.rms_along_track;
  out.rms_cross_track = s.rms_cross_track;
}

// Builds the orbit row from the table's first orbit and the covariance passed in, which replaces
// any the orbit carries. It fails on an empty table and on an origin without a NAIF ID, since the
// row can name its origin only by that number.
std::expected<::CPropagationRow, std::string> fitted_orbit_to_c_row(const orbits::Orbits& table,
                                                                     const coords::StateCovariance& covariance) {
  if (table.empty()) return std::unexpected(std::string("OD result orbit is empty"));
  coords::Coordinate row = table.coordinates()[0];
  const auto origin = row.origin.try_naif_id();
  if (!origin) {
    return std::unexpected(text::fill("OD result orbit has origin {}, which has no NAIF ID",
                                      coords::fmt_origin_debug(row.origin)));
  }
  // Works on a copy, so the table keeps its own values. The covariance must be in place before the
  // conversion, because the row is written from the converted copy and its covariance is
  // dereferenced below.
  row.covariance = covariance;
  // The extended block is dropped from this copy only; fill_od_result reads it from the table
  // again and writes it to its own fields.
  row.extended_covariance.reset();
  const coords::Coordinate degrees = coords::orbit_elements_to_degrees(row);
  ::CPropagationRow out;
  // Fields not set below, such as stm and stt, read as zero.
  std::memset(&out, 0, sizeof out);
  out.epoch_mjd_tdb = degrees.t.mjd_tdb();
  std::copy(degrees.elements.begin(), degrees.elements.end(), out.state);
  out.origin_naif_id = *origin;
  out.frame = coords::frame_code(degrees.frame);
  std::copy(degrees.covariance->begin(), degrees.covariance->end(), out.covariance);
  out.has_covariance = 1;
  return out;
}

// On any failure `out` keeps its previous content. On success it receives the arrays and texts
// along with the numbers, and the caller has to release them.
std::expected<void, OdRecordFailure> od_result_to_c(const od::ODResult& result,
                                                    std::optional<std::string_view> object_id, COdResult& out) {
  COdResult record;
  // The block writers depend on these zeros for absent parts, and releasing a half-filled record
  // depends on unset pointers being NULL.
  std::memset(&record, 0, sizeof record);
  auto orbit_row = fitted_orbit_to_c_row(result.orbit, result.state_covariance);
  if (!orbit_row) return std::unexpected(OdRecordFailure{KORVANIS_COMPUTATION_FAILED, std::move(orbit_row.error())});
  record.orbit = *orbit_row;
  std::expected<void, OdRecordFailure> filled;
  try {
    filled = fill_od_result(result, object_id, record);
  } catch (const OdAllocationFailed& failed) {
    filled = std::unexpected(od_allocation_failure(failed.what));
  } catch (...) {
    drop_od_result(record);
    throw;
  }
  if (!filled) {
    drop_od_result(record);
    return filled;
  }
  // A plain member copy: the pointers move to `out` and the local record must not be released
  // after it.
  out = record;
  return {};
}

// The record for a call that has no result: numbers are NaN, codes and slots -1, and counts 0 with
// NULL pointers from the memset. It allocates nothing.
COdResult empty_od_result() {
  COdResult r;
  std::memset(&r, 0, sizeof r);
  r.orbit.epoch_mjd_tdb = kOdRecordNaN;
  std::fill(std::begin(r.orbit.state), std::end(r.orbit.state), kOdRecordNaN);
  r.orbit.origin_naif_id = -1;
  // The frame code is unsigned, so its largest value takes the role that -1 has for the signed
  // codes.
  r.orbit.frame = std::numeric_limits<std::uint32_t>::max();
  std::fill(std::begin(r.orbit.covariance), std::end(r.orbit.covariance), kOdRecordNaN);
  std::fill(std::begin(r.orbit.stm), std::end(r.orbit.stm), kOdRecordNaN);
  std::fill(std::begin(r.orbit.stt), std::end(r.orbit.stt), kOdRecordNaN);

  for (double* v : {&r.statistics.chi2, &r.statistics.reduced_chi2, &r.statistics.rms_ra, &r.statistics.rms_dec,
                    &r.statistics.rms_combined, &r.statistics.weighted_rms_ra, &r.statistics.weighted_rms_dec,
                    &r.statistics.weighted_rms_combined, &r.statistics.mean_ra, &r.statistics.mean_dec,
                    &r.statistics.std_ra, &r.statistics.std_dec, &r.statistics.rms_along_track,
                    &r.statistics.rms_cross_track}) {
    *v = kOdRecordNaN;
  }
  // Fields that a finished record leaves at 0 when absent, such as dt_delta or the Marsden
  // parameters, are NaN here.
  r.update_norm = kOdRecordNaN;
  std::fill(std::begin(r.covariance), std::end(r.covariance), kOdRecordNaN);
  r.covariance_representation = -1;
  std::fill(std::begin(r.covariance_9x9), std::end(r.covariance_9x9), kOdRecordNaN);
  std::fill(std::begin(r.non_grav_delta), std::end(r.non_grav_delta), kOdRecordNaN);
  for (double* v : {&r.orbit_a1, &r.orbit_a2, &r.orbit_a3, &r.orbit_ng_alpha, &r.orbit_ng_r0, &r.orbit_ng_m,
                    &r.orbit_ng_n, &r.orbit_ng_k, &r.orbit_non_grav_dt, &r.orbit_non_grav_dt_variance, &r.dt_delta,
                    &r.amrat_delta, &r.orbit_srp_amrat, &r.orbit_srp_cr, &r.orbit_srp_amrat_variance}) {
    *v = kOdRecordNaN;
  }
  std::fill(std::begin(r.orbit_non_grav_cov), std::end(r.orbit_non_grav_cov), kOdRecordNaN);
  r.force_model_used = -1;
  r.solve_for_used = -1;
  od_write_acceptability(std::nullopt, r.acceptability);
  std::fill(std::begin(r.solved_covariance), std::end(r.solved_covariance), kOdRecordNaN);
  r.marsden_slot = r.dt_slot = r.amrat_slot = -1;
  for (auto& segment : r.thrust_slots) std::fill(std::begin(segment), std::end(segment), -1);
  for (auto& row : r.thrust_delta_m_per_s) std::fill(std::begin(row), std::end(row), kOdRecordNaN);
  for (auto& block : r.thrust_correction_covariances) std::fill(std::begin(block), std::end(block), kOdRecordNaN);
  r.dv_frame = -1;
  // -1 differs from the 0 that od_write_trust leaves when a finished fit carries no verdict.
  r.covariance_trust_verdict = -1;
  r.covariance_trust_event_kind = -1;
  r.covariance_trust_epoch_mjd_tdb = r.covariance_trust_distance_au = kOdRecordNaN;
  r.covariance_trust_nonlinearity = r.covariance_trust_threshold = kOdRecordNaN;
  r.termination = -1;
  r.final_solve_iterations = -1;
  // A finished record has 0 or 1 here, so -1 shows that there was no fit to ask about.
  r.has_stall_delivery = -1;
  r.stall_underlying_stop = -1;
  r.gn_step_qnorm = r.mu_final = kOdRecordNaN;
  r.stall_gn_qnorm = r.stall_convergence_tol = r.stall_optical_reduced_chi2 = kOdRecordNaN;
  return r;
}

}  // namespace korvanis::capi
