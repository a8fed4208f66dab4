// The IOD driver end to end on synthetic observations: observer states are
// barycentric (the Sun from the sample DE405 kernel plus a two-body Earth),
// so that the driver's heliocentric observer positions are the synthetic ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <string>

#include "coords/origin_shift.h"
#include "iod/driver.h"
#include "iod/driver_inputs.h"
#include "iod/synthetic.h"
#include "kernels/spk.h"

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

using testing::as_input;
using testing::ephemeris;
using testing::half_arcsecond;
using testing::Input;

std::expected<IodResult, IodError> run(const Input& in, const IodConfig& config = half_arcsecond()) {
  return initial_orbit_determination(in.obs, in.observers, ephemeris(), config);
}

std::expected<IodResult, IodError> run_weighted(const Input& in, const IodConfig& config = half_arcsecond()) {
  return initial_orbit_determination(in.obs, in.observers, in.weights, ephemeris(), config);
}

// Three nights over twelve days, and one night: which method produced the
// candidate. Over three nights the near-Earth Gauss solution is too rough for
// Herget to converge from, and Herget cannot follow the retrograde orbit (its
// Lambert arcs run prograde): the refinement takes both from the Gauss state.
// One night is too straight for Gauss and goes to ranging; six parameters
// cannot be fitted to one night (a singular normal matrix), so the ranging
// state is delivered unrefined.
struct DriverCase {
  const char* name;
  IodMethod nights;
  IodMethod one_night;
};
constexpr DriverCase kCases[] = {
    {"main_belt", IodMethod::Herget, IodMethod::SystematicRanging},
    {"near_earth", IodMethod::Herget, IodMethod::SystematicRanging},
    {"jupiter_family_comet", IodMethod::Herget, IodMethod::SystematicRanging},
    {"retrograde", IodMethod::Herget, IodMethod::SystematicRanging},
    {"near_equatorial", IodMethod::Herget, IodMethod::SystematicRanging},
    {"hyperbolic", IodMethod::Herget, IodMethod::SystematicRanging},
};

TEST(IodDriver, RecoversTheSixOrbitKinds) {
  const auto cases = orbit_cases();
  std::uint64_t seed = 100;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(cases[k].name);
    ASSERT_EQ(cases[k].name, kCases[k].name);
    const auto truth = truth_state(cases[k]);
    for (const bool one_night : {false, true}) {
      SCOPED_TRACE(one_night ? "one night" : "three nights");
      const Observations o =
          observe(truth, one_night ? tracklets(1, 1.0, 5) : tracklets(3, 6.0, 3), kSigma, ++seed);
      const auto r = run(as_input(o));
      ASSERT_TRUE(r.has_value()) << to_string(r.error());
      EXPECT_EQ(r->method, one_night ? kCases[k].one_night : kCases[k].nights);
      EXPECT_EQ(r->refinement_outcome, one_night ? RefinementOutcome::Failed : RefinementOutcome::Accepted);
      EXPECT_EQ(r->refinement_converged, !one_night);
      EXPECT_EQ(r->covariance.has_value(), !one_night);
      if (one_night) {
        EXPECT_EQ(r->state, r->candidate);
      }
      EXPECT_LT(max_prediction_error_arcsec(r->state, o), 6 * kSigma);
      EXPECT_EQ(r->state.origin, Origin::Sun);
      EXPECT_FALSE(r->opposition_groups.has_value());
    }
  }
}

// Records that carry their own sigmas, equal to the configured default, give
// the orbit and the method of records without them: the sigmas are read in
// arcseconds wherever the driver weighs a record.
TEST(IodDriver, OwnSigmasEqualToTheDefaultChangeNothing) {
  const auto cases = orbit_cases();
  std::uint64_t seed = 300;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(cases[k].name);
    const Observations o = observe(truth_state(cases[k]), tracklets(3, 6.0, 3), kSigma, ++seed);
    const Input plain = as_input(o);
    Input own = plain;
    for (observations::WorkingObservation& ob : own.obs) {
      ob.kind = observations::ObservationKind::OpticalWithSigmas;
      ob.sigma_ra_arcsec = ob.sigma_dec_arcsec = kSigma;
    }
    const auto a = run(plain);
    const auto b = run(own);
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ(b->method, a->method);
    EXPECT_LT(norm(b->state.position - a->state.position), 1e-12 * norm(a->state.position));
    EXPECT_LT(norm(b->state.velocity - a->state.velocity), 1e-12 * norm(a->state.velocity));
  }
}

