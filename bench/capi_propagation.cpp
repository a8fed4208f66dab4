// The C boundary of a propagation: records in (orbit records and options into
// the engine's table and configuration) per orbit, and records out (the engine
// result into the C result record, then its release) per output row, with a
// covariance, a transition matrix and a wide cross-covariance on every row.
// Beside them, the same propagation request through korvanis_propagate and
// straight through the engine's batch (one orbit, 30 daily rows, first order
// with its transition matrices, on the sample data): their difference is the
// whole boundary, records in and out and the force model built for the call.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "capi/context_handle.h"
#include "capi/orbit_conversion.h"
#include "capi/propagation_options.h"
#include "capi/propagation_result.h"
#include "data/context_system.h"
#include "korvanis.h"
#include "propagation/batch.h"

namespace {

using namespace korvanis;

// Fills n records that differ in their id and first element, which runs from 1.2 to 2.199 for n =
// 1000. Each `orbit_id` points into the caller's `ids`, so `ids` must outlive the records and stay
// unresized while they are in use.
std::vector<COrbit> orbit_records(std::size_t n, std::vector<std::string>& ids) {
  // Resized before any `c_str()` is taken; appending one id at a time could move the strings and
  // break the pointers already stored.
  ids.resize(n);
  std::vector<COrbit> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    ids[i] = "orbit-" + std::to_string(i);
    COrbit& o = out[i];
    std::memset(&o, 0, sizeof o);
    o.state.epoch_mjd_tdb = 60000.0;
    const double elements[6] = {1.2 + 0.001 * i, 0.2, 5.0, 80.0, 30.0, 120.0};
    std::memcpy(o.state.elements, elements, sizeof elements);
    o.state.representation = 1;
    o.state.frame = 1;
    o.state.origin = 10;
    // Sets the six diagonal entries of the 6 x 6 covariance (0, 7, up to 35); the memset has
    // zeroed the rest.
    for (int k = 0; k < 6; ++k) o.state.covariance[7 * k] = 1e-10;
    o.state.has_covariance = 1;
    o.orbit_id = ids[i].c_str();
    // Replaces the zeros of the memset where zero would pass for a real value.
    o.non_grav_dt = NAN;
    o.non_grav_dt_variance = NAN;
    o.phot_system = -1;
    o.h_mag = NAN;
    o.srp_amrat_variance = NAN;
  }
  return out;
}

