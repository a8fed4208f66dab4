// Defaults and copies of the orbit-determination configuration, the
// propagation settings it implies, and the dispositions a layout reports.
#include <gtest/gtest.h>

#include "od/acceptability.h"
#include "od/config.h"
#include "support/sample_systems.h"

namespace korvanis::od {
namespace {

TEST(ODConfigDefaults, EveryGroupStartsAtItsDefault) {
  const ODConfig c;
  EXPECT_TRUE(c.solve_for.is_auto);
  EXPECT_FALSE(c.origin.has_value());  // automatic
  EXPECT_EQ(c.force_model, forces::ForceModelTier::Standard);
  EXPECT_EQ(c.max_passes, 4u);
  EXPECT_FALSE(c.auto_force_model);
  EXPECT_EQ(c.epsilon, 1e-9);
  EXPECT_EQ(c.max_light_time_iterations, 3u);
  EXPECT_EQ(c.propagation_option_value, 0.2);
  EXPECT_FALSE(c.propagation_option_enabled);
  EXPECT_EQ(c.num_threads, 0u);
  EXPECT_TRUE(c.weighting_enabled);
  EXPECT_EQ(c.iod.max_triplet_attempts, 10u);
  EXPECT_EQ(c.iod.opposition_gap_days, std::optional<double>(90.0));
  EXPECT_EQ(c.max_iterations, 100u);
  EXPECT_EQ(c.convergence_tol, 1e-5);
  EXPECT_EQ(c.tau, 0.001);
  EXPECT_EQ(c.gtol, 1e-8);
  EXPECT_EQ(c.ftol, 1.49e-8);
  EXPECT_EQ(c.outward_chi2_entrance_gate, 25.0);
  EXPECT_EQ(c.outward_post_fit_chi2_growth, 1.5);
  EXPECT_EQ(c.rejection.scheme, RejectionKind::Scheme::Adaptive);
  EXPECT_EQ(c.rejection.adaptive.chi2_base, 9.21);
  EXPECT_EQ(c.rejection.adaptive.max_threshold, 100.0);
  EXPECT_TRUE(c.allow_arc_truncation);
  EXPECT_FALSE(c.allow_unbracketed_maneuvers);
  EXPECT_FALSE(c.use_span_grouping);
  EXPECT_EQ(c.radar_annealing, (RadarAnnealingPolicy{10000.0, 0.1}));
  EXPECT_EQ(c.linear_cache_policy, (LinearCachePolicy{1e-6, 0.001, true, true}));
  EXPECT_EQ(c.auto_escalation, (AutoEscalation{10.0, 3.0, 30.0, 50}));
  EXPECT_EQ(c.acceptability, (Acceptability{3.0, 1.0, 3.0, 7.0, 0.1, 0.5, 0.8, 30.0}));
  EXPECT_EQ(c.structural_escalation, (StructuralEscalation{0.05, 20, true}));
  EXPECT_EQ(c.output_epoch.mode, fit::OutputEpochMode::MidArc);
  EXPECT_EQ(c.output_representation, coords::Representation::Cartesian);
}

TEST(ODConfigClone, DeepListsSharedHandles) {
  ODConfig source;
  source.shared_force_model = std::make_shared<const forces::BuiltSystemCore>();
  source.excluded_perturbers = {coords::Origin::Moon};
  {
    ODConfig copy = source.clone();
    EXPECT_EQ(copy.shared_force_model, source.shared_force_model);
    EXPECT_EQ(source.shared_force_model.use_count(), 2);
    copy.excluded_perturbers.push_back(coords::Origin::Venus);
    copy.max_passes = 1;
  }
  EXPECT_EQ(source.shared_force_model.use_count(), 1);
  EXPECT_EQ(source.excluded_perturbers.size(), 1u);
  EXPECT_EQ(source.max_passes, 4u);
}

TEST(ODConfigPropagation, LightTimeIterationsAtLeastEight) {
  ODConfig c;
  c.max_light_time_iterations = 12;
  EXPECT_EQ(propagation_settings(c).max_light_time_iterations, 12u);
  c.max_light_time_iterations = 3;
  const ODPropagationSettings s = propagation_settings(c);
  EXPECT_EQ(s.max_light_time_iterations, 8u);
  EXPECT_EQ(s.encounter_timescale_divisor, 1000.0);
  EXPECT_EQ(s.frame, coords::Frame::EclipticJ2000);
}

TEST(ODConfigPropagation, PrebuiltHandleMatchesOnlyItsOwnDataAndKey) {
  const auto& data = *forces::testing::sample_context().ephemeris();
  auto core = forces::build_dynamical_system_shared(data, forces::ForceModelTier::Basic, coords::Frame::EclipticJ2000);
  ASSERT_TRUE(core.has_value());
  const auto handle = std::make_shared<const forces::BuiltSystemCore>(std::move(*core));
  using forces::ForceModelTier;
  EXPECT_EQ(built_system_matches(handle, data, ForceModelTier::Basic, coords::Frame::EclipticJ2000, 1000.0), handle);
  EXPECT_EQ(built_system_matches(handle, data, ForceModelTier::Standard, coords::Frame::EclipticJ2000, 1000.0),
            nullptr);
  EXPECT_EQ(built_system_matches(handle, data, ForceModelTier::Basic, coords::Frame::ICRF, 1000.0), nullptr);
  EXPECT_EQ(built_system_matches(handle, data, ForceModelTier::Basic, coords::Frame::EclipticJ2000, 999.0), nullptr);
  EXPECT_EQ(built_system_matches(nullptr, data, ForceModelTier::Basic, coords::Frame::EclipticJ2000, 1000.0), nullptr);
}

TEST(SolvedDispositions, FromTheLayout) {
  fit::ParamLayout layout;
  EXPECT_EQ(solved_dispositions(layout), (std::array<std::uint8_t, 6>{}));
  layout.marsden_slot = 6;
  layout.n_considered = 3;
  for (std::uint32_t axis = 0; axis < 3; ++axis) {
    layout.considered[axis] = fit::ConsideredParameter{orbits::ParameterIdentity::thrust(1, axis), 9 + axis};
  }
  EXPECT_EQ(solved_dispositions(layout), (std::array<std::uint8_t, 6>{1, 0, 0, 0, 2, 0}));
  layout.n_thrust_slots = 1;
  layout.thrust_slots[0] = fit::ThrustSlot{{9, 10, 11}, 2};
  EXPECT_EQ(solved_dispositions(layout), (std::array<std::uint8_t, 6>{1, 0, 0, 0, 2, 1}));
}

}  // namespace
}  // namespace korvanis::od