TEST(IodDriver, TooFewObservations) {
  const Observations o = observe(truth_state(orbit_cases()[0]), tracklets(1, 1.0, 2), kSigma, 1);
  const auto r = run(as_input(o));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(to_string(r.error()), "need at least 3 observations, got 2");
}

TEST(IodDriver, NoRefinementDeliversTheCandidate) {
  const Observations o = observe(truth_state(orbit_cases()[0]), tracklets(3, 6.0, 3), kSigma, 2);
  IodConfig config = half_arcsecond();
  config.refinement_max_iterations = 0;
  const auto r = run(as_input(o), config);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->state, r->candidate);
  EXPECT_EQ(r->refinement_outcome, RefinementOutcome::Accepted);
  EXPECT_FALSE(r->refinement_converged);
  EXPECT_EQ(r->refinement_iterations, 0u);
  EXPECT_FALSE(r->covariance.has_value());
}

TEST(IodDriver, OppositionGroupsPickTheBestAndRefineOnIt) {
  // Two apparitions 400 days apart: a three-night group and a one-night one.
  std::vector<double> offsets = tracklets(3, 6.0, 3);
  for (double d : tracklets(1, 1.0, 3)) offsets.push_back(400.0 + d);
  const Observations o = observe(truth_state(orbit_cases()[0]), offsets, kSigma, 3);
  const auto r = run(as_input(o));
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  ASSERT_TRUE(r->opposition_groups.has_value());
  ASSERT_EQ(r->opposition_groups->size(), 2u);
  EXPECT_EQ(r->opposition_groups->front().size(), 9u);
  ASSERT_TRUE(r->subset.has_value());
  EXPECT_EQ(r->subset->size(), 9u);
  EXPECT_FALSE(r->coorbital.has_value());
  // Without the split every observation is used.
  IodConfig unsplit = half_arcsecond();
  unsplit.opposition_gap_days = std::nullopt;
  const auto all = run(as_input(o), unsplit);
  ASSERT_TRUE(all.has_value()) << to_string(all.error());
  EXPECT_FALSE(all->opposition_groups.has_value());
}

// The result a driver outcome carries: the success, or the orbit a
// PoorlyConstrained failure hands back for the caller to start from.
const IodResult* carried(const std::expected<IodResult, IodError>& r) {
  if (r) return &*r;
  return r.error().kind == IodError::Kind::PoorlyConstrained ? r.error().result.get() : nullptr;
}

