/*
 * Runs an ephemeris request from wrapper types to engine records and back. generate_ephemeris
 * converts orbits and observers, checks the configuration, builds its C form and calls the engine,
 * through a built system when one is given. The engine's result is then copied into owned strings
 * and vectors and released in the same step, so nothing returned depends on engine memory. The
 * configuration check and its conversion belong together: the first accepts only default event and
 * diagnostic settings, the second then switches them off.
 */
#include "ephemeris.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "engine_api.h"
#include "text.h"

namespace korvanis {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A 4-byte code field up to its first zero byte.
std::string code_text(const char (&code)[4]) { return utf8_lossy(std::string_view(code, strnlen(code, 4))); }

}  // namespace

// Gives an error for a changed block and nullopt when both are at their defaults. Events are
// tested first, so a configuration with both blocks changed reports only the events.
std::optional<Error> check_ephemeris_config(const PropagationConfig& p) {
  const auto& e = p.events;
  // Exactly the default cadence: 1/288 day; a NaN compares unequal.
  const bool events_default = e.close_approaches && e.impacts && e.atmospheric && e.possible_impacts &&
                              e.shadow_events && !e.dense_output && e.body_filter.empty() &&
                              e.dense_output_cadence_days == 1.0 / 288.0;
  if (!events_default)
    return Error::own(
        "ephemeris config: propagation.events was modified, but ephemeris generation runs with event detection "
        "disabled and EphemerisResult carries no events \xE2\x80\x94 the request could only be dropped. Leave "
        "propagation.events at its default and call propagate() when you need event detection.");
  const auto& d = p.diagnostics;
  const bool diagnostics_default = !d.sensitivity && !d.nonlinearity && !d.lyapunov && !d.keyholes &&
                                   !d.bifurcations && d.sample_stride == 0 && !d.sensitivity_threshold &&
                                   !d.lyapunov_threshold && !d.nonlinearity_threshold;
  if (!diagnostics_default)
    return Error::own(
        "ephemeris config: propagation.diagnostics was modified, but ephemeris generation produces no diagnostics "
        "timeseries \xE2\x80\x94 the request could only be dropped. Leave propagation.diagnostics at its default and "
        "call propagate() when you need per-trajectory diagnostics.");
  return std::nullopt;
}

// Takes over the engine's record: after the call its arrays have been released, so the caller must
// neither read nor free them again. A null array is read as empty whatever its count says.
EphemerisResult ephemeris_result_from_c(CEphemerisResult& r) {
  EphemerisResult out;
  if (r.entries != nullptr) {
    out.entries.reserve(r.n_entries);
    for (std::size_t i = 0; i < r.n_entries; ++i) {
      const CEphemerisEntry& c = r.entries[i];
      EphemerisEntry e;
      e.orbit_id = engine_text(c.orbit_id);
      e.obs_code = code_text(c.obs_code);
      e.numbers = c;
      // The struct copy above also copied the engine's pointer, which would dangle once the record
      // is released; the text already lives in e.orbit_id.
      e.numbers.orbit_id = nullptr;
      out.entries.push_back(std::move(e));
    }
  }
  if (r.sensitivity_rows != nullptr) {
    out.sensitivity.reserve(r.n_sensitivity_rows);
    for (std::size_t i = 0; i < r.n_sensitivity_rows; ++i) {
      const CSensitivityRow& c = r.sensitivity_rows[i];
      SensitivityRow s;
      s.orbit_id = engine_text(c.orbit_id);
      // A missing object id stays nullopt, distinct from an empty text.
      if (c.object_id != nullptr) s.object_id = utf8_lossy(c.object_id);
      s.obs_code = code_text(c.obs_code);
      s.epoch_mjd_tdb = c.epoch_mjd_tdb;
      s.width = c.width;
      // The lengths come from the record, not from width; a null matrix leaves its vector empty.
      if (c.jacobian != nullptr) s.jacobian.assign(c.jacobian, c.jacobian + c.n_jacobian);
      if (c.hessian != nullptr) s.hessian.assign(c.hessian, c.hessian + c.n_hessian);
      s.chain_code = c.frame;
      s.chain_origin_naif_id = c.origin_naif_id;
      out.sensitivity.push_back(std::move(s));
    }
  }
  if (r.warnings != nullptr) {
    out.warnings.reserve(r.n_warnings);
    for (std::size_t i = 0; i < r.n_warnings; ++i) out.warnings.push_back(engine_text(r.warnings[i]));
  }
  // Must come after the last read of r, since the loops above still follow pointers into engine
  // memory.
  engine_api().korvanis_ephemeris_result_free(&r);
  return out;
}

