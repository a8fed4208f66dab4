// The event system over the engine's own propagation context on the sample
// data (DE405, Standard tier): the registry of the real force model, and an
// Earth flyby on first-order jets whose close approach agrees with Brent's root
// of r·v on the dense output and the kernel's Earth.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "encounter_context.h"
#include "events/registry.h"
#include "forces/propagation_context.h"
#include "support/sample_systems.h"

namespace korvanis::events {
namespace {

using integrators::EventKind;
using J6 = math::Jet1<6>;

TEST(SampleSystem, RegistryOfTheForceModelHasEveryBodyOnce) {
  auto context = forces::PropagationContext::create(
      forces::testing::sample_system(forces::ForceModelTier::Standard), {});
  ASSERT_TRUE(context.has_value());
  const auto bodies = context->encounter_bodies();
  ASSERT_GT(bodies.size(), 10u);
  EventRegistry<J6> registry;
  integrators::build_event_registry(registry, *context, 0);
  std::size_t expected = 1;
  for (const auto& b : bodies) expected += b.origin == coords::Origin::Sun ? 4 : 5;
  EXPECT_EQ(registry.size(), expected);
  EXPECT_EQ(registry.entries()[0].detector->type_name(),
            "pelmondrie::events::detectors::central_periapse::CentralPeriapse");
}

// A run set up with origin switching watches one switch zone per admitted
// body (not the Sun, not an excluded body, only listed ones when a list is
// given); without it, none.
TEST(SampleSystem, OriginSwitchZonesFollowTheBodySelection) {
  auto context = forces::PropagationContext::create(
      forces::testing::sample_system(forces::ForceModelTier::Standard), {});
  ASSERT_TRUE(context.has_value());
  const auto bodies = context->encounter_bodies();
  const auto zones = [&](const integrators::IntegratorConfig& config) {
    auto state = integrators::integrator_state_new<double>(config, *context, "o", std::nullopt, {1.0, 0.1, 0.0},
                                                           {0.0, 0.017, 0.0});
    EXPECT_TRUE(state.has_value());
    std::vector<coords::Origin> out;
    for (const auto& e : state->registry.entries()) {
      if (e.detector->type_name() != "pelmondrie::events::detectors::origin_switch_zone::OriginSwitchZone") continue;
      out.push_back(std::get<integrators::BodyTarget>(e.detector->target()).origin);
    }
    return out;
  };
  integrators::IntegratorConfig config;
  EXPECT_TRUE(zones(config).empty());
  config.origin_switching = true;
  std::size_t expected = 0;
  for (const auto& b : bodies) expected += (b.origin == coords::Origin::Sun || !(b.gm > 0.0)) ? 0 : 1;
  const auto all = zones(config);
  EXPECT_EQ(all.size(), expected);
  EXPECT_TRUE(std::find(all.begin(), all.end(), coords::Origin::Earth) != all.end());
  EXPECT_TRUE(std::find(all.begin(), all.end(), coords::Origin::Sun) == all.end());
  config.excluded_perturbers = {coords::Origin::Moon};
  const auto without_moon = zones(config);
  EXPECT_EQ(without_moon.size(), expected - 1);
  EXPECT_TRUE(std::find(without_moon.begin(), without_moon.end(), coords::Origin::Moon) == without_moon.end());
  config.close_approach_bodies = std::vector<coords::Origin>{coords::Origin::Earth, coords::Origin::Sun};
  EXPECT_EQ(zones(config), std::vector<coords::Origin>{coords::Origin::Earth});
}

TEST(SampleSystem, EarthFlybyOnJetsMatchesBrentOnTheDenseOutput) {
  auto context = forces::PropagationContext::create(
      forces::testing::sample_system(forces::ForceModelTier::Standard), {});
  ASSERT_TRUE(context.has_value());
  const double t0 = 60400.0;
  const auto earth = context->perturber_state(coords::Origin::Earth, t0);
  ASSERT_TRUE(earth.has_value());
  // Two days before a straight pass 40000 km from the Earth at 6 km/s.
  const double v = 6.0 * testing::kKm * 86400.0;
  std::array<J6, 6> y;
  const std::array<double, 6> y0 = {earth->position[0] - 2.0 * v, earth->position[1] + 40000.0 * testing::kKm,
                                    earth->position[2],           earth->velocity[0] + v,
                                    earth->velocity[1],           earth->velocity[2]};
  for (int i = 0; i < 6; ++i) y[i] = J6::variable(y0[i], i);
  integrators::IntegratorConfig config;
  config.detect_events = true;
  auto state = integrators::integrator_state_new<J6>(config, *context, "flyby", std::nullopt, {y0[0], y0[1], y0[2]},
                                                     {y0[3], y0[4], y0[5]});
  ASSERT_TRUE(state.has_value());
  auto p = integrators::evaluate_force_model<J6>(t0, {y[0], y[1], y[2]}, {y[3], y[4], y[5]}, *context);
  ASSERT_TRUE(p.has_value());
  integrators::StepOptions options;
  options.keep_dense = true;
  auto run = integrators::step_adaptive(*state, *p, *context, options, t0 + 4.0);
  ASSERT_TRUE(run.has_value()) << to_string(run.error());
  const auto cas = testing::events_of(*run, EventKind::CloseApproach);
  std::vector<const DetectedCloseApproach<J6>*> at_earth;
  for (const auto* e : cas)
    if (e->body == coords::Origin::Earth) at_earth.push_back(detection_of<DetectedCloseApproach<J6>>(*e));
  ASSERT_EQ(at_earth.size(), 1u);
  const auto& ca = *at_earth[0];
  const auto& steps = *run->dense;
  const auto& s = steps[*integrators::dense_step_index(steps, ca.t_ca)];
  const auto rv = [&](double t) {
    const double theta = (t - s.t_start()) / s.dt();
    const auto x = s.interpolate_a(theta), w = s.interpolate_b(theta);
    const auto e = context->perturber_state(coords::Origin::Earth, t);
    double sum = 0;
    for (int i = 0; i < 3; ++i) sum += (x[i].value() - e->position[i]) * (w[i].value() - e->velocity[i]);
    return sum;
  };
  EXPECT_NEAR(ca.t_ca, testing::brent(rv, s.t_start(), s.t_start() + s.dt(), 1e-12), 1e-8);
  EXPECT_NEAR(ca.t_ca, t0 + 2.0, 0.05);
  EXPECT_LT(ca.distance_km, 40000.0);
  // The relative position keeps the run's partials: ∂r_x/∂v_x0 is about the
  // two days of flight, bent by the Earth's pull.
  EXPECT_NEAR(ca.relative_position_jet[0].grad(3), 2.0, 0.5);
}

}  // namespace
}  // namespace korvanis::events