// A file in reverse time order gives the orbit of the ordered file, bit for
// bit, with every index of the result in the file's own numbering; both entry
// points (weights from the configuration, and given weights), and both for a
// success and for the result a PoorlyConstrained failure carries (a gate on
// σ_a/|a| that no orbit passes).
TEST(IodDriver, ReversedInputIsPutInTimeOrder) {
  std::vector<double> offsets = tracklets(3, 6.0, 3);
  for (double d : tracklets(1, 1.0, 3)) offsets.push_back(400.0 + d);
  const Observations o = observe(truth_state(orbit_cases()[0]), offsets, kSigma, 3);
  const Input forward = as_input(o);
  Input reversed = forward;
  std::reverse(reversed.obs.begin(), reversed.obs.end());
  std::reverse(reversed.observers.begin(), reversed.observers.end());
  std::reverse(reversed.weights.begin(), reversed.weights.end());
  // The orbit is fitted to the three-night group; the one later night is not.
  Observations first_apparition = o;
  for (auto* column : {&first_apparition.ra, &first_apparition.dec, &first_apparition.t, &first_apparition.ra_true,
                       &first_apparition.dec_true})
    column->resize(9);
  first_apparition.R.resize(9);
  first_apparition.V.resize(9);
  const std::size_t n = forward.obs.size();
  auto mirrored = [n](std::size_t i) { return n - 1 - i; };
  for (const bool gated : {false, true}) {
    IodConfig config = half_arcsecond();
    if (gated) config.max_iod_fractional_sigma_a = 1e-12;
    for (const bool given_weights : {false, true}) {
      SCOPED_TRACE(std::string(given_weights ? "given weights" : "configured weights") + (gated ? ", gated" : ""));
      const auto ra = given_weights ? run_weighted(forward, config) : run(forward, config);
      const auto rb = given_weights ? run_weighted(reversed, config) : run(reversed, config);
      ASSERT_EQ(ra.has_value(), !gated);
      ASSERT_EQ(rb.has_value(), !gated);
      const IodResult* a = carried(ra);
      const IodResult* b = carried(rb);
      ASSERT_TRUE(a && b);
      EXPECT_EQ(b->state, a->state);
      EXPECT_EQ(b->refinement_outcome, RefinementOutcome::Accepted);
      EXPECT_LT(max_prediction_error_arcsec(b->state, first_apparition), 6 * kSigma);
      ASSERT_TRUE(a->opposition_groups && b->opposition_groups && a->subset && b->subset);
      ASSERT_EQ(b->opposition_groups->size(), a->opposition_groups->size());
      for (std::size_t g = 0; g < a->opposition_groups->size(); ++g) {
        const auto& ga = (*a->opposition_groups)[g];
        const auto& gb = (*b->opposition_groups)[g];
        ASSERT_EQ(gb.size(), ga.size());
        for (std::size_t k = 0; k < ga.size(); ++k) EXPECT_EQ(gb[k], mirrored(ga[k]));
      }
      // The three-night group is observations 0-8 in time order.
      std::vector<std::size_t> expected_subset;
      for (std::size_t i = 0; i < 9; ++i) expected_subset.push_back(i);
      EXPECT_EQ(*a->subset, expected_subset);
      for (std::size_t& i : expected_subset) i = mirrored(i);
      std::sort(expected_subset.begin(), expected_subset.end());
      EXPECT_EQ(*b->subset, expected_subset);
      ASSERT_EQ(a->triplet.has_value(), b->triplet.has_value());
      if (a->triplet) {
        for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ((*b->triplet)[k], mirrored((*a->triplet)[k]));
      }
    }
  }
}

TEST(IodDriver, WindowAndSlowMotionHelpers) {
  const std::vector<double> t{0, 1, 2, 10, 11, 12, 13};
  const std::vector<std::size_t> idx{0, 1, 2, 3, 4, 5, 6};
  EXPECT_EQ(longest_window_within(idx, t, 3.0), (std::vector<std::size_t>{3, 4, 5, 6}));
  EXPECT_EQ(longest_window_within(idx, t, 2.0), (std::vector<std::size_t>{0, 1, 2}));  // earliest of equal runs
  EXPECT_EQ(longest_window_within(idx, t, 13.0), idx);
  EXPECT_TRUE(longest_window_within({}, t, 1.0).empty());
  // Exactly 10 degrees a day stays; faster goes.
  const double limit = 0.17453292519943295;
  const std::vector<double> tt{0, 1, 2, 3};
  const std::vector<double> dec(4, 0.0);
  const std::vector<double> ra{0.0, limit, 2 * limit, 3 * limit + 0.5};
  const std::vector<std::size_t> four{0, 1, 2, 3};
  EXPECT_FALSE(slow_motion_subset(four, ra, dec, tt).has_value());  // only two stay
  const std::vector<double> ra_slow{0.0, limit, 0.0, limit};
  EXPECT_EQ(slow_motion_subset(four, ra_slow, dec, tt), four);
  // Equal scores: the later group is best.
  const std::vector<std::size_t> g1{0, 1}, g2{2, 3};
  EXPECT_EQ(opposition_group_score(g1, ra_slow, dec, tt), opposition_group_score(g2, ra_slow, dec, tt));
}

