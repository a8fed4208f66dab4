// Gauss, Herget and systematic ranging on synthetic observations of the six
// orbit kinds, and the edge cases of each method.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <set>

#include "iod/gauss.h"
#include "iod/herget.h"
#include "iod/ranging.h"
#include "iod/synthetic.h"
#include "iod/two_body_jets.h"
#include "iod/vec.h"

namespace korvanis::iod {
namespace {

using testing::kSigma;
using testing::max_prediction_error_arcsec;
using testing::Observations;
using testing::observe;
using testing::orbit_cases;
using testing::tracklets;
using testing::truth_state;
using V3 = Vec3<double>;

constexpr double kFewSigmas = 6 * kSigma;  // what a recovered orbit may miss the truth by over its arc

Observations several_nights(const testing::OrbitCase& c, std::uint64_t seed) {
  return observe(truth_state(c), tracklets(3, 6.0, 3), kSigma, seed);
}

std::expected<GaussSolution, IodError> gauss_on(const Observations& o, const Triplet& tr,
                                                const GaussConfig& config = {}) {
  return gauss_iod(kGmSun, {o.ra[tr[0]], o.ra[tr[1]], o.ra[tr[2]]}, {o.dec[tr[0]], o.dec[tr[1]], o.dec[tr[2]]},
                   {o.t[tr[0]], o.t[tr[1]], o.t[tr[2]]}, {o.R[tr[0]], o.R[tr[1]], o.R[tr[2]]}, config);
}

// Which method recovers which orbit kind over three nights: every kind, now
// that Lambert arcs follow the observed sense and converge on every pair.
struct Expectation {
  const char* name;
  bool gauss_converges;
  bool herget_recovers;
};
constexpr Expectation kExpected[] = {
    {"main_belt", true, true},  {"near_earth", true, true},      {"jupiter_family_comet", true, true},
    {"retrograde", true, true}, {"near_equatorial", true, true}, {"hyperbolic", true, true},
};

TEST(IodMethods, RecoverTheSixOrbitKinds) {
  std::uint64_t seed = 11;
  const auto cases = orbit_cases();
  ASSERT_EQ(cases.size(), std::size(kExpected));
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const auto& c = cases[k];
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.name, kExpected[k].name);
    const Observations o = several_nights(c, ++seed);
    const auto triplets = select_triplets(o.ra, o.dec, o.t, 30.0, 10);
    ASSERT_FALSE(triplets.empty());
    const auto g = gauss_on(o, triplets.front());
    ASSERT_TRUE(g.has_value()) << to_string(g.error());
    EXPECT_EQ(g->converged, kExpected[k].gauss_converges);
    if (g->converged) {
      EXPECT_LT(max_prediction_error_arcsec(g->state, o), kFewSigmas);
    }

    const auto h = herget_iod(o.ra, o.dec, o.t, o.R, kGmSun, HergetConfig{}, std::nullopt);
    ASSERT_TRUE(h.has_value());
    if (kExpected[k].herget_recovers) {
      ASSERT_FALSE(h->empty());
      EXPECT_TRUE(h->front().converged);
      EXPECT_LT(max_prediction_error_arcsec(h->front().state, o), kFewSigmas);
      // Seeded from its own answer, Herget stays there.
      const auto again = herget_iod(o.ra, o.dec, o.t, o.R, kGmSun, HergetConfig{},
                                    std::pair{h->front().rho_first, h->front().rho_last});
      ASSERT_TRUE(again.has_value());
      EXPECT_NEAR(again->front().chi2, h->front().chi2, 1e-6 * h->front().chi2 + 1e-20);
    }

    // One night of five observations: ranging.
    const Observations night = observe(truth_state(c), tracklets(1, 1.0, 5), kSigma, ++seed);
    const auto r = systematic_ranging(night.ra, night.dec, night.t, night.R, night.V, RangingConfig{});
    ASSERT_TRUE(r.has_value()) << to_string(r.error());
    EXPECT_LT(max_prediction_error_arcsec(r->state, night), kFewSigmas);
    EXPECT_EQ(r->state.epoch.mjd, (night.t.front() + night.t.back()) / 2);
  }
}

