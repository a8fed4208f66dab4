// The degrees of freedom of systematic ranging's reduced chi-square and the
// acceptance gate that reads it: four fitted angles leave 2n − 4 of the 2n
// measured ones, and a two-observation arc counts one.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <span>

#include "iod/ranging.h"
#include "iod/synthetic.h"

namespace korvanis::iod {
namespace {

using testing::Observations;

TEST(RangingDegreesOfFreedom, ReducedChiSquareAndItsGate) {
  // One night of five observations of a near-Earth object, 0.5″ noise.
  const Observations o =
      testing::observe(testing::truth_state(testing::orbit_cases()[1]), testing::tracklets(1, 1, 5), testing::kSigma, 3);
  ASSERT_EQ(o.t.size(), 5u);
  RangingConfig config;
  config.fine_rho_samples = 8;
  config.rho_dot_samples = 8;
  const auto run = [&](std::size_t n, const RangingConfig& c) {
    return sample_admissible_region(std::span(o.ra).first(n), std::span(o.dec).first(n), std::span(o.t).first(n),
                                    std::span(o.R).first(n), std::span(o.V).first(n), kGmSun, c, 1);
  };
  const struct {
    std::size_t n;
    double dof;
  } cases[] = {{2, 1.0}, {3, 2.0}, {4, 4.0}, {5, 6.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.n << " observations");
    const auto all = run(c.n, config);
    ASSERT_TRUE(all.has_value());
    ASSERT_FALSE(all->samples.empty());
    for (const RangingSample& s : all->samples) EXPECT_EQ(s.reduced_chi2, s.chi2 / c.dof);
    // A gate at the best sample's chi-square over the degrees of freedom
    // refuses it; the next double above keeps it.
    const RangingSample& best = all->samples.front();
    ASSERT_GT(best.chi2, 0.0);
    RangingConfig gated = config;
    gated.max_reduced_chi2 = best.chi2 / c.dof;
    const auto at = run(c.n, gated);
    ASSERT_TRUE(at.has_value());
    EXPECT_TRUE(at->samples.empty() || at->samples.front().chi2 > best.chi2);
    gated.max_reduced_chi2 = std::nextafter(best.chi2 / c.dof, std::numeric_limits<double>::infinity());
    const auto above = run(c.n, gated);
    ASSERT_TRUE(above.has_value());
    ASSERT_FALSE(above->samples.empty());
    EXPECT_EQ(above->samples.front().chi2, best.chi2);
    EXPECT_EQ(above->samples.front().state, best.state);
  }
}

}  // namespace
}  // namespace korvanis::iod
