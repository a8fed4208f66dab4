// One phase-curve fit of 1,000 magnitudes in five bands over 0.5 to 30
// degrees of phase, with noise and 5% outliers: each model requested, and the
// ladder (which fits HG1G2 on such data).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "fit/photometry.h"
#include "orbits/magnitude.h"

namespace korvanis::bench {
namespace {

std::vector<fit::PhotometricRow> synthetic_magnitudes(std::size_t count) {
  struct Band {
    const char* code;
    double offset;
  };
  const Band bands[] = {{"V", 0.0}, {"R", 0.4}, {"g", -0.35}, {"o", 0.33}, {"c", -0.05}};
  const orbits::PhotometricParams truth{std::nullopt, 15.0, 0.3, 0.4, orbits::PhotometricModel::HG1G2};
  std::uint64_t seed = 7;
  auto uniform = [&seed] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(seed >> 11) / 9007199254740992.0;
  };
  std::vector<fit::PhotometricRow> rows;
  for (std::size_t i = 0; i < count; ++i) {
    fit::PhotometricRow row;
    const Band& band = bands[i % 5];
    row.obs_id = std::to_string(i);
    row.band = band.code;
    row.rms_mag = 0.1;
    row.r_au = 2.0 + uniform();
    row.delta_au = 1.0 + uniform();
    row.phase_angle_rad = (0.5 + 29.5 * uniform()) * std::numbers::pi / 180.0;
    row.astrometric_selected = true;
    row.obs_index = i;
    // A sum of uniforms is near enough to a Gaussian for timing.
    const double noise = 0.2 * (uniform() + uniform() + uniform() - 1.5);
    row.mag = orbits::apparent_magnitude(truth, row.r_au, row.delta_au, row.phase_angle_rad) - band.offset + noise;
    if (i % 20 == 3) row.mag += 2.5;
    rows.push_back(std::move(row));
  }
  return rows;
}

void BM_PhotometricFit(benchmark::State& state) {
  const std::vector<fit::PhotometricRow> rows = synthetic_magnitudes(static_cast<std::size_t>(state.range(1)));
  observations::PhotometrySettings settings;
  settings.model = static_cast<observations::PhotometryModelChoice>(state.range(0));
  for (auto _ : state) {
    auto fit = fit::fit_photometric_model(rows, 0, std::nullopt, settings);
    if (!fit) {
      state.SkipWithError(fit.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(fit->h);
  }
  state.SetItemsProcessed(state.iterations() * state.range(1));
}
// Model codes: 0 ladder, 1 H only, 2 HG, 3 HG12, 4 HG1G2.
BENCHMARK(BM_PhotometricFit)
    ->ArgNames({"model", "mags"})
    ->Args({0, 1000})
    ->Args({1, 1000})
    ->Args({2, 1000})
    ->Args({3, 1000})
    ->Args({4, 1000})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvanis::bench