TEST(IodMethods, TripletWindows) {
  const std::vector<double> dec(5, 0.1);
  const std::vector<double> ra{0.0, 0.1, 0.25, 0.3, 0.5};
  auto as_set = [](const std::vector<Triplet>& v) { return std::set<Triplet>(v.begin(), v.end()); };
  const std::vector<double> t5{0, 1, 2, 3, 4};
  EXPECT_EQ(as_set(select_triplets(std::span(ra).first(4), std::span(dec).first(4), std::span(t5).first(4), 30, 10)),
            (std::set<Triplet>{{0, 2, 3}, {1, 2, 3}}));
  EXPECT_EQ(as_set(select_triplets(ra, dec, t5, 30, 10)),
            (std::set<Triplet>{{0, 2, 4}, {0, 1, 4}, {0, 3, 4}, {1, 2, 3}, {1, 3, 4}, {2, 3, 4}}));
  EXPECT_EQ(select_triplets(ra, dec, t5, 30, 3).size(), 3u);
  // Eight observations, where a quarter of a window (8, 7, 6 and 5 wide from
  // the first four starts) is not a fifth of it: every triplet of every window.
  const std::vector<double> t8{0, 1, 2, 3, 4, 5, 6, 7};
  const std::vector<double> ra8{0.0, 0.1, 0.25, 0.3, 0.5, 0.55, 0.7, 0.8};
  const std::vector<double> dec8{0.1, 0.12, 0.1, 0.15, 0.1, 0.13, 0.11, 0.1};
  EXPECT_EQ(as_set(select_triplets(ra8, dec8, t8, 30, 100)),
            (std::set<Triplet>{{0, 4, 7}, {0, 2, 7}, {0, 6, 7}, {2, 4, 6},      // from 0: m = 8
                               {1, 4, 7}, {1, 2, 7}, {1, 6, 7},                  // from 1: m = 7, and {2, 4, 6}
                               {2, 5, 7}, {2, 3, 7}, {2, 6, 7}, {3, 5, 6},      // from 2: m = 6
                               {3, 5, 7}, {3, 4, 7}, {3, 6, 7}, {4, 5, 6},      // from 3: m = 5
                               {4, 6, 7}, {5, 6, 7}}));                         // from 4 and 5: one each
  EXPECT_TRUE(select_triplets(ra, dec, t5, 30, 0).empty());
  // No window of 1.5 days holds three observations a day apart.
  EXPECT_TRUE(select_triplets(ra, dec, t5, 1.5, 10).empty());
  // Equal scores (every line of sight on one small circle would give equal
  // volumes; identical triplet geometry here) keep ascending order.
  const std::vector<double> ra_eq{0.0, 0.2, 0.4, 0.6};
  const std::vector<double> dec_eq{0.0, 0.3, 0.0, 0.3};
  const std::vector<double> t4{0, 1, 2, 3};
  const auto tr = select_triplets(ra_eq, dec_eq, t4, 30, 10);
  ASSERT_EQ(tr.size(), 2u);
  EXPECT_EQ(tr[0], (Triplet{0, 2, 3}));
}

TEST(IodMethods, GaussEdgeCases) {
  const Observations o = several_nights(orbit_cases()[0], 3);
  // Three lines of sight in one plane through the origin.
  const auto coplanar = gauss_iod(kGmSun, {0.1, 0.2, 0.3}, {0.0, 0.0, 0.0}, {o.t[0], o.t[4], o.t[8]},
                                  {o.R[0], o.R[4], o.R[8]}, GaussConfig{});
  ASSERT_FALSE(coplanar.has_value());
  EXPECT_EQ(to_string(coplanar.error()), "degenerate geometry: line-of-sight vectors are nearly coplanar");
  GaussConfig none;
  none.max_iterations = 0;
  const auto first_guess = gauss_on(o, {0, 4, 8}, none);
  ASSERT_TRUE(first_guess.has_value());
  EXPECT_FALSE(first_guess->converged);
  EXPECT_EQ(first_guess->iterations, 0u);
  EXPECT_EQ(first_guess->state.epoch, time::Epoch::tdb(o.t[4]));
  // Parallel position and velocity: nothing to project on.
  EXPECT_EQ(lagrange_fg_by_projection({1, 1, 0}, {2, 2, 0}, {0, 1, 0}), (std::pair{1.0, 0.0}));
  EXPECT_EQ(lagrange_fg_by_projection({1, 0, 0}, {2, 0, 0}, {0, 1, 0}), (std::pair{1.0, 0.0}));
  // Nearly parallel: the two dominant axes still solve it.
  const auto [f, g] = lagrange_fg_by_projection({1, 0, 0}, {1, 1e-9, 0}, {3, 2e-9, 0});
  EXPECT_NEAR(f, 1.0, 1e-6);
  EXPECT_NEAR(g, 2.0, 1e-6);
  // A slow velocity, exactly parallel in the Gram determinant: the fallback's
  // threshold scales with the cross products (1e-16 here), so a determinant
  // of 2^-46 still solves; r is 3 r2 + 2 v2.
  const double p = 0x1p-7, q = 0x1p-47;
  const auto [fs, gs] = lagrange_fg_by_projection({1, 1, 0}, {p - q, p + q, 0}, {3 + 2 * (p - q), 3 + 2 * (p + q), 0});
  EXPECT_NEAR(fs, 3.0, 1e-3);
  EXPECT_NEAR(gs, 2.0, 1e-3);
  // Ten microradians apart at 0.01 AU/day: the Gram determinant, 8e-11 of
  // |r2|²|v2|², is judged against that product and solves, where the two
  // dominant axes alone (x and z) could not; r is 3 r2 + 2 v2.
  const auto [fp, gp] =
      lagrange_fg_by_projection({1, 0, 0.5}, {0.01, 1e-7, 0.005}, {3 + 2 * 0.01, 2 * 1e-7, 1.5 + 2 * 0.005});
  EXPECT_NEAR(fp, 3.0, 1e-3);
  EXPECT_NEAR(gp, 2.0, 1e-3);
  // A Gram determinant exactly 1e-14 of |r2|²|v2|² (2^-47 against a
  // product of 0.71..., found by search; every product here is exact) still
  // projects: r = y lies off the plane of x and (0, 1, 1), whose least-squares
  // point (0, 1/2, 1/2) is g v2 with g = 2^23 (the two dominant axes alone
  // would give 2^24 and miss z by 1).
  const double pb = 0x1.af956f3f59a76p-1, qb = 0x1p-24;
  ASSERT_EQ((pb * pb + qb * qb + qb * qb) - pb * pb, 1e-14 * (pb * pb + qb * qb + qb * qb));
  const auto [fb, gb] = lagrange_fg_by_projection({1, 0, 0}, {pb, qb, qb}, {0, 1, 0});
  EXPECT_EQ(gb, 0x1p23);
  EXPECT_EQ(fb, -pb * 0x1p23);
}

