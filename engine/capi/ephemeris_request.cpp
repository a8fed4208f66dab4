/*
 * Translates an ephemeris request from C records into engine types, and the engine's result or
 * error back into C form. On the way in, each converter stops at the first value it cannot accept
 * and returns a text; nothing is stored as the last error there. On the way out, the result is
 * copied into malloc and calloc memory gathered in a local struct, which reaches the caller only
 * when complete. Missing numbers become NaN and missing matrices also clear a flag, so a C host
 * can tell them from real zeros.
 */
#include "capi/ephemeris_request.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <string_view>
#include <utility>

#include "capi/counts.h"
#include "capi/error_state.h"
#include "capi/propagation_options.h"
#include "coords/frame.h"
#include "coords/origin.h"
#include "math/constants.h"
#include "text/format.h"
#include "text/overloaded.h"
#include "text/utf8.h"
#include "time/epoch.h"

namespace korvanis::capi {

namespace {

using ephemerides::EphemerisResult;
using ephemerides::ObservableError;

// The events and diagnostics fields an ephemeris cannot honour, in record order.
std::vector<std::string_view> unhonoured_fields(const CPropagationOptions& p) {
  // NaN, an infinity and 0 all count as not set, so a zeroed block passes. Any other value is
  // noted, negative ones included: 0.5 and -1.0 are both reported.
  const auto set_threshold = [](double v) { return std::isfinite(v) && v != 0.0; };
  std::vector<std::string_view> names;
  const auto note = [&](bool set, std::string_view name) {
    if (set) names.push_back(name);
  };
  note(p.events.close_approaches != 0, "events.close_approaches");
  note(p.events.impacts != 0, "events.impacts");
  note(p.events.atmospheric != 0, "events.atmospheric");
  note(p.events.possible_impacts != 0, "events.possible_impacts");
  note(p.events.shadow_events != 0, "events.shadow_events");
  note(p.events.dense_output != 0, "events.dense_output");
  note(set_threshold(p.events.dense_output_cadence_days), "events.dense_output_cadence_days");
  // The filter counts as set only with both a count and a pointer; a count of 3 with a null
  // pointer is not reported here.
  note(p.events.n_body_filter != 0 && p.events.body_filter_naif != nullptr, "events.body_filter_naif");
  note(p.diagnostics.sensitivity != 0, "diagnostics.sensitivity");
  note(p.diagnostics.nonlinearity != 0, "diagnostics.nonlinearity");
  note(p.diagnostics.lyapunov != 0, "diagnostics.lyapunov");
  note(p.diagnostics.keyholes != 0, "diagnostics.keyholes");
  note(p.diagnostics.bifurcations != 0, "diagnostics.bifurcations");
  note(p.diagnostics.sample_stride != 0, "diagnostics.sample_stride");
  note(set_threshold(p.diagnostics.sensitivity_threshold), "diagnostics.sensitivity_threshold");
  note(set_threshold(p.diagnostics.lyapunov_threshold), "diagnostics.lyapunov_threshold");
  note(set_threshold(p.diagnostics.nonlinearity_threshold), "diagnostics.nonlinearity_threshold");
  return names;
}

// The separator goes in only when something is already written, so one name comes out bare and an
// empty list gives an empty string.
std::string joined_field_names(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::string_view name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// Takes an explicit length because a code that fills all 4 bytes has no terminating NUL to stop
// at.
std::string_view observer_code_bytes(const char (&code)[4], std::size_t n) { return std::string_view(code, n); }

// A text the library hands out: a copy, or "?" when it holds a NUL byte (which
// a C string would cut short).
char* c_text_or_mark(std::string_view text) {
  return c_string(text.find('\0') == std::string_view::npos ? text : std::string_view("?"));
}

// Covers two kinds of absence with one answer: a column shorter than the row count, such as an
// empty one that was not computed, and a row whose value is not set.
double entry_value_or_nan(const std::vector<std::optional<double>>& column, std::size_t row) {
  return row < column.size() && column[row] ? *column[row] : math::kNaN;
}

// Writes the flag and all 36 values in both cases, so a reader that ignores the flag meets NaN
// rather than leftover numbers.
void copy_entry_matrix(const std::optional<ephemerides::Matrix6>& matrix, double (&out)[36], std::uint8_t& flag) {
  flag = matrix ? 1 : 0;
  if (matrix) {
    std::copy(matrix->begin(), matrix->end(), out);
  } else {
    std::fill(std::begin(out), std::end(out), math::kNaN);
  }
}

// Fills one zeroed entry from row `i` of the column-wise result. Several columns are indexed
// without a bounds check, which holds because fill_ephemeris_result limits `i` to the shortest of
// them; the optional columns go through entry_value_or_nan instead.
void fill_entry(CEphemerisEntry& e, const ephemerides::EphemerisRows& rows, std::size_t i) {
  e.orbit_id = c_text_or_mark(rows.orbit_ids[i]);
  const ephemerides::StateRecord& sky = rows.sky_states[i];
  e.epoch_mjd_tdb = sky.epoch.mjd_tdb();
  e.rho_au = sky.elements[0];
  e.ra_deg = sky.elements[1];
  e.dec_deg = sky.elements[2];
  e.vrho_au_day = sky.elements[3];
  e.vra_deg_day = sky.elements[4];
  e.vdec_deg_day = sky.elements[5];
  e.light_time_days = entry_value_or_nan(rows.light_times, i);
  e.phase_angle_deg = entry_value_or_nan(rows.phase_angles, i);
  e.elongation_deg = entry_value_or_nan(rows.elongations, i);
  e.heliocentric_distance_au = entry_value_or_nan(rows.heliocentric_distances, i);
  e.mag = entry_value_or_nan(rows.magnitudes, i);
  e.mag_sigma = entry_value_or_nan(rows.magnitude_sigmas, i);
  e.zenith_angle_deg = entry_value_or_nan(rows.zenith_angles, i);
  e.azimuth_deg = entry_value_or_nan(rows.azimuths, i);
  e.hour_angle_deg = entry_value_or_nan(rows.hour_angles, i);
  e.lunar_elongation_deg = entry_value_or_nan(rows.lunar_elongations, i);
  e.position_angle_deg = entry_value_or_nan(rows.position_angles, i);
  e.sky_rate_deg_day = entry_value_or_nan(rows.sky_rates, i);
  // Clearing the field first keeps it NUL-terminated after the 3-byte copy, and leaves an empty
  // string for a row without an observer.
  std::memset(e.obs_code, 0, sizeof e.obs_code);
  if (const auto& observer = rows.observers[i]) std::memcpy(e.obs_code, observer->obs_code().data(), 3);
  copy_entry_matrix(rows.sky_covariances[i], e.covariance, e.has_covariance);
  if (const auto& state = rows.light_time_states[i]) {
    std::copy(state->elements.begin(), state->elements.end(), e.aberrated_state);
  } else {
    std::fill(std::begin(e.aberrated_state), std::end(e.aberrated_state), math::kNaN);
  }
  const std::optional<ephemerides::Matrix6> none;
  // This column is not among those that set the row count, so it may be shorter than `i`; a row
  // past its end is treated like one with no matrix.
  copy_entry_matrix(i < rows.state_covariances.size() ? rows.state_covariances[i] : none, e.aberrated_covariance,
              e.has_aberrated_covariance);
}

// A fresh allocation holding exactly `values`, or NULL and 0 when there are none.
void copy_sensitivity_block(std::span<const double> values, double*& out, std::size_t& count) {
  // Returns without touching the outputs, so the NULL and 0 come from the caller's zeroed row, not
  // from here.
  if (values.empty()) return;
  out = static_cast<double*>(std::malloc(values.size() * sizeof(double)));
  if (out == nullptr) throw std::bad_alloc();
  std::copy(values.begin(), values.end(), out);
  // Set only after the allocation and the copy have succeeded, so a failure never leaves a count
  // beside a null pointer.
  count = values.size();
}

// Fills one row for epoch `u` of a chain. The row must arrive zeroed: object_id, the blocks and
// their counts are written only when the chain has them. Strings and blocks are separate
// allocations owned by the row, and a throw part way leaves the earlier ones for the caller's
// cleanup.
void fill_sensitivity_row(CSensitivityRow& r, const ephemerides::ObservableSensitivityChain& chain, std::size_t u,
                          std::int32_t origin) {
  r.orbit_id = c_text_or_mark(chain.orbit_id);
  if (chain.object_id) r.object_id = c_text_or_mark(*chain.object_id);
  // fill_ephemeris_result has already refused codes longer than 3 bytes, so this copy leaves the
  // zeroed last byte as terminator.
  std::memcpy(r.obs_code, chain.obs_code.data(), chain.obs_code.size());
  r.epoch_mjd_tdb = chain.epochs[u];
  r.frame = coords::frame_code(chain.basis_frame);
  r.origin_naif_id = origin;
  // Stays 6 for a plain Jacobian, and also when the epoch has none; only a wide one replaces it
  // below.
  r.width = 6;
  if (const auto& wide = chain.jacobians_wide[u]) {
    const auto& m = **wide;
    const std::size_t width = static_cast<std::size_t>(m.active_width);
    std::vector<double> packed;
    packed.reserve(6 * width);
    // The wide matrix is stored with a row stride of 17, of which only the first `width` columns
    // are in use. Packing drops the rest: with width 7, row 1 starts at index 17 in the source and
    // at index 7 in the output, and the block holds 42 values.
    for (std::size_t row = 0; row < 6; ++row)
      for (std::size_t col = 0; col < width; ++col) packed.push_back(m.matrix[row * 17 + col]);
    r.width = static_cast<std::uint8_t>(width);
    copy_sensitivity_block(packed, r.jacobian, r.n_jacobian);
  } else if (const auto& plain = chain.jacobians[u]) {
    copy_sensitivity_block(*plain, r.jacobian, r.n_jacobian);
  }
  // As with the Jacobian, the wide form wins when an epoch has both, and the block stays NULL when
  // it has neither.
  if (const auto& wide = chain.hessians_wide[u]) {
    copy_sensitivity_block(**wide, r.hessian, r.n_hessian);
  } else if (const auto& plain = chain.hessians[u]) {
    copy_sensitivity_block(**plain, r.hessian, r.n_hessian);
  }
}

}  // namespace

std::optional<std::string> light_time_iterations_refusal(std::uint64_t iterations) {
  // The cap itself is accepted; the first refused count is one above it.
  if (iterations <= ephemerides::kMaxLightTimeIterations) return std::nullopt;
  return text::fill("max_light_time_iterations = {} exceeds the limit of {}", text::integer(iterations),
                    text::integer(ephemerides::kMaxLightTimeIterations));
}

std::expected<ephemerides::EphemerisConfig, std::string> ephemeris_config_from_c(const CEphemerisConfig& c) {
  // Checked before the options are parsed, so a set event or diagnostic field is named even when
  // another propagation option is invalid. All such fields are listed at once.
  if (const auto names = unhonoured_fields(c.propagation); !names.empty()) {
    return std::unexpected(text::fill(
        "ephemeris config sets propagation field(s) ephemeris generation cannot honour: {}. Ephemeris generation "
        "runs with event detection and timeseries diagnostics off and returns no channel for either, so these would "
        "be accepted and discarded. Leave the `events` and `diagnostics` blocks zeroed on an ephemeris config; call "
        "korvanis_propagate when you need them.",
        joined_field_names(names)));
  }
  auto request = propagation_options_from_c(c.propagation);
  if (!request) return std::unexpected(std::move(request.error()));
  if (auto refused = light_time_iterations_refusal(c.max_light_time_iterations)) {
    return std::unexpected(std::move(*refused));
  }
  ephemerides::EphemerisConfig out;
  out.propagation = std::move(request->config);
  out.max_light_time_iterations = c.max_light_time_iterations == 0 ? 3 : c.max_light_time_iterations;
  // Written as a test for above 0 so that NaN, which fails every comparison, also falls back to
  // the default.
  out.light_time_tolerance_days = c.light_time_tolerance_days > 0.0 ? c.light_time_tolerance_days : 1e-10;
  out.compute_diagnostics = c.compute_diagnostics != 0;
  return out;
}

std::expected<std::vector<ephemerides::ObserverRequest>, std::string> observers_from_c(const CObserverState* records,
                                                                                        std::size_t count) {
  // The count was checked with the request's other arrays (ArrayCheck); the
  // list grows with the records read.
  std::vector<ephemerides::ObserverRequest> out;
  for (std::size_t i = 0; i < count; ++i) {
    const CObserverState& r = records[i];
    const std::string index = text::integer(i);
    // Tested before the basis check to give each case its own text: frame 7 is reported as an
    // unknown code, while frame 2 passes here and is refused next for not being ICRF.
    if (r.frame > 3) {
      return std::unexpected(text::fill("observer {}: Invalid argument: unknown frame code: {}", index,
                                        text::integer(r.frame)));
    }
    if (r.frame != 0 || r.origin_naif_id != 0) {
      return std::unexpected(text::fill(
          "observer {}: ephemeris generation requires observers in the construction basis (frame = 0 / ICRF, "
          "origin = 0 / solar-system barycenter); got frame = {}, origin = {}. Re-request the observers from "
          "korvanis_get_observers with that basis — reading a rotated or translated station state as if it were "
          "ICRF/SSB would produce wrong astrometry with no diagnostic.",
          index, text::integer(r.frame), text::integer(r.origin_naif_id)));
    }
    // The fourth byte has to be the terminator, since the engine code built below holds only 3
    // characters. Without this test a 4-character code would be cut to its first 3 and could name
    // another station.
    if (r.obs_code[3] != 0) {
      return std::unexpected(text::fill(
          "observer {}: observatory code {} uses all 4 bytes; 4-character MPC codes are not yet supported by the "
          "engine's observatory registry",
          index, text::decode_lossy(observer_code_bytes(r.obs_code, 4))));
    }
    // A NaN or infinite state would reach the light-time geometry as if it
    // were a place: refused here, naming the value.
    if (!std::isfinite(r.epoch_mjd_tdb)) {
      return std::unexpected(text::fill("observer {}: epoch_mjd_tdb is not finite: {}", index,
                                        text::plain(r.epoch_mjd_tdb)));
    }
    for (std::size_t k = 0; k < 6; ++k) {
      if (!std::isfinite(r.state[k])) {
        return std::unexpected(text::fill("observer {}: state[{}] is not finite: {}", index, text::integer(k),
                                          text::plain(r.state[k])));
      }
    }
    coords::ObsCode code{};
    // A NUL becomes a space, so the two-character code "X5" is stored as 'X', '5', ' '. The cast
    // keeps bytes above 127 from turning negative where char is signed.
    for (std::size_t k = 0; k < 3; ++k) code[k] = r.obs_code[k] == 0 ? ' ' : static_cast<std::uint8_t>(r.obs_code[k]);
    // A negative night means none was given; 0 is a real value and is kept.
    const std::optional<std::int32_t> night =
        r.observing_night >= 0 ? std::optional<std::int32_t>(r.observing_night) : std::nullopt;
    // Origin and frame are fixed constants here, which is correct only because records in any
    // other basis were refused above.
    auto request = ephemerides::ObserverRequest::try_new(
        night, time::Epoch::tdb(r.epoch_mjd_tdb), coords::Origin::SolarSystemBarycenter,
        {r.state[0], r.state[1], r.state[2]}, {r.state[3], r.state[4], r.state[5]}, coords::Frame::ICRF, code);
    if (!request) return std::unexpected(text::fill("observer {}: {}", index, request.error()));
    out.push_back(std::move(*request));
  }
  return out;
}

// Maps each error variant to one number for C.
std::uint32_t ephemeris_error_tag(const ObservableError& error) {
  return std::visit(
      Overloaded{
          [](const ObservableError::Propagation& e) {
            const auto code = static_cast<std::uint32_t>(e.error.code());
            // Codes below 28 pass through unchanged. Code 28 would collide with the light-time
            // tag, so it becomes 32 + (28 - 28) = 32, and code 30 becomes 32 + 2 = 34.
            return code < kEphemerisErrorLightTime ? code
                                                   : kEphemerisErrorPropagationOverflow + (code - kEphemerisErrorLightTime);
          },
          [](const ObservableError::Aberration&) { return kEphemerisErrorLightTime; },
          [](const ObservableError::Spk&) { return kEphemerisErrorSpk; },
          [](const ObservableError::ThreadPool&) { return kEphemerisErrorThreadPool; },
          [](const ObservableError::Observation&) { return kEphemerisErrorLocatedLightTime; },
      },
      error.value);
}

// Separates three cases: a key mismatch, another propagation error, and everything else. The
// mismatch is looked for first because it has a status for each key field, which the general
// propagation mapping is not asked for here.
HandleFailure builtsystem_ephemeris_error_status(const ObservableError& error) {
  if (const auto* propagation = std::get_if<ObservableError::Propagation>(&error.value)) {
    if (const auto* key = std::get_if<propagation::PropagationError::KeyMismatch>(&propagation->error.value)) {
      // Indexed by the position of the mismatch variant's active alternative, so the order here
      // must follow the order of its alternatives; reordering either one alone would report the
      // wrong field.
      static constexpr std::int32_t kFieldStatus[] = {KORVANIS_BUILTSYSTEM_FRAME_MISMATCH,
                                                      KORVANIS_BUILTSYSTEM_FORCE_MODEL_MISMATCH,
                                                      KORVANIS_BUILTSYSTEM_DIVISOR_MISMATCH};
      return {kFieldStatus[key->mismatch.index()], "BuiltSystem key mismatch: " + propagation->error.to_string()};
    }
    return builtsystem_propagation_failure(propagation->error);
  }
  return builtsystem_ephemeris_failure(error.to_string());
}

std::int32_t fill_ephemeris_result(const EphemerisResult& result, CEphemerisResult* out) {
  const ephemerides::EphemerisRows& rows = result.rows;
  // Runs over every chain before anything is allocated, so this refusal has nothing to release.
  for (const auto& chain : result.chains) {
    if (chain.obs_code.size() > 3) {
      return refuse(text::fill("sensitivity chain observatory code \"{}\" is longer than 3 bytes; 4-character MPC "
                               "codes are not yet supported",
                               chain.obs_code));
    }
  }
  // The shortest of these columns sets the number of rows, which keeps the unchecked indexing in
  // fill_entry in range. Columns of 10, 10 and 8 rows would give 8 entries.
  const std::size_t n_rows = std::min({rows.orbit_ids.size(), rows.sky_states.size(), rows.sky_covariances.size(),
                                       rows.observers.size(), rows.light_times.size(),
                                       rows.light_time_states.size()});
  std::size_t n_sensitivity = 0;
  // One output row per chain and epoch: chains with 3 and 2 epochs give 5 rows. The fill loop
  // below walks the same sizes, so its index `k` ends exactly at this total.
  for (const auto& chain : result.chains) n_sensitivity += chain.epochs.size();

  // Built in a local struct so that `out` changes only by the one assignment at the end.
  CEphemerisResult filled{};
  // Names the stage in progress for the catch below, so it has to be moved on before each stage
  // begins. It also covers the strings and blocks allocated inside that stage.
  std::string_view failing = "allocation failed for warnings array";
  try {
    if (!result.warnings.empty()) {
      // calloc matters here: when a string fails half way, the remaining pointers are null and the
      // cleanup can go over the whole array. The count is stored before the loop for the same
      // reason; the other two arrays follow the same pattern.
      filled.warnings = static_cast<char**>(std::calloc(result.warnings.size(), sizeof(char*)));
      if (filled.warnings == nullptr) throw std::bad_alloc();
      filled.n_warnings = result.warnings.size();
      for (std::size_t i = 0; i < result.warnings.size(); ++i) {
        filled.warnings[i] = c_text_or_mark(result.warnings[i].to_string());
      }
    }
    failing = "allocation failed for ephemeris entries array";
    if (n_rows != 0) {
      filled.entries = static_cast<CEphemerisEntry*>(std::calloc(n_rows, sizeof(CEphemerisEntry)));
      if (filled.entries == nullptr) throw std::bad_alloc();
      filled.n_entries = n_rows;
      for (std::size_t i = 0; i < n_rows; ++i) fill_entry(filled.entries[i], rows, i);
    }
    failing = "allocation failed for sensitivity array";
    if (n_sensitivity != 0) {
      filled.sensitivity_rows = static_cast<CSensitivityRow*>(std::calloc(n_sensitivity, sizeof(CSensitivityRow)));
      if (filled.sensitivity_rows == nullptr) throw std::bad_alloc();
      filled.n_sensitivity_rows = n_sensitivity;
      std::size_t k = 0;
      for (const auto& chain : result.chains) {
        // An orbit's basis is a body or the barycentre, never an observatory.
        const std::int32_t origin = chain.basis_origin.try_naif_id().value_or(-1);
        for (std::size_t u = 0; u < chain.epochs.size(); ++u) {
          fill_sensitivity_row(filled.sensitivity_rows[k++], chain, u, origin);
        }
      }
    }
  } catch (const std::bad_alloc&) {
    // Releases whatever was built so far, including strings inside a partly filled array.
    // `failing` points to a literal, so it is still valid afterwards.
    korvanis_ephemeris_result_free(&filled);
    return refuse(failing, KORVANIS_ALLOCATION_FAILED);
  } catch (...) {
    // Other exceptions are not turned into a status here; the partial result is released first
    // because nobody else holds a pointer to it.
    korvanis_ephemeris_result_free(&filled);
    throw;
  }
  *out = filled;
  return KORVANIS_OK;
}

}  // namespace korvanis::capi
