// The event system over the engine's own propagation context on the sample
// data (DE405, Standard tier): the registry of the real force model, an Earth
// flyby on first-order jets whose close approach agrees with Brent's root of
// r·v on the dense output and the kernel's Earth, and an Earth flyby with
// origin switching whose check, on the perturber cache, takes the decisions it
// takes on kernel reads.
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

// The barycentric state at t0 of a straight pass `days` later, `miss_km` from
// the Earth's position at t0, at `kms` relative to it along x.
std::array<double, 6> flyby_start(forces::PropagationContext& context, double t0, double days, double miss_km,
                                  double kms) {
  const auto earth = context.perturber_state(coords::Origin::Earth, t0);
  EXPECT_TRUE(earth.has_value());
  const double v = kms * testing::kKm * 86400.0;
  return {earth->position[0] - days * v, earth->position[1] + miss_km * testing::kKm, earth->position[2],
          earth->velocity[0] + v,        earth->velocity[1],                            earth->velocity[2]};
}

TEST(SampleSystem, EarthFlybyOnJetsMatchesBrentOnTheDenseOutput) {
  auto context = forces::PropagationContext::create(
      forces::testing::sample_system(forces::ForceModelTier::Standard), {});
  ASSERT_TRUE(context.has_value());
  const double t0 = 60400.0;
  // Two days before a straight pass 40000 km from the Earth at 6 km/s.
  const auto y0 = flyby_start(*context, t0, 2.0, 40000.0, 6.0);
  std::array<J6, 6> y;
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

// The engine's context without its perturber cache: the driver's origin-switch
// check then reads the kernels (perturber_state) as the detectors do.
struct KernelReadsContext {
  forces::PropagationContext& c;
  template <class S>
  std::expected<void, std::string> derivatives(math::Vec3<S>& a, const math::Vec3<S>& x, const math::Vec3<S>& v,
                                               double t) {
    return c.derivatives(a, x, v, t);
  }
  double encounter_step_limit(const std::array<double, 3>& position, double t) {
    return c.encounter_step_limit(position, t);
  }
  std::optional<double> thrust_active_ahead(double t, double direction) const {
    return c.thrust_active_ahead(t, direction);
  }
  const std::optional<coords::Origin>& current_origin() const { return c.current_origin(); }
  void set_current_origin(const std::optional<coords::Origin>& o) { c.set_current_origin(o); }
  std::optional<forces::PerturberState> perturber_state(const coords::Origin& body, double t) {
    return c.perturber_state(body, t);
  }
  std::optional<double> find_perturber(const coords::Origin& body) const { return c.find_perturber(body); }
  std::vector<forces::EncounterBody> encounter_bodies() const { return c.encounter_bodies(); }
  std::optional<forces::EncounterBody> surface_bodies() const { return c.surface_bodies(); }
};

TEST(SampleSystem, OriginSwitchCheckOnTheCacheDecidesAsOnKernelReads) {
  auto context = forces::PropagationContext::create(
      forces::testing::sample_system(forces::ForceModelTier::Standard), {});
  ASSERT_TRUE(context.has_value());
  const double t0 = 60400.0;
  // Three days before a pass 30000 km from the Earth at 5 km/s: the Earth's
  // pull dominates inside about 250000 km, for about a day and a half.
  const auto y = flyby_start(*context, t0, 3.0, 30000.0, 5.0);
  integrators::IntegratorConfig config;
  config.origin_switching = true;
  integrators::StepOptions options;
  options.keep_dense = true;
  const auto fly = [&](auto& ctx) {
    auto state = integrators::integrator_state_new<double>(config, ctx, "flyby", std::nullopt, {y[0], y[1], y[2]},
                                                           {y[3], y[4], y[5]});
    EXPECT_TRUE(state.has_value());
    auto p = integrators::evaluate_force_model<double>(t0, {y[0], y[1], y[2]}, {y[3], y[4], y[5]}, ctx);
    EXPECT_TRUE(p.has_value());
    auto run = integrators::step_adaptive(*state, *p, ctx, options, t0 + 6.0);
    EXPECT_TRUE(run.has_value());
    return std::move(*run);
  };
  const auto cached = fly(*context);
  KernelReadsContext kernels{*context};
  const auto read = fly(kernels);

  // The run went about the Earth and back.
  std::vector<std::optional<coords::Origin>> origins;
  for (const auto& step : *cached.dense)
    if (origins.empty() || origins.back() != step.origin_value()) origins.push_back(step.origin_value());
  const std::vector<std::optional<coords::Origin>> there_and_back = {std::nullopt, coords::Origin::Earth,
                                                                     std::nullopt};
  EXPECT_EQ(origins, there_and_back);

  ASSERT_EQ(cached.steps, read.steps);
  for (std::size_t k = 0; k < cached.dense->size(); ++k) {
    EXPECT_EQ((*cached.dense)[k].origin_value(), (*read.dense)[k].origin_value()) << k;
    EXPECT_EQ((*cached.dense)[k].t_start(), (*read.dense)[k].t_start()) << k;
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(cached.point.x[i], read.point.x[i]);
    EXPECT_EQ(cached.point.v[i], read.point.v[i]);
  }
}

}  // namespace
}  // namespace korvanis::events
