// The per-orbit propagation context: what the integrators and the event
// detectors read of the force model through it (encounter bodies, step
// bounds, the containing sphere), and the refusals of its parameters.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "forces/propagation_context.h"
#include "support/sample_systems.h"

namespace korvanis::forces {
namespace {

using coords::Frame;
using coords::Origin;
using testing::sample_system;

constexpr double kKmPerAu = 149597870.7;
constexpr double kT = 60321.25;

PropagationContext context_for(const DynamicalSystem& system, OrbitParams params = {}) {
  auto c = PropagationContext::create(system, std::move(params));
  if (!c) ADD_FAILURE() << c.error().to_string();
  return std::move(*c);
}

EpochSlot states(const DynamicalSystem& system, double t) {
  ForceEvalWorkspace ws = system.workspace;
  auto slot = perturber_states_at(system, ws, t);
  if (!slot) ADD_FAILURE() << slot.error().to_string();
  return ws.epoch_slot(*slot);
}

std::array<double, 3> offset(const std::array<double, 3>& p, double dx, double dy, double dz) {
  return {p[0] + dx, p[1] + dy, p[2] + dz};
}

TEST(PropagationContextTest, RefusesParametersItCannotIntegrate) {
  const DynamicalSystem& system = sample_system(ForceModelTier::Basic);
  OrbitParams both;
  both.non_grav = orbits::NonGravParams{};
  both.non_grav_param_indices = std::array<std::uint32_t, 3>{6, 7, 8};
  both.non_grav_direction = std::array<double, 3>{1.0, 0.0, 0.0};
  auto refused = PropagationContext::create(system, both);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, OrbitParamsError::Kind::NonGravIndicesAndDirection);
  EXPECT_EQ(refused.error().to_string(),
            "OrbitParams sets both non_grav_param_indices and non_grav_direction; a coefficient cannot be an "
            "independent jet parameter and a function of a directional parameter at the same time. Use indices for "
            "a wide STM, direction for a one-parameter directional derivative.");

  OrbitParams massless;
  massless.thrust = orbits::ThrustParams{};
  massless.thrust->arcs.push_back(orbits::ThrustArc{
      .start_mjd_tdb = kT, .end_mjd_tdb = kT + 1.0, .thrust_n = 0.1, .mass_kg = 0.0, .sharpness = 10.0});
  refused = PropagationContext::create(system, massless);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, OrbitParamsError::Kind::InvalidThrust);
  EXPECT_EQ(refused.error().to_string(), "invalid ThrustParams: " + massless.thrust->validate().error());
}

TEST(PropagationContextTest, BodiesAndLookUps) {
  const DynamicalSystem& system = sample_system(ForceModelTier::Standard);
  PropagationContext c = context_for(system);
  EXPECT_EQ(PropagationContext::type_name(), "PropagationContext");

  const std::vector<EncounterBody> bodies = c.encounter_bodies();
  ASSERT_EQ(bodies.size(), 27u);  // the Moon after the Earth
  EXPECT_EQ(bodies[3].origin, Origin::Earth);
  EXPECT_EQ(bodies[4].origin, Origin::Moon);
  EXPECT_EQ(bodies[5].origin, Origin::MarsBarycenter);
  const EncounterBody& sun = bodies[0];
  EXPECT_EQ(sun.radius, 695700.0 / kKmPerAu);
  EXPECT_FALSE(sun.has_atmosphere || sun.has_sphere_radius || sun.equatorial_radius || sun.polar_radius);
  EXPECT_EQ(sun.zone_radius, 0.387);
  const EncounterBody& earth = bodies[3];
  EXPECT_TRUE(earth.has_atmosphere && earth.has_sphere_radius);
  EXPECT_EQ(earth.atmosphere_radius, 4.330367116649075e-05);
  EXPECT_EQ(earth.equatorial_radius, 4.26352124542639e-05);
  EXPECT_EQ(earth.polar_radius, 4.249226465925347e-05);
  EXPECT_EQ(earth.zone_radius, std::min(3.0 * system.perturbers[3].hill_radius, 0.5));
  EXPECT_EQ(bodies[5].equatorial_radius, 2.2702127938776873e-05);
  EXPECT_FALSE(bodies[5].has_atmosphere);
  EXPECT_FALSE(bodies[11].radius.has_value());  // an asteroid
  EXPECT_EQ(bodies[11].name, "Asteroid 1 (Ceres)");

  EXPECT_EQ(c.find_perturber(Origin::Earth), system.perturbers[3].gm);
  EXPECT_FALSE(c.find_perturber(Origin::Moon).has_value());  // a satellite
  EXPECT_FALSE(c.surface_bodies().has_value());

  c.set_current_origin(Origin::PlutoBarycenter);
  const auto pluto = c.surface_bodies();
  ASSERT_TRUE(pluto.has_value());
  EXPECT_EQ(pluto->radius, 1188.3 / kKmPerAu);
  EXPECT_FALSE(pluto->equatorial_radius.has_value());
  EXPECT_EQ(pluto->zone_radius, std::min(3.0 * system.perturbers[9].hill_radius, 0.5));
  c.set_current_origin(Origin::Moon);
  EXPECT_FALSE(c.surface_bodies().has_value());

  // A body's state about the current origin.
  c.set_current_origin(Origin::Earth);
  const EpochSlot at = states(system, kT);
  const auto mars = c.perturber_state(Origin::MarsBarycenter, kT);
  ASSERT_TRUE(mars.has_value());
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(mars->position[i], at.positions[5][i] - at.positions[3][i], 1e-15);
    EXPECT_NEAR(mars->velocity[i], at.velocities[5][i] - at.velocities[3][i], 1e-17);
  }
}

