// Close approaches and central periapses placed on the dense output, against an
// independent root of r·v found by Brent's method on the same dense output,
// and periapses of a Kepler orbit against its period.
#include <gtest/gtest.h>

#include <cmath>

#include "encounter_context.h"
#include "events/registry.h"

namespace korvanis::events {
namespace {

using namespace testing;
using integrators::EventKind;

// The Sun gives no pull here: the Earth moves uniformly, and the pass is the
// Earth's conic. The Earth starts at the barycentre, so that the coordinates
// stay small: at 1 AU their rounding alone would stall Gauss-Radau's error
// control at periapsis.
EncounterContext<double> flyby_system() {
  EncounterContext<double> c;
  c.bodies = {{coords::Origin::Sun, 0.0, {-1, 0, 0}, {0, 0, 0}},
              {coords::Origin::Earth, kGmEarth, {0, 0, 0}, {0, 0.0172, 0}}};
  c.records = {encounter_record(coords::Origin::Sun, "Sun", kGmSun, INFINITY),
               encounter_record(coords::Origin::Earth, "Earth", kGmEarth, 0.001)};
  return c;
}

// A hyperbolic pass of the Earth: periapsis `q_km` at kT0 + 3 days, 7 km/s at
// infinity, tilted out of the ecliptic; the barycentric state `before` days
// before periapsis.
std::array<double, 6> flyby_start(double q_km, double before) {
  const double q = q_km * kKm;
  const double v_inf = 7.0 * kKm * 86400.0;
  const double vq = std::sqrt(v_inf * v_inf + 2.0 * kGmEarth / q);
  const double c = std::cos(0.6), s = std::sin(0.6);
  const std::array<double, 6> at_q = {q, 0.0, 0.0, 0.0, vq * c, vq * s};
  const auto rel = kepler(at_q, -before, kGmEarth);
  const double t = kT0 + 3.0 - before;
  return {rel[0], 0.0172 * (t - kT0) + rel[1], rel[2], rel[3], 0.0172 + rel[4], rel[5]};
}

// r·v relative to the Earth at epoch t on the kept step that covers it.
struct DenseRadial {
  const std::vector<integrators::DenseStep<double>>& steps;
  const Body& earth;
  const integrators::DenseStep<double>& step(double t) const {
    return steps[*integrators::dense_step_index(steps, t)];
  }
  std::array<double, 6> rel(double t) const {
    const auto& s = step(t);
    const double theta = (t - s.t_start()) / s.dt();
    const auto x = s.interpolate_a(theta), v = s.interpolate_b(theta);
    const auto p = earth.position(t);
    return {x[0] - p[0], x[1] - p[1], x[2] - p[2], v[0] - earth.v[0], v[1] - earth.v[1], v[2] - earth.v[2]};
  }
  double operator()(double t) const {
    const auto r = rel(t);
    return r[0] * r[3] + r[1] * r[4] + r[2] * r[5];
  }
};

double norm3(const std::array<double, 6>& r) { return std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]); }

TEST(CloseApproach, MinimumAgreesWithBrentOnTheDenseOutput) {
  for (const double direction : {1.0, -1.0}) {
    SCOPED_TRACE(direction > 0 ? "forward" : "backward");
    auto context = flyby_system();
    auto y = flyby_start(20000.0, 2.0);
    double t0 = kT0 + 1.0, t1 = kT0 + 5.0;
    if (direction < 0) {
      // Start after periapsis and run back through it.
      const auto ahead = drive(context, t0, y, t1, 1e-10, false, false);
      y = {ahead.run.point.x[0], ahead.run.point.x[1], ahead.run.point.x[2],
           ahead.run.point.v[0], ahead.run.point.v[1], ahead.run.point.v[2]};
      std::swap(t0, t1);
    }
    const auto d = drive(context, t0, y, t1);
    const auto entries = events_of(d.run, EventKind::ZoneEntry);
    const auto cas = events_of(d.run, EventKind::CloseApproach);
    const auto exits = events_of(d.run, EventKind::ZoneExit);
    ASSERT_EQ(cas.size(), 1u);
    ASSERT_EQ(entries.size(), 1u);
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_LT((entries[0]->t - cas[0]->t) * direction, 0.0);
    EXPECT_GT((exits[0]->t - cas[0]->t) * direction, 0.0);
    const auto* ca = detection_of<DetectedCloseApproach<double>>(*cas[0]);
    ASSERT_NE(ca, nullptr);
    EXPECT_EQ(ca->body_name, "Earth");
    EXPECT_EQ(ca->impact_radius, context.records[1].radius);

    const DenseRadial f{*d.run.dense, context.bodies[1]};
    const auto& s = f.step(ca->t_ca);
    const double lo = std::fmin(s.t_start(), s.t_start() + s.dt()), hi = std::fmax(s.t_start(), s.t_start() + s.dt());
    const double t_brent = brent(f, lo, hi, 1e-12);
    EXPECT_NEAR(ca->t_ca, t_brent, 1e-8);
    EXPECT_NEAR(ca->distance_au, norm3(f.rel(t_brent)), 1e-3 * kKm);
    EXPECT_NEAR(ca->distance_km, 20000.0, 0.05);  // the conic's periapsis, perturbed by the Sun
    EXPECT_NEAR(ca->t_ca, kT0 + 3.0, 1e-5);
    EXPECT_NEAR(ca->distance_km, ca->distance_au * kKmPerAu, 1e-9);
    // The nearer end state is the step end nearer to t_ca.
    const double mid = s.t_start() + 0.5 * s.dt();
    EXPECT_EQ(ca->nearer.t, (ca->t_ca - mid) * direction >= 0 ? s.t_start() + s.dt() : s.t_start());
  }
}

