// The C boundary of an ephemeris: observer records and the configuration into
// the engine's requests (per observer), and the engine's finished result into
// a CEphemerisResult, then its release (per entry, each with its sky and state
// covariances and the diagnostic columns). Beside them, one request (one orbit
// with a covariance, 30 nightly observations from Mauna Kea, on the sample
// data) through korvanis_generate_ephemeris and straight through the engine:
// their difference is the whole boundary, records in and out and the force
// model built for the call.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "capi/context_handle.h"
#include "capi/ephemeris_request.h"
#include "capi/orbit_conversion.h"
#include "data/context_system.h"
#include "ephemerides/batch.h"
#include "korvanis.h"

namespace {

using namespace korvanis;

// A barycentric ICRF orbit near the Earth's, with a covariance, and `n`
// nightly observer states of Mauna Kea from MJD 60001 on.
struct EphemerisRequest {
  KorvanisContext* context = nullptr;
  COrbit orbit{};
  std::vector<CObserverState> observers;
  CEphemerisConfig config{};

  explicit EphemerisRequest(std::size_t n) {
    const CDataDirOptions data = {KORVANIS_DATA_REFRESH_OFF, KORVANIS_DATA_TIER_STANDARD};
    context = korvanis_context_from_data_dir_with(KORVANIS_SAMPLE_DATA_DIR "/datadir", &data);
    std::memset(&orbit, 0, sizeof orbit);
    orbit.state.epoch_mjd_tdb = 60000.0;
    const double elements[6] = {0.82, -0.61, 0.05, 0.0105, 0.0128, 0.0021};
    std::memcpy(orbit.state.elements, elements, sizeof elements);
    for (int k = 0; k < 6; ++k) orbit.state.covariance[7 * k] = k < 3 ? 1e-10 : 1e-14;
    orbit.state.has_covariance = 1;
    orbit.non_grav_dt = NAN;
    orbit.non_grav_dt_variance = NAN;
    orbit.phot_system = -1;
    orbit.srp_amrat_variance = NAN;
    std::memset(&config, 0, sizeof config);
    config.propagation.force_model = 1;
    config.compute_diagnostics = 1;
    if (context == nullptr) return;
    const char* code = "568";
    std::vector<double> epochs;
    for (std::size_t i = 1; i <= n; ++i) epochs.push_back(60000.0 + static_cast<double>(i));
    CObserverResult got{};
    if (korvanis_get_observers(context, &code, 1, epochs.data(), epochs.size(), 0, 0, &got) == 0) {
      observers.assign(got.observers, got.observers + got.count);
    }
    korvanis_observer_result_free(&got);
  }
  ~EphemerisRequest() { korvanis_context_free(context); }

  // The engine's finished result of the converted request, on a force model
  // built for the call.
  std::expected<ephemerides::EphemerisResult, std::string> engine_run(
      const orbits::Orbits& table, const std::vector<ephemerides::ObserverRequest>& requests,
      const ephemerides::EphemerisConfig& parsed) const {
    const propagation::PropagationConfig& p = parsed.propagation;
    auto core = data::context_build_system(*capi::engine_context(context), static_cast<std::uint8_t>(p.force_model),
                                           coords::frame_code(p.frame));
    if (!core) return std::unexpected(std::string("no force model"));
    core->generation.reset();
    auto result = ephemerides::generate_ephemeris_with_system(*core, table, requests, parsed);
    if (!result) return std::unexpected(result.error().to_string());
    return std::move(*result);
  }
  std::expected<ephemerides::EphemerisResult, std::string> engine_run() const {
    auto table = capi::ephemeris_orbits_from_c_records(&orbit, 1);
    auto requests = capi::observers_from_c(observers.data(), observers.size());
    auto parsed = capi::ephemeris_config_from_c(config);
    if (!table || !requests || !parsed) return std::unexpected(std::string("request refused"));
    return engine_run(*table, *requests, *parsed);
  }
};

void BM_EphemerisRecordsInPerObserver(benchmark::State& state) {
  EphemerisRequest r(static_cast<std::size_t>(state.range(0)));
  if (r.observers.empty()) return state.SkipWithError(korvanis_last_error());
  for (auto _ : state) {
    auto requests = capi::observers_from_c(r.observers.data(), r.observers.size());
    auto config = capi::ephemeris_config_from_c(r.config);
    benchmark::DoNotOptimize(requests);
    benchmark::DoNotOptimize(config);
  }
  const double n = static_cast<double>(r.observers.size());
  state.SetItemsProcessed(state.iterations() * static_cast<long>(n));
  state.counters["per_observer"] =
      benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EphemerisRecordsInPerObserver)->Arg(1)->Arg(365);

void BM_EphemerisRecordsOutPerEntry(benchmark::State& state) {
  EphemerisRequest r(static_cast<std::size_t>(state.range(0)));
  if (r.observers.empty()) return state.SkipWithError(korvanis_last_error());
  const auto result = r.engine_run();
  if (!result) return state.SkipWithError(result.error().c_str());
  for (auto _ : state) {
    CEphemerisResult out;
    if (capi::fill_ephemeris_result(*result, &out) != 0) return state.SkipWithError(korvanis_last_error());
    korvanis_ephemeris_result_free(&out);
  }
  const double n = static_cast<double>(result->size());
  state.SetItemsProcessed(state.iterations() * static_cast<long>(n));
  state.counters["per_entry"] =
      benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EphemerisRecordsOutPerEntry)->Arg(1)->Arg(365);

void BM_EphemerisThroughC(benchmark::State& state) {
  EphemerisRequest r(30);
  if (r.observers.empty()) return state.SkipWithError(korvanis_last_error());
  for (auto _ : state) {
    CEphemerisResult out;
    if (korvanis_generate_ephemeris(r.context, &r.orbit, 1, r.observers.data(), r.observers.size(), &r.config,
                                    &out) != 0) {
      return state.SkipWithError(korvanis_last_error());
    }
    korvanis_ephemeris_result_free(&out);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(r.observers.size()));
}
BENCHMARK(BM_EphemerisThroughC)->Unit(benchmark::kMillisecond);

void BM_EphemerisInTheEngine(benchmark::State& state) {
  EphemerisRequest r(30);
  if (r.observers.empty()) return state.SkipWithError(korvanis_last_error());
  auto table = capi::ephemeris_orbits_from_c_records(&r.orbit, 1);
  auto requests = capi::observers_from_c(r.observers.data(), r.observers.size());
  auto parsed = capi::ephemeris_config_from_c(r.config);
  if (!table || !requests || !parsed) return state.SkipWithError("request refused");
  for (auto _ : state) {
    auto result = r.engine_run(*table, *requests, *parsed);
    if (!result) return state.SkipWithError(result.error().c_str());
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(r.observers.size()));
}
BENCHMARK(BM_EphemerisInTheEngine)->Unit(benchmark::kMillisecond);

}  // namespace
