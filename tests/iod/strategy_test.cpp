// The per-origin strategy's rules and the display texts of the IOD errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "coords/origin_shift.h"
#include "iod/driver_inputs.h"
#include "iod/gauss.h"
#include "iod/strategy.h"
#include "iod/synthetic.h"
#include "kernels/spk.h"

namespace korvanis::iod {
namespace {

using V3 = Vec3<double>;

TEST(IodErrorText, FillsItsPlaceholders) {
  const struct {
    IodError error;
    const char* text;
  } cases[] = {
      {IodError::insufficient_curvature(0.04, 3, 5, 0.456),
       "insufficient curvature: S/N 0.0 < 3.0 (5 obs over 0.46 days) — track too linear for Gauss/Herget, ranging "
       "also failed"},
      {IodError::poorly_constrained(2.5, 7.5, 3, 1, nullptr, 1),
       "poorly constrained orbit: σ_a/|a| = 2.50 (σ_a = 7.50 AU, |a| = 3.00 AU) exceeds threshold 1.0"},
      {IodError::origin_mismatch(Origin::Sun, Origin::Earth, Origin::Sun),
       "origin config mismatch: heliocentric IOD requires Sun but GaussConfig.origin=Earth, HergetConfig.origin=Sun "
       "— would emit a mistagged state"},
      {IodError::fg_not_converged(7), "f,g refinement did not converge after 7 iterations"},
      {IodError::universal_anomaly_failed("x"), "universal anomaly solve failed: x"},
      {IodError::two_body_refinement_failed("y"), "two-body refinement failed: y"},
      {IodError::too_few_observations(2), "need at least 3 observations, got 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.error), c.text);
}

struct Track {
  std::vector<double> ra, dec, t;
  std::vector<V3> r, v;
  std::vector<std::optional<math::Matrix<2>>> q;
  IodInputs view() const { return {ra, dec, t, r, v, q}; }
};

// Lines of sight on the celestial equator seen from observers in its plane:
// every triplet is coplanar.
Track equatorial_track() {
  Track k;
  for (int i = 0; i < 6; ++i) {
    k.ra.push_back(0.1 * i);
    k.dec.push_back(0.0);
    k.t.push_back(60000.0 + i);
    k.r.push_back({1.0, 0.01 * i, 0.0});
    k.v.push_back({0.0, 0.017, 0.0});
    k.q.emplace_back();
  }
  return k;
}

const kernels::EphemerisData& no_kernels() {
  static const kernels::EphemerisData data(kernels::SPKSet{}, kernels::GmTable{});
  return data;
}

// The geocentric retry of a heliocentric solution, at each side of its
// bounds: the reduced chi-square of 10 (five observations: 6 degrees of
// freedom), 1.1 AU from the Sun, the ellipse, the short arc.
TEST(IodStrategy, GeocentricRetryAtItsBounds) {
  const double mu = kGmSun;
  // A state at distance r with speed s * circular, moving perpendicular to the radius.
  const auto state = [mu](double r, double s) {
    IodState st;
    st.position = V3{r, 0.0, 0.0};
    st.velocity = V3{0.0, s * std::sqrt(mu / r), 0.0};
    return st;
  };
  // Moving straight away from the Sun: a radial hyperbola, whose
  // eccentricity is 1 and at s = 1.68 computes 4e-16 below it.
  const auto radial = [mu](double r, double s) {
    IodState st;
    st.position = V3{r, 0.0, 0.0};
    st.velocity = V3{s * std::sqrt(mu / r), 0.0, 0.0};
    return st;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    IodState helio;
    double chi2;
    bool short_arc, retry;
  } cases[] = {
      {"circle at 1 AU, chi2/dof 9.8", state(1.0, 1.0), 59.0, true, false},
      {"circle at 1 AU, chi2/dof 10.2", state(1.0, 1.0), 61.0, false, true},
      {"ellipse at 1 AU, chi2/dof 9.8, short arc", state(1.0, 1.3), 59.0, true, false},
      {"hyperbola at 1 AU, chi2/dof 9.8, short arc", state(1.0, 1.5), 59.0, true, true},
      {"hyperbola at 1 AU, chi2/dof 9.8, long arc", state(1.0, 1.5), 59.0, false, false},
      {"hyperbola at 1 AU, chi2/dof 10.2, long arc", state(1.0, 1.5), 61.0, false, true},
      {"circle at 1.2 AU, chi2/dof 50", state(1.2, 1.0), 300.0, true, false},
      {"hyperbola at 1.2 AU, short arc", state(1.2, 1.5), 59.0, true, true},
      {"hyperbola at 1.2 AU, long arc", state(1.2, 1.5), 59.0, false, false},
      {"Herget failed, hyperbola at 1 AU, short arc", state(1.0, 1.5), inf, true, true},
      {"Herget failed, circle at 1 AU, short arc", state(1.0, 1.0), inf, true, false},
      {"circle at 1.05 AU, chi2/dof 50", state(1.05, 1.0), 300.0, false, true},
      {"circle at 1.1 AU, chi2/dof 50", state(1.1, 1.0), 300.0, false, false},
      {"radial hyperbola at 1 AU, chi2/dof 9.8, short arc", radial(1.0, 1.68), 59.0, true, true},
  };
  ASSERT_EQ(norm(state(1.1, 1.0).position), 1.1);
  for (const auto& c : cases) {
    EXPECT_EQ(geocentric_retry_wanted(c.helio, c.chi2, 5, c.short_arc), c.retry) << c.name;
  }
}

TEST(IodStrategy, CurvatureOfAGreatCircleIsZero) {
  const Track k = equatorial_track();
  EXPECT_EQ(track_curvature_snr(k.view(), 1.0), 0.0);
  Track parallel = k;
  parallel.ra.back() = parallel.ra.front();
  EXPECT_EQ(track_curvature_snr(parallel.view(), 1.0), 0.0);
  // A bent track: the middle observation off the great circle by 10 arcsec
  // over four observations gives sqrt(sum/(n-2)).
  Track bent = k;
  bent.ra.resize(4), bent.dec.resize(4), bent.t.resize(4), bent.r.resize(4), bent.v.resize(4), bent.q.resize(4);
  bent.dec[1] = 10 * kArcsecond;
  EXPECT_NEAR(track_curvature_snr(bent.view(), 1.0), std::sqrt(100.0 / 2.0), 1e-6);
  bent.q[1] = math::Matrix<2>{4 * kArcsecond * kArcsecond, 0, 0, 4 * kArcsecond * kArcsecond};
  EXPECT_NEAR(track_curvature_snr(bent.view(), 1.0), std::sqrt(25.0 / 2.0), 1e-6);
}

// A track along an inclined great circle, its interior observations off it, each
// with a correlated (ra, dec) covariance of its own: every interior distance
// from the plane of the end sights is weighed by its variance along the
// plane's normal, with the gradient taken here by central differences.
TEST(IodStrategy, CurvatureOfAnInclinedTrackWeighsEachOffsetByItsOwnCovariance) {
  const auto sight = [](double a, double d) {
    return V3{std::cos(d) * std::cos(a), std::cos(d) * std::sin(a), std::sin(d)};
  };
  Track k;
  const double as = kArcsecond * kArcsecond;
  for (int i = 0; i < 5; ++i) {
    k.ra.push_back(0.7 + 0.05 * i);
    k.dec.push_back(0.3 + 0.03 * i + (i == 1 || i == 3 ? (i == 1 ? 8.0 : -5.0) * kArcsecond : 0.0));
    k.t.push_back(60000.0 + i);
    k.r.push_back({1.0, 0.01 * i, 0.0});
    k.v.push_back({0.0, 0.017, 0.0});
    k.q.push_back(math::Matrix<2>{(3.0 + i) * as, 0.8 * as, 0.8 * as, (1.0 + 0.5 * i) * as});
  }
  k.q[2].reset();  // the default sigma of 1.5 arcsec
  const V3 c = cross(sight(k.ra[0], k.dec[0]), sight(k.ra[4], k.dec[4]));
  const V3 m = (1.0 / norm(c)) * c;
  double sum = 0.0;
  for (int i = 1; i < 4; ++i) {
    const double h = 1e-6;
    const auto dist = [&](double a, double d) { return dot(sight(a, d), m); };
    const double ga = (dist(k.ra[i] + h, k.dec[i]) - dist(k.ra[i] - h, k.dec[i])) / (2 * h);
    const double gd = (dist(k.ra[i], k.dec[i] + h) - dist(k.ra[i], k.dec[i] - h)) / (2 * h);
    const math::Matrix<2> q = k.q[i] ? *k.q[i] : math::Matrix<2>{2.25 * as, 0.0, 0.0, 2.25 * as};
    const double s2 = ga * ga * q[0] + 2.0 * ga * gd * q[1] + gd * gd * q[3];
    sum += dist(k.ra[i], k.dec[i]) * dist(k.ra[i], k.dec[i]) / s2;
  }
  EXPECT_NEAR(track_curvature_snr(k.view(), 1.5), std::sqrt(sum / 3.0), 1e-6 * std::sqrt(sum / 3.0));
}

// Each row of the range limits of origin-centric ranging, as the design
// table gives them (each beyond the body's Hill radius).
TEST(IodStrategy, RangeLimitOfEachOrigin) {
  const struct {
    Origin origin;
    double limit;
  } rows[] = {
      {Origin::Mercury, 0.002},         {Origin::Venus, 0.0134},          {Origin::Earth, 0.02},
      {Origin::Moon, 0.000778},         {Origin::MarsBarycenter, 0.0088}, {Origin::JupiterBarycenter, 0.69},
      {Origin::SaturnBarycenter, 0.868}, {Origin::UranusBarycenter, 0.934}, {Origin::NeptuneBarycenter, 1.556},
      {Origin::PlutoBarycenter, 0.06},  {Origin::Sun, 0.1},               {Origin::asteroid(2000001), 0.1},
  };
  for (const auto& row : rows) EXPECT_EQ(rho_max_for(row.origin), row.limit) << coords::debug(row.origin);
}

// Herget's seed ranges from a circular orbit whose velocity components all
// differ: the first from the state itself, the last from the closed-form
// position 40 days on; the first again when the arc cannot be propagated.
TEST(IodStrategy, SeedRangesFollowTheStatesArc) {
  const double a = 1.3, n = std::sqrt(kGmSun / (a * a * a)), dt = 40.0;
  const V3 e1{1.0 / 3.0, 2.0 / 3.0, 2.0 / 3.0}, e2{2.0 / 3.0, 1.0 / 3.0, -2.0 / 3.0};
  IodState s;
  s.epoch = time::Epoch::tdb(60000.0);
  s.position = a * e1;
  s.velocity = (a * n) * e2;
  const V3 first{0.1, -0.2, 0.05}, last{-0.3, 0.9, 0.4};
  const V3 later = a * (std::cos(n * dt) * e1 + std::sin(n * dt) * e2);
  const auto [rho_first, rho_last] = seed_ranges(s, first, last, 60000.0 + dt, kGmSun);
  EXPECT_NEAR(rho_first, norm(a * e1 - first), 1e-15);
  EXPECT_NEAR(rho_last, norm(later - last), 1e-11);
  const auto [again_first, again_last] = seed_ranges(s, first, last, std::nan(""), kGmSun);
  EXPECT_EQ(again_first, rho_first);
  EXPECT_EQ(again_last, rho_first);
}

// The seed of a heliocentric state: its first range from the arc's first
// observer, its last from the closed-form position at the arc's last
// observation, against that observation's observer (every observer differs).
TEST(IodStrategy, ArcSeedUsesTheArcsEnds) {
  const double a = 1.3, n = std::sqrt(kGmSun / (a * a * a));
  const V3 e1{1.0 / 3.0, 2.0 / 3.0, 2.0 / 3.0}, e2{2.0 / 3.0, 1.0 / 3.0, -2.0 / 3.0};
  IodState s;
  s.epoch = time::Epoch::tdb(60000.0);
  s.position = a * e1;
  s.velocity = (a * n) * e2;
  const std::vector<V3> observers{V3{0.1, -0.2, 0.05}, V3{0.3, 0.8, 0.2}, V3{-0.5, 0.7, 0.3}, V3{-0.3, 0.9, 0.4}};
  const std::vector<double> t{59990.0, 60000.0, 60012.0, 60031.0};
  const std::vector<double> angles(t.size(), 0.0);
  const std::vector<std::optional<math::Matrix<2>>> q(t.size());
  const IodInputs in{angles, angles, t, observers, observers, q};
  const double dt = t.back() - 60000.0;
  const V3 later = a * (std::cos(n * dt) * e1 + std::sin(n * dt) * e2);
  const auto [rho_first, rho_last] = arc_seed(s, in);
  EXPECT_NEAR(rho_first, norm(a * e1 - observers.front()), 1e-15);
  EXPECT_NEAR(rho_last, norm(later - observers.back()), 1e-11);
}

// The seed of a Gauss solution about the Earth: its first range from the
// observer of the triplet's first observation (not the arc's), its last from
// the closed-form position at the arc's last observation, against that
// observation's observer (not the triplet's last).
TEST(IodStrategy, OriginGaussSeedUsesTripletStartAndArcEnd) {
  const double gm = 8.887692445125634e-10, a = 2e-3, n = std::sqrt(gm / (a * a * a));
  const V3 e1{2.0 / 3.0, -1.0 / 3.0, 2.0 / 3.0}, e2{2.0 / 3.0, 2.0 / 3.0, -1.0 / 3.0};
  OriginGaussResult g;
  g.gm = gm;
  g.triplet = {1, 2, 3};
  g.solution.state.epoch = time::Epoch::tdb(60000.0);
  g.solution.state.position = a * e1;
  g.solution.state.velocity = (a * n) * e2;
  g.observer_positions = {V3{4e-5, 0.0, 0.0}, V3{0.0, 4e-5, 0.0}, V3{0.0, 0.0, 4e-5}, V3{-3e-5, 2e-5, 1e-5},
                          V3{1e-5, -4e-5, 2e-5}};
  const std::vector<double> t{59999.0, 60000.0, 60000.5, 60001.0, 60001.75};
  const double dt = t.back() - 60000.0;
  const V3 later = a * (std::cos(n * dt) * e1 + std::sin(n * dt) * e2);
  const auto [rho_first, rho_last] = origin_gauss_seed(g, t);
  EXPECT_NEAR(rho_first, norm(a * e1 - g.observer_positions[1]), 1e-18);
  EXPECT_NEAR(rho_last, norm(later - g.observer_positions[4]), 1e-13);
}

TEST(IodStrategy, HeliocentricPathNeedsSunOrigins) {
  const Track k = equatorial_track();
  IodConfig config;
  config.gauss.origin = Origin::Earth;
  const auto r = iod_per_origin(k.view(), config, no_kernels());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IodError::Kind::OriginMismatch);
  EXPECT_EQ(r.error().gauss, Origin::Earth);
  EXPECT_EQ(r.error().herget, Origin::Sun);
}

TEST(IodStrategy, OriginWithoutGmFailsBeforeAnyMethod) {
  const Track k = equatorial_track();
  IodConfig config;
  config.origin = Origin::MarsBarycenter;
  const auto r = iod_per_origin(k.view(), config, no_kernels());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(to_string(r.error()), "all IOD methods failed: MarsBarycenter GM not available");
}

// Every triplet coplanar, ranging refused, Herget keeping nothing and no Earth
// to retry about: with sufficient curvature (threshold 0) the stored error is
// the default one; with a positive threshold the track is too straight.
TEST(IodStrategy, NothingWorksOnAStraightTrack) {
  const Track k = equatorial_track();
  IodConfig config;
  config.ranging.max_arc_days = -1.0;
  config.herget.max_solutions = 0;
  config.curvature_snr_threshold = 0.0;
  const auto curved = iod_per_origin(k.view(), config, no_kernels());
  ASSERT_FALSE(curved.has_value());
  EXPECT_EQ(to_string(curved.error()), "all IOD methods failed: no positive real root for r₂");
  config.curvature_snr_threshold = 3.0;
  const auto straight = iod_per_origin(k.view(), config, no_kernels());
  ASSERT_FALSE(straight.has_value());
  EXPECT_EQ(to_string(straight.error()),
            "insufficient curvature: S/N 0.0 < 3.0 (6 obs over 5.00 days) — track too linear for Gauss/Herget, "
            "ranging also failed");
}

// A low-curvature arc goes to ranging first; a successful ranging ends the strategy.
TEST(IodStrategy, LowCurvatureGoesToRanging) {
  using namespace testing;
  const Observations o = observe(truth_state(orbit_cases()[0]), tracklets(1, 1.0, 5), 0.5, 3);
  std::vector<std::optional<math::Matrix<2>>> q(o.t.size());
  const IodInputs in{o.ra, o.dec, o.t, o.R, o.V, q};
  ASSERT_LT(track_curvature_snr(in, 1.0), 3.0);
  const auto r = iod_per_origin(in, IodConfig{}, no_kernels());
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  EXPECT_EQ(r->method, IodMethod::SystematicRanging);
  EXPECT_FALSE(r->triplet.has_value());
}

// Three observations are enough for the alternatives of a short arc: the
// roots of Gauss's polynomial and their refinements, one of them the truth;
// two are not.
TEST(IodStrategy, AlternativesFromThreeObservations) {
  using namespace testing;
  const State truth = truth_state(orbit_cases()[0]);
  const Observations o = observe(truth, tracklets(3, 2.0, 1), 0.0, 1);
  ASSERT_EQ(o.t.size(), 3u);
  std::vector<std::optional<math::Matrix<2>>> q(o.t.size());
  const IodInputs in{o.ra, o.dec, o.t, o.R, o.V, q};
  const auto out = iod_alternatives(in, IodConfig{}, no_kernels());
  ASSERT_FALSE(out.empty());
  double nearest = 1e9;
  for (const IodOutcome& a : out) {
    const State at = propagate(truth, a.state.epoch.mjd_tdb() - kEpoch0);
    nearest = std::fmin(nearest, norm(a.state.position - Vec3<double>{at.r[0], at.r[1], at.r[2]}) /
                                     std::hypot(at.r[0], at.r[1], at.r[2]));
  }
  EXPECT_LT(nearest, 1e-3);
  const IodInputs two{std::span(o.ra).first(2), std::span(o.dec).first(2), std::span(o.t).first(2),
                      std::span(o.R).first(2), std::span(o.V).first(2), std::span(q).first(2)};
  EXPECT_TRUE(iod_alternatives(two, IodConfig{}, no_kernels()).empty());
}

// A near-Earth object near quadrature, three observations a night apart:
// Gauss's polynomial has two positive roots 0.2 AU apart, and both are
// offered (a false root is rejected by the fits, not here); no state is
// offered twice.
TEST(IodStrategy, AlternativesOfferEveryRootOnce) {
  using namespace testing;
  const State truth = conic_state(1.05 * 0.57, 0.43, 30 * kDeg, 270 * kDeg, 120 * kDeg, 60 * kDeg, true);
  const Observations o = observe(truth, tracklets(3, 1.0, 1), 0.0, 1);
  const auto roots = gauss_iod_all_roots(kGmSun, {o.ra[0], o.ra[1], o.ra[2]}, {o.dec[0], o.dec[1], o.dec[2]},
                                         {o.t[0], o.t[1], o.t[2]}, {o.R[0], o.R[1], o.R[2]}, GaussConfig{});
  ASSERT_EQ(roots.size(), 2u);
  std::vector<std::optional<math::Matrix<2>>> q(o.t.size());
  const IodInputs in{o.ra, o.dec, o.t, o.R, o.V, q};
  const auto out = iod_alternatives(in, IodConfig{}, no_kernels());
  std::vector<const IodOutcome*> gauss;
  for (const IodOutcome& a : out) {
    if (a.method == IodMethod::Gauss) gauss.push_back(&a);
  }
  ASSERT_EQ(gauss.size(), 2u);
  for (const GaussSolution& root : roots) {
    double nearest = 1e9;
    for (const IodOutcome* a : gauss) {
      nearest = std::fmin(nearest, norm(a->state.position - root.state.position) / norm(root.state.position));
    }
    EXPECT_LT(nearest, 1e-2);  // the root after the light-time correction
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (out[i].state.origin != out[j].state.origin || out[i].state.epoch != out[j].state.epoch) continue;
      EXPECT_GT(norm(out[i].state.position - out[j].state.position), 1e-6 * norm(out[i].state.position)) << i << j;
    }
  }
}

// Three lines of sight that nearly share a plane give Gauss nothing to
// solve: the triplet is tried from a triple product of 1e-12 on. Three
// observations of a main-belt object, their spacing chosen so that the
// triple product is 1.3e-12, offer Gauss's roots; at 0.7e-12 none.
TEST(IodStrategy, AlternativesSkipANearlyCoplanarTriplet) {
  using namespace testing;
  const State truth = truth_state(orbit_cases()[0]);
  const auto triple = [&](double spacing) {
    const Observations o = observe(truth, {0.0, spacing, 2.0 * spacing}, 0.0, 1);
    const std::vector<V3> l = sights(o);
    return std::fabs(dot(l[0], cross(l[1], l[2])));
  };
  const auto gauss_roots = [&](double product) {
    double lo = 1e-3, hi = 5.0;  // the triple product grows with the spacing
    for (int k = 0; k < 200; ++k) {
      const double mid = std::sqrt(lo * hi);
      (triple(mid) < product ? lo : hi) = mid;
    }
    EXPECT_NEAR(triple(hi), product, 1e-3 * product);
    const Observations o = observe(truth, {0.0, hi, 2.0 * hi}, 0.0, 1);
    std::vector<std::optional<math::Matrix<2>>> q(o.t.size());
    const IodInputs in{o.ra, o.dec, o.t, o.R, o.V, q};
    const auto out = iod_alternatives(in, IodConfig{}, no_kernels());
    return std::count_if(out.begin(), out.end(), [](const IodOutcome& a) { return a.method == IodMethod::Gauss; });
  };
  EXPECT_GT(gauss_roots(1.3e-12), 0);
  EXPECT_EQ(gauss_roots(0.7e-12), 0);
}

// The alternatives of an object about the Earth include Herget's geocentric
// refinement when it converges; capped at one iteration it converges nowhere,
// and no unconverged state is offered, about the Earth or the Sun.
TEST(IodStrategy, AlternativesOfferOnlyConvergedHergetStates) {
  const testing::GeocentricTrack g = testing::geocentric_track({0.0, 0.3, 0.6, 0.9, 1.2});
  std::vector<std::optional<math::Matrix<2>>> q(g.o.t.size());
  const IodInputs in{g.o.ra, g.o.dec, g.o.t, g.o.R, g.o.V, q};
  const auto count = [](const std::vector<IodOutcome>& out, IodMethod method) {
    return std::count_if(out.begin(), out.end(), [&](const IodOutcome& o) { return o.method == method; });
  };
  const auto converged = iod_alternatives(in, IodConfig{}, testing::ephemeris());
  ASSERT_EQ(count(converged, IodMethod::OriginCentric), 1);
  IodConfig capped;
  capped.herget.max_iterations = 1;
  const auto out = iod_alternatives(in, capped, testing::ephemeris());
  EXPECT_EQ(count(out, IodMethod::OriginCentric), 0);
  EXPECT_EQ(count(out, IodMethod::Herget), 0);
  EXPECT_GT(count(out, IodMethod::Gauss), 0);
}

// The curvature test weighs observations without a covariance by the
// configuration's default sigma, or by one arcsecond without a weighting
// block: a track whose curvature lies between the threshold and twice it at
// 1″ goes to Gauss, and to ranging when the default sigma is 2″ (three nights
// of a main-belt object, on which both succeed).
TEST(IodStrategy, CurvatureWeighsUncertainObservationsByTheDefaultSigma) {
  using namespace testing;
  const Observations o = observe(truth_state(orbit_cases()[0]), tracklets(3, 6.0, 3), 0.5, 12);
  std::vector<std::optional<math::Matrix<2>>> q(o.t.size());
  const IodInputs in{o.ra, o.dec, o.t, o.R, o.V, q};
  const double snr = track_curvature_snr(in, 1.0);
  ASSERT_GT(snr, 0.0);
  EXPECT_NEAR(track_curvature_snr(in, 2.0), snr / 2.0, 1e-12 * snr);
  IodConfig config;
  config.curvature_snr_threshold = 0.75 * snr;
  const auto one = iod_per_origin(in, config, no_kernels());
  ASSERT_TRUE(one.has_value()) << to_string(one.error());
  EXPECT_NE(one->method, IodMethod::SystematicRanging);
  observations::WeightingConfig two;
  two.default_sigma_arcsec = 2.0;
  config.weighting = two;
  const auto ranged = iod_per_origin(in, config, no_kernels());
  ASSERT_TRUE(ranged.has_value()) << to_string(ranged.error());
  EXPECT_EQ(ranged->method, IodMethod::SystematicRanging);
}

// Ranging about a body without a range limit of its own searches out to
// 0.1 AU: about the barycentre, for an object 0.15 AU from the Earth seen on
// six nights ten days apart, whose best node a search out to 0.2 AU puts at
// 0.2 AU, the best sample stays within 0.1 AU of the observer.
TEST(IodStrategy, RangingAboutAnUnlistedBodyStopsAtATenthOfAnAu) {
  using namespace testing;
  auto file = kernels::SPKSet::load_file(std::string(KORVANIS_SAMPLE_DATA_DIR) + "/de405.bsp");
  ASSERT_TRUE(file.has_value());
  const kernels::EphemerisData ephemeris(
      kernels::spk_set_absorb_file(std::move(*file)),
      kernels::GmTable(kernels::GmEntries{{0, 1.3271244001798698e11}, {10, 1.3271244001798698e11}},
                       kernels::kGmScaleAuDay));
  State truth = earth_at(kEpoch0);
  const V3 away{0.6, 0.0, 0.8};
  for (int c = 0; c < 3; ++c) {
    truth.r[c] += 0.15 * away[c];
    truth.v[c] *= 1.02;
  }
  const Observations o = observe(truth, tracklets(6, 10.0, 3), kSigma, 21);
  std::vector<std::optional<math::Matrix<2>>> q(o.t.size());
  const IodInputs in{o.ra, o.dec, o.t, o.R, o.V, q};
  IodConfig config;
  config.origin = Origin::SolarSystemBarycenter;
  const auto r = iod_per_origin(in, config, ephemeris);
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  EXPECT_EQ(r->method, IodMethod::SystematicRanging);
  const double t_ref = (o.t.front() + o.t.back()) / 2.0;
  const auto ssb = coords::transform_state_origin(ephemeris.spk(), Origin::SolarSystemBarycenter, Origin::Sun,
                                                  time::Epoch::tdb(t_ref), coords::Frame::ICRF);
  ASSERT_TRUE(ssb.has_value());
  const V3 observer = earth_at(t_ref).r;
  double rho2 = 0.0;
  for (int c = 0; c < 3; ++c) rho2 += std::pow(r->state.position[c] - (observer[c] - ssb->state[c]), 2);
  EXPECT_LE(std::sqrt(rho2), 0.1 + 1e-3);
}

}  // namespace
}  // namespace korvanis::iod
