// Orbit files: 10^6 Keplerian orbits with 6x6 covariances to and from Parquet
// and the wide CSV (file bytes per second), built and parsed in memory so the
// disk is not measured. One core.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "orbit_files/csv.h"
#include "orbit_files/parquet.h"

namespace {

using namespace korvanis;

// Times both directions of two formats over one shared table. The table is a function-local
// static, so the first benchmark to ask for it builds it, before its timed loop, and later ones
// reuse it. The writers serialise it anew in each iteration, while the readers parse one buffer
// that they had written beforehand.
constexpr std::size_t kOrbits = 1000000;

const orbits::Orbits& orbit_table() {
  static const orbits::Orbits table = [] {
    std::vector<std::string> ids;
    std::vector<coords::Coordinate> states;
    ids.reserve(kOrbits);
    states.reserve(kOrbits);
    for (std::size_t i = 0; i < kOrbits; ++i) {
      const double s = std::sin(static_cast<double>(i) * 1e-3);
      coords::Coordinate c;
      c.representation = coords::Representation::Keplerian;
      // Epochs repeat every 1000 orbits in steps of 0.125, from 60000.5 to 60125.375.
      c.t = time::Epoch::tdb(60000.5 + static_cast<double>(i % 1000) * 0.125);
      // With s between -1 and 1 the first element stays within 1.2 to 3.2 and the second within
      // 0.05 to 0.25, well short of 1.
      c.elements = {2.2 + s, 0.15 + 0.1 * s, 0.1 + 0.05 * s, 1.3 * s + 2.0, 0.7 - s, 3.1 * s + 3.2};
      coords::StateCovariance p{};
      for (int r = 0; r < 6; ++r) {
        // The factor depends on r + k, which keeps the matrix symmetric, and the diagonal far
        // outweighs the rest of its row, which keeps it positive definite: at s = 0, entry (0,0)
        // is 1e-9 and (0,1) is 2e-12.
        for (int k = 0; k < 6; ++k) p[6 * r + k] = (r == k ? 1e-9 : 1e-12) * (1.0 + 0.5 * s + r + k);
      }
      c.covariance = p;
      ids.push_back("K" + std::to_string(i));
      states.push_back(c);
    }
    return *orbits::Orbits::new_(std::move(ids), std::move(states));
  }();
  return table;
}

void BM_OrbitsToParquet(benchmark::State& state) {
  const auto& t = orbit_table();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto file = orbit_files::orbit_parquet_bytes(t);
    bytes += file->size();
    benchmark::DoNotOptimize(file->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_OrbitsToParquet)->Unit(benchmark::kMillisecond);

void BM_OrbitsFromParquet(benchmark::State& state) {
  const std::string file = *orbit_files::orbit_parquet_bytes(orbit_table());
  for (auto _ : state) {
    auto table = orbit_files::read_orbits_parquet_bytes(file);
    benchmark::DoNotOptimize(table->size());
  }
  // Each pass reads the same buffer, so the total is its size times the passes.
  state.SetBytesProcessed(static_cast<std::int64_t>(file.size() * state.iterations()));
}
BENCHMARK(BM_OrbitsFromParquet)->Unit(benchmark::kMillisecond);

void BM_OrbitsToCsv(benchmark::State& state) {
  const auto& t = orbit_table();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto file = orbit_files::orbit_csv_bytes(t);
    bytes += file->size();
    benchmark::DoNotOptimize(file->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_OrbitsToCsv)->Unit(benchmark::kMillisecond);

void BM_OrbitsFromCsv(benchmark::State& state) {
  const std::string file = *orbit_files::orbit_csv_bytes(orbit_table());
  for (auto _ : state) {
    auto read = orbit_files::read_orbits_csv_text(file);
    benchmark::DoNotOptimize(read->table.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(file.size() * state.iterations()));
}
BENCHMARK(BM_OrbitsFromCsv)->Unit(benchmark::kMillisecond);

}  // namespace
