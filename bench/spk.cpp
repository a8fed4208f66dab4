// SPK state evaluation on the DE405 sample kernel: one 13-coefficient type 2
// segment (the Earth-Moon barycentre), a planet (Jupiter's barycentre), the
// Earth and the Moon about the barycentre (two segments through the chain),
// and the bare record evaluation, each reporting the heap allocations per
// call, which must be zero; and the loading of the whole kernel in MB/s.
#include "allocation_counter.h"
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "kernels/spk.h"
#include "sample_kernels.h"

namespace {

using korvanis::kernels::SPKSet;

using korvanis::bench::de405;

std::vector<double> random_epochs() {
  std::mt19937_64 rng(405);
  std::uniform_real_distribution<double> mjd(37000.0, 73400.0);  // inside the kernel
  std::vector<double> out(4096);
  for (double& e : out) e = mjd(rng);
  return out;
}

using korvanis::bench::report_allocations;

// States of `target` about the barycentre at random epochs inside the kernel.
void state_about_barycentre(benchmark::State& state, int target) {
  const SPKSet& set = de405();
  const auto epochs = random_epochs();
  std::size_t i = 0;
  const long before = korvanis::bench::g_allocations.load();
  for (auto _ : state) {
    auto s = set.state(target, 0, epochs[i++ & 4095]);
    benchmark::DoNotOptimize(s);
  }
  report_allocations(state, before);
}

void BM_SpkStateType2_13Coefficients(benchmark::State& state) { state_about_barycentre(state, 3); }
BENCHMARK(BM_SpkStateType2_13Coefficients);

void BM_SpkStateEarthAboutBarycentre(benchmark::State& state) { state_about_barycentre(state, 399); }
BENCHMARK(BM_SpkStateEarthAboutBarycentre);

void BM_SpkStatePlanetAboutBarycentre(benchmark::State& state) { state_about_barycentre(state, 5); }
BENCHMARK(BM_SpkStatePlanetAboutBarycentre);

void BM_SpkStateMoonAboutBarycentre(benchmark::State& state) { state_about_barycentre(state, 301); }
BENCHMARK(BM_SpkStateMoonAboutBarycentre);

// Opening, validating and indexing the kernel; bytes/s is the file's size per load.
void BM_SpkLoadKernel(benchmark::State& state) {
  const char* path = KORVANIS_SAMPLE_DATA_DIR "/de405.bsp";
  const auto bytes = static_cast<std::int64_t>(std::filesystem::file_size(path));
  for (auto _ : state) {
    auto file = SPKSet::load_file(path);
    if (!file) std::abort();
    SPKSet set = korvanis::kernels::spk_set_absorb_file(std::move(*file));
    benchmark::DoNotOptimize(set);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_SpkLoadKernel)->Unit(benchmark::kMillisecond);

void BM_SpkRecordEvaluation_13Coefficients(benchmark::State& state) {
  const SPKSet& set = de405();
  const auto epochs = random_epochs();
  auto rec = set.find(3, 0)->segments[0]->resolve_record(epochs[0]);
  if (!rec) std::abort();
  std::size_t i = 0;
  const long before = korvanis::bench::g_allocations.load();
  for (auto _ : state) {
    const double et = rec->mid + rec->radius * ((i++ & 1023) / 512.0 - 1.0);
    auto s = korvanis::kernels::spk_segment_state(*rec, et);
    benchmark::DoNotOptimize(s);
  }
  report_allocations(state, before);
}
BENCHMARK(BM_SpkRecordEvaluation_13Coefficients);

}  // namespace
