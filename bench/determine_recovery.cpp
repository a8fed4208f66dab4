// Recovery statistics of whole determinations, and the scaling of a batch.
//
// BM_DetermineRecoveryByKind: six kinds of orbit, each observed over one
// opposition and over several, determined from nothing (IOD, state-only fit,
// the automatic escalation rules) for 50 noise seeds. The astrometry is that
// of the determination tests (support/determine_fixtures.h): the engine's own
// predictions of the truth at DE405, Standard tier, from three sites, 0.4″
// Gaussian noise and a few 8″ outliers. A seed counts as recovered when the
// truth's χ² distance in the delivered 6×6 state covariance is below 20.062,
// the 99.73 % point of χ²(6) (the "3σ" of a six-dimensional state).
// Counters: "within_3sigma" (fraction of the 50 seeds), "mean_mahalanobis"
// (about 6 when the covariance is honest), "failed" (seeds without a
// delivered orbit), "escalated" (seeds delivered with the Marsden block
// solved) and, for the comet, "a2_within_3sigma" (fraction of the seeds
// whose delivered A2 lies within 3σ of the truth). Seeds outside 3σ are
// listed on standard error. The kinds (Arg 0) and their arcs (Arg 1: 0 one
// opposition, 1 several; 2, for the comet alone, one apparition fitted with
// A1..A3 solved from the start, since its one-apparition data never call for
// the escalation):
//   0 main belt (a ≈ 2.6 AU): ±16 days; three oppositions 470 days apart;
//   1 near-Earth (a = 1.6 AU, 0.15 AU outside the Earth): ±16 days; three
//     apparitions 722 days (its synodic period) apart;
//   2 Jupiter-family comet (q = 1.6 AU, e = 0.55, A1 = 1e-8, A2 = 3e-9,
//     A3 = 1e-9 AU/day²): ±90 days about perihelion; two perihelia;
//   3 retrograde (the main-belt state with its velocity reversed): ±16 days;
//     three oppositions 295 days apart;
//   4 near-ecliptic (i ≈ 0.1°, the main-belt position in the ecliptic):
//     ±16 days; three oppositions 470 days apart;
//   5 hyperbolic (q = 2 AU, e = 1.5): it has a single apparition, so its
//     "several" case is the longer arc, ±150 days about perihelion against
//     ±30 days.
//
// BM_DetermineBatch64Scaling: determine_batch of 64 objects, the twelve
// cases above in turn with seeds of their own, on a dedicated one-thread pool
// and on two and eight threads (the argument), in three alternating rounds;
// counters "speedup" (the median round's), "speedup_min" and
// "speedup_per_thread" against the one-thread runs, "delivered" and
// "identical" (1 when every run delivered the same bits).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "od/determine.h"
#include "od/determine_batch.h"
#include "support/determine_fixtures.h"

