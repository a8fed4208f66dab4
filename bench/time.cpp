// Conversions between time scales and timestamp text.
#include <benchmark/benchmark.h>

#include "time/epoch.h"
#include "time/iso.h"

namespace {

using korvanis::time::Epoch;
using korvanis::time::TimeScale;

// The same UTC MJD again and again, as in a sort by epoch: one memo lookup.
void BM_MjdTdbMemoHit(benchmark::State& state) {
  const Epoch epoch = *Epoch::try_from_mjd_utc(60370.123456789);
  benchmark::DoNotOptimize(epoch.mjd_tdb());
  for (auto _ : state) {
    Epoch e = epoch;
    benchmark::DoNotOptimize(e);
    benchmark::DoNotOptimize(e.mjd_tdb());
  }
}
BENCHMARK(BM_MjdTdbMemoHit);

// A new UTC MJD every time: the full series (787 terms) and a memo store.
void BM_MjdTdbMemoMiss(benchmark::State& state) {
  double mjd = 60000.0;
  for (auto _ : state) {
    mjd += 1e-6;
    const Epoch e{mjd, TimeScale::UTC};
    benchmark::DoNotOptimize(e.mjd_tdb());
  }
}
BENCHMARK(BM_MjdTdbMemoMiss);

// The inverse on new instants (a few forward conversions, mostly misses).
void BM_MjdUtcFromTdb(benchmark::State& state) {
  double mjd = 60000.0;
  for (auto _ : state) {
    mjd += 1e-6;
    benchmark::DoNotOptimize(korvanis::time::mjd_utc_from_tdb(mjd));
  }
}
BENCHMARK(BM_MjdUtcFromTdb);

void BM_FromIsoUtc(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Epoch::from_iso_utc("2024-03-01T12:34:56.789Z"));
}
BENCHMARK(BM_FromIsoUtc);

void BM_FormatIsoUtc(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(korvanis::time::format_iso_utc(60370.524270706, TimeScale::UTC));
}
BENCHMARK(BM_FormatIsoUtc);

}  // namespace
