// The rules by which IOD picks its Lambert arcs, each on a synthetic arc: the
// observed (short-way) sense that recovers a retrograde orbit, the grid's
// drop rule, and whole revolutions for an orbit about the Earth that closes
// within its track.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "iod/arcs.h"
#include "iod/gauss.h"
#include "iod/herget.h"
#include "iod/synthetic.h"
#include "iod/vec.h"
#include "math/grid.h"

namespace korvanis::iod {
namespace {

using testing::kSigma;
using testing::max_prediction_error_arcsec;
using testing::Observations;
using testing::observe;
using testing::orbit_cases;
using testing::tracklets;
using testing::sights;
using testing::truth_state;

// The retrograde orbit (i = 150 degrees) at its true ranges: the observed arc
// fits the track to its noise, the prograde arc through the same two
// positions runs the long way round and misses by degrees. Gauss and the
// Herget grid then recover the orbit.
TEST(IodArcRules, RetrogradeOrbitFollowsTheObservedSense) {
  const auto c = orbit_cases()[3];
  ASSERT_EQ(c.name, "retrograde");
  const testing::State truth = truth_state(c);
  const Observations o = observe(truth, tracklets(3, 4.0, 3), kSigma, 31);
  const std::size_t n = o.t.size();
  const auto first = testing::propagate(truth, o.t[0] - testing::kEpoch0);
  const auto last = testing::propagate(truth, o.t[n - 1] - testing::kEpoch0);
  const double rho1 = norm(first.r - o.R[0]), rho2 = norm(last.r - o.R[n - 1]);
  EXPECT_EQ(observed_arc(first.r, last.r).direction, math::LambertDirection::Retrograde);

  const auto L = sights(o);
  const auto fit = herget_pair_cost(L, o.ra, o.dec, rho1, rho2, kGmSun, o.t, o.R, 100, 1e-12, Origin::Sun);
  ASSERT_TRUE(fit.has_value());
  // 2 (n - 2) residuals of 0.5" each: a chi2 near 14 (0.5")^2.
  EXPECT_LT(fit->chi2, 4.0 * 2 * (n - 2) * std::pow(kSigma * kArcsecond, 2));
  EXPECT_LT(cross(fit->state.position, fit->state.velocity)[2], 0.0);
  const auto prograde = math::kepler_state_f64(first.r, last.r, 100, o.t[n - 1] - o.t[0], kGmSun, 1e-12);
  ASSERT_TRUE(prograde.has_value());
  const IodState wrong{fit->state.epoch, Origin::Sun, first.r, prograde->v1};
  EXPECT_GT(max_prediction_error_arcsec(wrong, o), 3600.0);

  const auto h = herget_iod(o.ra, o.dec, o.t, o.R, kGmSun, HergetConfig{}, std::nullopt);
  ASSERT_TRUE(h.has_value());
  ASSERT_FALSE(h->empty());
  EXPECT_TRUE(h->front().converged);
  EXPECT_LT(max_prediction_error_arcsec(h->front().state, o), 6 * kSigma);
  const auto triplets = select_triplets(o.ra, o.dec, o.t, 30.0, 10);
  ASSERT_FALSE(triplets.empty());
  const auto& tr = triplets.front();
  const auto g = gauss_iod(kGmSun, {o.ra[tr[0]], o.ra[tr[1]], o.ra[tr[2]]}, {o.dec[tr[0]], o.dec[tr[1]], o.dec[tr[2]]},
                           {o.t[tr[0]], o.t[tr[1]], o.t[tr[2]]}, {o.R[tr[0]], o.R[tr[1]], o.R[tr[2]]}, GaussConfig{});
  ASSERT_TRUE(g.has_value()) << to_string(g.error());
  EXPECT_TRUE(g->converged);
}

// Every pair of the default grid over a main-belt track has its Lambert arc;
// the only pairs whose sums fail are arcs faster than any small body, which
// the speed limit drops anyway (their two-body propagation leaves the range
// of doubles). The limit is the excess speed of 100 km/s: kept just below,
// dropped just above. On the hyperbolic track (excess speed 11 km/s) the grid's best pair
// without the limit lies at the grid's far corner, 100 AU out at thousands of
// km/s; with it the grid refines to the orbit.
TEST(IodArcRules, GridDropsPairsByItsStatedRule) {
  const Observations belt = observe(truth_state(orbit_cases()[0]), tracklets(3, 4.0, 3), kSigma, 41);
  const auto L = sights(belt);
  const HergetConfig config;
  const auto grid = math::logspace(config.grid_samples, config.grid_rho_min_au, config.grid_rho_max_au);
  const std::size_t n = belt.t.size();
  int evaluated = 0;
  for (const double rho1 : grid)
    for (const double rho2 : grid) {
      const V3 r1 = belt.R[0] + rho1 * L[0], r2 = belt.R[n - 1] + rho2 * L[n - 1];
      const auto arc = math::kepler_state_f64(r1, r2, 100, belt.t[n - 1] - belt.t[0], kGmSun, 1e-12,
                                              observed_arc(r1, r2));
      ASSERT_TRUE(arc.has_value()) << to_string(arc.error());
      if (herget_pair_cost(L, belt.ra, belt.dec, rho1, rho2, kGmSun, belt.t, belt.R, 100, 1e-12, Origin::Sun))
        ++evaluated;
      else
        EXPECT_FALSE(plausible_arc(r1, arc->v1, kGmSun)) << rho1 << " " << rho2;
    }
  EXPECT_GT(evaluated, static_cast<int>(grid.size() * grid.size()) - 10);

  const double r = 1.0;
  for (const double kms : {99.0, 101.0}) {
    const double v_inf = kms / 1731.45683681;
    const double v = std::sqrt(v_inf * v_inf + 2.0 * kGmSun / r);
    EXPECT_EQ(plausible_arc({r, 0.0, 0.0}, {0.0, v, 0.0}, kGmSun), kms < 100.0) << kms;
  }

  const Observations hyper = observe(truth_state(orbit_cases()[5]), tracklets(3, 4.0, 3), kSigma, 43);
  const auto H = sights(hyper);
  const auto far = herget_pair_cost(H, hyper.ra, hyper.dec, 100.0, 100.0, kGmSun, hyper.t, hyper.R, 100, 1e-12,
                                    Origin::Sun);
  ASSERT_TRUE(far.has_value());
  EXPECT_FALSE(plausible_arc(far->state.position, far->state.velocity, kGmSun));
  const auto h = herget_iod(hyper.ra, hyper.dec, hyper.t, hyper.R, kGmSun, config, std::nullopt);
  ASSERT_TRUE(h.has_value());
  ASSERT_FALSE(h->empty());
  EXPECT_TRUE(h->front().converged);
  EXPECT_LT(max_prediction_error_arcsec(h->front().state, hyper), 6 * kSigma);
}

TEST(IodArcRules, RevolutionsOnlyWhereTheyFit) {
  // Two points of the unit circle 90 degrees apart: a_min = (2 + sqrt 2)/4.
  const V3 r1{1.0, 0.0, 0.0}, r2{0.0, 1.0, 0.0};
  const double a_min = (2.0 + std::sqrt(2.0)) / 4.0;
  const double period = 2.0 * std::numbers::pi * std::sqrt(a_min * a_min * a_min / kGmSun);
  EXPECT_EQ(revolutions_possible(r1, r2, 0.99 * period, kGmSun, 5), 0u);
  EXPECT_EQ(revolutions_possible(r1, r2, 2.5 * period, kGmSun, 5), 2u);
  EXPECT_EQ(revolutions_possible(r1, r2, 9.5 * period, kGmSun, 5), 5u);
  // Both senses of one revolution, and two branches of two senses for each of
  // the two revolution counts.
  EXPECT_EQ(candidate_arcs(r1, r2, 2.5 * period, kGmSun, 3).size(), 2u + 2u * 4u);
  EXPECT_EQ(candidate_arcs(r1, r2, 2.5 * period, kGmSun, 0).size(), 1u);

  // The retry asks for revolutions only of a bound orbit that closes within
  // the track: a circular orbit of period P over tracks of 0.9 P and 2.5 P,
  // and a hyperbolic one.
  const double gm = 8.887692445125634e-10;  // the Earth, AU^3/day^2
  const double a = 0.0008;
  const double v = std::sqrt(gm / a);
  const double p = 2.0 * std::numbers::pi * std::sqrt(a * a * a / gm);
  EXPECT_EQ(retry_revolutions({a, 0.0, 0.0}, {0.0, v, 0.0}, gm, 0.9 * p), 0u);
  EXPECT_EQ(retry_revolutions({a, 0.0, 0.0}, {0.0, v, 0.0}, gm, 1.5 * p), 2u);
  EXPECT_EQ(retry_revolutions({a, 0.0, 0.0}, {0.0, v, 0.0}, gm, 10.0 * p), kMostRetryRevolutions);
  EXPECT_EQ(retry_revolutions({a, 0.0, 0.0}, {0.0, 1.5 * v, 0.0}, gm, 10.0 * p), 0u);
}

// Objects on Earth orbits seen by an observer that turns with the Earth: one
// of period 4.8 days (a = 0.0008 AU, e = 0.1, i = 30 degrees) over 1.7
// revolutions; one of period 7.3 days (e = 0.4) over 1.1 revolutions from
// near apogee, where the first and last positions nearly coincide in direction
// and the revolution count hangs on both positions being where the ranges put
// them; and two that go the long way from their first to their last position,
// which only the other sense of the single-revolution arc follows. Herget
// seeded 5% off the true ranges finds each once revolutions are allowed;
// single-revolution arcs in the observed sense cannot fit the track.
TEST(IodArcRules, GeocentricTrackOfSeveralRevolutions) {
  const double gm = 8.887692445125634e-10;
  struct Case {
    double q, e, nu;
    std::vector<double> times;  // days from the first observation
    double observer_au = 4.2635e-5;  // the observer's distance from the Earth's centre: the Earth's radius
  };
  const std::vector<Case> cases = {
      {0.0008 * 0.9, 0.1, 0.3, tracklets(3, 4.0, 3)},
      {0.00063889509216067861, 0.4, 3.4, tracklets(3, 4.0, 3)},
      // 0.7 revolutions (period 6.4 days), the first and the last
      // observation alone: the last 238 degrees round from the first, the
      // long way, where the middle ones are 112 to 120 degrees round.
      {0.0008786082001058086, 0.1, 0.3, {0.0, 2.0, 2.0 + 40.0 / 1440.0, 2.0 + 80.0 / 1440.0, 4.5}},
      // 0.54 revolutions (period 7.4 days), 186 degrees round, seen from a
      // spacecraft on a 1-day orbit of radius 4e-4 AU that moves between the
      // first two sights, and between the last two, by most of the object's
      // distance: the sense of the arc is that of the positions at the first
      // and last sights alone.
      {0.0009656722631392873, 0.1, 0.3, {0.0, 2.5, 2.5 + 40.0 / 1440.0, 2.5 + 80.0 / 1440.0, 4.0}, 4e-4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q);
    const testing::State start =
        testing::conic_state(c.q, c.e, 30 * testing::kDeg, 40 * testing::kDeg, 60 * testing::kDeg, c.nu, false, gm);
    Observations o;
    for (const double dt : c.times) {
      const testing::State obj = testing::propagate(start, dt, gm);
      const double turn = 2.0 * std::numbers::pi * 1.0027 * dt;
      const V3 station{c.observer_au * 0.8 * std::cos(turn), c.observer_au * 0.8 * std::sin(turn),
                       c.observer_au * 0.6};
      double ra, dec;
      testing::angles(obj.r - station, ra, dec);
      o.ra.push_back(ra), o.dec.push_back(dec), o.ra_true.push_back(ra), o.dec_true.push_back(dec);
      o.t.push_back(testing::kEpoch0 + dt);
      o.R.push_back(station);
    }
    const std::size_t n = o.t.size();
    const double rho1 = norm(start.r - o.R[0]);
    const double rho2 = norm(testing::propagate(start, o.t[n - 1] - o.t[0], gm).r - o.R[n - 1]);
    HergetConfig config;
    config.origin = Origin::Earth;
    const std::pair seed{1.05 * rho1, 0.95 * rho2};

    const auto single = herget_iod(o.ra, o.dec, o.t, o.R, gm, config, seed);
    const bool single_fits = single.has_value() && !single->empty() && single->front().converged &&
                             max_prediction_error_arcsec(single->front().state, o, gm) < 1.0;
    EXPECT_FALSE(single_fits);

    config.max_revolutions = 3;
    const auto several = herget_iod(o.ra, o.dec, o.t, o.R, gm, config, seed);
    ASSERT_TRUE(several.has_value()) << to_string(several.error());
    ASSERT_EQ(several->size(), 1u);
    const auto& s = several->front();
    EXPECT_TRUE(s.converged);
    EXPECT_LT(max_prediction_error_arcsec(s.state, o, gm), 1e-3);
    EXPECT_NEAR(s.rho_first, rho1, 1e-8 * rho1);
    EXPECT_NEAR(s.rho_last, rho2, 1e-8 * rho2);

    // Unseeded, the range grid tries every pair on each revolution count and
    // keeps the best arc of each: the best solution is the same orbit.
    config.grid_rho_min_au = 0.5 * std::min(rho1, rho2);
    config.grid_rho_max_au = 2.0 * std::max(rho1, rho2);
    const auto scanned = herget_iod(o.ra, o.dec, o.t, o.R, gm, config, std::nullopt);
    ASSERT_TRUE(scanned.has_value()) << to_string(scanned.error());
    ASSERT_FALSE(scanned->empty());
    const auto& best = scanned->front();
    EXPECT_TRUE(best.converged);
    EXPECT_LT(max_prediction_error_arcsec(best.state, o, gm), 1e-3);
    EXPECT_NEAR(best.rho_first, rho1, 1e-8 * rho1);
    EXPECT_NEAR(best.rho_last, rho2, 1e-8 * rho2);
  }
}

// The sense of the observed arc comes from the positions at the first and the
// last sight alone. An object on a circular orbit of 1 AU inclined by 10
// degrees goes a quarter revolution, prograde; the observer jumps AUs between
// sights (nothing here ties it to a body), so that building either end from
// the neighbouring sight's observer or line of sight would turn the sense.
// At the true ranges the observed arc is the orbit and fits the middle sights
// exactly; the other sense misses them by degrees.
TEST(IodArcRules, ArcSenseFromTheEndSightsAlone) {
  const double incl = 10 * testing::kDeg, rate = std::sqrt(kGmSun);  // 1 AU circular: rad/day
  const auto object = [&](double dt) {
    const double u = rate * dt;
    return V3{std::cos(u), std::sin(u) * std::cos(incl), std::sin(u) * std::sin(incl)};
  };
  const double quarter = std::numbers::pi / 2.0 / rate;
  const std::vector<double> dts{0.0, 5.0, quarter - 6.0, quarter};
  Observations o;
  o.R = {V3{-3.0, 0.0, 0.0}, V3{-4.5, -8.0, 0.0}, V3{-8.0, -4.5, 0.0}, V3{0.0, std::cos(incl) - 4.0, std::sin(incl)}};
  for (std::size_t i = 0; i < dts.size(); ++i) {
    double ra, dec;
    testing::angles(object(dts[i]) - o.R[i], ra, dec);
    o.ra.push_back(ra), o.dec.push_back(dec), o.t.push_back(testing::kEpoch0 + dts[i]);
  }
  const V3 r1 = object(0.0), r2 = object(quarter);
  const double rho1 = norm(r1 - o.R[0]), rho2 = norm(r2 - o.R[3]);
  const auto L = sights(o);
  // The premise: each neighbour-built end turns the sense.
  using math::LambertDirection;
  EXPECT_EQ(math::short_way(r1, r2), LambertDirection::Prograde);
  const std::vector<std::pair<V3, V3>> neighbour_built{{o.R[1] + rho1 * L[0], r2}, {o.R[0] + rho1 * L[1], r2},
                                                       {r1, o.R[2] + rho2 * L[3]}, {r1, o.R[3] + rho2 * L[2]}};
  for (const auto& [a, b] : neighbour_built) EXPECT_EQ(math::short_way(a, b), LambertDirection::Retrograde);

  const auto fit = herget_pair_cost(L, o.ra, o.dec, rho1, rho2, kGmSun, o.t, o.R, 100, 1e-12, Origin::Sun);
  ASSERT_TRUE(fit.has_value()) << to_string(fit.error());
  EXPECT_EQ(fit->arc.direction, LambertDirection::Prograde);
  EXPECT_EQ(fit->arc.revolutions, 0u);
  EXPECT_LT(fit->chi2, 1e-20);  // squared radians over two middle sights
  const V3 v1{0.0, rate * std::cos(incl), rate * std::sin(incl)};
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_NEAR(fit->state.position[k], r1[k], 1e-12);
    EXPECT_NEAR(fit->state.velocity[k], v1[k], 1e-12);
  }

