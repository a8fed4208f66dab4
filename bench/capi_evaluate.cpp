// The C boundary of residual evaluation: one heliocentric main-belt orbit
// against n nightly observations from Mauna Kea on the sample data (their
// positions the orbit's own ephemeris), through korvanis_evaluate and
// straight through the engine's evaluation of the converted inputs; beside
// them the records in (observations, orbit, configuration) and the residual
// rows out (with the statistics) alone. Counters give the cost per
// observation in and per residual row out.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "capi/context_handle.h"
#include "capi/observation_records.h"
#include "capi/od_config.h"
#include "capi/od_result_record.h"
#include "capi/orbit_conversion.h"
#include "capi/residual_rows.h"
#include "data/context_system.h"
#include "korvanis.h"
#include "od/refine_inputs.h"

namespace {

using namespace korvanis;

// Everything a benchmark needs for one evaluation, built by the constructor. Any failure on the
// way there ends the constructor early with `records` empty or short, so the benchmarks test
// `records.empty()` before they use the request.
struct EvaluateRequest {
  KorvanisContext* context = nullptr;
  COrbit orbit{};
  COdConfig config{};
  // Owns the text that each record's `obs_time` points to, so it must live as long as `records`
  // and must not be resized once the pointers are taken.
  std::vector<std::string> times;
  std::vector<COpticalObservation> records;

  // The request as the engine takes it: observations, orbit table, configuration.
  auto engine_inputs() const {
    // The tuple holds three separate results, each of which may carry an error. Callers that go on
    // to use the values check all three first.
    return std::tuple{capi::optical_from_c(records.data(), records.size()),
                      capi::od_orbits_from_c_records(orbit, "orbit_0"), capi::od_config_from_c(config)};
  }

