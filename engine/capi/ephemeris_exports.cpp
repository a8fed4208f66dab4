// Optical ephemerides for C hosts: every orbit seen by every observer record,
// on a force model built for the call from the context or on a BuiltSystem
// handle. The rows are the engine's finished (degree) result, copied into a
// library-owned CEphemerisResult that korvanis_ephemeris_result_free releases.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "capi/builtsystem.h"
#include "capi/context_handle.h"
#include "capi/counts.h"
#include "capi/ephemeris_request.h"
#include "capi/error_state.h"
#include "capi/guard.h"
#include "capi/orbit_conversion.h"
#include "data/context_error.h"
#include "data/context_system.h"
#include "ephemerides/batch.h"
#include "korvanis.h"

namespace korvanis::capi {

namespace {

// The three converted inputs of a request.
struct EphemerisInputs {
  // Owned copies, so nothing here points back into the caller's records once the conversion is
  // done.
  orbits::Orbits orbits;
  std::vector<ephemerides::ObserverRequest> observers;
  ephemerides::EphemerisConfig config;
};

// Every array of the request, before any record is read.
std::optional<std::string> ephemeris_arrays_refusal(const COrbit* orbits, std::size_t n_orbits,
                                                    const CObserverState* observers, std::size_t n_observers,
                                                    const CEphemerisConfig& config) {
  // The checks are chained into one ArrayCheck, and refusal() gives a single text for all of them.
  // It runs before the conversions because those loop over the counts they are given.
  return ArrayCheck().orbits("orbits", orbits, n_orbits).array("observers", observers, n_observers).config(config).refusal();
}

// Converts the orbits, then the observers, then the configuration, and stops at the first refusal.
// A request with a bad observer and a bad configuration therefore reports only the observer. Call
// it after ephemeris_arrays_refusal has passed, since the observer loop relies on that check of
// its count.
std::expected<EphemerisInputs, std::string> ephemeris_inputs_from_c(const COrbit* orbits, std::size_t n_orbits,
                                                                    const CObserverState* observers,
                                                                    std::size_t n_observers,
                                                                    const CEphemerisConfig& config) {
  auto table = ephemeris_orbits_from_c_records(orbits, n_orbits);
  if (!table) return std::unexpected(std::move(table.error()));
  auto requests = observers_from_c(observers, n_observers);
  if (!requests) return std::unexpected(std::move(requests.error()));
  auto parsed = ephemeris_config_from_c(config);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return EphemerisInputs{std::move(*table), std::move(*requests), std::move(*parsed)};
}

// Runs one request from start to end: argument checks, conversion, build, generation, fill. `out`
// is handed on only to the fill at the end, so an earlier refusal leaves the caller's struct as it
// was.
std::int32_t generate_ephemeris(const KorvanisContext* ctx, const COrbit* orbits, std::size_t n_orbits,
                                const CObserverState* observers, std::size_t n_observers,
                                const CEphemerisConfig* config, CEphemerisResult* out) {
  // A null array is accepted when its count is 0, so null orbits with n_orbits = 0 pass and null
  // orbits with n_orbits = 2 do not. `config` must be tested here because the next check
  // dereferences it.
  if (ctx == nullptr || (orbits == nullptr && n_orbits != 0) || (observers == nullptr && n_observers != 0) ||
      config == nullptr || out == nullptr) {
    return refuse("null pointer argument");
  }
  if (auto refused = ephemeris_arrays_refusal(orbits, n_orbits, observers, n_observers, *config)) return refuse(*refused);
  auto inputs = ephemeris_inputs_from_c(orbits, n_orbits, observers, n_observers, *config);
  if (!inputs) return refuse(inputs.error());
  // Refers into `inputs`, so `inputs` must stay in place and unmoved while `p` is in use.
  const propagation::PropagationConfig& p = inputs->config.propagation;
  auto core = data::context_build_system(engine_context(ctx), static_cast<std::uint8_t>(p.force_model),
                                         coords::frame_code(p.frame));
  if (!core) return refuse("Propagation error: " + data::fmt_context_error(core.error()), KORVANIS_PROPAGATION_FAILED);
  // The build receives only the force model and the frame, so the divisor is set afterwards. The
  // core and its inner system each hold a copy, and both must carry the request's value before
  // generation starts.
  core->encounter_timescale_divisor = p.encounter_timescale_divisor;
  core->system.encounter_timescale_divisor = p.encounter_timescale_divisor;
  // Built for this call on one snapshot, which it keeps: a load meanwhile
  // replaces the context's kernels, not these, so it cannot make it stale.
  core->generation.reset();
  auto result = ephemerides::generate_ephemeris_with_system(*core, inputs->orbits, inputs->observers, inputs->config);
  if (!result) return refuse("Propagation error: " + result.error().to_string(), KORVANIS_PROPAGATION_FAILED);
  return fill_ephemeris_result(*result, out);
}

// Same path on a force model the handle already holds: nothing is built, and the core is used
// through a const reference. Null and array refusals carry refuse's default status, while a record
// that fails conversion gives KORVANIS_OPERATION_FAILED.
std::int32_t builtsystem_generate_ephemeris(const KorvanisBuiltSystem* handle, const KorvanisContext* ctx,
                                            const COrbit* orbits, std::size_t n_orbits,
                                            const CObserverState* observers, std::size_t n_observers,
                                            const CEphemerisConfig* config, CEphemerisResult* out) {
  if (handle == nullptr || ctx == nullptr || (orbits == nullptr && n_orbits != 0) ||
      (observers == nullptr && n_observers != 0) || config == nullptr || out == nullptr) {
    return refuse("null pointer argument");
  }
  if (auto refused = ephemeris_arrays_refusal(orbits, n_orbits, observers, n_observers, *config)) return refuse(*refused);
  // Where the handle comes from, under its own key; the request's key is the
  // generation's own check, after the conversions.
  const forces::BuiltSystemCore& core = *handle->core;
  // The key is read from the core itself, so this check cannot fail because the request asks for
  // another frame or force model.
  const forces::SystemKey own{core.tier, core.frame, core.encounter_timescale_divisor};
  if (auto checked = check_builtsystem(engine_context(ctx), *handle, HandleRequest{own}); !checked) {
    return report_handle_failure(checked.error());
  }
  // Converted after the handle check, so a handle that fails its check is reported even when the
  // records are bad too.
  auto inputs = ephemeris_inputs_from_c(orbits, n_orbits, observers, n_observers, *config);
  if (!inputs) return refuse(inputs.error(), KORVANIS_OPERATION_FAILED);
  auto result = ephemerides::generate_ephemeris_with_system(core, inputs->orbits, inputs->observers, inputs->config);
  // Goes through the handle's own error mapping, so a key mismatch reaches the caller as the
  // status of the field that differs.
  if (!result) return report_handle_failure(builtsystem_ephemeris_error_status(result.error()));
  return fill_ephemeris_result(*result, out);
}

}  // namespace

}  // namespace korvanis::capi