// An opposition group scores n * span / (1 + median rate in degrees a day);
// fewer than two members score nothing. Along the equator at rates of 1, 2
// and 0.5 degrees a day between consecutive members.
TEST(IodDriver, OppositionGroupScore) {
  const double deg = std::numbers::pi / 180.0;
  const std::vector<double> t{0.0, 1.0, 2.0, 4.0, 4.0};
  const std::vector<double> ra{0.0, 1.0 * deg, 3.0 * deg, 4.0 * deg, 5.0 * deg};
  const std::vector<double> dec(t.size(), 0.0);
  struct Case {
    std::vector<std::size_t> group;
    double score;
  };
  const std::vector<Case> cases{
      {{}, 0.0},
      {{0}, 0.0},
      {{3}, 0.0},
      {{0, 1}, 2.0 * 1.0 / (1.0 + 1.0)},
      {{0, 1, 2}, 3.0 * 2.0 / (1.0 + 2.0)},         // rates 1, 2: the upper middle
      {{0, 1, 2, 3}, 4.0 * 4.0 / (1.0 + 1.0)},      // rates 1, 2, 0.5
      {{3, 4}, 0.0},                                 // no span and no rate
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(opposition_group_score(c.group, ra, dec, t), c.score, 1e-12) << ::testing::PrintToString(c.group);
  }
}

// An object on the Earth's orbit, seen at three apparitions 120 days apart:
// the object-minus-observer longitude stays put while the observer goes a
// third of the way round, so the co-orbital path ranges on the best group with
// a held near 1 AU.
Observations coorbital_apparitions(std::initializer_list<double> starts = {0.0, 120.0, 240.0}) {
  const testing::OrbitCase coorbital{"coorbital", 0.9, 0.1, 5 * testing::kDeg, 30 * testing::kDeg,
                                     80 * testing::kDeg, true};
  std::vector<double> offsets;
  for (double start : starts)
    for (double d : tracklets(2, 1.0, 3)) offsets.push_back(start + d);
  return observe(truth_state(coorbital), offsets, kSigma, 8);
}

TEST(IodDriver, CoorbitalObjectsAreRangedNearOneAu) {
  const Observations o = coorbital_apparitions();
  const auto r = run(as_input(o));
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  ASSERT_TRUE(r->opposition_groups.has_value());
  EXPECT_EQ(r->opposition_groups->size(), 3u);
  EXPECT_EQ(r->method, IodMethod::CoOrbital);
  ASSERT_TRUE(r->coorbital.has_value());
  EXPECT_EQ(r->coorbital->n_groups, 3u);
  EXPECT_LE(r->coorbital->longitude_offset_std_deg, 30.0);
  EXPECT_GE(r->coorbital->observer_longitude_coverage_deg, 60.0);
  EXPECT_GE(r->coorbital->median_rate_deg_per_day, 0.25);
  EXPECT_FALSE(r->triplet.has_value());
  ASSERT_TRUE(r->subset.has_value());
  EXPECT_EQ(*r->subset, r->opposition_groups->front());
  const V3& p = r->candidate.position;
  const V3& v = r->candidate.velocity;
  const double rn = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
  const double sma = -kGmSun / (2.0 * ((v[0] * v[0] + v[1] * v[1] + v[2] * v[2]) / 2.0 - kGmSun / rn));
  EXPECT_GE(sma, 0.97);
  EXPECT_LE(sma, 1.03);
  Observations used;
  for (std::size_t i : *r->subset) {
    used.t.push_back(o.t[i]), used.R.push_back(o.R[i]);
    used.ra_true.push_back(o.ra_true[i]), used.dec_true.push_back(o.dec_true[i]);
  }
  EXPECT_LT(max_prediction_error_arcsec(r->state, used), 6 * kSigma);
  // The mean object-minus-observer ecliptic longitude and its circular spread
  // over the groups, from the observed angles and observer positions turned
  // to the ecliptic by the obliquity of the synthetic model.
  const double ce = std::cos(testing::kObliquity), se = std::sin(testing::kObliquity);
  const auto ecliptic_longitude = [&](const V3& q) { return std::atan2(ce * q[1] + se * q[2], q[0]); };
  double s_d = 0.0, c_d = 0.0;
  std::vector<double> observer_longitudes;
  for (const std::vector<std::size_t>& g : *r->opposition_groups) {
    double so = 0.0, co = 0.0, sl = 0.0, cl = 0.0;
    for (const std::size_t i : g) {
      const V3 u{std::cos(o.dec[i]) * std::cos(o.ra[i]), std::cos(o.dec[i]) * std::sin(o.ra[i]), std::sin(o.dec[i])};
      so += std::sin(ecliptic_longitude(u)), co += std::cos(ecliptic_longitude(u));
      sl += std::sin(ecliptic_longitude(o.R[i])), cl += std::cos(ecliptic_longitude(o.R[i]));
    }
    const double d = std::atan2(so, co) - std::atan2(sl, cl);
    s_d += std::sin(d), c_d += std::cos(d);
    observer_longitudes.push_back(std::atan2(sl, cl));
  }
  const double deg = 180.0 / std::numbers::pi;
  // The coverage is the circle less its largest gap between the groups'
  // observer longitudes, the gap across 0/360 degrees included.
  std::vector<double> on_circle;
  for (const double l : observer_longitudes) on_circle.push_back(std::fmod(l * deg + 360.0, 360.0));
  std::sort(on_circle.begin(), on_circle.end());
  double largest_gap = on_circle.front() + 360.0 - on_circle.back();
  for (std::size_t j = 1; j < on_circle.size(); ++j) largest_gap = std::max(largest_gap, on_circle[j] - on_circle[j - 1]);
  EXPECT_NEAR(r->coorbital->observer_longitude_coverage_deg, 360.0 - largest_gap, 1e-6);
  EXPECT_NEAR(r->coorbital->mean_longitude_offset_deg, std::atan2(s_d, c_d) * deg, 1e-6);
  EXPECT_NEAR(r->coorbital->longitude_offset_std_deg,
              std::sqrt(-2.0 * std::log(std::hypot(s_d, c_d) / 3.0)) * deg, 1e-6);
}