  // The observations are made from the orbit itself: station states at n epochs, then the orbit's
  // ephemeris for those states, then one record per ephemeris entry. `orbit` must therefore be
  // complete before the ephemeris call and unchanged after it, or the residuals would no longer be
  // near zero.
  explicit EvaluateRequest(std::size_t n) {
    const CDataDirOptions data = {KORVANIS_DATA_REFRESH_OFF, KORVANIS_DATA_TIER_STANDARD};
    context = korvanis_context_from_data_dir_with(KORVANIS_SAMPLE_DATA_DIR "/datadir", &data);
    std::memset(&orbit, 0, sizeof orbit);
    orbit.state.epoch_mjd_tdb = 61079.0;
    // Heliocentric ICRF (AU, AU/day), a ~ 2.45 AU.
    const double elements[6] = {-1.43, 1.46, 0.43, -0.0083, -0.0082, -0.0028};
    std::memcpy(orbit.state.elements, elements, sizeof elements);
    orbit.state.origin = 10;
    // Index 7 * k walks the diagonal of a 6 x 6 matrix stored in one array: 0, 7, 14, up to 35.
    // The first three variances are for position (1e-12, a sigma of 1e-6 AU), the last three for
    // velocity (1e-16, a sigma of 1e-8 AU/day).
    for (int k = 0; k < 6; ++k) orbit.state.covariance[7 * k] = k < 3 ? 1e-12 : 1e-16;
    orbit.state.has_covariance = 1;
    // The memset left these fields at zero, which would read as a given value, so NaN and -1 are
    // written over it.
    orbit.non_grav_dt = NAN;
    orbit.non_grav_dt_variance = NAN;
    orbit.phot_system = -1;
    orbit.srp_amrat_variance = NAN;
    std::memset(&config, 0, sizeof config);
    // Must match the force model of the ephemeris request below; with different models the
    // evaluated orbit would drift from the positions it is compared with.
    config.force_model = 2;
    if (context == nullptr) return;
    const char* code = "568";
    std::vector<double> epochs;
    // Daily epochs centred on the orbit's epoch, so the orbit is carried both backwards and
    // forwards. For n = 16 they run from 61071 to 61086, for n = 256 from 60951 to 61206.
    for (std::size_t i = 0; i < n; ++i) epochs.push_back(61079.0 + static_cast<double>(i) - 0.5 * n);
    CObserverResult observers{};
    if (korvanis_get_observers(context, &code, 1, epochs.data(), epochs.size(), 0, 0, &observers) != 0) return;
    CEphemerisConfig eph;
    std::memset(&eph, 0, sizeof eph);
    eph.propagation.force_model = 2;
    CEphemerisResult sky{};
    // The status is kept rather than tested at once, so that the observer states are released
    // whether or not the ephemeris succeeded.
    const int status = korvanis_generate_ephemeris(context, &orbit, 1, observers.observers, observers.count, &eph, &sky);
    korvanis_observer_result_free(&observers);
    if (status != 0) return;
    // Sized in full before the loop. Growing it inside the loop could move the strings, and with
    // them the short texts stored inside the string objects, leaving earlier `obs_time` pointers
    // dangling.
    times.resize(sky.n_entries);
    for (std::size_t i = 0; i < sky.n_entries; ++i) {
      char iso[40];
      // A failed conversion leaves the loop, not the constructor, so `sky` is still released
      // below. The records made so far stay, and the counters use their actual number.
      if (korvanis_mjd_to_iso(sky.entries[i].epoch_mjd_tdb, KORVANIS_SCALE_TDB, iso, sizeof iso) != 0) break;
      times[i] = iso;
      COpticalObservation o;
      std::memset(&o, 0, sizeof o);
      // Four bytes: the three digits and the terminating zero.
      std::memcpy(o.stn, "568", 4);
      o.prov_id = "2026 AA";
      // Points into `times`, not at `iso`, which ends with each pass of the loop.
      o.obs_time = times[i].c_str();
      o.ra = sky.entries[i].ra_deg;
      o.dec = sky.entries[i].dec_deg;
      o.rms_ra = o.rms_dec = 0.3;
      o.rms_corr = o.ctr = o.pos1 = o.pos2 = o.pos3 = NAN;
      o.mag = o.rms_mag = o.phot_ap = o.log_snr = o.seeing = o.exp = o.rms_fit = NAN;
      o.n_stars = -1;
      records.push_back(o);
    }
    korvanis_ephemeris_result_free(&sky);
  }
  ~EvaluateRequest() { korvanis_context_free(context); }
  // A copy would free the same context twice, and its records would still point into the first
  // object's `times`.
  EvaluateRequest(const EvaluateRequest&) = delete;
  EvaluateRequest& operator=(const EvaluateRequest&) = delete;
};

// The library multiplies n by the iterations, divides by the elapsed time and inverts, so the
// counter reads seconds per item. With n = 256 and 0.512 s per iteration it shows 0.002 s.
void per_item(benchmark::State& state, const char* name, std::size_t n) {
  state.SetItemsProcessed(state.iterations() * static_cast<long>(n));
  state.counters[name] = benchmark::Counter(static_cast<double>(n),
                                            benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Times the whole C call and the release of its result, with the conversions in both directions
// inside the call.
void BM_EvaluateThroughC(benchmark::State& state) {
  EvaluateRequest r(static_cast<std::size_t>(state.range(0)));
  if (r.records.empty()) return state.SkipWithError(korvanis_last_error());
  for (auto _ : state) {
    CEvaluateResult out;
    if (korvanis_evaluate(r.context, &r.orbit, r.records.data(), r.records.size(), &r.config, &out) != 0) {
      return state.SkipWithError(korvanis_last_error());
    }
    // The observations are the orbit's own positions: every row must be
    // evaluated, with residuals at the level of the printed digits.
    const bool whole = out.n_residuals == r.records.size() && out.statistics.rms_combined < 1e-3;
    // Comes after the check, which reads `out`, and before the skip, so a failed check does not
    // leak the result.
    korvanis_evaluate_result_free(&out);
    if (!whole) return state.SkipWithError("not every observation was evaluated to its own position");
  }
  per_item(state, "per_observation", r.records.size());
}
BENCHMARK(BM_EvaluateThroughC)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond);

// Inputs are converted and the configuration resolved once, before the loop, so only
// `evaluate_orbit` and the destruction of its result are timed.
void BM_EvaluateInTheEngine(benchmark::State& state) {
  EvaluateRequest r(static_cast<std::size_t>(state.range(0)));
  if (r.records.empty()) return state.SkipWithError(korvanis_last_error());
  auto [observations, table, parsed] = r.engine_inputs();
  if (!observations || !table || !parsed) return state.SkipWithError("request refused");
  const data::EngineContext& context = *capi::engine_context(r.context);
  const od::ODConfig resolved = data::resolve_od_system(context, *parsed);
  for (auto _ : state) {
    auto evaluated = od::evaluate_orbit(*table, *observations, *context.ephemeris(), resolved);
    if (!evaluated) return state.SkipWithError(evaluated.error().to_string().c_str());
    benchmark::DoNotOptimize(evaluated);
  }
  per_item(state, "per_observation", r.records.size());
}
BENCHMARK(BM_EvaluateInTheEngine)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond);

// The records in: the observations, the orbit and the configuration.
void BM_EvaluateRecordsInPerObservation(benchmark::State& state) {
  EvaluateRequest r(static_cast<std::size_t>(state.range(0)));
  if (r.records.empty()) return state.SkipWithError(korvanis_last_error());
  for (auto _ : state) {
    // The three results are destroyed at the end of each pass, so their release is part of the
    // cost per observation.
    auto [observations, table, parsed] = r.engine_inputs();
    benchmark::DoNotOptimize(observations);
    benchmark::DoNotOptimize(table);
    benchmark::DoNotOptimize(parsed);
  }
  per_item(state, "per_observation", r.records.size());
}
BENCHMARK(BM_EvaluateRecordsInPerObservation)->Arg(16)->Arg(256);

// The rows out: residual rows and statistics into C records, then released.
void BM_EvaluateRowsOutPerRow(benchmark::State& state) {
  EvaluateRequest r(static_cast<std::size_t>(state.range(0)));
  if (r.records.empty()) return state.SkipWithError(korvanis_last_error());
  auto [observations, table, parsed] = r.engine_inputs();
  if (!observations || !table || !parsed) return state.SkipWithError("request refused");
  const data::EngineContext& context = *capi::engine_context(r.context);
  // Evaluated once, outside the timing; each pass converts the same finished result again.
  auto evaluated = od::evaluate_orbit(*table, *observations, *context.ephemeris(),
                                      data::resolve_od_system(context, *parsed));
  if (!evaluated) return state.SkipWithError(evaluated.error().to_string().c_str());
  for (auto _ : state) {
    auto rows = capi::residual_rows_to_c(evaluated->observations, std::nullopt);
    if (!rows) return state.SkipWithError(rows.error().c_str());
    CFitStatistics statistics;
    capi::fit_statistics_to_c(evaluated->statistics, statistics);
    benchmark::DoNotOptimize(statistics);
    // The rows are a C array that no destructor releases, so each pass must hand them back with
    // the count they came with.
    capi::free_residual_rows(rows->rows, rows->count);
  }
  per_item(state, "per_row", evaluated->observations.size());
}
BENCHMARK(BM_EvaluateRowsOutPerRow)->Arg(16)->Arg(256);

}  // namespace