void BM_RecordsInPerOrbit(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::string> ids;
  const std::vector<COrbit> records = orbit_records(n, ids);
  CPropagationOptions options;
  std::memset(&options, 0, sizeof options);
  for (auto _ : state) {
    auto table = capi::propagate_orbits_from_c_records(records.data(), records.size());
    // The options are converted once per pass whatever n is, so their cost falls wholly on the one
    // orbit at n = 1 and is spread over a thousand at n = 1000.
    auto request = capi::propagation_options_from_c(options);
    benchmark::DoNotOptimize(table);
    benchmark::DoNotOptimize(request);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(n));
  state.counters["per_orbit"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}
BENCHMARK(BM_RecordsInPerOrbit)->Arg(1)->Arg(64)->Arg(1000);

// An engine result of `orbits` x `epochs` rows with every per-row block the
// filler copies.
propagation::PropagationResult engine_result(std::size_t orbits, std::size_t epochs) {
  propagation::PropagationResult r;
  std::vector<std::string> ids;
  std::vector<propagation::EpochState> states;
  std::vector<std::optional<propagation::Stm>> covariances;
  propagation::Stm p{};
  // One diagonal matrix serves as initial covariance, row covariance and transition matrix alike.
  // The numbers need no physical meaning, since the result is only copied and released, never
  // propagated.
  for (int k = 0; k < 6; ++k) p[7 * k] = 1e-10;
  for (std::size_t o = 0; o < orbits; ++o) {
    propagation::OrbitSensitivityChain chain;
    chain.initial_covariance = p;
    for (std::size_t e = 0; e < epochs; ++e) {
      // Rows are laid out orbit by orbit, with the epochs of one orbit together: orbit o at epoch
      // e is row o * epochs + e. With 365 epochs, orbit 2 at epoch 5 is row 735. The id is
      // repeated on each of its rows.
      ids.push_back("orbit-" + std::to_string(o));
      propagation::EpochState s;
      s.epoch = time::Epoch::tdb(60000.0 + e);
      s.elements = {1.0, 0.1, 0.0, 0.0, 0.017, 0.0};
      states.push_back(s);
      covariances.push_back(p);
      // The chain gets one epoch, one matrix and one kind list per row, so its three lists keep
      // equal lengths that match `rows_per_orbit`.
      chain.epochs.push_back(60000.0 + e);
      chain.stms.push_back(p);
      chain.resolved_kinds.push_back({});
    }
    r.rows_per_orbit.push_back(epochs);
    r.sensitivity.push_back(std::move(chain));
  }
  r.states = propagation::States::make(std::move(ids), std::move(states), std::move(covariances));
  orbits::WideCrossCovariance wide;
  wide.state_param_cross.push_back({orbits::ParameterIdentity::amrat(), {1, 2, 3, 4, 5, 6}});
  // Set by row index, so this has to wait until the table of states exists.
  for (std::size_t i = 0; i < r.states.size(); ++i) r.states.set_wide_cross_covariance(i, wide);
  return r;
}

// Measures the filling of the C record and its release together. The orbit count stays at 16 and
// only the epochs vary, giving 16 or 5,840 rows per pass.
void BM_RecordsOutPerRow(benchmark::State& state) {
  const std::size_t orbits = 16;
  const auto epochs = static_cast<std::size_t>(state.range(0));
  // `objects` keeps one empty string per orbit, so it matches `ids` in length.
  std::vector<std::string> ids(orbits), objects(orbits);
  for (std::size_t o = 0; o < orbits; ++o) ids[o] = "orbit-" + std::to_string(o);
  for (auto _ : state) {
    // The filler is handed the result as an rvalue, so each pass needs a fresh one. Building it
    // allocates for every row, and the pause keeps that out of the time per row.
    state.PauseTiming();
    propagation::PropagationResult r = engine_result(orbits, epochs);
    state.ResumeTiming();
    CPropagationResult out;
    capi::fill_propagation_result(std::move(r), epochs, ids, objects, &out);
    korvanis_propagation_result_free(&out);
  }
  const double rows = static_cast<double>(orbits * epochs);
  state.SetItemsProcessed(state.iterations() * static_cast<long>(rows));
  state.counters["per_row"] =
      benchmark::Counter(rows, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RecordsOutPerRow)->Arg(1)->Arg(365);

// One barycentric ecliptic orbit with a covariance, 30 daily output epochs.
struct Request {
  KorvanisContext* context = nullptr;
  // Owns the text behind the record's `orbit_id`, so it has to stay untouched for as long as
  // `orbits` is used.
  std::vector<std::string> ids;
  std::vector<COrbit> orbits;
  std::vector<double> epochs;
  CPropagationOptions options{};

  // If the context cannot be loaded, `context` stays null and the other fields are still filled;
  // the benchmarks test for null before the first call.
  Request() {
    const CDataDirOptions data = {KORVANIS_DATA_REFRESH_OFF, KORVANIS_DATA_TIER_STANDARD};
    context = korvanis_context_from_data_dir_with(KORVANIS_SAMPLE_DATA_DIR "/datadir", &data);
    orbits = orbit_records(1, ids);
    // Output epochs 60001 to 60030, the first one day after the orbit's own epoch of 60000.
    for (int i = 1; i <= 30; ++i) epochs.push_back(60000.0 + i);
    std::memset(&options, 0, sizeof options);
    options.frame = 1;
    options.compute_stm = 1;
  }
  ~Request() { korvanis_context_free(context); }
};

// One item is one output epoch, so each pass counts 30. The release of the result is timed with
// the call.
void BM_PropagateThroughC(benchmark::State& state) {
  Request r;
  if (r.context == nullptr) return state.SkipWithError(korvanis_last_error());
  for (auto _ : state) {
    CPropagationResult out;
    if (korvanis_propagate(r.context, r.orbits.data(), 1, r.epochs.data(), r.epochs.size(), &r.options, &out) != 0) {
      return state.SkipWithError(korvanis_last_error());
    }
    korvanis_propagation_result_free(&out);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(r.epochs.size()));
}
BENCHMARK(BM_PropagateThroughC)->Unit(benchmark::kMillisecond);

void BM_PropagateInTheEngine(benchmark::State& state) {
  Request r;
  if (r.context == nullptr) return state.SkipWithError(korvanis_last_error());
  // Records, options and epochs are converted once here, outside the timed loop, unlike in the
  // call through C.
  auto table = capi::propagate_orbits_from_c_records(r.orbits.data(), 1);
  auto request = capi::propagation_options_from_c(r.options);
  std::vector<time::Epoch> times;
  for (double t : r.epochs) times.push_back(time::Epoch::tdb(t));
  // A reference into `request`, which must therefore stay alive through the loop.
  const propagation::PropagationConfig& config = request->config;
  for (auto _ : state) {
    // Built anew in each pass, so its cost is part of this benchmark's time. Moving it above the
    // loop would change what the gap to BM_PropagateThroughC measures.
    auto core = data::context_build_system(*capi::engine_context(r.context),
                                           static_cast<std::uint8_t>(config.force_model),
                                           coords::frame_code(config.frame));
    auto result = propagation::propagate_batch(*core, table->orbits, times, config);
    if (!result) return state.SkipWithError(result.error().to_string().c_str());
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(r.epochs.size()));
}
BENCHMARK(BM_PropagateInTheEngine)->Unit(benchmark::kMillisecond);

}  // namespace
