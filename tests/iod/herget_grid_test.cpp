// Herget's unseeded grid against the plain rule it implements: every range
// pair's full chi2, the pairs below the seed limit sorted (ties in grid order),
// the best max_seeds of them refined. The grid stops a pair's sum once it can
// no longer reach the seeds kept; that must not change which seeds are kept, on
// any thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "iod/arcs.h"
#include "iod/gauss.h"
#include "iod/herget.h"
#include "iod/synthetic.h"
#include "math/grid.h"

namespace korvanis::iod {
namespace {

using testing::Observations;
using V3 = Vec3<double>;

std::vector<HergetSolution> every_pair_refined(const Observations& o, const HergetConfig& config) {
  std::vector<V3> L;
  for (std::size_t i = 0; i < o.t.size(); ++i) L.push_back(line_of_sight(o.ra[i], o.dec[i]));
  const auto grid = math::logspace(config.grid_samples, config.grid_rho_min_au, config.grid_rho_max_au);
  struct Seed {
    double chi2, rho1, rho2;
  };
  std::vector<Seed> seeds;
  for (const double rho1 : grid)
    for (const double rho2 : grid) {
      const auto cost = herget_pair_cost(L, o.ra, o.dec, rho1, rho2, kGmSun, o.t, o.R, config.lambert_max_iterations,
                                         config.lambert_tolerance, config.origin);
      if (cost && cost->chi2 < config.max_seed_chi2 &&
          plausible_arc(cost->state.position, cost->state.velocity, kGmSun))
        seeds.push_back({cost->chi2, rho1, rho2});
    }
  std::stable_sort(seeds.begin(), seeds.end(), [](const Seed& a, const Seed& b) { return a.chi2 < b.chi2; });
  seeds.resize(std::min<std::size_t>(seeds.size(), config.max_seeds));
  std::vector<HergetSolution> out;
  for (const Seed& s : seeds) {
    const auto refined = herget_refine(L, o.ra, o.dec, {s.rho1, s.rho2}, kGmSun, o.t, o.R, config);
    if (refined) out.push_back(*refined);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const HergetSolution& a, const HergetSolution& b) { return a.chi2 < b.chi2; });
  return out;
}

TEST(HergetGrid, KeepsTheSeedsOfTheFullSumsOnEveryThreadCount) {
  const auto cases = testing::orbit_cases();
  for (const std::size_t k : {0u, 1u, 5u}) {
    SCOPED_TRACE(cases[k].name);
    const Observations o = testing::observe(testing::truth_state(cases[k]), testing::tracklets(3, 6.0, 3), 0.5, 40 + k);
    for (const std::uint64_t max_seeds : {1u, 4u, 30u}) {
      SCOPED_TRACE(max_seeds);
      HergetConfig config;
      config.grid_samples = 30;
      config.max_seeds = max_seeds;
      config.max_solutions = max_seeds;
      config.duplicate_log_tolerance = 0.0;  // every refined seed is returned
      const auto expected = every_pair_refined(o, config);
      // The hyperbolic track's single best seed of this coarse grid does not
      // refine; with more seeds every case has solutions to compare.
      if (max_seeds > 1 || k != 5) {
        ASSERT_FALSE(expected.empty());
      }
      for (const std::size_t threads : {1u, 3u}) {
        SCOPED_TRACE(threads);
        const auto got = herget_iod(o.ra, o.dec, o.t, o.R, kGmSun, config, std::nullopt, threads);
        ASSERT_TRUE(got.has_value()) << to_string(got.error());
        ASSERT_EQ(got->size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
          EXPECT_EQ((*got)[i].rho_first, expected[i].rho_first) << i;
          EXPECT_EQ((*got)[i].rho_last, expected[i].rho_last) << i;
          EXPECT_EQ((*got)[i].chi2, expected[i].chi2) << i;
        }
      }
    }
  }
}

// Refined seeds that land on one solution are one solution: a later (worse)
// one is dropped when both its ranges lie within the log tolerance of a kept
// one's, and kept when either range differs by more.
TEST(HergetGrid, SolutionsWithinTheLogToleranceOfABetterOneAreDropped) {
  const Observations o =
      testing::observe(testing::truth_state(testing::orbit_cases()[0]), testing::tracklets(3, 6.0, 3), 0.5, 40);
  HergetConfig config;
  config.grid_samples = 30;
  config.max_seeds = 30;
  config.max_solutions = 30;
  const auto refined = every_pair_refined(o, config);
  std::vector<HergetSolution> expected;
  auto near = [&](double a, double b) { return std::fabs(std::log(a) - std::log(b)) < config.duplicate_log_tolerance; };
  for (const HergetSolution& s : refined) {
    const bool seen = std::any_of(expected.begin(), expected.end(), [&](const HergetSolution& k) {
      return near(s.rho_first, k.rho_first) && near(s.rho_last, k.rho_last);
    });
    if (!seen) expected.push_back(s);
  }
  ASSERT_LT(expected.size(), refined.size());  // some seeds refine to one solution
  const auto got = herget_iod(o.ra, o.dec, o.t, o.R, kGmSun, config, std::nullopt, 1);
  ASSERT_TRUE(got.has_value()) << to_string(got.error());
  ASSERT_EQ(got->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((*got)[i].rho_first, expected[i].rho_first) << i;
    EXPECT_EQ((*got)[i].rho_last, expected[i].rho_last) << i;
  }
}

}  // namespace
}  // namespace korvanis::iod