namespace korvanis::od::determine_testing {
namespace {

constexpr double kT0 = ephemerides::testing::kT0;  // MJD TDB 60000
const std::vector<std::string> kSites{"568", "807", "500"};
constexpr double kA1 = 1e-8, kA2 = 3e-9, kA3 = 1e-9;

std::vector<double> around(const std::vector<double>& centres, const std::vector<double>& offsets) {
  std::vector<double> out;
  for (const double c : centres) {
    for (const double d : offsets) out.push_back(c + d);
  }
  return out;
}

const std::vector<double> kOneOpposition{-16.0, -12.0, -8.0, -4.0, 0.0, 4.0, 8.0, 12.0, 16.0};
const std::vector<double> kShortOpposition{-10.0, -4.0, 0.0, 5.0, 11.0};

coords::Coordinate with_elements(const std::array<double, 6>& e) {
  coords::Coordinate c = ephemerides::testing::main_belt(kT0);
  c.elements = e;
  return c;
}

// The main-belt position and velocity laid into the ecliptic, with a small
// velocity out of it: i ≈ 0.1° to the ecliptic.
coords::Coordinate near_ecliptic() {
  const double eps = 84381.406 / 3600.0 * 3.141592653589793 / 180.0;  // IAU 2006 obliquity at J2000
  const double ce = std::cos(eps), se = std::sin(eps);
  const auto e = ephemerides::testing::main_belt(kT0).elements;
  // ICRF → ecliptic: y' = cos ε y + sin ε z, z' = −sin ε y + cos ε z; then
  // z' = 0 and ż' = 2e-5 AU/day, and back.
  const double y = ce * e[1] + se * e[2], vy = ce * e[4] + se * e[5];
  const double z = 0.0, vz = 2e-5;
  return with_elements({e[0], ce * y - se * z, se * y + ce * z, e[3], ce * vy - se * vz, se * vy + ce * vz});
}

coords::Coordinate hyperbolic() {
  const double q = 2.0, e = 1.5, a = q / (1.0 - e);
  const double vq = std::sqrt(kDetGmSunAu * (2.0 / q - 1.0 / a));
  return with_elements({q, 0.0, 0.0, 0.0, 0.96 * vq, 0.28 * vq});
}

struct Case {
  orbits::Orbits truth;
  coords::Coordinate state;
  std::vector<Shot> shots;
  std::size_t outliers;
  bool comet;
};

Case make_case(int kind, bool several) {
  const auto plain = [&](const coords::Coordinate& c, double synodic) {
    const std::vector<double> starts = several ? around({kT0, kT0 + synodic, kT0 + 2.0 * synodic}, kShortOpposition)
                                               : around({kT0}, kOneOpposition);
    return Case{ephemerides::testing::table({"truth"}, {c}), c, nights(starts, 3, kSites),
                several ? std::size_t{3} : std::size_t{2}, false};
  };
  switch (kind) {
    case 0:
      return plain(ephemerides::testing::main_belt(kT0), 470.0);
    case 1:
      return plain(near_earth_in_opposition(kT0), 722.0);
    case 2: {
      CometTruth comet = jupiter_family_comet(kA1, kA2, kA3, kT0);
      std::vector<double> offsets;
      for (double d = -90.0; d <= 90.0; d += 10.0) offsets.push_back(d);
      const std::vector<double> starts =
          several ? around({kT0, kT0 + comet.period_days}, offsets) : around({kT0}, offsets);
      return Case{std::move(comet.table), comet.state, nights(starts, 3, kSites), several ? std::size_t{3} : 2, true};
    }
    case 3: {
      auto e = ephemerides::testing::main_belt(kT0).elements;
      for (std::size_t k = 3; k < 6; ++k) e[k] = -e[k];
      return plain(with_elements(e), 295.0);
    }
    case 4:
      return plain(near_ecliptic(), 470.0);
    default: {
      std::vector<double> offsets;
      const double half = several ? 150.0 : 30.0, step = several ? 10.0 : 4.0;
      for (double d = -half; d <= half; d += step) offsets.push_back(d);
      const coords::Coordinate c = hyperbolic();
      return Case{ephemerides::testing::table({"truth"}, {c}), c, nights(around({kT0}, offsets), 3, kSites),
                  several ? std::size_t{3} : 2, false};
    }
  }
}

ODConfig recovery_config() {
  ODConfig c;
  c.origin = coords::Origin::Sun;
  c.output_epoch = fit::OutputEpoch{fit::OutputEpochMode::Explicit, kT0};
  return c;
}

void BM_DetermineRecoveryByKind(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const bool several = state.range(1) == 1;
  const Case c = make_case(kind, several);
  ODConfig config = recovery_config();
  if (state.range(1) == 2) config.solve_for = fit::SolveForParams::with({fit::Disposition::Solved});
  constexpr int kSeeds = 50;
  double within = 0.0, mean = 0.0, failed = 0.0, escalated = 0.0, a2_within = 0.0;
  for (auto _ : state) {
    within = mean = failed = escalated = a2_within = 0.0;
    for (int seed = 1; seed <= kSeeds; ++seed) {
      const Synthetic s = synthesize(c.truth, c.shots, 7000 + 100 * kind + seed, 0.4, c.outliers, "2020 AB");
      const auto r = determine_object(s.records, {}, nullptr, data(), config);
      if (!r) {
        failed += 1.0;
        std::fprintf(stderr, "kind %d arc %d seed %d: %s\n", kind, static_cast<int>(state.range(1)), seed,
                     od_failure_message(r.error()).c_str());
        continue;
      }
      const double m = mahalanobis_to_truth(*r, c.state);
      mean += m / kSeeds;
      if (m < kChi2Six3Sigma) within += 1.0 / kSeeds;
      const bool marsden = r->state_and_marsden_covariance.has_value() && r->orbit.non_grav()[0].has_value();
      if (marsden) escalated += 1.0;
      if (c.comet && marsden) {
        const double sigma = std::sqrt((*r->state_and_marsden_covariance)[7 * 9 + 7]);
        if (std::abs(r->orbit.non_grav()[0]->a2 - kA2) < 3.0 * sigma) a2_within += 1.0 / kSeeds;
      }
      if (!(m < kChi2Six3Sigma)) {
        std::fprintf(stderr, "kind %d arc %d seed %d: mahalanobis %.1f reduced_chi2 %.3f rms along/cross track %.3f/%.3f\" "
                     "selected %llu/%llu%s\n",
                     kind, static_cast<int>(state.range(1)), seed, m, r->statistics.reduced_chi2,
                     r->statistics.rms_along_track, r->statistics.rms_cross_track,
                     static_cast<unsigned long long>(r->statistics.num_selected),
                     static_cast<unsigned long long>(r->statistics.num_obs), marsden ? " escalated" : "");
      }
    }
  }
  state.counters["within_3sigma"] = within;
  state.counters["mean_mahalanobis"] = mean;
  state.counters["failed"] = failed;
  state.counters["escalated"] = escalated;
  if (c.comet) state.counters["a2_within_3sigma"] = a2_within;
}
BENCHMARK(BM_DetermineRecoveryByKind)
    ->ArgNames({"kind", "arc"})
    ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {0, 1}})
    ->Args({2, 2})
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