TEST(CloseApproach, JetRunsFindTheSameMinimumWithTheirPartials) {
  // Decisions read values only: second-order jets place the minimum where
  // plain numbers do, and the relative state keeps its partials.
  using J2 = math::Jet2<6>;
  auto plain = flyby_system();
  const auto y = flyby_start(20000.0, 2.0);
  const auto d = drive(plain, kT0 + 1.0, y, kT0 + 5.0);
  EncounterContext<J2> jets;
  jets.bodies = plain.bodies;
  jets.records = plain.records;
  std::array<J2, 6> yj;
  for (int i = 0; i < 6; ++i) yj[i] = J2::variable(y[i], i);
  const auto dj = drive(jets, kT0 + 1.0, yj, kT0 + 5.0);
  const auto a = events_of(d.run, EventKind::CloseApproach);
  const auto b = events_of(dj.run, EventKind::CloseApproach);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  const auto* ca = detection_of<DetectedCloseApproach<J2>>(*b[0]);
  ASSERT_NE(ca, nullptr);
  EXPECT_EQ(ca->t_ca, a[0]->t);
  EXPECT_EQ(ca->distance_au, detection_of<DetectedCloseApproach<double>>(*a[0])->distance_au);
  EXPECT_EQ(ca->relative_position_jet[1].value(), ca->relative_position[1]);
  EXPECT_NE(ca->relative_position_jet[1].grad(4), 0.0);
}

TEST(CloseApproach, FoundWhenTheStepLeavesTheZoneRightAfterTheMinimum) {
  auto context = flyby_system();
  const auto y = flyby_start(20000.0, 2.0);
  const auto probe = drive(context, kT0 + 1.0, y, kT0 + 5.0);
  const auto cas = events_of(probe.run, EventKind::CloseApproach);
  ASSERT_EQ(cas.size(), 1u);
  const double t_ca = cas[0]->t;

  // Land just before the minimum, with the zone's edge 1 km beyond the distance
  // there: the next step starts inside, passes the minimum and ends outside.
  const double t_y = t_ca - 1e-4;
  const DenseRadial probe_f{*probe.run.dense, context.bodies[1]};
  context.records[1].zone_radius = norm3(probe_f.rel(t_y)) + kKm;
  integrators::IntegratorConfig config;
  config.epsilon = 1e-10;
  config.detect_events = true;
  auto state = *integrators::integrator_state_new<double>(config, context, "o", std::nullopt, {y[0], y[1], y[2]},
                                                          {y[3], y[4], y[5]});
  const auto p = *integrators::evaluate_force_model<double>(kT0 + 1.0, {y[0], y[1], y[2]}, {y[3], y[4], y[5]},
                                                            context);
  auto first = integrators::step_adaptive(state, p, context, {}, t_y);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(events_of(*first, EventKind::CloseApproach).size(), 0u);
  ASSERT_EQ(events_of(*first, EventKind::ZoneEntry).size(), 1u);
  integrators::StepOptions options;
  options.keep_dense = true;
  options.keep_states = true;
  auto second = integrators::step_adaptive(state, first->point, context, options, kT0 + 5.0);
  ASSERT_TRUE(second.has_value());
  const auto exits = events_of(*second, EventKind::ZoneExit);
  const auto found = events_of(*second, EventKind::CloseApproach);
  ASSERT_EQ(exits.size(), 1u);
  ASSERT_EQ(found.size(), 1u);
  // Both in the first step after t_y, the exit listed first.
  EXPECT_EQ(exits[0]->t, (*second->states)[1].t);
  EXPECT_EQ(&second->events[0], exits[0]);
  const DenseRadial f{*second->dense, context.bodies[1]};
  const auto& s = (*second->dense)[0];
  EXPECT_NEAR(found[0]->t, brent(f, s.t_start(), s.t_start() + s.dt(), 1e-12), 1e-8);
  EXPECT_NEAR(found[0]->t, t_ca, 1e-8);
}

TEST(CentralPeriapse, PeriapsesOfAKeplerOrbitFallAtWholePeriods) {
  EncounterContext<double> context;
  context.bodies = {{coords::Origin::Sun, kGmSun, {0, 0, 0}, {0, 0, 0}}};
  const double a = 1.3, e = 0.6, q = a * (1 - e);
  const double vq = std::sqrt(kGmSun * (1 + e) / q);
  const double period = 2 * M_PI * std::sqrt(a * a * a / kGmSun);
  // Start a quarter period after perihelion.
  const auto y = kepler({q, 0, 0, 0, vq * std::cos(0.3), vq * std::sin(0.3)}, 0.25 * period, kGmSun);
  for (const double direction : {1.0, -1.0}) {
    const auto d = drive(context, kT0, y, kT0 + direction * 3.1 * period);
    const auto peri = events_of(d.run, EventKind::CentralPeriapse);
    ASSERT_EQ(peri.size(), 3u);
    for (std::size_t k = 0; k < peri.size(); ++k) {
      const double want = kT0 + (direction > 0 ? (k + 0.75) : -(k + 0.25)) * period;
      EXPECT_NEAR(peri[k]->t, want, 1e-8) << k;
      const auto* p = detection_of<DetectedCentralPeriapse>(*peri[k]);
      ASSERT_NE(p, nullptr);
      EXPECT_NEAR(p->distance, q, 1e-11);
      EXPECT_FALSE(p->centre.has_value());
    }
  }
}

}  // namespace
}  // namespace korvanis::events