// The observers' longitude coverage is the circle less its largest gap,
// wherever that gap falls: between the first two apparitions, between the
// last two, or across 0/360 degrees.
TEST(IodDriver, CoorbitalCoverageIsTheCircleLessItsLargestGap) {
  for (const auto& starts : {std::vector<double>{0.0, 200.0, 260.0}, std::vector<double>{0.0, 60.0, 260.0},
                             std::vector<double>{0.0, 120.0, 240.0}}) {
    SCOPED_TRACE(::testing::Message() << starts[0] << ", " << starts[1] << ", " << starts[2]);
    const Observations o = coorbital_apparitions({starts[0], starts[1], starts[2]});
    const auto r = run(as_input(o));
    ASSERT_TRUE(r.has_value()) << to_string(r.error());
    ASSERT_TRUE(r->opposition_groups.has_value());
    ASSERT_TRUE(r->coorbital.has_value());
    const double ce = std::cos(testing::kObliquity), se = std::sin(testing::kObliquity);
    std::vector<double> on_circle;
    for (const std::vector<std::size_t>& g : *r->opposition_groups) {
      double sl = 0.0, cl = 0.0;
      for (const std::size_t i : g) {
        const double l = std::atan2(ce * o.R[i][1] + se * o.R[i][2], o.R[i][0]);
        sl += std::sin(l), cl += std::cos(l);
      }
      on_circle.push_back(std::fmod(std::atan2(sl, cl) * 180.0 / std::numbers::pi + 360.0, 360.0));
    }
    std::sort(on_circle.begin(), on_circle.end());
    double largest_gap = on_circle.front() + 360.0 - on_circle.back();
    for (std::size_t j = 1; j < on_circle.size(); ++j) largest_gap = std::max(largest_gap, on_circle[j] - on_circle[j - 1]);
    EXPECT_NEAR(r->coorbital->observer_longitude_coverage_deg, 360.0 - largest_gap, 1e-6);
  }
}