TEST(PropagationContextTest, EncounterStepLimit) {
  const DynamicalSystem& system = sample_system(ForceModelTier::Standard);
  const EpochSlot at = states(system, kT);
  const std::array<double, 3> p = offset(at.positions[3], 0.002, -0.001, 0.0005);  // near the Earth

  // The shortest two-body period about every body, the Moon included.
  double shortest = std::numeric_limits<double>::max();
  for (const PerturberNode& node : system.perturbers) {
    for (const PerturberNode* body : {&node, node.satellites.empty() ? &node : &node.satellites[0]}) {
      const auto& q = at.positions[body->state_slot];
      const double d = std::hypot(p[0] - q[0], p[1] - q[1], p[2] - q[2]);
      shortest = std::min(shortest, 2 * M_PI * std::sqrt(d * d * d / body->gm));
    }
  }
  PropagationContext c = context_for(system);
  const double limit = c.encounter_step_limit(p, kT);
  EXPECT_NEAR(limit, shortest / 1000.0, 1e-12 * limit);
  const auto& e = at.positions[3];
  const double d_earth = std::hypot(p[0] - e[0], p[1] - e[1], p[2] - e[2]);
  EXPECT_LE(limit, 2 * M_PI * std::sqrt(d_earth * d_earth * d_earth / system.perturbers[3].gm) / 1000.0);

  // About the Earth, the same position relative to it.
  c.set_current_origin(Origin::Earth);
  EXPECT_NEAR(c.encounter_step_limit({0.002, -0.001, 0.0005}, kT), limit, 1e-9 * limit);
  c.set_current_origin(std::nullopt);

  // An excluded body does not bound the step, nor do its satellites.
  OrbitParams excluded;
  excluded.excluded_perturbers = {Origin::Earth};
  EXPECT_GT(encounter_step_limit(system, p, excluded, c.workspace(), kT), 10 * limit);

  // An infinite divisor: no bound, and the cache is not touched.
  DynamicalSystem unbounded = system;
  unbounded.encounter_timescale_divisor = std::numeric_limits<double>::infinity();
  ForceEvalWorkspace fresh = unbounded.workspace;
  EXPECT_EQ(encounter_step_limit(unbounded, p, {}, fresh, kT), 0.0);
  EXPECT_EQ(fresh.ring_count(), 0u);
  // No perturbers: no bound.
  DynamicalSystem empty = system;
  empty.perturbers.clear();
  ForceEvalWorkspace none = empty.workspace;
  EXPECT_EQ(encounter_step_limit(empty, p, {}, none, kT), 0.0);
}