TEST(IodMethods, OriginGaussRefusesTheSun) {
  kernels::EphemerisData empty(kernels::SPKSet{}, kernels::GmTable{});
  const std::vector<double> x{0.0, 0.1, 0.2};
  const std::vector<V3> r(3, V3{1, 0, 0});
  const auto sun = try_origin_gauss(Origin::Sun, x, x, x, r, IodConfig{}, empty);
  ASSERT_FALSE(sun.has_value());
  EXPECT_EQ(to_string(sun.error()),
            "all IOD methods failed: try_origin_gauss called with Origin::Sun — use the heliocentric path instead");
  const auto earth = try_origin_gauss(Origin::Earth, x, x, x, r, IodConfig{}, empty);
  ASSERT_FALSE(earth.has_value());
  EXPECT_EQ(to_string(earth.error()), "all IOD methods failed: Earth GM not available");
}

// About a body (origin Earth: no Lambert passes, the first estimate stands)
// on noise-free angles of a geocentric conic from a site turning with the
// Earth: the three ranges put the object on the truth and the Herrick-Gibbs
// velocity through them follows it.
TEST(IodMethods, GaussAboutABodyPlacesAllThreeObservations) {
  const double gm_earth = 398600.435436 / std::pow(149597870.7, 3) * 86400.0 * 86400.0;
  const testing::State truth =
      testing::conic_state(0.0028, 0.2, 30 * testing::kDeg, 10 * testing::kDeg, 40 * testing::kDeg, 0.5, false, gm_earth);
  const double site = 6378.137 / 149597870.7;
  std::array<double, 3> ra{}, dec{}, t{};
  std::array<V3, 3> sites{};
  std::array<testing::State, 3> at{};
  for (std::size_t k = 0; k < 3; ++k) {
    t[k] = testing::kEpoch0 + 0.3 * static_cast<double>(k);
    const double spin = 2.0 * std::numbers::pi * 1.00273781 * 0.3 * static_cast<double>(k);
    sites[k] = V3{site * std::cos(spin), site * std::sin(spin), 0.0};
    at[k] = testing::propagate(truth, t[k] - testing::kEpoch0, gm_earth);
    testing::angles(at[k].r - sites[k], ra[k], dec[k]);
  }
  GaussConfig config;
  config.origin = Origin::Earth;
  const auto g = gauss_iod(gm_earth, ra, dec, t, sites, config);
  ASSERT_TRUE(g.has_value()) << to_string(g.error());
  EXPECT_EQ(g->state.epoch, time::Epoch::tdb(t[1]));
  // Measured: 1.2e-7 and 1.0e-4 of the truth's distance and speed.
  EXPECT_LT(norm(g->state.position - at[1].r) / norm(at[1].r), 1e-5);
  EXPECT_LT(norm(g->state.velocity - at[1].v) / norm(at[1].v), 1e-3);
}