using namespace korvanis::capi;

extern "C" int32_t korvanis_generate_ephemeris(const KorvanisContext* ctx, const COrbit* orbits, size_t n_orbits,
                                               const CObserverState* observers, size_t n_observers,
                                               const CEphemerisConfig* config, CEphemerisResult* out) {
  // The conversions do not catch std::bad_alloc, and fill_ephemeris_result rethrows what is not
  // one, so the whole call runs inside guard, with KORVANIS_PANIC as the value for that case.
  return guard("korvanis_generate_ephemeris", int32_t{KORVANIS_PANIC},
               [&] { return generate_ephemeris(ctx, orbits, n_orbits, observers, n_observers, config, out); });
}

extern "C" int32_t korvanis_builtsystem_generate_ephemeris(const KorvanisBuiltSystem* handle,
                                                           const KorvanisContext* ctx, const COrbit* orbits,
                                                           size_t n_orbits, const CObserverState* observers,
                                                           size_t n_observers, const CEphemerisConfig* config,
                                                           CEphemerisResult* out) {
  // The lambda captures by reference, which is fine because the handle, the records and `out` are
  // used only while this call runs.
  return guard("korvanis_builtsystem_generate_ephemeris", int32_t{KORVANIS_PANIC}, [&] {
    return builtsystem_generate_ephemeris(handle, ctx, orbits, n_orbits, observers, n_observers, config, out);
  });
}
