// Systematic ranging's admissible region, whose range-rate bounds are the
// states of the energy limits, and the degrees of freedom of its reduced
// chi-square with the acceptance gate that reads it: four fitted angles leave
// 2n − 4 of the 2n measured ones, and a two-observation arc counts one.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <span>

#include "iod/ranging.h"
#include "iod/synthetic.h"
#include "iod/vec.h"

namespace korvanis::iod {
namespace {

using testing::Observations;

// Every coarse node's range-rate bounds are the states on the energy limits:
// the state at (ρ, ρ̇) seen from the attributable's observer along its line of
// sight, moving with its rates, has two-body energy −GM/2a_max at the outer
// bounds and −GM/2a_min at the inner ones, and at a rate between the inner
// bounds lies below the inner limit.
TEST(RangingAdmissibleRegion, BoundsLieOnTheEnergyLimits) {
  const Observations o =
      testing::observe(testing::truth_state(testing::orbit_cases()[1]), testing::tracklets(1, 1, 5), testing::kSigma, 5);
  RangingConfig config;
  config.fine_rho_samples = 0;
  config.min_semi_major_axis_au = 0.9;
  config.max_semi_major_axis_au = 4.0;
  const auto r = sample_admissible_region(o.ra, o.dec, o.t, o.R, o.V, kGmSun, config, 1);
  ASSERT_TRUE(r.has_value());
  const Attributable& a = r->attributable;
  const double ca = std::cos(a.ra), sa = std::sin(a.ra), cd = std::cos(a.dec), sd = std::sin(a.dec);
  const V3 u{cd * ca, cd * sa, sd};
  const V3 u_ra{-cd * sa, cd * ca, 0.0};
  const V3 u_dec{-sd * ca, -sd * sa, cd};
  const AdmissibleRegion& g = r->region;
  const auto energy = [&](double rho, double rho_dot) {
    const V3 pos = a.observer_position + rho * u;
    const V3 vel = a.observer_velocity + rho_dot * u + rho * (a.ra_rate * u_ra + a.dec_rate * u_dec);
    return 0.5 * dot(vel, vel) - kGmSun / norm(pos);
  };
  const double outer = -kGmSun / (2.0 * 4.0), inner = -kGmSun / (2.0 * 0.9);
  std::size_t admissible = 0, banded = 0;
  for (std::size_t k = 0; k < g.rho.size(); ++k) {
    SCOPED_TRACE(::testing::Message() << "rho " << g.rho[k]);
    if (std::isnan(g.rho_dot_min[k])) {
      EXPECT_TRUE(std::isnan(g.rho_dot_max[k]));
      // Nothing moving along the line of sight is bound there.
      EXPECT_GT(energy(g.rho[k], -dot(u, a.observer_velocity + g.rho[k] * (a.ra_rate * u_ra + a.dec_rate * u_dec))),
                outer);
      continue;
    }
    ++admissible;
    EXPECT_LT(g.rho_dot_min[k], g.rho_dot_max[k]);
    EXPECT_NEAR(energy(g.rho[k], g.rho_dot_min[k]), outer, 1e-10 * std::fabs(outer));
    EXPECT_NEAR(energy(g.rho[k], g.rho_dot_max[k]), outer, 1e-10 * std::fabs(outer));
    if (std::isnan(g.rho_dot_inner_min[k])) continue;
    ++banded;
    EXPECT_LT(g.rho_dot_min[k], g.rho_dot_inner_min[k]);
    EXPECT_LT(g.rho_dot_inner_max[k], g.rho_dot_max[k]);
    EXPECT_NEAR(energy(g.rho[k], g.rho_dot_inner_min[k]), inner, 1e-10 * std::fabs(inner));
    EXPECT_NEAR(energy(g.rho[k], g.rho_dot_inner_max[k]), inner, 1e-10 * std::fabs(inner));
    EXPECT_LT(energy(g.rho[k], 0.5 * (g.rho_dot_inner_min[k] + g.rho_dot_inner_max[k])), inner);
  }
  EXPECT_EQ(g.n_admissible, admissible);
  EXPECT_GT(admissible, 10u);
  EXPECT_GT(banded, 10u);
  EXPECT_LT(banded, admissible);
}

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
    // The attributable spans the epochs given: first to last.
    EXPECT_EQ(all->attributable.n_obs, c.n);
    EXPECT_EQ(all->attributable.arc_days, o.t[c.n - 1] - o.t[0]);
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