// The co-orbital detection at each of its bounds: the spread of the offsets,
// the observers' longitude coverage and the median rate, each set exactly to
// the value the detection measured, keep it; one ulp past ends it.
TEST(IodDriver, CoorbitalDetectionAtItsBounds) {
  const Input in = as_input(coorbital_apparitions());
  const auto seen = run(in);
  ASSERT_TRUE(seen.has_value()) << to_string(seen.error());
  ASSERT_TRUE(seen->coorbital.has_value());
  const CoorbitalDetection d = *seen->coorbital;
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    double IodSettings::*bound;
    double at, past;
  } cases[] = {
      {"offset spread", &IodSettings::coorbital_max_offset_std_deg, d.longitude_offset_std_deg,
       std::nextafter(d.longitude_offset_std_deg, 0.0)},
      {"longitude coverage", &IodSettings::coorbital_min_longitude_coverage_deg, d.observer_longitude_coverage_deg,
       std::nextafter(d.observer_longitude_coverage_deg, inf)},
      {"median rate", &IodSettings::coorbital_min_rate_deg_per_day, d.median_rate_deg_per_day,
       std::nextafter(d.median_rate_deg_per_day, inf)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IodConfig config = half_arcsecond();
    config.*c.bound = c.at;
    const auto at = run(in, config);
    ASSERT_NE(carried(at), nullptr) << to_string(at.error());
    ASSERT_TRUE(carried(at)->coorbital.has_value());
    EXPECT_EQ(carried(at)->method, IodMethod::CoOrbital);
    config.*c.bound = c.past;
    const auto past = run(in, config);
    ASSERT_NE(carried(past), nullptr) << to_string(past.error());
    EXPECT_FALSE(carried(past)->coorbital.has_value());
    EXPECT_NE(carried(past)->method, IodMethod::CoOrbital);
  }
}

// An object on a geocentric orbit beyond the Moon, seen on `nights` nights a
// day apart from a site 6400 km off the geocentre (the Earth from the sample
// kernel), with the observer positions relative to the Earth kept for checks.
struct Geocentric {
  Input in;
  Observations geo;
};
const double kGmEarth = 398600.435436 * kernels::kGmScaleAuDay;

Geocentric geocentric_object(int nights) {
  const testing::State truth = testing::conic_state(0.0028, 0.2, 30 * testing::kDeg, 10 * testing::kDeg,
                                                    40 * testing::kDeg, 0.5, false, kGmEarth);
  const V3 site{4.278e-5, 0.0, 0.0};
  Geocentric out;
  const double w = 1.0 / (kSigma * kArcsecond * kSigma * kArcsecond);
  std::mt19937_64 rng(12);
  std::normal_distribution<double> noise(0.0, kSigma * kArcsecond);
  for (double dt : tracklets(nights, 1.0, 3)) {
    const double t = testing::kEpoch0 + dt;
    const testing::State obj = testing::propagate(truth, dt, kGmEarth);
    const V3 d{obj.r[0] - site[0], obj.r[1] - site[1], obj.r[2] - site[2]};
    double ra, dec;
    testing::angles(d, ra, dec);
    out.geo.t.push_back(t), out.geo.R.push_back(site);
    out.geo.ra_true.push_back(ra), out.geo.dec_true.push_back(dec);
    observations::WorkingObservation ob;
    ob.epoch = time::Epoch::tdb(t);
    ob.ra_rad = ra + noise(rng) / std::cos(dec);
    ob.dec_rad = dec + noise(rng);
    out.in.obs.push_back(ob);
    const auto earth = coords::transform_state_origin(ephemeris().spk(), Origin::Earth,
                                                      Origin::SolarSystemBarycenter, ob.epoch, coords::Frame::ICRF);
    coords::ObserverState s;
    s.epoch = ob.epoch;
    for (int c = 0; c < 3; ++c) {
      s.position[c] = earth->state[c] + site[c];
      s.velocity[c] = earth->state[3 + c];
    }
    out.in.observers.push_back(s);
    out.in.weights.push_back({w, 0.0, 0.0, w});
  }
  return out;
}

// With the Earth as IOD origin, two nights are ranged about the Earth and
// refined about it.
TEST(IodDriver, OriginCentricPathAboutTheEarth) {
  const Geocentric g = geocentric_object(2);
  IodConfig config = half_arcsecond();
  config.origin = Origin::Earth;
  const auto r = run(g.in, config);
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  EXPECT_EQ(r->method, IodMethod::SystematicRanging);
  EXPECT_EQ(r->state.origin, Origin::Earth);
  EXPECT_EQ(r->refinement_outcome, RefinementOutcome::Accepted);
  EXPECT_LT(max_prediction_error_arcsec(r->state, g.geo, kGmEarth), 6 * kSigma);
  // Without the Earth's GM nothing runs about it.
  static const kernels::EphemerisData sun_only(ephemeris().spk(),
                                               kernels::GmTable(kernels::GmEntries{{10, 1.3271244001798698e11}},
                                                                kernels::kGmScaleAuDay));
  const auto missing = initial_orbit_determination(g.in.obs, g.in.observers, sun_only, config);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(to_string(missing.error()), "all IOD methods failed: Earth GM not available");
}

