// One whole determination of a main-belt object from 300 optical
// observations over four oppositions, starting from nothing: initial orbit
// determination, the state-only fit with its rejection passes, the escalation
// checks and the delivered orbit about the Sun (default configuration,
// Standard tier, the context's shared force model). The observations are the
// engine's own predictions of the truth from three sites plus 0.4″ Gaussian
// noise, with three 8″ outliers. Target: at most 2 s per determination on one
// core.
//
// Counters: "rms_arcsec" of the delivered fit, "selected" observations and
// "mahalanobis", the truth's χ² distance in the delivered covariance (a
// sanity check, about 6 on average).
//
// BM_DetermineRecovery50Seeds is the statistical check that the unit tests
// only sample: the same object over two oppositions (24 observations, 0.4″
// noise) determined from 50 noise seeds; "mean_mahalanobis" should be near 6
// (χ² with six degrees of freedom) and "within_3sigma" near 0.9973.
#include <cmath>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "data/context_system.h"
#include "ephemerides/optical.h"
#include "math/linalg.h"
#include "math/random.h"
#include "od/determine.h"
#include "od/fit_evaluator.h"
#include "od/refine_inputs.h"
#include "sample_orbits.h"
#include "sample_system.h"
#include "time/iso.h"

namespace korvanis::bench {
namespace {

constexpr double kDetermineBenchArcsec = 4.84813681109536e-6;  // rad

// The engine's geocentric and topocentric predictions of `truth` at the
// records' epochs and stations, written into their angles with N(0, σ²)
// noise (σ in arcsec) and an 8″ outlier at every index i with i % 100 == 50.
void observe(std::vector<observations::OpticalObservation>& records, const coords::Coordinate& truth,
             const od::ODConfig& config, std::uint64_t seed, double sigma_arcsec) {
  const kernels::EphemerisData& data = *engine_context().ephemeris();
  auto inputs = od::prepare_refine_inputs(records, data, nullptr);
  if (!inputs || inputs->observations.size() != records.size()) std::abort();
  const auto requests = od::observer_requests(inputs->observers);
  if (!requests) std::abort();
  auto table = orbits::Orbits::try_new({"truth"}, {std::nullopt}, {truth});
  if (!table) std::abort();
  const auto predicted = ephemerides::generate_optical_for_context(
      *table, *requests, data, od::fit_ephemeris_config(od::propagation_settings(config)));
  if (!predicted) std::abort();
  math::ChaCha12 rng = math::ChaCha12::from_seed(seed);
  const double sigma = sigma_arcsec * kDetermineBenchArcsec;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto row = predicted->result.row(i);
    if (!row) std::abort();
    const double dec = row->sky_state.elements[2] + sigma * math::standard_normal(rng);
    double ra = row->sky_state.elements[1] + sigma * math::standard_normal(rng) / std::cos(dec);
    if (i % 100 == 50) ra += 8.0 * kDetermineBenchArcsec / std::cos(dec);
    records[i].ra = std::fmod(ra * 57.29577951308232 + 360.0, 360.0);
    records[i].dec = dec * 57.29577951308232;
  }
}

// dᵀ C⁻¹ d of a delivered state against the truth given in the same frame,
// origin and epoch; NaN otherwise.
double truth_distance(const od::ODResult& result, const coords::Coordinate& truth) {
  const coords::Coordinate& row = result.orbit.coordinates()[0];
  const auto inverse = math::invert_6x6(result.state_covariance);
  if (!inverse || row.frame != truth.frame || !coords::same_origin(row.origin, truth.origin) ||
      row.t.mjd_tdb() != truth.t.mjd_tdb()) {
    return NAN;
  }
  double distance = 0.0;
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t j = 0; j < 6; ++j) {
      distance += (row.elements[i] - truth.elements[i]) * (*inverse)[i * 6 + j] * (row.elements[j] - truth.elements[j]);
    }
  }
  return distance;
}

struct DetermineProblem {
  od::ODConfig config;
  std::vector<observations::OpticalObservation> records;
  coords::Coordinate truth;
};

