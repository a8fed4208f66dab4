// Ranging nodes and Herget's grid on several threads: each node writes its own
// slot and the slots are merged in grid order, so the thread count changes
// nothing.
#include <gtest/gtest.h>

#include <cstring>

#include "iod/herget.h"
#include "iod/ranging.h"
#include "iod/synthetic.h"

namespace korvanis::iod {
namespace {

using testing::Observations;
using testing::observe;
using testing::orbit_cases;
using testing::tracklets;
using testing::truth_state;

constexpr double kSigma = 0.5;

Observations one_night(std::uint64_t seed) {
  return observe(truth_state(orbit_cases()[1]), tracklets(1, 1, 5), kSigma, seed);
}

// The node results are merged in grid order, so threads change nothing.
TEST(IodConcurrency, ThreadCountDoesNotChangeResults) {
  const Observations o = one_night(21);
  const auto a = sample_admissible_region(o.ra, o.dec, o.t, o.R, o.V, kGmSun, RangingConfig{}, 1);
  const auto b = sample_admissible_region(o.ra, o.dec, o.t, o.R, o.V, kGmSun, RangingConfig{}, 3);
  ASSERT_TRUE(a.has_value() && b.has_value());
  ASSERT_EQ(a->samples.size(), b->samples.size());
  ASSERT_FALSE(a->samples.empty());
  for (std::size_t i = 0; i < a->samples.size(); ++i) {
    EXPECT_EQ(a->samples[i].state, b->samples[i].state);
    EXPECT_EQ(std::memcmp(&a->samples[i].chi2, &b->samples[i].chi2, sizeof(double)), 0);
  }
  // 300 observations over twenty days on a coarser grid.
  const Observations many = observe(truth_state(orbit_cases()[0]), tracklets(10, 2.0, 30), kSigma, 22);
  RangingConfig coarse;
  coarse.fine_rho_samples = 8;
  coarse.rho_dot_samples = 8;
  const auto c1 = sample_admissible_region(many.ra, many.dec, many.t, many.R, many.V, kGmSun, coarse, 1);
  const auto c4 = sample_admissible_region(many.ra, many.dec, many.t, many.R, many.V, kGmSun, coarse, 4);
  ASSERT_TRUE(c1.has_value() && c4.has_value());
  ASSERT_EQ(c1->samples.size(), c4->samples.size());
  ASSERT_FALSE(c1->samples.empty());
  for (std::size_t i = 0; i < c1->samples.size(); ++i) {
    EXPECT_EQ(c1->samples[i].state, c4->samples[i].state);
    EXPECT_EQ(c1->samples[i].chi2, c4->samples[i].chi2);
  }

  const Observations m = observe(truth_state(orbit_cases()[0]), tracklets(3, 6.0, 3), kSigma, 2);
  const auto h1 = herget_iod(m.ra, m.dec, m.t, m.R, kGmSun, HergetConfig{}, std::nullopt, 1);
  const auto h3 = herget_iod(m.ra, m.dec, m.t, m.R, kGmSun, HergetConfig{}, std::nullopt, 3);
  ASSERT_TRUE(h1.has_value() && h3.has_value());
  ASSERT_EQ(h1->size(), h3->size());
  for (std::size_t i = 0; i < h1->size(); ++i) {
    EXPECT_EQ((*h1)[i].state, (*h3)[i].state);
    EXPECT_EQ((*h1)[i].chi2, (*h3)[i].chi2);
  }
}

}  // namespace
}  // namespace korvanis::iod