// The default event flags that pass check_ephemeris_config are on, so even an untouched
// configuration needs the clearing done here. This function does not check anything itself:
// changed settings would be lost silently if the check were skipped.
EphemerisConfigC ephemeris_config_to_c(const EphemerisConfig& config) {
  EphemerisConfigC out;
  out.options = propagation_config_to_c(config.propagation);
  CPropagationOptions& p = out.options->options;
  // The engine honours neither block in an ephemeris run and refuses them set.
  p.events.close_approaches = p.events.impacts = p.events.atmospheric = 0;
  p.events.possible_impacts = p.events.shadow_events = p.events.dense_output = 0;
  p.events.body_filter_naif = nullptr;
  p.events.n_body_filter = 0;
  p.events.dense_output_cadence_days = 0.0;
  p.diagnostics.sensitivity = p.diagnostics.nonlinearity = p.diagnostics.lyapunov = 0;
  p.diagnostics.keyholes = p.diagnostics.bifurcations = 0;
  p.diagnostics.sample_stride = 0;
  // Thresholds are cleared to NaN, unlike the counts and the cadence, which are cleared to 0.
  p.diagnostics.sensitivity_threshold = p.diagnostics.lyapunov_threshold = kNaN;
  p.diagnostics.nonlinearity_threshold = kNaN;
  // A copy by value, so it has to follow the clearing above. Its pointers still refer to arrays
  // owned by out.options, which must therefore live as long as out.config is in use.
  out.config.propagation = p;
  out.config.max_light_time_iterations = config.max_light_time_iterations;
  out.config.light_time_tolerance_days = config.light_time_tolerance_days;
  out.config.compute_diagnostics = config.compute_diagnostics ? 1 : 0;
  return out;
}

Result<EphemerisResult> generate_ephemeris(const KorvanisContext* context, const KorvanisBuiltSystem* handle,
                                           const std::vector<Orbit>& orbits,
                                           const std::vector<ObserverState>& observers,
                                           const EphemerisConfig& config) {
  // Inputs are checked in the order orbits, observers, configuration, and the first failure is the
  // one reported.
  auto converted = orbits_to_c(orbits);
  if (!converted) return std::unexpected(std::move(converted.error()));
  std::vector<COrbit> records;
  records.reserve(converted->size());
  // These are copies of the records alone; converted stays in scope until the return, so anything
  // they point to within it outlives the engine call.
  for (const OrbitC& c : *converted) records.push_back(c.record);
  auto requests = observer_requests_to_c(observers);
  if (!requests) return std::unexpected(std::move(requests.error()));
  if (auto bad = check_ephemeris_config(config.propagation)) return std::unexpected(std::move(*bad));
  const EphemerisConfigC c = ephemeris_config_to_c(config);
  CEphemerisResult result;
  // Starts with null arrays and zero counts, which ephemeris_result_from_c reads as empty.
  std::memset(&result, 0, sizeof result);
  // May load the library, and then a failure leaves as a thrown Fault, not as an Error in the
  // Result.
  const EngineApi& api = engine_api();
  const int32_t status =
      handle != nullptr
          ? api.korvanis_builtsystem_generate_ephemeris(handle, context, records.data(), records.size(),
                                                        requests->data(), requests->size(), &c.config, &result)
          : api.korvanis_generate_ephemeris(context, records.data(), records.size(), requests->data(),
                                            requests->size(), &c.config, &result);
  // Any non-zero status is an error and the record is not read, unlike determine, where -4 still
  // gives a record.
  if (status != 0) return std::unexpected(Error::from_last_error(status));
  return ephemeris_result_from_c(result);
}

}  // namespace korvanis