// Heliocentric IOD of the same object over four nights: the heliocentric
// solution, within 1.1 AU of the Sun on a short arc, fails the final gate, and
// the geocentric retry fits better, so the result is relative to the Earth.
TEST(IodDriver, GeocentricRetryTakesOverNearTheEarth) {
  const Geocentric g = geocentric_object(4);
  const auto r = run(g.in);
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  EXPECT_EQ(r->method, IodMethod::OriginCentric);
  EXPECT_EQ(r->state.origin, Origin::Earth);
  EXPECT_TRUE(r->triplet.has_value());
  EXPECT_LT(max_prediction_error_arcsec(r->state, g.geo, kGmEarth), 6 * kSigma);
}

// A declination that is not a number makes the longitude offsets unknown: no
// co-orbital detection, and no fault.
TEST(IodDriver, NaNDeclinationDetectsNoCoorbital) {
  Observations o = coorbital_apparitions();
  o.dec[7] = std::nan("");
  std::expected<IodResult, IodError> r;
  ASSERT_NO_THROW(r = run(as_input(o)));
  if (r) {
    EXPECT_FALSE(r->coorbital.has_value());
  }
}

// A ratio sigma_a/|a| that is not a number fails the gate. Negated weights
// leave every refinement step unchanged but make the covariance negative, so
// the variance of a has no root.
TEST(IodDriver, NaNSemiMajorAxisRatioFailsTheGate) {
  const Observations o = observe(truth_state(orbit_cases()[0]), tracklets(3, 6.0, 3), kSigma, 4);
  const auto r = run_weighted(as_input(o, -1.0));
  ASSERT_FALSE(r.has_value());
  ASSERT_EQ(r.error().kind, IodError::Kind::PoorlyConstrained);
  EXPECT_TRUE(std::isnan(r.error().ratio));
  ASSERT_TRUE(r.error().result != nullptr);
  EXPECT_EQ(r.error().opposition_groups, 1u);
  EXPECT_EQ(to_string(r.error()).substr(0, 40), "poorly constrained orbit: σ_a/|a| = NaN");
}

// A declination that is not a number never faults the driver, whatever it returns.
TEST(IodDriver, NaNDeclinationIsNoFault) {
  std::vector<double> offsets = tracklets(3, 6.0, 3);
  for (double d : tracklets(1, 1.0, 3)) offsets.push_back(400.0 + d);
  Observations o = observe(truth_state(orbit_cases()[0]), offsets, kSigma, 5);
  o.dec[1] = std::nan("");
  o.dec[10] = std::nan("");
  EXPECT_NO_THROW((void)run(as_input(o)));
}

// An opposition over 40 days, three observations on its first night and two
// on its last, and a later one-night opposition: the longest window of the
// first within the 30-day IOD arc holds three, and three are enough for the
// initial orbit to be found on them.
TEST(IodDriver, AWindowOfThreeObservationsIsKept) {
  const Observations o =
      observe(truth_state(orbit_cases()[0]), {0.0, 0.03, 0.06, 40.0, 40.03, 400.0, 400.03, 400.06}, kSigma, 4);
  const auto r = run(as_input(o));
  const IodResult* got = carried(r);
  ASSERT_NE(got, nullptr) << to_string(r.error());
  ASSERT_TRUE(got->opposition_groups.has_value());
  EXPECT_EQ(got->opposition_groups->size(), 2u);
  EXPECT_EQ(got->opposition_groups->front(), (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  ASSERT_TRUE(got->subset.has_value());
  EXPECT_EQ(*got->subset, (std::vector<std::size_t>{0, 1, 2}));
}

}  // namespace
}  // namespace korvanis::iod
