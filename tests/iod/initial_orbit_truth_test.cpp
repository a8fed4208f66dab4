// The initial orbit itself against the orbit the observations were made from,
// before a differential correction could hide an error in it: the strategy's
// candidate and the refined state, component by component, for the six orbit
// kinds over five nights, an arc that determines each of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "iod/driver.h"
#include "iod/driver_inputs.h"
#include "iod/ranging.h"
#include "iod/strategy.h"
#include "iod/synthetic.h"

namespace korvanis::iod {
namespace {

using testing::kEpoch0;
using testing::kSigma;
using testing::State;

// The largest component error of `s` relative to the length of the truth's
// position and velocity at its epoch.
std::pair<double, double> relative_errors(const IodState& s, const State& truth) {
  const State t = testing::propagate(truth, s.epoch.mjd_tdb() - kEpoch0);
  double dr = 0, dv = 0;
  for (int k = 0; k < 3; ++k) {
    dr = std::fmax(dr, std::fabs(s.position[k] - t.r[k]));
    dv = std::fmax(dv, std::fabs(s.velocity[k] - t.v[k]));
  }
  return {dr / std::hypot(t.r[0], t.r[1], t.r[2]), dv / std::hypot(t.v[0], t.v[1], t.v[2])};
}

TEST(IodTruth, CandidateAndRefinedStateLieNearTheTruth) {
  std::uint64_t seed = 700;
  for (const auto& kind : testing::orbit_cases()) {
    SCOPED_TRACE(kind.name);
    const State truth = testing::truth_state(kind);
    const auto o = testing::observe(truth, testing::tracklets(5, 6.0, 3), kSigma, ++seed);
    const auto in = testing::as_input(o);
    const auto r = initial_orbit_determination(in.obs, in.observers, testing::ephemeris(), testing::half_arcsecond());
    ASSERT_TRUE(r.has_value()) << to_string(r.error());
    ASSERT_EQ(r->candidate.origin, Origin::Sun);
    ASSERT_EQ(r->state.origin, Origin::Sun);
    // Measured: at most 3e-3 of the position and velocity for the candidate
    // and 1.2e-3 after refinement; a component taken from another is off by
    // the order of the vector itself.
    const auto [candidate_r, candidate_v] = relative_errors(r->candidate, truth);
    EXPECT_LT(candidate_r, 0.02);
    EXPECT_LT(candidate_v, 0.02);
    const auto [state_r, state_v] = relative_errors(r->state, truth);
    EXPECT_LT(state_r, 0.01);
    EXPECT_LT(state_v, 0.01);
  }
}

// Gauss about the Earth, from heliocentric observers: the observers are moved
// to the Earth (each its own site, the Earth turning between them) and the
// solution, before any Herget refinement, lies on the geocentric truth at the
// triplet's middle epoch.
TEST(IodTruth, GeocentricGaussLiesOnTheTruth) {
  const testing::GeocentricTrack g = testing::geocentric_track({0.0, 0.3, 0.6, 0.9, 1.2});
  IodConfig config;
  const auto r = try_origin_gauss(Origin::Earth, g.o.ra, g.o.dec, g.o.t, g.o.R, config, testing::ephemeris());
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  EXPECT_EQ(r->gm, testing::kGmEarthAu);
  ASSERT_EQ(r->observer_positions.size(), g.site.size());
  for (std::size_t i = 0; i < g.site.size(); ++i) EXPECT_LT(norm(r->observer_positions[i] - g.site[i]), 1e-12) << i;
  const std::size_t middle = r->triplet[1];
  EXPECT_EQ(r->solution.state.origin, Origin::Earth);
  EXPECT_EQ(r->solution.state.epoch, time::Epoch::tdb(g.o.t[middle]));
  // Measured: 1.2e-5 of the distance and 1e-4 of the speed; a site taken
  // from another observation moves the parallax that fixes the scale.
  const testing::State& at = g.truth[middle];
  EXPECT_LT(norm(r->solution.state.position - at.r) / norm(at.r), 1e-4);
  EXPECT_LT(norm(r->solution.state.velocity - at.v) / norm(at.v), 1e-3);
}

// With no Gauss triplet, no heliocentric ranging and no Herget solution, a
// track of three or more observations is ranged about the Earth (the sample
// of the geocentric object lies near it); two observations are not ranged and
// have nothing left to try.
TEST(IodTruth, GeocentricRangingWithoutGaussFromThreeObservations) {
  for (const std::size_t n : {2u, 3u, 4u}) {
    SCOPED_TRACE(n);
    std::vector<double> offsets;
    for (std::size_t i = 0; i < n; ++i) offsets.push_back(0.4 * static_cast<double>(i));
    const testing::GeocentricTrack g = testing::geocentric_track(offsets);
    std::vector<std::optional<math::Matrix<2>>> q(n);
    const IodInputs in{g.o.ra, g.o.dec, g.o.t, g.o.R, g.o.V, q};
    IodConfig config = testing::half_arcsecond();
    config.max_triplet_attempts = 0;
    config.herget.max_solutions = 0;
    config.ranging.max_arc_days = -1.0;
    const auto r = iod_per_origin(in, config, testing::ephemeris());
    if (n < 3) {
      EXPECT_FALSE(r.has_value()) << "delivered by method " << static_cast<int>(r->method);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << to_string(r.error());
    EXPECT_EQ(r->method, IodMethod::SystematicRanging);
    EXPECT_EQ(r->state.origin, Origin::Earth);
    // A sample of the region, not a fit: measured 11% and 5% of the distance
    // (three and four observations) from the truth at its epoch.
    const testing::State at = testing::propagate(g.truth[0], r->state.epoch.mjd_tdb() - g.o.t[0], testing::kGmEarthAu);
    EXPECT_LT(norm(r->state.position - at.r) / norm(at.r), 0.2);
  }
}

// The geocentric ranging of the heliocentric path's last resort samples the
// fixed grid its design table gives (ranges 1e-6 to 0.01 AU, 200 coarse nodes
// and 50 fine ones, both spaced in the logarithm, 50 range rates, bound
// orbits, reduced χ² below 25, arcs of up to 30 days), whatever the caller's
// ranging settings: its sample is that grid's best. The same track sampled
// with the fine nodes spaced linearly gives another sample.
TEST(IodTruth, GeocentricRangingSamplesItsFixedGrid) {
  const testing::GeocentricTrack g = testing::geocentric_track({0.0, 0.4, 0.8, 1.2});
  std::vector<std::optional<math::Matrix<2>>> q(g.o.t.size());
  const IodInputs in{g.o.ra, g.o.dec, g.o.t, g.o.R, g.o.V, q};
  IodConfig config = testing::half_arcsecond();
  config.max_triplet_attempts = 0;
  config.herget.max_solutions = 0;
  config.ranging.max_arc_days = -1.0;
  config.ranging.rho_max_au = 5.0;
  config.ranging.fine_rho_samples = 3;
  const auto r = iod_per_origin(in, config, testing::ephemeris());
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  ASSERT_EQ(r->method, IodMethod::SystematicRanging);

  std::vector<V3> position, velocity;
  for (std::size_t i = 0; i < g.o.t.size(); ++i) {
    const auto earth = coords::transform_state_origin(testing::ephemeris().spk(), Origin::Earth, Origin::Sun,
                                                      time::Epoch::tdb(g.o.t[i]), coords::Frame::ICRF);
    ASSERT_TRUE(earth.has_value());
    position.push_back(g.o.R[i] - V3{earth->state[0], earth->state[1], earth->state[2]});
    velocity.push_back(g.o.V[i] - V3{earth->state[3], earth->state[4], earth->state[5]});
  }
  const auto gm = testing::ephemeris().gm().get(399);
  ASSERT_TRUE(gm.has_value());
  RangingConfig grid;
  grid.min_semi_major_axis_au = std::nullopt;
  grid.max_semi_major_axis_au = kInfinity;
  grid.rho_min_au = 1e-6;
  grid.rho_max_au = 0.01;
  grid.coarse_rho_samples = 200;
  grid.coarse_rho_log = true;
  grid.origin = Origin::Earth;
  grid.fine_rho_samples = 50;
  grid.rho_dot_samples = 50;
  grid.max_reduced_chi2 = 25.0;
  grid.max_arc_days = 30.0;
  grid.fine_rho_log = true;
  const auto best = [&](const RangingConfig& c) {
    const auto sampled = sample_admissible_region(g.o.ra, g.o.dec, g.o.t, position, velocity, *gm, c, 1);
    EXPECT_TRUE(sampled.has_value() && !sampled->samples.empty());
    return sampled && !sampled->samples.empty() ? sampled->samples.front().state : IodState{};
  };
  const IodState expected = best(grid);
  EXPECT_EQ(r->state.origin, Origin::Earth);
  EXPECT_LT(norm(r->state.position - expected.position), 1e-9 * norm(expected.position));
  EXPECT_LT(norm(r->state.velocity - expected.velocity), 1e-9 * norm(expected.velocity));
  RangingConfig linear = grid;
  linear.fine_rho_log = false;
  EXPECT_GT(norm(best(linear).position - expected.position), 1e-6 * norm(expected.position));
  // The linear grid spans the admissible coarse ranges in equal steps: every
  // sample's range is one of its nodes.
  const auto sampled = sample_admissible_region(g.o.ra, g.o.dec, g.o.t, position, velocity, *gm, linear, 1);
  ASSERT_TRUE(sampled.has_value() && sampled->samples.size() > 1);
  double lo = kInfinity, hi = -kInfinity;
  for (std::size_t k = 0; k < sampled->region.rho.size(); ++k) {
    if (std::isnan(sampled->region.rho_dot_min[k])) continue;
    lo = std::min(lo, sampled->region.rho[k]);
    hi = std::max(hi, sampled->region.rho[k]);
  }
  const double step = (hi - lo) / static_cast<double>(linear.fine_rho_samples - 1);
  ASSERT_GT(step, 0.0);
  for (const RangingSample& s : sampled->samples) {
    const double i = (s.rho - lo) / step;
    EXPECT_NEAR(i, std::round(i), 1e-6) << s.rho;
    EXPECT_TRUE(s.rho >= lo && s.rho <= hi) << s.rho;
  }
}

// About a requested origin, with ranging finding nothing (its ranges start
// beyond the Earth's limit): Gauss refined by Herget about the Earth gives the
// geocentric truth; each later step's failure is refused with its own text.
TEST(IodTruth, OriginCentricGaussAndHergetWhenRangingFindsNothing) {
  const testing::GeocentricTrack g = testing::geocentric_track({0.0, 0.3, 0.6, 0.9, 1.2});
  std::vector<std::optional<math::Matrix<2>>> q(g.o.t.size());
  const IodInputs in{g.o.ra, g.o.dec, g.o.t, g.o.R, g.o.V, q};
  IodConfig config = testing::half_arcsecond();
  config.origin = Origin::Earth;
  config.ranging.rho_min_au = 1.0;
  const auto r = iod_per_origin(in, config, testing::ephemeris());
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  EXPECT_EQ(r->method, IodMethod::OriginCentric);
  EXPECT_EQ(r->state.origin, Origin::Earth);
  ASSERT_TRUE(r->triplet.has_value());
  const testing::State at = testing::propagate(g.truth[0], r->state.epoch.mjd_tdb() - g.o.t[0], testing::kGmEarthAu);
  EXPECT_LT(norm(r->state.position - at.r) / norm(at.r), 1e-6);
  EXPECT_LT(norm(r->state.velocity - at.v) / norm(at.v), 1e-6);

  const struct {
    const char* what;
    void (*change)(IodConfig&);
    const char* text;
  } refusals[] = {
      {"no Gauss triplet", [](IodConfig& c) { c.max_triplet_attempts = 0; },
       "all IOD methods failed: Earth-centric IOD failed: SR, Gauss, and Herget all unsuccessful"},
      {"Herget capped at one iteration", [](IodConfig& c) { c.herget.max_iterations = 1; },
       "all IOD methods failed: Earth-centric IOD: SR yielded no acceptable sample, Gauss converged but Herget "
       "refinement failed; no reduced-χ² gate available."},
      {"a gate no fit passes", [](IodConfig& c) { c.ranging.max_reduced_chi2 = -1.0; },
       "all IOD methods failed: Earth-centric IOD: SR yielded no acceptable sample, and Gauss + Herget converged to "
       "reduced χ² = 0.000 > acceptability threshold -1.000 (likely Gauss bad-root). Refusing to hand a poisoned "
       "seed to DC."},
  };
  for (const auto& c : refusals) {
    IodConfig changed = config;
    c.change(changed);
    const auto refused = iod_per_origin(in, changed, testing::ephemeris());
    ASSERT_FALSE(refused.has_value()) << c.what;
    EXPECT_EQ(to_string(refused.error()), c.text) << c.what;
  }
}

// Ranging about a requested origin spans arcs of up to 120 days whatever the
// configured limit, and no longer: with every sample admitted, a 119.5-day
// track is ranged about the Earth and a 150-day one is not.
TEST(IodTruth, OriginCentricRangingSpansAtMost120Days) {
  for (const double span : {119.5, 150.0}) {
    SCOPED_TRACE(span);
    const testing::GeocentricTrack g = testing::geocentric_track({0.0, span / 2.0, span});
    std::vector<std::optional<math::Matrix<2>>> q(3);
    const IodInputs in{g.o.ra, g.o.dec, g.o.t, g.o.R, g.o.V, q};
    IodConfig config = testing::half_arcsecond();
    config.max_triplet_attempts = 0;
    config.herget.max_solutions = 0;
    config.ranging.max_arc_days = -1.0;
    config.ranging.max_reduced_chi2 = kInfinity;
    config.origin = Origin::Earth;
    const auto r = iod_per_origin(in, config, testing::ephemeris());
    if (span > 120.0) {
      EXPECT_FALSE(r.has_value()) << "delivered by method " << static_cast<int>(r->method);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << to_string(r.error());
    EXPECT_EQ(r->method, IodMethod::SystematicRanging);
    EXPECT_EQ(r->state.origin, Origin::Earth);
  }
}

}  // namespace
}  // namespace korvanis::iod