// An object behind the first or the last observer: reversing that line of
// sight (ra + 180 degrees, -dec) leaves the same geometry with that one range
// negated, which Gauss must refuse rather than place on the wrong side, about
// the Sun (after its Lambert passes) as about a body (on the first estimate)
// and for every root of the polynomial. Each origin's untouched triplet is
// placed on the truth.
TEST(IodMethods, GaussRefusesANegativeRange) {
  const double gm_earth = 398600.435436 / std::pow(149597870.7, 3) * 86400.0 * 86400.0;
  const double radius = 6378.137 / 149597870.7;
  struct Geometry {
    const char* name;
    Origin origin;
    double mu;
    std::array<double, 3> ra, dec, t;
    std::array<V3, 3> R;
    V3 middle;
  };
  std::vector<Geometry> geometries;
  {
    Geometry g{"Sun", Origin::Sun, kGmSun, {}, {}, {}, {}, {}};
    const Observations o = observe(truth_state(orbit_cases()[0]), tracklets(3, 6.0, 1), 0.0, 1);
    for (std::size_t k = 0; k < 3; ++k) g.ra[k] = o.ra[k], g.dec[k] = o.dec[k], g.t[k] = o.t[k], g.R[k] = o.R[k];
    g.middle = testing::propagate(truth_state(orbit_cases()[0]), 6.0).r;
    geometries.push_back(g);
  }
  {
    Geometry g{"Earth", Origin::Earth, gm_earth, {}, {}, {}, {}, {}};
    const testing::State truth = testing::conic_state(0.0028, 0.2, 30 * testing::kDeg, 10 * testing::kDeg,
                                                      40 * testing::kDeg, 0.5, false, gm_earth);
    for (std::size_t k = 0; k < 3; ++k) {
      g.t[k] = testing::kEpoch0 + 0.3 * static_cast<double>(k);
      const double spin = 2.0 * std::numbers::pi * 1.00273781 * 0.3 * static_cast<double>(k);
      g.R[k] = V3{radius * std::cos(spin), radius * std::sin(spin), 0.0};
      const V3 at = testing::propagate(truth, g.t[k] - testing::kEpoch0, gm_earth).r;
      testing::angles(at - g.R[k], g.ra[k], g.dec[k]);
      if (k == 1) g.middle = at;
    }
    geometries.push_back(g);
  }
  for (const Geometry& g : geometries) {
    for (const int reversed : {-1, 0, 2}) {
      SCOPED_TRACE(std::string(g.name) + ", reversed " + std::to_string(reversed));
      std::array<double, 3> ra = g.ra, dec = g.dec;
      if (reversed >= 0) {
        ra[reversed] += std::numbers::pi;
        dec[reversed] = -dec[reversed];
      }
      GaussConfig config;
      config.origin = g.origin;
      const auto one = gauss_iod(g.mu, ra, dec, g.t, g.R, config);
      const auto all = gauss_iod_all_roots(g.mu, ra, dec, g.t, g.R, config);
      if (reversed >= 0) {
        ASSERT_FALSE(one.has_value()) << "delivered at " << one->state.position[0];
        EXPECT_EQ(one.error().kind, IodError::Kind::NegativeSlantRange);
        EXPECT_TRUE(all.empty());
        continue;
      }
      ASSERT_TRUE(one.has_value()) << to_string(one.error());
      // Measured: 3e-6 (Sun, six days apart) and 1.2e-7 (Earth) of the distance.
      EXPECT_LT(norm(one->state.position - g.middle) / norm(g.middle), 1e-4);
      ASSERT_FALSE(all.empty());
      double nearest = 1e9;
      for (const GaussSolution& root : all) nearest = std::fmin(nearest, norm(root.state.position - g.middle));
      EXPECT_LT(nearest / norm(g.middle), 1e-3);
    }
  }
}

