// Perturber states of the Standard tier (27 bodies from 30 SPK records) from
// an orbit's workspace, on the sample data directory: a fill at a new epoch
// inside every record's interval, eight new epochs in turn as one integration
// step asks for them, the same eight revisited, a repeated epoch, and epochs
// that march across record boundaries as a propagation does (main-belt steps,
// and short steps through forty years). Each reports the
// heap allocations per iteration, which must be zero.
#include "allocation_counter.h"
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "forces/perturber_states.h"
#include "forces/system.h"
#include "kernels/ephemeris_data.h"
#include "kernels/tpc.h"

namespace {

using namespace korvanis;
using korvanis::bench::report_allocations;

const forces::DynamicalSystem& standard_system() {
  static const auto core = [] {
    const std::string dir = KORVANIS_SAMPLE_DATA_DIR "/datadir/";
    kernels::SPKSet spk;
    for (const char* name : {"de440.bsp", "sb441-n16.bsp"}) {
      auto file = kernels::SPKSet::load_file(dir + name);
      if (!file) std::abort();
      kernels::ephemeris_data_add_spk(spk, std::move(*file));
    }
    auto gm = kernels::read_text_pck(dir + "gm_de440.tpc");
    if (!gm) std::abort();
    kernels::EphemerisData data(std::move(spk), kernels::GmTable(std::move(*gm), kernels::kGmScaleAuDay));
    data.load_builtin_earth_gravity();
    auto built = forces::build_dynamical_system_shared(data, forces::ForceModelTier::Standard, coords::Frame::ICRF);
    if (!built) std::abort();
    return std::make_unique<forces::BuiltSystemCore>(std::move(*built));
  }();
  return core->system;
}

// A workspace whose records cover [t0, t0 + span) and that epoch.
struct Warm {
  forces::ForceEvalWorkspace workspace;
  double t0;
  double span;
};

Warm warm_workspace() {
  const forces::DynamicalSystem& system = standard_system();
  Warm w{system.workspace, 60200.0, 0.0};
  if (!forces::perturber_states_at(system, w.workspace, w.t0)) std::abort();
  w.t0 = kernels::mjd_from_et(w.workspace.window_lower());
  w.span = kernels::mjd_from_et(w.workspace.window_upper()) - w.t0;
  if (!(w.span > 0.5)) std::abort();
  return w;
}

void BM_PerturberStatesStandardNewEpoch(benchmark::State& state) {
  const forces::DynamicalSystem& system = standard_system();
  Warm w = warm_workspace();
  std::size_t i = 0;
  const long before = bench::g_allocations.load();
  for (auto _ : state) {
    // 4096 distinct epochs inside the window: every call fills a slot.
    const double t = w.t0 + 0.1 + 1e-4 * static_cast<double>(i++ & 4095);
    auto s = forces::perturber_states_at(system, w.workspace, t);
    benchmark::DoNotOptimize(s);
  }
  report_allocations(state, before);
}
BENCHMARK(BM_PerturberStatesStandardNewEpoch);

// The same with the one velocity the Standard right-hand side reads (the Sun's,
// for its relativistic term): positions alone for every other record.
void BM_PerturberStatesStandardNewEpochSunVelocity(benchmark::State& state) {
  const forces::DynamicalSystem& system = standard_system();
  Warm w = warm_workspace();
  const forces::PerturberNode* sun = forces::find_top_level(system.perturbers, coords::Origin::Sun);
  if (sun == nullptr) std::abort();
  const forces::VelocityMask mask = forces::VelocityMask{1} << sun->state_slot;
  std::size_t i = 0;
  const long before = bench::g_allocations.load();
  for (auto _ : state) {
    const double t = w.t0 + 0.1 + 1e-4 * static_cast<double>(i++ & 4095);
    auto s = forces::perturber_states_at(system, w.workspace, t, mask);
    benchmark::DoNotOptimize(s);
  }
  report_allocations(state, before);
}
BENCHMARK(BM_PerturberStatesStandardNewEpochSunVelocity);

// The eight node epochs of one Gauss-Radau step, each new.
void BM_PerturberStatesStandardEightEpochsInTurn(benchmark::State& state) {
  static constexpr double kNodes[8] = {0.0, 0.0562625605369221, 0.1802406917368924, 0.3526247171131696,
                                       0.5471536263305554, 0.7342101772154105, 0.8853209468390958, 0.9775206135612875};
  const forces::DynamicalSystem& system = standard_system();
  Warm w = warm_workspace();
  std::size_t step = 0;
  const long before = bench::g_allocations.load();
  for (auto _ : state) {
    const double start = w.t0 + 0.05 + 1e-3 * static_cast<double>(step++ & 255);
    for (double h : kNodes) {
      auto s = forces::perturber_states_at(system, w.workspace, start + 0.1 * h);
      benchmark::DoNotOptimize(s);
    }
  }
  report_allocations(state, before);
  state.SetItemsProcessed(state.iterations() * 8);
}
BENCHMARK(BM_PerturberStatesStandardEightEpochsInTurn);

// The same eight epochs again, as each corrector iteration revisits them.
void BM_PerturberStatesStandardEightEpochsRevisited(benchmark::State& state) {
  const forces::DynamicalSystem& system = standard_system();
  Warm w = warm_workspace();
  double epochs[8];
  for (int k = 0; k < 8; ++k) {
    epochs[k] = w.t0 + 0.1 + 0.03 * k;
    if (!forces::perturber_states_at(system, w.workspace, epochs[k])) std::abort();
  }
  const long before = bench::g_allocations.load();
  for (auto _ : state) {
    for (double t : epochs) {
      auto s = forces::perturber_states_at(system, w.workspace, t);
      benchmark::DoNotOptimize(s);
    }
  }
  report_allocations(state, before);
  state.SetItemsProcessed(state.iterations() * 8);
}
BENCHMARK(BM_PerturberStatesStandardEightEpochsRevisited);

void BM_PerturberStatesStandardSameEpoch(benchmark::State& state) {
  const forces::DynamicalSystem& system = standard_system();
  Warm w = warm_workspace();
  const long before = bench::g_allocations.load();
  for (auto _ : state) {
    auto s = forces::perturber_states_at(system, w.workspace, w.t0);
    benchmark::DoNotOptimize(s);
  }
  report_allocations(state, before);
}
BENCHMARK(BM_PerturberStatesStandardSameEpoch);

// What a main-belt propagation asks of the cache: 16-day Gauss-Radau steps
// through ten years, each step's eight node epochs new, with the one velocity
// the Standard right-hand side reads (the Sun's). Every step crosses four of
// the Moon's and the Earth's 4-day records and, on average, half of the
// others' 32-day ones.
void BM_PerturberStatesStandardMainBeltSteps(benchmark::State& state) {
  static constexpr double kNodes[8] = {0.0, 0.0562625605369221, 0.1802406917368924, 0.3526247171131696,
                                       0.5471536263305554, 0.7342101772154105, 0.8853209468390958, 0.9775206135612875};
  const forces::DynamicalSystem& system = standard_system();
  const forces::PerturberNode* sun = forces::find_top_level(system.perturbers, coords::Origin::Sun);
  if (sun == nullptr) std::abort();
  const forces::VelocityMask mask = forces::VelocityMask{1} << sun->state_slot;
  forces::ForceEvalWorkspace workspace = system.workspace;
  double t = 60000.0;
  const long before = bench::g_allocations.load();
  for (auto _ : state) {
    t += 16.0;
    if (t > 63650.0) t = 60000.0;
    for (double h : kNodes) {
      auto s = forces::perturber_states_at(system, workspace, t + 16.0 * h, mask);
      benchmark::DoNotOptimize(s);
    }
  }
  report_allocations(state, before);
}
BENCHMARK(BM_PerturberStatesStandardMainBeltSteps);

// 0.37-day steps through 40 years: the Moon's 4-day records reload every
// eleventh call or so, Mercury's and the others' less often.
void BM_PerturberStatesStandardAcrossRecords(benchmark::State& state) {
  const forces::DynamicalSystem& system = standard_system();
  forces::ForceEvalWorkspace workspace = system.workspace;
  double t = 50000.0;
  const long before = bench::g_allocations.load();
  for (auto _ : state) {
    t += 0.37;
    if (t > 64600.0) t = 50000.0;
    auto s = forces::perturber_states_at(system, workspace, t);
    benchmark::DoNotOptimize(s);
  }
  report_allocations(state, before);
}
BENCHMARK(BM_PerturberStatesStandardAcrossRecords);

}  // namespace