// The bits of every delivered orbit and failure text, in object order.
std::string fingerprint(const DetermineBatchOutput& out) {
  std::string bytes;
  for (const auto& r : out.results) {
    if (!r) {
      bytes += od_failure_message(r.error());
      continue;
    }
    const auto& row = r->orbit.coordinates()[0];
    bytes.append(reinterpret_cast<const char*>(row.elements.data()), sizeof(row.elements));
    bytes.append(reinterpret_cast<const char*>(r->state_covariance.data()), sizeof(r->state_covariance));
  }
  return bytes;
}

void BM_DetermineBatch64Scaling(benchmark::State& state) {
  constexpr int kObjects = 64;
  const auto threads = static_cast<std::uint64_t>(state.range(0));
  std::vector<observations::OpticalObservation> optical;
  for (int k = 0; k < kObjects; ++k) {
    // The twelve cases of the recovery statistics in turn, a seed each.
    const Case c = make_case(k % 6, (k / 6) % 2 == 1);
    char designation[16];
    std::snprintf(designation, sizeof designation, "2020 A%02d", k);
    for (auto& r : synthesize(c.truth, c.shots, 500 + k, 0.4, c.outliers, designation).records) {
      optical.push_back(std::move(r));
    }
  }
  // The machine's speed drifts between runs: the two thread counts take
  // turns, and the median round counts.
  constexpr int kRounds = 3;
  std::vector<double> one, many, speedup;
  double identical = 1.0, delivered = 0.0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      std::string bits[2];
      for (int pass = 0; pass < 2; ++pass) {
        ODConfig config = recovery_config();
        config.num_threads = pass == 0 ? 1 : threads;
        const auto start = std::chrono::steady_clock::now();
        const auto out = determine_batch(data(), optical, {}, nullptr, config);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!out) {
          state.SkipWithError(out.error().c_str());
          return;
        }
        (pass == 0 ? one : many).push_back(seconds);
        bits[pass] = fingerprint(*out);
        delivered = 0.0;
        for (const auto& r : out->results) delivered += r ? 1.0 : 0.0;
      }
      if (bits[0] != bits[1]) identical = 0.0;
      speedup.push_back(one.back() / many.back());
    }
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["seconds_1_thread"] = median(one);
  state.counters["seconds_n_threads"] = median(many);
  state.counters["speedup"] = median(speedup);
  state.counters["speedup_min"] = *std::min_element(speedup.begin(), speedup.end());
  state.counters["speedup_per_thread"] = median(speedup) / static_cast<double>(threads);
  state.counters["identical"] = identical;
  state.counters["delivered"] = delivered;
}
BENCHMARK(BM_DetermineBatch64Scaling)->ArgName("threads")->Arg(2)->Arg(8)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace korvanis::od::determine_testing