  // The refinement follows the observed sense as the ranges move and judges
  // its result on it; the grid's pairs take it too: both reach the orbit.
  HergetConfig config;
  const auto refined = herget_refine(L, o.ra, o.dec, {1.05 * rho1, 0.95 * rho2}, kGmSun, o.t, o.R, config);
  ASSERT_TRUE(refined.has_value()) << to_string(refined.error());
  EXPECT_TRUE(refined->converged);
  EXPECT_NEAR(refined->rho_first, rho1, 1e-8 * rho1);
  EXPECT_NEAR(refined->rho_last, rho2, 1e-8 * rho2);
  EXPECT_LT(refined->chi2, 1e-20);
  config.grid_rho_min_au = 0.5 * std::min(rho1, rho2);
  config.grid_rho_max_au = 2.0 * std::max(rho1, rho2);
  const auto scanned = herget_iod(o.ra, o.dec, o.t, o.R, kGmSun, config, std::nullopt);
  ASSERT_TRUE(scanned.has_value()) << to_string(scanned.error());
  ASSERT_FALSE(scanned->empty());
  EXPECT_TRUE(scanned->front().converged);
  EXPECT_NEAR(scanned->front().rho_first, rho1, 1e-8 * rho1);
  EXPECT_NEAR(scanned->front().rho_last, rho2, 1e-8 * rho2);

