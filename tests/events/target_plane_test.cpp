// Impact probabilities of a two-body hyperbolic encounter with a resting Earth,
// the approach found by the step driver on first- and second-order jets,
// against a Monte Carlo of the same encounter in closed form: each sampled
// initial state's perigee q = h²/(μ(1 + e)) from its own conic, hit when
// q < R. The spreads are chosen to be dominated by the encounter's timing
// (along the track), by the direction across the track, or by neither; the
// aims include paths through the Earth, near its centre and grazing, whose
// records are checked against the conic's own surface crossing.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>

#include "encounter_context.h"
#include "support/command_output.h"
#include "events/higher_order.h"
#include "events/impact_probability.h"

namespace korvanis::events {
namespace {

using namespace testing;

constexpr double kEarthRadius = 6378.137 * kKm;
constexpr double kSpeed = 30.0 * kKm * 86400.0;  // 30 km/s, AU/day
constexpr double kStart = 0.003;                  // AU before the Earth along the track

struct HyperbolicEncounter {
  const char* what;
  double offset;                // radii: the aim off the Earth's centre, across the track
  std::array<double, 3> sigma;  // radii: along the track, along the offset, across both
};

// The initial state (AU, AU/day): moving along +x at kSpeed, aimed `offset`
// radii off the centre along +y.
std::array<double, 6> start_of(const HyperbolicEncounter& e) {
  return {-kStart, e.offset * kEarthRadius, 0.0, kSpeed, 0.0, 0.0};
}

std::array<double, 36> covariance_of(const HyperbolicEncounter& e) {
  std::array<double, 36> p{};
  for (int i = 0; i < 3; ++i) {
    p[7 * i] = std::pow(e.sigma[i] * kEarthRadius, 2);
    p[7 * (i + 3)] = 1e-18;  // 1e-9 AU/day: a tenth of a metre per second
  }
  return p;
}

template <class J>
DetectedCloseApproach<J> approach_of(const HyperbolicEncounter& e) {
  EncounterContext<J> context;
  context.bodies = {Body{coords::Origin::Earth, kGmEarth, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}}};
  context.records = {encounter_record(coords::Origin::Earth, "Earth", kGmEarth, 0.01)};
  const auto x0 = start_of(e);
  std::array<J, 6> y;
  for (int i = 0; i < 6; ++i) y[i] = J::variable(x0[i], i);
  const auto d = drive(context, kT0, y, kT0 + 0.4, 1e-12);
  const auto found = events_of(d.run, integrators::EventKind::CloseApproach);
  EXPECT_EQ(found.size(), 1u);
  if (found.empty()) return {};
  const auto* ca = detection_of<DetectedCloseApproach<J>>(*found[0]);
  EXPECT_NE(ca, nullptr);
  EXPECT_TRUE(ca->impact_radius.has_value());
  return ca ? *ca : DetectedCloseApproach<J>{};
}

struct Frequency {
  double p = 0.0;
  double standard_error = 0.0;
};

// Samples of the initial state; each one's perigee from its own conic.
Frequency perigee_monte_carlo(const HyperbolicEncounter& e, double radius, int n) {
  const auto x0 = start_of(e);
  const auto p = covariance_of(e);
  std::mt19937_64 rng(20240413);
  std::normal_distribution<double> normal;
  int hits = 0;
  for (int s = 0; s < n; ++s) {
    std::array<double, 6> x;
    for (int i = 0; i < 6; ++i) x[i] = x0[i] + std::sqrt(p[7 * i]) * normal(rng);
    const double hx = x[1] * x[5] - x[2] * x[4], hy = x[2] * x[3] - x[0] * x[5], hz = x[0] * x[4] - x[1] * x[3];
    const double h2 = hx * hx + hy * hy + hz * hz;
    const double energy = 0.5 * (x[3] * x[3] + x[4] * x[4] + x[5] * x[5]) - kGmEarth / std::hypot(x[0], x[1], x[2]);
    const double ecc = std::sqrt(1.0 + 2.0 * energy * h2 / (kGmEarth * kGmEarth));
    hits += h2 / (kGmEarth * (1.0 + ecc)) < radius;
  }
  const double f = static_cast<double>(hits) / n;
  return {f, std::sqrt(f * (1.0 - f) / n)};
}

const HyperbolicEncounter kTiming{"timing", 0.8, {3.0, 0.3, 0.1}};
const HyperbolicEncounter kAcross{"across the track", 1.0, {0.1, 0.05, 0.15}};
const HyperbolicEncounter kCompact{"compact", 0.8, {0.2, 0.2, 0.2}};
// Nearly all of the spread across the track: along the distance alone the
// approach would look certain.
const HyperbolicEncounter kWideAcross{"far across the track", 0.5, {0.1, 0.05, 2.5}};

// Paths that go below the surface: a few tens of kilometres from the centre,
// through the middle with a spread as wide as the Earth, and a graze (the
// capture radius is 1.067 radii at 30 km/s).
const HyperbolicEncounter kCentral{"near the centre", 0.01, {0.3, 0.02, 0.02}};
const HyperbolicEncounter kThrough{"through the middle, wide", 0.3, {0.3, 0.6, 0.8}};
const HyperbolicEncounter kGraze{"grazing", 1.0, {0.3, 0.1, 0.1}};

// Agreement with the conics: three standard errors, and half a percent for
// the expansions' own error where the frequency is 0 or 1.
void expect_agrees(double p, const Frequency& mc) {
  EXPECT_LT(std::fabs(p - mc.p), 3.0 * mc.standard_error + 0.005) << p << " vs " << mc.p;
}

TEST(TargetPlaneImpactProbability, LinearAgreesWithTheConicsOnTheTargetPlane) {
  for (const HyperbolicEncounter& e : {kTiming, kAcross, kCompact, kWideAcross, kCentral, kThrough, kGraze}) {
    SCOPED_TRACE(e.what);
    const auto ca = approach_of<math::Jet1<6>>(e);
    ASSERT_TRUE(ca.impact_radius.has_value());
    const auto cov = covariance_of(e);
    const auto ip = compute_ip_jet1<6>(ca, *ca.impact_radius, cov);
    const Frequency mc = perigee_monte_carlo(e, *ca.impact_radius, 40000);
    EXPECT_GT(mc.p, 0.05);
    expect_agrees(ip.ip_linear, mc);
  }
}

TEST(TargetPlaneImpactProbability, SecondOrderAgreesWithTheConicsOnTheTargetPlane) {
  for (const HyperbolicEncounter& e : {kTiming, kAcross, kCompact, kWideAcross, kCentral, kThrough, kGraze}) {
    SCOPED_TRACE(e.what);
    const auto ca = approach_of<math::Jet2<6>>(e);
    ASSERT_TRUE(ca.impact_radius.has_value());
    const auto cov = covariance_of(e);
    const auto ip = higher_order_possible_impact(ca, std::span<const double>(cov), cov, "o", std::nullopt);
    ASSERT_TRUE(ip && ip->ip_second_order);
    // The one-term expansion has an error of its own, below a smaller sample's resolution.
    const Frequency mc = perigee_monte_carlo(e, *ca.impact_radius, 10000);
    expect_agrees(*ip->ip_second_order, mc);
    expect_agrees(ip->ip_linear, mc);
  }
}

// The radius of the Earth's ellipsoid along r (ecliptic): r turned to the
// J2000 equator by the mean obliquity, then 1/√((x² + y²)/a² + z²/b²) of its
// direction.
double ellipsoid_radius(const std::array<double, 3>& r) {
  const double s = 0.39777715593191365, c = 0.9174820620691818;
  const double a = 6378.137 * kKm, b = 6356.752314245179 * kKm, d = norm(r);
  const double x = r[0] / d, y = (c * r[1] - s * r[2]) / d, z = (s * r[1] + c * r[2]) / d;
  return 1.0 / std::sqrt((x * x + y * y) / (a * a) + z * z / (b * b));
}

// The closed-form perigee of an initial state.
double perigee(const std::array<double, 6>& x) {
  const auto h = cross({x[0], x[1], x[2]}, {x[3], x[4], x[5]});
  const double energy = 0.5 * (x[3] * x[3] + x[4] * x[4] + x[5] * x[5]) - kGmEarth / std::hypot(x[0], x[1], x[2]);
  const double h2 = dot(h, h);
  return h2 / (kGmEarth * (1.0 + std::sqrt(1.0 + 2.0 * energy * h2 / (kGmEarth * kGmEarth))));
}

TEST(TargetPlaneImpactProbability, APathThatHitsIsReportedAtItsSurfaceEntry) {
  for (const HyperbolicEncounter& e : {kCentral, kThrough, kGraze}) {
    SCOPED_TRACE(e.what);
    const auto ca1 = approach_of<math::Jet1<6>>(e);
    const auto ca2 = approach_of<math::Jet2<6>>(e);
    ASSERT_TRUE(ca1.entry && ca2.entry);
    const auto cov = covariance_of(e);
    const auto x0 = start_of(e);
    // The conic's own crossing of the surface, its speed there (energy) and its perigee.
    const double r0 = std::hypot(x0[0], x0[1], x0[2]);
    const auto height = [&](double dt) {
      const auto y = kepler(x0, dt, kGmEarth);
      return std::hypot(y[0], y[1], y[2]) - ellipsoid_radius({y[0], y[1], y[2]});
    };
    const double t_entry = brent(height, 0.0, kStart / kSpeed, 1e-13);
    const auto y = kepler(x0, t_entry, kGmEarth);
    const double speed = std::sqrt(dot({x0[3], x0[4], x0[5]}, {x0[3], x0[4], x0[5]}) - 2.0 * kGmEarth / r0 +
                                   2.0 * kGmEarth / std::hypot(y[0], y[1], y[2]));
    // ∂q/∂x₀ by central differences of the closed form.
    std::array<double, 6> dq{};
    for (int i = 0; i < 6; ++i) {
      const double step = (i < 3 ? 1e-6 * kEarthRadius : 1e-9 * kSpeed);
      auto up = x0, down = x0;
      up[i] += step;
      down[i] -= step;
      dq[i] = (perigee(up) - perigee(down)) / (2.0 * step);
    }
    double var = 0.0;
    for (int i = 0; i < 6; ++i) var += dq[i] * dq[i] * cov[7 * i];
    const auto linear = close_approach_products_jet1<6>(
        std::span(&ca1, 1), CloseApproachRequest{std::nullopt, "o", std::nullopt, true, false,
                                                 std::vector<double>(cov.begin(), cov.end()), cov});
    ASSERT_EQ(linear.possible_impacts.size(), 1u);
    const auto second = higher_order_possible_impact(ca2, std::span<const double>(cov), cov, "o", std::nullopt);
    ASSERT_TRUE(second);
    for (const PossibleImpact* p : {&linear.possible_impacts[0], &*second}) {
      EXPECT_NEAR(p->t_ca.mjd, kT0 + t_entry, 1e-9);
      EXPECT_NEAR(p->relative_velocity_au_day, speed, 1e-9 * speed);
      EXPECT_NEAR(p->distance_au, perigee(x0), 1e-6 * kEarthRadius);
      EXPECT_LT(p->distance_au, kEarthRadius);
      for (int i = 0; i < 6; ++i) EXPECT_NEAR(p->gradient[i], dq[i], 1e-5 * std::fabs(dq[i]) + 1e-9) << i;
      EXPECT_NEAR(p->sigma_distance_au, std::sqrt(var), 1e-5 * std::sqrt(var));
    }
  }
}

TEST(TargetPlaneImpactProbability, OnePassageThroughTheBodyIsOneApproach) {
  // Past the entry the point mass's field makes minima of its own; a miss carries no entry.
  for (const HyperbolicEncounter& e : {kCentral, kThrough, kGraze, kCompact}) {
    SCOPED_TRACE(e.what);
    EncounterContext<double> context;
    context.bodies = {Body{coords::Origin::Earth, kGmEarth, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}}};
    context.records = {encounter_record(coords::Origin::Earth, "Earth", kGmEarth, 0.01)};
    const auto x0 = start_of(e);
    const auto d = drive(context, kT0, x0, kT0 + 0.4, 1e-12);
    const auto found = events_of(d.run, integrators::EventKind::CloseApproach);
    ASSERT_EQ(found.size(), 1u);
    const auto* ca = detection_of<DetectedCloseApproach<double>>(*found[0]);
    ASSERT_NE(ca, nullptr);
    EXPECT_EQ(ca->entry.has_value(), perigee(x0) < kEarthRadius);
  }
}

