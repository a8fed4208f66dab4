// Observation readers, weighting and the debiasing lookup: MPC 80-column and
// ADES PSV text in bytes per second on one thread, weighting of 10^5
// observations, and one debiasing lookup.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "observations/ades.h"
#include "observations/debias.h"
#include "observations/mpc80.h"
#include "observations/station_weights.h"
#include "observations/weighting.h"

namespace {

using namespace korvanis::observations;

// The users of this list index it modulo a literal 10, so its length must stay ten or those moduli
// must change with it.
constexpr const char* kStations[] = {"F51", "G96", "703", "568", "I41", "T05", "W68", "C51", "Z84", "J04"};

std::string mpc80_text(std::size_t lines) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::string text;
  char buf[128];
  for (std::size_t i = 0; i < lines; ++i) {
    // The day stays within 1 to 28, which exists in every month, February included.
    const double day = 1.0 + 27.0 * u(rng);
    // Every field has a fixed width and the line comes to exactly 80 columns, with the station
    // code in the last three. The factors 59.999 and 59.99 keep the seconds from rounding up to 60
    // at the printed precision.
    std::snprintf(buf, sizeof buf,
                  "     K%02zuA%02zuB  C20%02zu %02zu %09.6f%02d %02d %06.3f%c%02d %02d %05.2f         %4.1f VL     %s\n",
                  i % 100, i % 100, 10 + i % 15, 1 + i % 12, day, static_cast<int>(24 * u(rng)),
                  static_cast<int>(60 * u(rng)), 59.999 * u(rng), u(rng) < 0.5 ? '-' : '+',
                  static_cast<int>(89 * u(rng)), static_cast<int>(60 * u(rng)), 59.99 * u(rng), 15 + 7 * u(rng),
                  kStations[i % 10]);
    text += buf;
  }
  return text;
}

std::string ades_text(std::size_t rows) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::string text =
      "# version=2017\n# observatory\n! mpcCode F51\n"
      "permID|provID|trkSub|mode|stn|obsTime|ra|dec|rmsRA|rmsDec|rmsCorr|astCat|mag|rmsMag|band|remarks\n";
  char buf[256];
  for (std::size_t i = 0; i < rows; ++i) {
    // Each row has the 16 fields of the header line; permID, trkSub and remarks are left empty,
    // hence the leading, doubled and trailing bars. A column added to one must be added to the
    // other.
    std::snprintf(buf, sizeof buf,
                  "|2016 QL%zu||CCD|%s|2016-08-%02zuT10:37:35.62Z|%.7f|%.7f|0.109|0.112|-0.05|Gaia2|%.2f|0.08|r|\n",
                  i % 1000, kStations[i % 10], 1 + i % 28, 360.0 * u(rng), 180.0 * u(rng) - 90.0, 15 + 7 * u(rng));
    text += buf;
  }
  return text;
}

void BM_Mpc80Text(benchmark::State& state) {
  const std::string text = mpc80_text(20000);
  for (auto _ : state) {
    auto read = read_observations_text(text);
    // The count check keeps a reader that drops lines from passing as a fast one.
    if (!read || read->optical.size() != 20000) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Mpc80Text)->Unit(benchmark::kMillisecond);

void BM_AdesPsv(benchmark::State& state) {
  const std::string text = ades_text(20000);
  for (auto _ : state) {
    // The same call as for the MPC text, with nothing but the text to go by, so the time includes
    // telling the formats apart.
    auto read = read_observations_text(text);
    if (!read || read->optical.size() != 20000) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_AdesPsv)->Unit(benchmark::kMillisecond);

// 10^5 observations of ten stations over a year in epoch order (as the
// determination drivers hand them over), half with own sigmas, under the
// built-in table, one scale rule and nightly de-weighting.
void BM_Weighting100k(benchmark::State& state) {
  WeightingConfig config = default_station_weights();
  ObservatoryRule scale;
  scale.obs_code = "G96";
  scale.scale = 0.5;
  // The scale rule goes ahead of the built-in layers and the nightly rule after them.
  config.layers.insert(config.layers.begin(), scale);
  config.layers.emplace_back(NightlyDeweighting{0.5});
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> epochs(100000);
  for (double& e : epochs) e = 60000.0 + 365.0 * u(rng);
  std::sort(epochs.begin(), epochs.end());
  std::vector<WorkingObservation> obs(epochs.size());
  for (std::size_t i = 0; i < obs.size(); ++i) {
    WorkingObservation& o = obs[i];
    // 7919 ends in 9, so the index runs 0, 9, 8, ... and neighbouring epochs belong to different
    // stations. It also has the parity of i, so the observations given sigmas below all fall on
    // the five stations at even positions; G96, at position 1, has none of them.
    o.stn = kStations[(i * 7919) % 10];
    o.epoch = korvanis::time::Epoch::tdb(epochs[i]);
    if (i % 2 == 0) {
      o.kind = ObservationKind::OpticalWithSigmas;
      o.sigma_ra_arcsec = 0.1 + u(rng);
      o.sigma_dec_arcsec = 0.1 + u(rng);
      o.correlation = 0.2;
    }
  }
  for (auto _ : state) {
    auto out = assign_observation_weights(config, obs);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Weighting100k)->Unit(benchmark::kMillisecond);

// One lookup in an NSIDE 256 table of 20 catalogues at a new direction.
void BM_DebiasLookup(benchmark::State& state) {
  DebiasTable table;
  table.nside = 256;
  table.catalog_codes = {'a', 'b', 'c', 'd', 'e', 'g', 'i', 'j', 'l', 'm',
                         'o', 'p', 'q', 'r', 't', 'u', 'v', 'w', 'L', 'V'};
  // One entry per pixel and catalogue: 12 * 256 * 256 * 20 = 15,728,640. All entries are equal, so
  // the direction affects which memory is read but not the values found.
  table.entries.assign(12ull * 256 * 256 * table.catalog_codes.size(), DebiasEntry{0.1f, -0.1f, 1.0f, -1.0f});
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<std::array<double, 2>> dirs(4096);
  // The arcsine of a uniform number in [-1, 1) spreads the directions evenly over the sphere; a
  // uniform declination would crowd them at the poles.
  for (auto& d : dirs) d = {2.0 * M_PI * u(rng), std::asin(2.0 * u(rng) - 1.0)};
  std::size_t k = 0;
  for (auto _ : state) {
    // The mask wraps k only because the number of directions is a power of two: k = 4096 reads
    // direction 0 again. Drawing the directions beforehand keeps the random generator out of the
    // timing.
    const auto& d = dirs[k++ & 4095];
    benchmark::DoNotOptimize(debias_correction(table, d[0], d[1], 60000.0, 'V'));
  }
}
BENCHMARK(BM_DebiasLookup);

}  // namespace