const DetermineProblem& determine_problem() {
  static const DetermineProblem problem = [] {
    DetermineProblem p;
    p.config.origin = coords::Origin::Sun;
    p.config.output_epoch = fit::OutputEpoch{fit::OutputEpochMode::Explicit, kSampleEpoch};
    p.config = data::resolve_od_system(engine_context(), p.config);
    constexpr double kSynodicDays = 489.0;
    const char* const sites[] = {"568", "807", "500"};
    std::vector<observations::OpticalObservation> records;
    for (int opposition = 0; opposition < 4; ++opposition) {
      for (int night = 0; night < 25; ++night) {
        for (int k = 0; k < 3; ++k) {
          const double t = kSampleEpoch - 1.5 * kSynodicDays + opposition * kSynodicDays + 2.0 * (night - 12) +
                           k * 0.03;
          observations::OpticalObservation r;
          r.stn = sites[(night + k) % 3];
          r.obs_time = time::format_iso_utc(t, time::TimeScale::TDB).value();
          r.prov_id = "2020 AB";
          r.rms_ra = 0.4;
          r.rms_dec = 0.4;
          r.obs_id = "b" + std::to_string(records.size());
          records.push_back(std::move(r));
        }
      }
    }
    p.truth = main_belt_state(0.0);
    observe(records, p.truth, p.config, 41, 0.4);
    p.records = std::move(records);
    return p;
  }();
  return problem;
}

void BM_Determine300ObservationsFourOppositions(benchmark::State& state) {
  const DetermineProblem& p = determine_problem();
  const kernels::EphemerisData& data = *engine_context().ephemeris();
  double rms = 0.0, selected = 0.0, distance = 0.0;
  for (auto _ : state) {
    auto result = od::determine_object(p.records, {}, nullptr, data, p.config);
    if (!result) {
      state.SkipWithError(od::od_failure_message(result.error()).c_str());
      break;
    }
    rms = result->statistics.rms_combined;
    selected = static_cast<double>(result->statistics.num_selected);
    distance = truth_distance(*result, p.truth);
    benchmark::DoNotOptimize(result);
  }
  state.counters["rms_arcsec"] = rms;
  state.counters["selected"] = selected;
  state.counters["mahalanobis"] = distance;
}
BENCHMARK(BM_Determine300ObservationsFourOppositions)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DetermineRecovery50Seeds(benchmark::State& state) {
  od::ODConfig config;
  config.origin = coords::Origin::Sun;
  config.output_epoch = fit::OutputEpoch{fit::OutputEpochMode::Explicit, kSampleEpoch};
  config = data::resolve_od_system(engine_context(), config);
  const kernels::EphemerisData& data = *engine_context().ephemeris();
  const coords::Coordinate truth = main_belt_state(0.0);
  std::vector<observations::OpticalObservation> base;
  const char* const sites[] = {"568", "807", "500"};
  for (const double night : {-12.0, -6.0, 0.0, 7.0, 13.0, 462.0, 470.0, 479.0}) {
    for (int k = 0; k < 3; ++k) {
      observations::OpticalObservation r;
      r.stn = sites[(base.size()) % 3];
      r.obs_time = time::format_iso_utc(kSampleEpoch + night + k * 0.03, time::TimeScale::TDB).value();
      r.prov_id = "2020 AB";
      r.rms_ra = 0.4;
      r.rms_dec = 0.4;
      r.obs_id = "s" + std::to_string(base.size());
      base.push_back(std::move(r));
    }
  }
  double mean = 0.0, within = 0.0, failed = 0.0;
  for (auto _ : state) {
    mean = within = failed = 0.0;
    for (std::uint64_t seed = 1; seed <= 50; ++seed) {
      std::vector<observations::OpticalObservation> records = base;
      observe(records, truth, config, 1000 + seed, 0.4);
      const auto result = od::determine_object(records, {}, nullptr, data, config);
      if (!result) {
        failed += 1.0;
        continue;
      }
      const double d = truth_distance(*result, truth);
      mean += d / 50.0;
      within += d < 20.062 ? 1.0 / 50.0 : 0.0;
    }
  }
  state.counters["mean_mahalanobis"] = mean;
  state.counters["within_3sigma"] = within;
  state.counters["failed"] = failed;
}
BENCHMARK(BM_DetermineRecovery50Seeds)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace korvanis::bench
