// Shadow entry and exit at the step ends where the Earth begins and stops
// hiding the Sun, against the penumbral and umbral cones of the two spheres,
// with the hidden share of the disc counted on a grid over the solar disc.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "encounter_context.h"
#include "events/geometry.h"
#include "events/registry.h"

namespace korvanis::events {
namespace {

using namespace testing;
using integrators::EventKind;

constexpr double kSunR = 695700.0 * kKm;
const double kEarthR = 6378.137 * kKm;  // the Earth record's mean radius
using V = std::array<double, 3>;

// The cones of the common tangents of the Sun (at the origin) and the Earth:
// the penumbra's apex lies between them, the umbra's behind the Earth.
struct Cones {
  V sun, earth;
  double angle_from_axis(const V& apex, const V& q, const V& axis) const {
    const V d = sub(q, apex);
    return std::acos(std::clamp(dot(d, axis) / (norm(d) * norm(axis)), -1.0, 1.0));
  }
  bool penumbra(const V& q) const {
    const V axis = sub(earth, sun);
    const double dist = norm(axis);
    const double dp = dist * kEarthR / (kSunR + kEarthR);
    V apex;
    for (int i = 0; i < 3; ++i) apex[i] = earth[i] - axis[i] / dist * dp;
    return dot(sub(q, earth), axis) > 0.0 && angle_from_axis(apex, q, axis) < std::asin((kSunR + kEarthR) / dist);
  }
  bool umbra(const V& q) const {
    const V axis = sub(earth, sun);
    const double dist = norm(axis);
    const double du = dist * kEarthR / (kSunR - kEarthR);
    V apex, back;
    for (int i = 0; i < 3; ++i) {
      apex[i] = earth[i] + axis[i] / dist * du;
      back[i] = -axis[i];
    }
    return dot(sub(q, earth), axis) > 0.0 && dot(sub(apex, q), axis) > 0.0 &&
           angle_from_axis(apex, q, back) < std::asin((kSunR - kEarthR) / dist);
  }
  // The hidden share of the solar disc, counted on a 1500 × 1500 grid of the
  // disc in the tangent plane of the directions seen from q.
  double fraction(const V& q) const {
    const V to_s = sub(sun, q), to_b = sub(earth, q);
    const double as = std::asin(kSunR / norm(to_s)), ab = std::asin(kEarthR / norm(to_b));
    const double sep = std::acos(dot(to_s, to_b) / (norm(to_s) * norm(to_b)));
    const int n = 1500;
    long inside = 0, hidden = 0;
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        const double x = (2.0 * (i + 0.5) / n - 1.0) * as, y = (2.0 * (j + 0.5) / n - 1.0) * as;
        if (x * x + y * y > as * as) continue;
        ++inside;
        if ((x - sep) * (x - sep) + y * y < ab * ab) ++hidden;
      }
    return static_cast<double>(hidden) / static_cast<double>(inside);
  }
};

// A straight pass behind the Earth, 0.004 AU from it (the umbra 3600 km
// across there, the penumbra 9200 km), landing on a grid of
// epochs so that the step ends are known.
struct Pass {
  double offset_km;  // from the shadow axis, out of the plane
  double grid;       // days between step ends
};

// Each pass also with the axes turned (x, y, z) -> (y, z, x), so that the
// Sun-Earth line lies along y and the pass along z.
TEST(Shadow, EntryAndExitFallAtTheStepEndsWhereTheConesSayAndCarryTheHiddenShare) {
  int total = 0;  // events reported from inside the umbra
  for (const bool turned : {false, true})
  for (const Pass pass : {Pass{0.0, 0.01}, Pass{5000.0, 0.013}, Pass{0.0, 0.08}}) {
    SCOPED_TRACE("offset " + std::to_string(pass.offset_km) + " km, grid " + std::to_string(pass.grid) +
                 (turned ? ", turned" : ""));
    const auto turn = [&](const V& v) { return turned ? V{v[2], v[0], v[1]} : v; };
    EncounterContext<double> context;
    context.bodies = {{coords::Origin::Sun, 0.0, {0, 0, 0}, {0, 0, 0}},
                      {coords::Origin::Earth, 0.0, turn({1, 0, 0}), {0, 0, 0}}};
    context.records = {encounter_record(coords::Origin::Sun, "Sun", kGmSun, INFINITY),
                       encounter_record(coords::Origin::Earth, "Earth", kGmEarth, 0.01)};
    const Cones cones{{0, 0, 0}, turn({1, 0, 0})};
    const double speed = 1.0 * kKm * 86400.0;  // 1 km/s
    const double span = 2.0 * 25000.0 * kKm / speed;
    const V x0 = turn({1.004, -25000.0 * kKm, pass.offset_km * kKm});
    const V v0 = turn({0, speed, 0});
    const auto at = [&](double t) { return V{x0[0] + v0[0] * t, x0[1] + v0[1] * t, x0[2] + v0[2] * t}; };

    integrators::IntegratorConfig config;
    config.detect_events = true;
    auto state = *integrators::integrator_state_new<double>(config, context, "o", std::nullopt, x0, v0);
    auto p = *integrators::evaluate_force_model<double>(0.0, x0, v0, context);
    std::vector<integrators::PropagationEvent<double>> events;
    std::vector<double> ends;
    for (double t = pass.grid; t <= span; t += pass.grid) {
      auto run = integrators::step_adaptive(state, p, context, {}, t);
      ASSERT_TRUE(run.has_value());
      ASSERT_EQ(run->steps, 1u);
      p = run->point;
      ends.push_back(t);
      for (auto& e : run->events)
        if (e.kind == EventKind::ShadowEntry || e.kind == EventKind::ShadowExit) events.push_back(e);
    }
    // What the cones say at the step ends (the start only sets the state).
    std::vector<std::pair<EventKind, double>> want;  // kind, epoch
    std::vector<double> want_fraction;
    bool lit = !cones.penumbra(at(ends[0]));
    double last_fraction = lit ? 0.0 : cones.fraction(at(ends[0]));
    for (std::size_t k = 1; k < ends.size(); ++k) {
      const bool now_lit = !cones.penumbra(at(ends[k]));
      const double f = now_lit ? 0.0 : cones.fraction(at(ends[k]));
      if (lit && !now_lit) want.push_back({EventKind::ShadowEntry, ends[k]}), want_fraction.push_back(f);
      if (!lit && now_lit) want.push_back({EventKind::ShadowExit, ends[k]}), want_fraction.push_back(last_fraction);
      if (cones.umbra(at(ends[k]))) {
        EXPECT_NEAR(f, 1.0, 1e-12);
      }
      lit = now_lit;
      last_fraction = f;
    }
    ASSERT_EQ(want.size(), 2u);
    ASSERT_EQ(events.size(), want.size());
    for (std::size_t k = 0; k < events.size(); ++k) {
      EXPECT_EQ(events[k].kind, want[k].first);
      EXPECT_NEAR(events[k].t, want[k].second, 1e-9);
      const auto* s = detection_of<DetectedShadowChange>(events[k]);
      ASSERT_NE(s, nullptr);
      EXPECT_NEAR(s->fraction, want_fraction[k], 2e-3);
      EXPECT_EQ(s->shadow_kind, s->fraction >= 1.0 ? 2 : 1);
      total += s->shadow_kind == 2;
      EXPECT_EQ(s->body_name, "Earth");
    }
  }
  EXPECT_EQ(total, 2);  // the coarse pass leaves the umbra in one step
}

TEST(Shadow, OccultationFractionEdgeCases) {
  // Aligned behind a larger disc: total; behind a smaller one: annular.
  EXPECT_EQ(solar_disc_occultation_fraction({-1, 0, 0}, {-0.001, 0, 0}, 1e-5), 1.0);
  const double as = std::asin(kSunR / 1.0), ab = std::asin(1e-6 / 0.5);
  EXPECT_NEAR(solar_disc_occultation_fraction({-1, 0, 0}, {-0.5, 0, 0}, 1e-6), (ab / as) * (ab / as), 1e-15);
  EXPECT_EQ(solar_disc_occultation_fraction({-1, 0, 0}, {0, 1, 0}, 1e-5), 0.0);
  EXPECT_EQ(solar_disc_occultation_fraction({0, 0, 0}, {0, 1, 0}, 1e-5), 0.0);
}

}  // namespace
}  // namespace korvanis::events
