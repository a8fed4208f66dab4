// Refine and evaluate one orbit for C hosts: the caller's orbit record,
// optical observations and configuration, on the context's cached
// orbit-determination force model or on a BuiltSystem handle. Refine fills a
// COdResult (capi/od_result_record.h), evaluate a CEvaluateResult; both
// records are written only when the whole call succeeded.
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "capi/builtsystem.h"
#include "capi/context_handle.h"
#include "capi/counts.h"
#include "capi/error_state.h"
#include "capi/guard.h"
#include "capi/observation_records.h"
#include "capi/od_config.h"
#include "capi/od_prebuilt.h"
#include "capi/od_result_record.h"
#include "capi/orbit_conversion.h"
#include "capi/residual_rows.h"
#include "data/context.h"
#include "data/context_system.h"
#include "korvanis.h"
#include "od/refine_inputs.h"

namespace korvanis::capi {

namespace {

// The converted inputs of one call, with the run configuration resolved.
struct RefineEvaluateRun {
  std::vector<observations::OpticalObservation> observations;
  orbits::Orbits orbit;
  // This is the configuration returned by data::resolve_od_system, not the one converted directly
  // from the C record.
  od::ODConfig config;
  // Shared ownership keeps the ephemeris alive until the run is destroyed, whatever the context
  // does with its own reference meanwhile.
  std::shared_ptr<const kernels::EphemerisData> ephemeris;
};

// Steps shared by refine and evaluate: the pointer checks, the three
// conversions, the handle (when the call came through one) and the run
// configuration. A refusal is stored and its status returned.
std::expected<RefineEvaluateRun, std::int32_t> prepare_refine_evaluate(const KorvanisContext* ctx, const COrbit* orbit,
                                                        const COpticalObservation* obs, std::size_t n_obs,
                                                        const COdConfig* config, const void* out,
                                                        const KorvanisBuiltSystem* const* handle) {
  // `out` is only tested for null here, which is why it is a const void*: refine and evaluate pass
  // different record types. A null `obs` is allowed when n_obs is 0. The test must come first,
  // because the next step dereferences `orbit` and `config`.
  if (ctx == nullptr || orbit == nullptr || (obs == nullptr && n_obs != 0) || config == nullptr || out == nullptr) {
    return std::unexpected(refuse("null pointer argument"));
  }
  if (auto refused = ArrayCheck().orbit(*orbit).array("obs", obs, n_obs).config(*config).refusal()) {
    return std::unexpected(refuse(*refused));
  }
  auto observations = optical_from_c(obs, n_obs);
  if (!observations) return std::unexpected(refuse(observations.error()));
  auto table = od_orbits_from_c_records(*orbit, "orbit_0");
  if (!table) return std::unexpected(refuse(table.error()));
  auto od_config = od_config_from_c(*config);
  if (!od_config) return std::unexpected(refuse(od_config.error()));

  const data::EngineContext& context = engine_context(ctx);
  // `handle` is a pointer to the caller's handle pointer, so two cases stay distinct: a null
  // `handle` means the call came through a context export and skips the check, while a null
  // `*handle` means a BuiltSystem export was given a null handle, and that value goes to
  // check_prebuilt_system. The check needs the converted configuration and therefore follows
  // od_config_from_c.
  if (handle != nullptr) {
    if (auto checked = check_prebuilt_system(context, *handle, *od_config); !checked) {
      return std::unexpected(report_handle_failure(checked.error()));
    }
  }
  // Observations and orbit table are moved into the run, so the local expected objects must not be
  // read after this statement.
  RefineEvaluateRun run{std::move(*observations), std::move(*table), data::resolve_od_system(context, *od_config),
                     context.ephemeris()};
  return run;
}

// Serves both refine exports. A failure in preparation has already been stored as the last error,
// so only its status is passed on; a failed refinement is reported as KORVANIS_COMPUTATION_FAILED,
// and a failed conversion brings its own message and status.
std::int32_t refine_entry(const KorvanisContext* ctx, const COrbit* orbit, const COpticalObservation* obs,
                    std::size_t n_obs, const COdConfig* config, COdResult* out,
                    const KorvanisBuiltSystem* const* handle) {
  auto run = prepare_refine_evaluate(ctx, orbit, obs, n_obs, config, out, handle);
  if (!run) return run.error();
  auto refined = od::refine_records(run->orbit, run->observations, *run->ephemeris, run->config);
  if (!refined) return refuse("refine failed: " + refined.error().to_string(), KORVANIS_COMPUTATION_FAILED);
  auto written = od_result_to_c(*refined, std::nullopt, *out);
  if (!written) return refuse(written.error().message, written.error().status);
  return KORVANIS_OK;
}

// Runs the same preparation as refine_entry, then evaluates the orbit and builds the C result in a
// local record, so `*out` is assigned in a single step once residuals and statistics are both
// ready.
std::int32_t evaluate_entry(const KorvanisContext* ctx, const COrbit* orbit, const COpticalObservation* obs,
                      std::size_t n_obs, const COdConfig* config, CEvaluateResult* out,
                      const KorvanisBuiltSystem* const* handle) {
  auto run = prepare_refine_evaluate(ctx, orbit, obs, n_obs, config, out, handle);
  if (!run) return run.error();
  auto evaluated = od::evaluate_orbit(run->orbit, run->observations, *run->ephemeris, run->config);
  if (!evaluated) return refuse("evaluate failed: " + evaluated.error().to_string(), KORVANIS_COMPUTATION_FAILED);
  // Declared outside the try block so that the rows outlive it.
  std::expected<ResidualRows, std::string> rows;
  // residual_rows_to_c signals lack of memory by throwing and an unusable row by returning an
  // error. Catching bad_alloc here gives the first case its own status, where the guard around the
  // export would otherwise have to deal with it.
  try {
    rows = residual_rows_to_c(evaluated->observations, std::nullopt);
  } catch (const std::bad_alloc&) {
    return refuse("allocation failed for the evaluate residual array", KORVANIS_ALLOCATION_FAILED);
  }
  if (!rows) return refuse(rows.error(), KORVANIS_COMPUTATION_FAILED);
  CEvaluateResult result;
  std::memset(&result, 0, sizeof result);
  // The array passes to the caller together with the record; from here on nothing in this function
  // frees it.
  result.residuals = rows->rows;
  result.n_residuals = rows->count;
  fit_statistics_to_c(evaluated->statistics, result.statistics);
  *out = result;
  return KORVANIS_OK;
}

}  // namespace

}  // namespace korvanis::capi