  // With one seed, the grid refines the pair of least sum on the observed arc;
  // one Gauss-Newton step keeps the result that of its seed.
  config.grid_samples = 20;
  config.max_seeds = config.max_solutions = 1;
  config.max_iterations = 1;
  std::pair<double, double> best_pair;
  double best_chi2 = config.max_seed_chi2;
  const auto grid = math::logspace(config.grid_samples, config.grid_rho_min_au, config.grid_rho_max_au);
  for (const double a : grid)
    for (const double b : grid) {
      const auto cost = herget_pair_cost(L, o.ra, o.dec, a, b, kGmSun, o.t, o.R, 100, 1e-12, Origin::Sun);
      if (cost && cost->chi2 < best_chi2 && plausible_arc(cost->state.position, cost->state.velocity, kGmSun))
        best_chi2 = cost->chi2, best_pair = {a, b};
    }
  const auto from_best = herget_refine(L, o.ra, o.dec, best_pair, kGmSun, o.t, o.R, config);
  ASSERT_TRUE(from_best.has_value()) << to_string(from_best.error());
  const auto one_seed = herget_iod(o.ra, o.dec, o.t, o.R, kGmSun, config, std::nullopt);
  ASSERT_TRUE(one_seed.has_value()) << to_string(one_seed.error());
  ASSERT_EQ(one_seed->size(), 1u);
  EXPECT_EQ(one_seed->front().rho_first, from_best->rho_first);
  EXPECT_EQ(one_seed->front().rho_last, from_best->rho_last);
  EXPECT_EQ(one_seed->front().iterations, from_best->iterations);
}

}  // namespace
}  // namespace korvanis::iod