TEST(TargetPlaneImpactProbability, TimingSpreadDoesNotCurveTheMissDistance) {
  // Along the track the closest-approach distance does not change: that
  // direction of the initial state is flat in the Hessian, and only there.
  const auto ca = approach_of<math::Jet2<6>>(kTiming);
  const auto g = distance_gradient_jets(ca);
  const auto h = closest_approach_distance_hessian(ca, g);
  const auto fixed_time = distance_hessian(ca, g);
  EXPECT_LT(std::fabs(h[0]), 1e-3 * std::fabs(fixed_time[0]));
  EXPECT_GT(fixed_time[0], 0.5 / ca.distance_au);
  // Across the track the distance bends as the fixed-time one does.
  EXPECT_NEAR(h[14], fixed_time[14], 1e-3 * std::fabs(fixed_time[14]));
}

TEST(TargetPlaneImpactProbability, TheDiscIntegralMatchesItsLimits) {
  const double r = 2.0;
  // No spread across: the chord at the mean, in closed form.
  EXPECT_EQ(disc_probability({1.0, 0.0}, 0.25, 0.0, 0.0, r),
            normal_cdf((r - 1.0) / 0.5) - normal_cdf((-r - 1.0) / 0.5));
  // No spread across, the line of the spread beside the disc: no chord, nothing inside.
  EXPECT_EQ(disc_probability({0.0, 2.5}, 0.25, 0.0, 0.0, r), 0.0);
  EXPECT_EQ(disc_probability({0.0, -2.0}, 0.25, 0.0, 0.0, r), 0.0);
  // No spread at all: inside or outside.
  EXPECT_EQ(disc_probability({1.0, 1.0}, 0.0, 0.0, 0.0, r), 1.0);
  EXPECT_EQ(disc_probability({2.0, 1.0}, 0.0, 0.0, 0.0, r), 0.0);
  // A round Gaussian at the centre: 1 − exp(−R²/2σ²), whatever the axes.
  for (double c12 : {0.0, 1e-17}) {
    EXPECT_NEAR(disc_probability({0.0, 0.0}, 1.0, c12, 1.0, r), 1.0 - std::exp(-2.0), 2e-7);
  }
  // Turning the mean and the covariance together changes nothing.
  const double a = 0.7, c = std::cos(a), s = std::sin(a);
  const double c11 = 0.8, c22 = 0.05;
  const double t11 = c * c * c11 + s * s * c22, t12 = c * s * (c11 - c22), t22 = s * s * c11 + c * c * c22;
  EXPECT_NEAR(disc_probability({1.2 * c, 1.2 * s}, t11, t12, t22, r), disc_probability({1.2, 0.0}, c11, 0.0, c22, r),
              1e-9);
}