using namespace korvanis::capi;

// Passes a null handle argument, which makes prepare_refine_evaluate skip the BuiltSystem check.
extern "C" int32_t korvanis_refine(const KorvanisContext* ctx, const COrbit* orbit, const COpticalObservation* obs,
                                   size_t n_obs, const COdConfig* config, COdResult* out) {
  return guard("korvanis_refine", int32_t{KORVANIS_PANIC},
               [&] { return refine_entry(ctx, orbit, obs, n_obs, config, out, nullptr); });
}

// Passes the address of the `handle` parameter, which lives until the guarded call returns. The
// address is never null, so the check runs even when the handle itself is null.
extern "C" int32_t korvanis_builtsystem_refine(const KorvanisBuiltSystem* handle, const KorvanisContext* ctx,
                                               const COrbit* orbit, const COpticalObservation* obs, size_t n_obs,
                                               const COdConfig* config, COdResult* out) {
  return guard("korvanis_builtsystem_refine", int32_t{KORVANIS_PANIC},
               [&] { return refine_entry(ctx, orbit, obs, n_obs, config, out, &handle); });
}

// The evaluate counterpart of korvanis_refine, with the same guard and no handle check.
extern "C" int32_t korvanis_evaluate(const KorvanisContext* ctx, const COrbit* orbit, const COpticalObservation* obs,
                                     size_t n_obs, const COdConfig* config, CEvaluateResult* out) {
  return guard("korvanis_evaluate", int32_t{KORVANIS_PANIC},
               [&] { return evaluate_entry(ctx, orbit, obs, n_obs, config, out, nullptr); });
}

// Takes the address of `handle` for the same reason as korvanis_builtsystem_refine, so a null
// handle is still checked.
extern "C" int32_t korvanis_builtsystem_evaluate(const KorvanisBuiltSystem* handle, const KorvanisContext* ctx,
                                                 const COrbit* orbit, const COpticalObservation* obs, size_t n_obs,
                                                 const COdConfig* config, CEvaluateResult* out) {
  return guard("korvanis_builtsystem_evaluate", int32_t{KORVANIS_PANIC},
               [&] { return evaluate_entry(ctx, orbit, obs, n_obs, config, out, &handle); });
}
