// Refine of a good orbit against 1,000 optical observations over ten
// oppositions: 100 geocentric observations in each of ten 40-day windows one
// synodic period (about 1.34 yr for this main-belt orbit) apart, the engine's
// own predictions of the truth plus 0.3″ Gaussian noise, starting 10 km and
// 1 mm/s from the truth under a wide declared prior (default configuration,
// Standard tier).
//
// Counters per refine: "propagations" (orbit propagations the refine
// started, its final evaluation included), "peak_heap_mb" (the heap's
// high-water mark during the refine above what was live when it began) and
// "peak_rss_mb" (the process's high-water mark, kernels and inputs included;
// "setup_rss_mb" is that mark before the first refine).
#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ephemerides/optical.h"
#include "ephemerides/orbit_ephemeris.h"
#include "math/random.h"
#include "od/fit_evaluator.h"
#include "od/refine.h"
#include "od/refine_inputs.h"
#include "sample_orbits.h"
#include "sample_system.h"
#include "time/iso.h"

namespace korvanis::bench {

// Running total of usable bytes in blocks from the replaced operators below; memory taken straight
// from malloc is not counted. Both counters are constant-initialised, so they are ready before a
// static initialiser elsewhere can allocate.
std::atomic<long> g_live_bytes{0};
std::atomic<long> g_peak_bytes{0};

// fetch_add returns the total before the addition, so the block's size is added once more to get
// the new one: 1000 live bytes and a 24-byte block give 1024.
inline void note_allocation(void* p) {
  const long live = g_live_bytes.fetch_add(static_cast<long>(malloc_usable_size(p)), std::memory_order_relaxed) +
                    static_cast<long>(malloc_usable_size(p));
  long peak = g_peak_bytes.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop ends once this total is stored or another thread
  // has recorded one at least as high.
  while (live > peak && !g_peak_bytes.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
}

}  // namespace korvanis::bench

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Replaces the global operator for the whole program, so library allocations made through it count
// too. Zero bytes become one because malloc(0) may return null, which would look like exhaustion
// here.
void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  korvanis::bench::note_allocation(p);
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  // The size must be read before the block is freed. Using the usable size on both sides makes
  // each pair cancel exactly.
  if (p) korvanis::bench::g_live_bytes.fetch_sub(static_cast<long>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
// The size passed in is the requested one, which can be smaller than the usable size that was
// counted, so it is dropped.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace korvanis::bench {
namespace {

constexpr double kRefineBenchArcsec = 4.84813681109536e-6;  // rad
constexpr double kRefineBenchAuKm = 149597870.7;

struct RefineProblem {
  od::ODConfig config;
  std::optional<orbits::Orbits> start;  // set once the problem is made
  od::RefineInputs inputs;
  observations::WeightingConfig weighting{};
};

orbits::Orbits table_of(coords::Coordinate c) {
  auto t = orbits::Orbits::try_new({"bench"}, {std::nullopt}, {std::move(c)});
  if (!t) std::abort();
  return std::move(*t);
}

// Built once, on the first call, and kept for the life of the program, so the pointers the
// benchmark takes into it stay valid.
const RefineProblem& refine_problem() {
  static const RefineProblem problem = [] {
    RefineProblem p;
    const kernels::EphemerisData& data = *engine_context().ephemeris();
    constexpr double kSynodicDays = 489.0;
    std::vector<observations::OpticalObservation> records;
    for (int opposition = 0; opposition < 10; ++opposition) {
      for (int k = 0; k < 100; ++k) {
        // Times rise strictly: steps within a window are 0.413 day, or 0.361 where k % 4 wraps to
        // 0. The windows start 1589.25 days before the sample epoch, and the last observation
        // falls about 2851.4 days after it.
        const double t = kSampleEpoch - 6.5 * kSynodicDays / 2.0 + opposition * kSynodicDays + 0.4 * k +
                         0.013 * (k % 4);
        observations::OpticalObservation r;
        r.stn = "500";
        r.obs_time = time::format_iso_utc(t, time::TimeScale::TDB).value();
        // Placeholder position; the working observation's angles are overwritten below with noisy
        // predictions.
        r.ra = 180.0;
        r.rms_ra = 0.3;
        r.rms_dec = 0.3;
        r.obs_id = "b" + std::to_string(records.size());
        records.push_back(std::move(r));
      }
    }
    auto inputs = od::prepare_refine_inputs(records, data, nullptr);
    // The noise loop pairs prediction row i with observation i, so a dropped record ends the
    // program.
    if (!inputs || inputs->observations.size() != records.size()) std::abort();
    const auto requests = od::observer_requests(inputs->observers);
    if (!requests) std::abort();

    const coords::Coordinate truth = main_belt_state(0.0);
    const auto predicted = ephemerides::generate_optical_for_context(
        table_of(truth), *requests, data, od::fit_ephemeris_config(od::propagation_settings(p.config)));
    if (!predicted) std::abort();
    // The fixed seed gives every run the same noise.
    math::ChaCha12 rng = math::ChaCha12::from_seed(37);
    const double sigma = 0.3 * kRefineBenchArcsec;
    for (std::size_t i = 0; i < inputs->observations.size(); ++i) {
      const auto row = predicted->result.row(i);
      if (!row) std::abort();
      observations::WorkingObservation& o = inputs->observations[i];
      o.dec_rad = row->sky_state.elements[2] + sigma * math::standard_normal(rng);
      // Dividing by cos(dec) keeps the noise at sigma on the sky: at 60 degrees the RA offset
      // doubles. Declination must be set first, as its noisy value is used here.
      o.ra_rad = row->sky_state.elements[1] + sigma * math::standard_normal(rng) / std::cos(o.dec_rad);
    }
    p.inputs = std::move(*inputs);

    coords::Coordinate start = truth;
    // About 6.7e-8 AU and 5.8e-10 AU/day, applied to each axis, so the whole offset is about 17.3
    // km and 1.7 mm/s.
    const double dr = 10.0 / kRefineBenchAuKm, dv = 1e-6 / kRefineBenchAuKm * 86400.0;
    for (int k = 0; k < 3; ++k) {
      start.elements[k] += dr;
      start.elements[3 + k] -= dv;
    }
    std::array<double, 36> wide{};
    for (int k = 0; k < 3; ++k) {
      // k * 7 steps along the diagonal of the 6x6 matrix: 0, 7, 14 for position, then 21, 28, 35
      // for velocity.
      wide[k * 7] = 1e-4;        // (0.01 AU)²
      wide[(k + 3) * 7] = 1e-8;  // (1e-4 AU/day)²
    }
    start.covariance = wide;
    p.start = table_of(start);
    return p;
  }();
  return problem;
}

void BM_Refine1000ObservationsTenOppositions(benchmark::State& state) {
  const RefineProblem& p = refine_problem();
  const kernels::EphemerisData& data = *engine_context().ephemeris();
  od::RefineArguments args;
  args.orbit = &*p.start;
  args.observations = p.inputs.observations;
  args.observers = p.inputs.observers;
  args.data = &data;
  args.config = &p.config;
  args.weighting = &p.weighting;
  rusage setup{};
  // Read after the problem is built, so this mark already includes making the predictions.
  getrusage(RUSAGE_SELF, &setup);
  double propagations = 0.0, peak_heap = 0.0, rms = 0.0;
  for (auto _ : state) {
    const std::uint64_t runs_before = ephemerides::orbit_propagation_count();
    const long live_before = g_live_bytes.load();
    // Restarting the peak from the current total keeps the higher marks of setup or an earlier
    // iteration out of this one.
    g_peak_bytes.store(live_before);
    auto result = od::refine_orbit<6>(args);
    if (!result) {
      state.SkipWithError(result.error().to_string().c_str());
      break;
    }
    // Overwritten on each pass, so the counters report the last completed refine, not a mean.
    propagations = static_cast<double>(ephemerides::orbit_propagation_count() - runs_before);
    peak_heap = static_cast<double>(g_peak_bytes.load() - live_before) / (1024.0 * 1024.0);
    rms = result->statistics.rms_combined;
    benchmark::DoNotOptimize(result);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["propagations"] = propagations;
  state.counters["peak_heap_mb"] = peak_heap;
  // Linux gives ru_maxrss in kilobytes. It never falls, so it spans the process so far, not one
  // refine.
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["setup_rss_mb"] = static_cast<double>(setup.ru_maxrss) / 1024.0;
  state.counters["rms_arcsec"] = rms;
}
BENCHMARK(BM_Refine1000ObservationsTenOppositions)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace korvanis::bench