// A Gaussian wholly inside the disc (its mass outside below 1e-20) is a
// certain hit: the quadrature's rounding, up to 4e-10 above 1 for the
// narrowest spreads, must not carry a probability past 1.
TEST(TargetPlaneImpactProbability, ACertainHitIsAtMostOne) {
  int cases = 0;
  for (double spread : {1e-6, 1e-4, 1e-2, 0.05})
    for (double ratio : {1.0, 0.5, 0.1, 0.01})
      for (double offset : {0.0, 0.1, 0.3, 0.5})
        for (double turn : {0.0, 0.3, 1.0}) {
          const double c11 = spread * spread, c22 = c11 * ratio * ratio;
          const double c = std::cos(turn), s = std::sin(turn);
          const double t11 = c * c * c11 + s * s * c22, t12 = c * s * (c11 - c22), t22 = s * s * c11 + c * c * c22;
          const double p = disc_probability({offset, 0.1 * offset}, t11, t12, t22, 1.0);
          EXPECT_LE(p, 1.0) << spread << " " << ratio << " " << offset << " " << turn;
          EXPECT_GT(p, 1.0 - 1e-9) << spread << " " << ratio << " " << offset << " " << turn;
          ++cases;
        }
  EXPECT_EQ(cases, 192);
}

// A spread narrow across the rim (down to 1e-7 of the radius) straddling it:
// the chord has a square-root edge there, which the x = R sin θ substitution
// smooths. Against SciPy's adaptive quadrature with the exact error function,
// within the normal distribution's polynomial (7.5e-8 a term).
TEST(TargetPlaneImpactProbability, ANarrowSpreadAcrossTheRimAgreesWithQuadrature) {
  struct Case {
    double wide, narrow, centre;
  } cases[] = {{1e-3, 1e-7, 0.9999999}, {1e-3, 1e-7, 0.9999995}, {1e-2, 2e-7, 1.0000001}};
  std::ostringstream args;
  args.precision(17);
  for (const Case& c : cases) args << c.wide << ' ' << c.narrow << ' ' << c.centre << " 1 ";
  std::istringstream out(korvanis::testing::python_output("tests/events/ip_rim_reference.py", args.str()));
  for (const Case& c : cases) {
    double reference = NAN;
    out >> reference;
    EXPECT_NEAR(disc_probability({0.0, c.centre}, c.wide * c.wide, 0.0, c.narrow * c.narrow, 1.0), reference, 1.5e-7)
        << c.wide << " " << c.narrow << " " << c.centre;
  }
}

// Narrower still (the spread within a millionth of the radius), the integral
// runs along x itself, where the chord's edge at the rim costs accuracy: it
// holds to 2e-6 there, against the same quadrature.
TEST(TargetPlaneImpactProbability, TheNarrowestSpreadAcrossTheRimHoldsToTwoMillionths) {
  struct Case {
    double wide, narrow, centre;
  } cases[] = {{1e-3, 5e-8, 1.0}, {1e-3, 1e-7, 1.0000002}, {1e-3, 6e-8, 0.99999995}};
  std::ostringstream args;
  args.precision(17);
  for (const Case& c : cases) args << c.wide << ' ' << c.narrow << ' ' << c.centre << " 1 ";
  std::istringstream out(korvanis::testing::python_output("tests/events/ip_rim_reference.py", args.str()));
  for (const Case& c : cases) {
    double reference = NAN;
    out >> reference;
    EXPECT_NEAR(disc_probability({0.0, c.centre}, c.wide * c.wide, 0.0, c.narrow * c.narrow, 1.0), reference, 2e-6)
        << c.wide << " " << c.narrow << " " << c.centre;
  }
}

}  // namespace
}  // namespace korvanis::events