// A range that only a Lambert pass drives to zero or below, after a first
// estimate with three positive ranges: the pass must refuse, not go on with
// the object on or behind the observer. (1) Observers in the plane of the
// first and last lines of sight (dec 0, z = 0), the middle one out of it: the
// pass's middle range has a numerator of exactly zero. (2) A nearly circular
// polar orbit at 1.36 AU over 23 days, whose third pass turns the first
// range negative while the others stay positive.
TEST(IodMethods, GaussRefusesARangeALambertPassMakesNonPositive) {
  struct Case {
    const char* name;
    std::array<double, 3> ra, dec, t;
    std::array<V3, 3> R;
  };
  std::vector<Case> cases;
  const double th = 0.26;
  cases.push_back({"zero middle range",
                   {0.23, 0.65, 0.70},
                   {0.0, -0.42, 0.0},
                   {60000.0, 60010.0, 60020.0},
                   {V3{1, 0, 0}, V3{std::cos(th), std::sin(th), 0}, V3{std::cos(2 * th), std::sin(2 * th), 0}}});
  {
    const testing::State truth = testing::conic_state(1.361, 0.021, 88.5 * testing::kDeg, 48.6 * testing::kDeg,
                                                      29.7 * testing::kDeg, 11.8 * testing::kDeg, true);
    const Observations o = observe(truth, {0.0, 11.308, 22.616}, 0.0, 1);
    cases.push_back({"negative first range", {o.ra[0], o.ra[1], o.ra[2]}, {o.dec[0], o.dec[1], o.dec[2]},
                     {o.t[0], o.t[1], o.t[2]}, {o.R[0], o.R[1], o.R[2]}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GaussConfig none;
    none.max_iterations = 0;
    const auto first = gauss_iod(kGmSun, c.ra, c.dec, c.t, c.R, none);
    ASSERT_TRUE(first.has_value()) << to_string(first.error());
    EXPECT_GT(dot(first->state.position - c.R[1], line_of_sight(c.ra[1], c.dec[1])), 0.0);
    const auto refined = gauss_iod(kGmSun, c.ra, c.dec, c.t, c.R, GaussConfig{});
    ASSERT_FALSE(refined.has_value()) << "delivered at " << norm(refined->state.position) << " AU";
    EXPECT_EQ(to_string(refined.error()), "negative slant range: object behind observer");
  }
}

TEST(IodMethods, HergetEdgeCases) {
  const Observations o = several_nights(orbit_cases()[0], 5);
  const auto two = herget_iod(std::span(o.ra).first(2), std::span(o.dec).first(2), std::span(o.t).first(2),
                              std::span(o.R).first(2), kGmSun, HergetConfig{}, std::nullopt);
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(to_string(two.error()), "need at least 3 observations, got 2");

  HergetConfig still;
  still.max_iterations = 0;
  const auto seeded = herget_iod(o.ra, o.dec, o.t, o.R, kGmSun, still, std::pair{1.5, 1.6});
  ASSERT_TRUE(seeded.has_value());
  ASSERT_EQ(seeded->size(), 1u);
  const auto& s = seeded->front();
  EXPECT_EQ(s.iterations, 0u);
  EXPECT_FALSE(s.converged);
  EXPECT_EQ(s.eigen_max, 0.0);
  EXPECT_EQ(s.eigen_min, 0.0);
  EXPECT_EQ(s.rho_first, 1.5);
  const auto cost = herget_pair_cost(testing::sights(o), o.ra, o.dec, 1.5, 1.6, kGmSun, o.t, o.R, 100, 1e-12, Origin::Sun);
  ASSERT_TRUE(cost.has_value());
  EXPECT_EQ(s.chi2, cost->chi2);
  EXPECT_EQ(s.state, cost->state);
  EXPECT_EQ(s.reduced_chi2, s.chi2 / (2 * 9 - 6));

  const auto tiny = herget_iod(o.ra, o.dec, o.t, o.R, kGmSun, still, std::pair{4e-5, 1.6});
  ASSERT_FALSE(tiny.has_value());
  EXPECT_EQ(to_string(tiny.error()), "negative slant range: object behind observer");

  HergetConfig none;
  none.max_solutions = 0;
  const auto empty = herget_iod(o.ra, o.dec, o.t, o.R, kGmSun, none, std::nullopt);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// The eigenvalues Herget reports are those of its normal matrix JᵀJ. On
// noise-free observations the residuals vanish at the solution, so JᵀJ is half
// the Hessian of χ² over the two ranges there, taken here by central
// differences of the pair cost.
TEST(IodMethods, HergetEigenvaluesAreThoseOfTheChiSquareHessian) {
  const auto cases = orbit_cases();
  for (std::size_t k : {0u, 1u}) {
    const auto& c = cases[k];
    SCOPED_TRACE(c.name);
    const Observations o = observe(truth_state(c), tracklets(3, 6.0, 3), 0.0, 3);
    const auto h = herget_iod(o.ra, o.dec, o.t, o.R, kGmSun, HergetConfig{}, std::nullopt);
    ASSERT_TRUE(h.has_value());
    ASSERT_FALSE(h->empty());
    const HergetSolution& s = h->front();
    ASSERT_TRUE(s.converged);
    const auto los = testing::sights(o);
    const auto chi2 = [&](double r1, double r2) {
      const auto cost = herget_pair_cost(los, o.ra, o.dec, r1, r2, kGmSun, o.t, o.R, 100, 1e-12, Origin::Sun);
      EXPECT_TRUE(cost.has_value());
      return cost ? cost->chi2 : std::nan("");
    };
    const double r1 = s.rho_first, r2 = s.rho_last, d1 = 1e-5 * r1, d2 = 1e-5 * r2;
    const double c0 = chi2(r1, r2);
    const double h11 = (chi2(r1 + d1, r2) - 2 * c0 + chi2(r1 - d1, r2)) / (d1 * d1) / 2;
    const double h22 = (chi2(r1, r2 + d2) - 2 * c0 + chi2(r1, r2 - d2)) / (d2 * d2) / 2;
    const double h12 =
        (chi2(r1 + d1, r2 + d2) - chi2(r1 + d1, r2 - d2) - chi2(r1 - d1, r2 + d2) + chi2(r1 - d1, r2 - d2)) /
        (4 * d1 * d2) / 2;
    const double mean = (h11 + h22) / 2, root = std::hypot((h11 - h22) / 2, h12);
    EXPECT_NEAR(s.eigen_max, mean + root, 1e-4 * (mean + root));
    EXPECT_NEAR(s.eigen_min, mean - root, 1e-3 * (mean - root) + 1e-6 * (mean + root));
    EXPECT_GT(s.eigen_min, 0.0);
  }
}

Observations one_night(std::uint64_t seed) { return observe(truth_state(orbit_cases()[1]), tracklets(1, 1, 5), kSigma, seed); }

TEST(IodMethods, RangingEdgeCases) {
  const Observations o = one_night(9);
  auto run = [&](const RangingConfig& config, std::size_t n = 5) {
    return sample_admissible_region(std::span(o.ra).first(n), std::span(o.dec).first(n), std::span(o.t).first(n),
                                    std::span(o.R).first(n), std::span(o.V).first(n), kGmSun, config);
  };
  const auto one = run(RangingConfig{}, 1);
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(to_string(one.error()), "need at least 3 observations, got 1");
  const auto two = run(RangingConfig{}, 2);
  ASSERT_TRUE(two.has_value());
  for (const auto& s : two->samples) EXPECT_EQ(s.reduced_chi2, s.chi2);

  const std::string no_root = "no positive real root for r₂";
  Observations long_arc = o;
  long_arc.t.back() = long_arc.t.front() + 30.5;
  const auto too_long = sample_admissible_region(long_arc.ra, long_arc.dec, long_arc.t, long_arc.R, long_arc.V,
                                                 kGmSun, RangingConfig{});
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(to_string(too_long.error()), no_root);
  Observations same_time = o;
  std::fill(same_time.t.begin(), same_time.t.end(), o.t[0]);
  const auto singular = sample_admissible_region(same_time.ra, same_time.dec, same_time.t, same_time.R, same_time.V,
                                                 kGmSun, RangingConfig{});
  ASSERT_FALSE(singular.has_value());
  EXPECT_EQ(to_string(singular.error()), no_root);
  for (double amin : {100.0, 200.0, 0.0, -1.0}) {
    RangingConfig inverted;
    inverted.min_semi_major_axis_au = amin;
    const auto none = run(inverted);
    ASSERT_FALSE(none.has_value()) << amin;
    EXPECT_EQ(to_string(none.error()), no_root);
  }

  RangingConfig no_fine;
  no_fine.fine_rho_samples = 0;
  const auto empty = run(no_fine);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->samples.empty());
  EXPECT_EQ(empty->n_evaluated, 0u);
  const auto fails = systematic_ranging(o.ra, o.dec, o.t, o.R, o.V, no_fine);
  ASSERT_FALSE(fails.has_value());
  EXPECT_EQ(to_string(fails.error()), no_root);
  const auto wrapped = systematic_ranging(one_night(2).ra, o.dec, o.t, o.R, o.V, [] {
    RangingConfig c;
    c.max_arc_days = -1;
    return c;
  }());
  ASSERT_FALSE(wrapped.has_value());
  EXPECT_EQ(to_string(wrapped.error()), "all IOD methods failed: systematic ranging: " + no_root);

  RangingConfig single;
  single.coarse_rho_samples = 1;
  single.rho_dot_samples = 1;
  single.fine_rho_samples = 3;
  single.rho_max_au = 0.4;
  const auto mid = run(single);
  ASSERT_TRUE(mid.has_value());
  ASSERT_EQ(mid->region.rho.size(), 1u);
  EXPECT_EQ(mid->region.rho[0], (0.001 + 0.4) / 2);
  EXPECT_EQ(mid->n_evaluated, 3u);  // one range-rate node per fine node
  // With an active inner limit, one node in the middle of each side band.
  single.min_semi_major_axis_au = 0.9;
  single.coarse_rho_samples = 200;
  const auto banded = run(single);
  ASSERT_TRUE(banded.has_value());
  const bool any_band = std::any_of(banded->region.rho_dot_inner_min.begin(), banded->region.rho_dot_inner_min.end(),
                                    [](double v) { return !std::isnan(v); });
  EXPECT_TRUE(any_band);
  EXPECT_GT(banded->n_evaluated, 3u);  // a banded range gets two range-rate nodes
  EXPECT_LE(banded->n_evaluated, 6u);
}

// A ranging node flung by a Gauss-Newton step onto a strongly hyperbolic
// state near the Earth (alpha = -143 /AU): the cold start climbs down the
// exponential branch for hundreds of evaluations; the hinted solve, from a
// hint far off or from the hyperbolic first guess, tried first or second,
// lands on the same anomaly.
TEST(IodMethods, HintedKeplerSolveMatchesTheColdOne) {
  using J = math::Jet1<4>;
  const math::Vec3<J> r0{J(0.98348085571730171), J(0.0), J(0.0)};
  const double vr = -0.18998054623961949 / 0.98348085571730171;
  const double vt = std::sqrt(0.20725975191719839 * 0.20725975191719839 - vr * vr);
  const math::Vec3<J> v0{J(vr), J(vt), J(0.0)};
  const double dt = -13.625;
  const auto cold_root = math::solve_universal_kepler(0.98348085571730171, 0.20725975191719839,
                                                      -0.18998054623961949, dt, kGmSun);
  ASSERT_TRUE(cold_root.has_value());
  EXPECT_GT(cold_root->iterations, 300u);
  const auto cold = two_body_position_jet<4>(r0, v0, dt, kGmSun);
  ASSERT_TRUE(cold.has_value());
  const TwoBodyJetStart<4> start(r0, v0, kGmSun);
  for (const bool guess_first : {false, true})
    for (const double hint : {std::nan(""), -0.2, 5.0}) {
      double chi = hint;
      const auto warm = two_body_position_jet<4>(start, dt, &chi, guess_first);
      ASSERT_TRUE(warm.has_value()) << hint << " " << guess_first;
      EXPECT_NEAR(chi, cold_root->chi, 1e-14 * std::fabs(cold_root->chi)) << hint << " " << guess_first;
      for (int c = 0; c < 3; ++c) EXPECT_NEAR((*warm)[c].value(), (*cold)[c].value(), 1e-12) << hint;
    }
}

// The passes of a node start their Kepler solves from the pass before (or,
// for a node flung onto a strongly hyperbolic state, from the hyperbolic first
// guess, which these arcs reach on every orbit kind below); the cold start is
// the reference. Samples that fit the arc (reduced chi-square
// below 1e-4 rad^2, residuals under about half a degree) are the same nodes in
// the same order with the same states to rounding. Nodes whose steps fling
// them off every orbit the arc allows are chaotic under any rounding and are
// left out of the comparison.
TEST(IodMethods, RangingWarmKeplerStartKeepsTheSamples) {
  RangingConfig config;
  config.fine_rho_samples = 12;
  config.rho_dot_samples = 12;
  for (const std::size_t kind : {0u, 1u, 5u}) {
    const auto c = orbit_cases()[kind];  // a copy: the list is a temporary
    const Observations o = observe(truth_state(c), tracklets(5, 4.0, 4), kSigma, 7);
    const auto warm = sample_admissible_region(o.ra, o.dec, o.t, o.R, o.V, kGmSun, config, 1);
    const auto cold =
        sample_admissible_region(o.ra, o.dec, o.t, o.R, o.V, kGmSun, config, 1, KeplerStart::Cold);
    ASSERT_TRUE(warm.has_value() && cold.has_value()) << c.name;
    const auto fitting = [](const RangingResult& r) {
      std::vector<RangingSample> out;
      for (const auto& s : r.samples)
        if (s.reduced_chi2 < 1e-4) out.push_back(s);
      return out;
    };
    const auto w = fitting(*warm), k = fitting(*cold);
    ASSERT_EQ(w.size(), k.size()) << c.name;
    ASSERT_FALSE(w.empty()) << c.name;
    for (std::size_t i = 0; i < w.size(); ++i) {
      ASSERT_EQ(w[i].rho, k[i].rho) << c.name << " " << i;
      ASSERT_EQ(w[i].rho_dot, k[i].rho_dot) << c.name << " " << i;
      EXPECT_NEAR(w[i].chi2, k[i].chi2, 1e-12 * k[i].chi2) << c.name << " " << i;
      for (int a = 0; a < 3; ++a) {
        EXPECT_NEAR(w[i].state.position[a], k[i].state.position[a], 1e-12 * norm(k[i].state.position));
        EXPECT_NEAR(w[i].state.velocity[a], k[i].state.velocity[a], 1e-12 * norm(k[i].state.velocity));
      }
    }
  }
}

// A stricter acceptance gate keeps exactly the samples below it, whether the
// last pass of a node ran to its end or stopped at the gate.
TEST(IodMethods, RangingGateKeepsTheSamplesBelowIt) {
  RangingConfig config;
  config.fine_rho_samples = 10;
  config.rho_dot_samples = 10;
  const Observations o = observe(truth_state(orbit_cases()[1]), tracklets(4, 3.0, 3), kSigma, 11);
  const auto all = sample_admissible_region(o.ra, o.dec, o.t, o.R, o.V, kGmSun, config, 1);
  ASSERT_TRUE(all.has_value());
  std::vector<double> chi2;
  for (const auto& s : all->samples) chi2.push_back(s.reduced_chi2);
  ASSERT_GT(chi2.size(), 4u);
  for (const double gate : {chi2[0], chi2[chi2.size() / 2], chi2.back()}) {
    config.max_reduced_chi2 = gate;
    const auto gated = sample_admissible_region(o.ra, o.dec, o.t, o.R, o.V, kGmSun, config, 1);
    ASSERT_TRUE(gated.has_value());
    std::vector<RangingSample> want;
    for (const auto& s : all->samples)
      if (s.reduced_chi2 < gate) want.push_back(s);
    ASSERT_EQ(gated->samples.size(), want.size()) << gate;
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(gated->samples[i].state, want[i].state) << i;
      EXPECT_EQ(gated->samples[i].chi2, want[i].chi2) << i;
    }
  }
}

TEST(IodMethods, RangingFitsAcrossZeroRightAscension) {
  Observations o = one_night(4);
  // Rotate the track so that it crosses ra = 0 in the middle of the night.
  const double shift = -0.5 * (o.ra[1] + o.ra[2]);
  auto rotate = [&](V3 v) {
    const double c = std::cos(shift), s = std::sin(shift);
    return V3{c * v[0] - s * v[1], s * v[0] + c * v[1], v[2]};
  };
  for (std::size_t i = 0; i < o.t.size(); ++i) {
    o.ra[i] = std::fmod(o.ra[i] + shift + 4 * std::numbers::pi, 2 * std::numbers::pi);
    o.R[i] = rotate(o.R[i]);
    o.V[i] = rotate(o.V[i]);
  }
  ASSERT_GT(std::fabs(o.ra.front() - o.ra.back()), 3.0);  // the numbers jump by nearly 2 pi
  const auto r = sample_admissible_region(o.ra, o.dec, o.t, o.R, o.V, kGmSun, RangingConfig{});
  ASSERT_TRUE(r.has_value());
  EXPECT_GE(r->attributable.ra, 0.0);
  EXPECT_LT(r->attributable.ra, 2 * std::numbers::pi);
  EXPECT_LT(std::fabs(r->attributable.ra_rate), 0.1);
  ASSERT_FALSE(r->samples.empty());
}

// Herrick-Gibbs on exact positions of a geocentric orbit (a = 85,000 km,
// e = 0.3), unequally spaced, against the two-body velocity: its error falls
// as the fourth power of the spacing (about 16 times per halving; a wrong
// gravity term leaves a second-order error, 4 times). Positions at the
// centre give none.
TEST(IodMethods, HerrickGibbsVelocityIsFourthOrder) {
  const double mu = 398600.435436 * kernels::kGmScaleAuDay;
  const testing::State s0 = testing::conic_state(4e-4, 0.3, 30 * testing::kDeg, 20 * testing::kDeg,
                                                 50 * testing::kDeg, 0.7, false, mu);
  auto relative_error = [&](double h) {
    const std::array<double, 3> t{0.0, h, 2.3 * h};
    std::array<V3, 3> r;
    for (int m = 0; m < 3; ++m) r[m] = testing::propagate(s0, t[m], mu).r;
    const V3 truth = testing::propagate(s0, t[1], mu).v;
    const auto v = herrick_gibbs_velocity(mu, t, r);
    EXPECT_TRUE(v.has_value());
    return v ? norm(*v - truth) / norm(truth) : 1.0;
  };
  const double coarse = relative_error(0.02), fine = relative_error(0.01);
  EXPECT_LT(coarse, 1e-5);
  EXPECT_GT(coarse / fine, 12.0);
  EXPECT_LT(coarse / fine, 20.0);
  EXPECT_FALSE(herrick_gibbs_velocity(mu, {0.0, 0.01, 0.02}, {V3{1e-4, 0, 0}, V3{0, 0, 0}, V3{0, 1e-4, 0}}));
  // The floor is 1e-30 AU itself: a position that far out still gives a
  // velocity, one just inside it none.
  for (const double x : {1e-30, 1.5e-30}) {
    EXPECT_TRUE(herrick_gibbs_velocity(mu, {0.0, 0.01, 0.02}, {V3{1e-4, 0, 0}, V3{0, x, 0}, V3{0, 1e-4, 0}}))
        << x;
  }
  EXPECT_FALSE(herrick_gibbs_velocity(mu, {0.0, 0.01, 0.02},
                                      {V3{1e-4, 0, 0}, V3{0, std::nextafter(1e-30, 0.0), 0}, V3{0, 1e-4, 0}}));
}

// The attributable of a noiseless night at declination +74 degrees, where a
// change of right ascension moves the object only cos δ = 0.27 of it on the
// sky: its angles and rates are the true geometric ones at the arc's middle
// (the rates to 1e-5), and its covariance is the unit-weight line fit's, the
// right-ascension block divided by cos² of the mean declination.
TEST(IodMethods, RangingAttributableAtHighDeclination) {
  const testing::State earth0 = testing::earth_at(testing::kEpoch0);
  const double a = 1.0, d = 1.3;
  const V3 u{std::cos(d) * std::cos(a), std::cos(d) * std::sin(a), std::sin(d)};
  testing::State truth;
  truth.r = earth0.r + 0.3 * u;
  truth.v = earth0.v + V3{0.004, -0.006, 0.002};
  const std::vector<double> offsets = tracklets(1, 1.0, 5);
  const Observations o = observe(truth, offsets, 1e-9, 1);
  const auto r = sample_admissible_region(o.ra, o.dec, o.t, o.R, o.V, kGmSun, RangingConfig{});
  ASSERT_TRUE(r.has_value());
  const Attributable& att = r->attributable;

  const double t_ref = (o.t.front() + o.t.back()) / 2.0;
  const testing::State obj = testing::propagate(truth, t_ref - testing::kEpoch0);
  const testing::State observer = testing::earth_at(t_ref);
  const V3 p = obj.r - observer.r, w = obj.v - observer.v;
  const double s2 = p[0] * p[0] + p[1] * p[1], rho2 = s2 + p[2] * p[2];
  const double ra_rate = (p[0] * w[1] - p[1] * w[0]) / s2;
  const double dec_rate = (w[2] * s2 - p[2] * (p[0] * w[0] + p[1] * w[1])) / (rho2 * std::sqrt(s2));
  double ra, dec;
  testing::angles(p, ra, dec);
  ASSERT_GT(dec, 1.28);
  // A straight line through a curving track is off by its curvature times the
  // mean squared time offset at the middle (about 1 arcsec here), not in slope.
  EXPECT_NEAR(att.ra, ra, 1e-5);
  EXPECT_NEAR(att.dec, dec, 1e-5);
  EXPECT_NEAR(att.ra_rate, ra_rate, 1e-5 * std::fabs(ra_rate));
  EXPECT_NEAR(att.dec_rate, dec_rate, 1e-5 * std::fabs(ra_rate));

  double mean_dec = 0.0, st = 0.0, stt = 0.0;
  for (std::size_t i = 0; i < o.t.size(); ++i) {
    mean_dec += o.dec[i] / static_cast<double>(o.t.size());
    st += o.t[i] - t_ref;
    stt += (o.t[i] - t_ref) * (o.t[i] - t_ref);
  }
  const double n = static_cast<double>(o.t.size()), det = n * stt - st * st;
  const double k2 = std::cos(mean_dec) * std::cos(mean_dec);
  const double expected[16] = {stt / det / k2, 0.0, -st / det / k2, 0.0,     0.0, stt / det, 0.0, -st / det,
                               -st / det / k2, 0.0, n / det / k2,   0.0,     0.0, -st / det, 0.0, n / det};
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(att.covariance[i], expected[i], 1e-9 * std::fabs(expected[i]) + 1e-12) << i;
}

}  // namespace
}  // namespace korvanis::iod