TEST(PropagationContextTest, ThrustArcsBoundTheStepAhead) {
  constexpr double w100 = 34.53877639491069 / 200.0;  // sharpness 100 per day
  orbits::ThrustParams thrust;
  thrust.arcs.push_back(orbits::ThrustArc{
      .start_mjd_tdb = 100.0, .end_mjd_tdb = 101.0, .thrust_n = 0.1, .mass_kg = 500.0, .sharpness = 100.0});
  // Inside the smoothed window: 1/32 of it, at most 2/s.
  EXPECT_EQ(thrust_arc_active_ahead(thrust, 100.5, 1.0), std::min((1.0 + 2 * w100) / 32.0, 0.02));
  EXPECT_EQ(thrust_arc_active_ahead(thrust, 100.5, -1.0), std::min((1.0 + 2 * w100) / 32.0, 0.02));
  // Ahead: up to its smoothed edge.
  EXPECT_DOUBLE_EQ(*thrust_arc_active_ahead(thrust, 90.0, 1.0), (100.0 - w100) - 90.0);
  EXPECT_DOUBLE_EQ(*thrust_arc_active_ahead(thrust, 110.0, -1.0), 110.0 - (101.0 + w100));
  // Behind: nothing.
  EXPECT_FALSE(thrust_arc_active_ahead(thrust, 110.0, 1.0).has_value());
  EXPECT_FALSE(thrust_arc_active_ahead(thrust, 90.0, -1.0).has_value());
  // Just before the edge: the window's bound, not the gap.
  EXPECT_EQ(thrust_arc_active_ahead(thrust, 100.0 - w100 - 1e-12, 1.0), 0.02);
  // The sharpest switch allowed: 2/s is below 1e-9, which is the bound.
  orbits::ThrustParams sharp = thrust;
  sharp.arcs[0].sharpness = 4e9;
  EXPECT_EQ(thrust_arc_active_ahead(sharp, 100.5, 1.0), 1e-9);
  // No thrust and no correction, or no sharpness: never a bound.
  thrust.arcs[0].thrust_n = 0.0;
  EXPECT_FALSE(thrust_arc_active_ahead(thrust, 100.5, 1.0).has_value());
  thrust.dv_corrections.push_back({0.0, 0.0, 0.0});
  EXPECT_TRUE(thrust_arc_active_ahead(thrust, 100.5, 1.0).has_value());
  thrust.arcs[0].sharpness = 0.0;
  EXPECT_FALSE(thrust_arc_active_ahead(thrust, 100.5, 1.0).has_value());
  // The nearest of two arcs.
  thrust.arcs[0].sharpness = 100.0;
  thrust.arcs.push_back(thrust.arcs[0]);
  thrust.arcs[1].start_mjd_tdb = 95.0, thrust.arcs[1].end_mjd_tdb = 96.0, thrust.arcs[1].thrust_n = 1.0;
  EXPECT_DOUBLE_EQ(*thrust_arc_active_ahead(thrust, 90.0, 1.0), (95.0 - w100) - 90.0);

  PropagationContext c = context_for(sample_system(ForceModelTier::Approximate));
  EXPECT_FALSE(c.thrust_active_ahead(100.5, 1.0).has_value());
}

TEST(PropagationContextTest, ContainingSphere) {
  const DynamicalSystem& system = sample_system(ForceModelTier::Standard, Frame::EclipticJ2000);
  const EpochSlot at = states(system, kT);
  PropagationContext c = context_for(system);
  const PerturberNode& earth = system.perturbers[3];

  const auto inside = c.containing_sphere(offset(at.positions[3], 0.001, 0.0, -0.0005), kT);
  ASSERT_TRUE(inside.has_value());
  EXPECT_EQ(*inside, (ContainingSphere{"Earth", Origin::Earth, earth.gm, at.positions[3], at.velocities[3],
                                       earth.hill_radius}));
  // About the Earth, the same place.
  c.set_current_origin(Origin::Earth);
  EXPECT_EQ(c.containing_sphere({0.001, 0.0, -0.0005}, kT), inside);
  c.set_current_origin(std::nullopt);
  // At the Earth's centre, outside half its Hill radius, near the Sun: none.
  EXPECT_FALSE(c.containing_sphere(at.positions[3], kT).has_value());
  EXPECT_FALSE(c.containing_sphere(offset(at.positions[3], 0.6 * earth.hill_radius, 0.0, 0.0), kT).has_value());
  EXPECT_FALSE(c.containing_sphere(offset(at.positions[0], 0.01, 0.0, 0.0), kT).has_value());
  // Two candidates: the nearer one (Jupiter's Hill sphere holds no other body).
  const auto jupiter = c.containing_sphere(offset(at.positions[6], 0.05, 0.01, 0.0), kT);
  ASSERT_TRUE(jupiter.has_value());
  EXPECT_EQ(jupiter->origin, Origin::JupiterBarycenter);

  // An excluded body never contains the object: it is never integrated about.
  OrbitParams excluded;
  excluded.excluded_perturbers = {Origin::Earth};
  EXPECT_FALSE(
      containing_sphere_of_influence(system, offset(at.positions[3], 0.001, 0.0, -0.0005), excluded, c.workspace(), kT)
          .has_value());
  // An epoch the kernels cannot give: none, no fault.
  EXPECT_FALSE(c.containing_sphere(at.positions[3], 10000.0).has_value());
  EXPECT_EQ(c.encounter_step_limit(at.positions[3], 10000.0), 0.0);
}

}  // namespace
}  // namespace korvanis::forces
