// Defaults and copies of the orbit-determination configuration, the
// propagation settings it implies, and the dispositions a layout reports.
#include <gtest/gtest.h>

#include "od/acceptability.h"
#include "od/config.h"
#include "observations/station_weights.h"
#include "observations/weighting.h"
#include "support/sample_systems.h"

namespace korvanis::od {
namespace {

// Compares a default-constructed ODConfig with literals, so changing a default in the header fails
// here until the literal is changed too. The policy structs are compared whole against positional
// braces, which ties each number to the declaration order of its member.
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
  EXPECT_EQ(c.max_iterations, 100u);
  EXPECT_EQ(c.convergence_tol, 1e-5);
  EXPECT_EQ(c.tau, 0.001);
  EXPECT_EQ(c.gtol, 1e-8);
  EXPECT_EQ(c.ftol, 1.49e-8);
  EXPECT_EQ(c.outward_chi2_entrance_gate, 25.0);
  EXPECT_EQ(c.outward_post_fit_chi2_growth, 1.5);
  EXPECT_EQ(c.rejection.scheme, RejectionKind::Scheme::Adaptive);
  // 9.21 is the chi-square that two degrees of freedom exceed with probability e^(-9.21/2) = 0.01,
  // so this gate passes over about one good RA/Dec observation in a hundred.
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

// The IOD block of a default configuration, field by field, with the internal
// method blocks in the documented order of their defaults.
TEST(ODConfigDefaults, IodBlockHoldsEveryIodDefault) {
  const iod::IodSettings& s = ODConfig{}.iod;
  EXPECT_EQ(s.max_triplet_attempts, 10u);
  EXPECT_EQ(s.max_triplet_span_days, 30.0);
  // Compared as an optional, so an unset gap fails as surely as a different number of days.
  EXPECT_EQ(s.opposition_gap_days, std::optional<double>(90.0));
  EXPECT_EQ(s.max_iod_arc_days, 30.0);
  EXPECT_EQ(s.curvature_snr_threshold, 3.0);
  EXPECT_EQ(s.max_iod_fractional_sigma_a, 1.0);
  EXPECT_TRUE(s.coorbital_enabled);
  EXPECT_EQ(s.coorbital_min_groups, 2u);
  EXPECT_EQ(s.coorbital_min_longitude_coverage_deg, 60.0);
  EXPECT_EQ(s.coorbital_max_offset_std_deg, 30.0);
  EXPECT_EQ(s.coorbital_min_rate_deg_per_day, 0.25);
  EXPECT_EQ(s.coorbital_min_semi_major_axis_au, 0.97);
  EXPECT_EQ(s.coorbital_max_semi_major_axis_au, 1.03);
  EXPECT_EQ(s.refinement_max_iterations, 100u);
  EXPECT_EQ(s.refinement_tolerance, 1e-9);
  EXPECT_EQ(s.gauss, (iod::GaussConfig{coords::Origin::Sun, 50, 1e-12}));
  // The values are positional: a member inserted in the middle shifts every later one, and an
  // integer constant such as 50 converts to a floating member without a diagnostic.
  EXPECT_EQ(s.herget, (iod::HergetConfig{coords::Origin::Sun, 0.0003, 100.0, 50, 20, 1e-10, 1000.0, 10, 5, 0.1, 100,
                                         1e-12, true, 0}));
  EXPECT_EQ(s.ranging, (iod::RangingConfig{std::nullopt, 100.0, 0.001, 200.0, 200, true, coords::Origin::Sun, 50, 50,
                                           25.0, 30.0, true}));
}

// The IOD call sees the determination's block, its origin and its weighting;
// a null block with weighting on is the default block, written out here.
TEST(ODConfigIod, ConversionCarriesSettingsOriginAndWeighting) {
  observations::WeightingConfig explicit_default = observations::default_station_weights();
  explicit_default.layers.emplace_back(observations::NightlyDeweighting{0.5});

  ODConfig c;
  // Each value differs from its default (12 against 30 days, 0.5 against 0.25 deg/day), so a
  // conversion that rebuilt a default block instead of carrying this one would fail the comparison
  // below.
  c.iod.max_iod_arc_days = 12.0;
  c.iod.coorbital_min_rate_deg_per_day = 0.5;
  c.iod.ranging.rho_dot_samples = 7;
  c.origin = coords::Origin::Earth;
  const iod::IodConfig built = iod_config(c);
  // The cast limits the comparison to the settings part; origin, node_threads and weighting lie
  // outside it and need their own checks.
  EXPECT_EQ(static_cast<const iod::IodSettings&>(built), c.iod);
  EXPECT_EQ(built.origin, std::optional(coords::Origin::Earth));
  // num_threads is still 0 in this configuration, so the 1 is not a plain copy of that field.
  EXPECT_EQ(built.node_threads, 1u);
  EXPECT_EQ(built.weighting, std::optional(explicit_default));
  EXPECT_EQ(weighting_of(c), explicit_default);

  auto own = std::make_shared<observations::WeightingConfig>();
  own->default_sigma_arcsec = 0.7;
  c.weighting = own;
  EXPECT_EQ(iod_config(c).weighting, std::optional(*own));
  // Compares addresses, not values: weighting_of refers to the caller's own block, so the
  // reference must not outlive that block, whereas iod_config is checked by value.
  EXPECT_EQ(&weighting_of(c), own.get());

  c.weighting_enabled = false;  // off wins over a block
  // With weighting off the two functions answer differently although c.weighting still holds the
  // block: the IOD configuration has an empty optional, while weighting_of returns a
  // default-constructed WeightingConfig, not the default station weights.
  EXPECT_FALSE(iod_config(c).weighting.has_value());
  EXPECT_EQ(weighting_of(c), observations::WeightingConfig{});
}

// The default block weighs as the explicit one: VFCC2017 sigmas (F51: 0.2")
// and six observations of one night sharing the weight of four.
TEST(ODConfigIod, DefaultWeightingWeighsAsTheExplicitBlock) {
  observations::WeightingConfig explicit_default = observations::default_station_weights();
  explicit_default.layers.emplace_back(observations::NightlyDeweighting{0.5});
  std::vector<observations::WorkingObservation> night;
  for (int k = 0; k < 6; ++k) {
    observations::WorkingObservation o;
    o.kind = observations::ObservationKind::Optical;
    o.stn = "F51";
    o.epoch = time::Epoch::tdb(60000.0 + 0.01 * k);
    night.push_back(o);
  }
  // The temporary ODConfig lives until the end of this full expression, so a reference obtained
  // from it holds for the call; keeping that reference in a variable would need a named
  // configuration.
  const auto by_default = observations::assign_observation_weights(weighting_of(ODConfig{}), night);
  const auto by_block = observations::assign_observation_weights(explicit_default, night);
  EXPECT_EQ(by_default.weights, by_block.weights);
  EXPECT_EQ(by_default.records, by_block.records);
  const double sigma = 0.2 * observations::kRadiansPerArcsecond;
  // Six observations share the weight of four, so each gets 4/6 of 1/σ². With σ = 0.2" = 9.70e-7
  // rad, 1/σ² is about 1.064e12 and the expected weight about 7.09e11 per square radian.
  EXPECT_DOUBLE_EQ(by_default.weights[0][0], 4.0 / 6.0 / (sigma * sigma));
}

// A clone shares the prebuilt force model by pointer but owns its lists and scalars, so editing
// the copy leaves the source as it was.
TEST(ODConfigClone, DeepListsSharedHandles) {
  ODConfig source;
  source.shared_force_model = std::make_shared<const forces::BuiltSystemCore>();
  source.excluded_perturbers = {coords::Origin::Moon};
  {
    ODConfig copy = source.clone();
    EXPECT_EQ(copy.shared_force_model, source.shared_force_model);
    // The two owners are source and copy. The inner scope then destroys the copy, and the count
    // must fall back to 1.
    EXPECT_EQ(source.shared_force_model.use_count(), 2);
    copy.excluded_perturbers.push_back(coords::Origin::Venus);
    copy.max_passes = 1;
  }
  EXPECT_EQ(source.shared_force_model.use_count(), 1);
  EXPECT_EQ(source.excluded_perturbers.size(), 1u);
  EXPECT_EQ(source.max_passes, 4u);
}

// The configured iteration count is raised to a floor of eight and otherwise kept: 12 stays 12,
// while 3, which is also the default, becomes 8.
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

// A prebuilt system is handed back only when tier, frame and encounter divisor all agree with the
// request; otherwise the result is null. Each refusal below changes one argument of the matching
// call.
TEST(ODConfigPropagation, PrebuiltHandleMatchesOnlyItsOwnDataAndKey) {
  const auto& data = *forces::testing::sample_context().ephemeris();
  auto core = forces::build_dynamical_system_shared(data, forces::ForceModelTier::Basic, coords::Frame::EclipticJ2000);
  // Must stop the test on failure, because the next statement dereferences the result and moves
  // from it.
  ASSERT_TRUE(core.has_value());
  const auto handle = std::make_shared<const forces::BuiltSystemCore>(std::move(*core));
  using forces::ForceModelTier;
  // Equality of shared pointers means the very same object comes back, not an equal rebuilt one.
  // The build call was given no divisor, yet 1000.0 matches.
  EXPECT_EQ(built_system_matches(handle, data, ForceModelTier::Basic, coords::Frame::EclipticJ2000, 1000.0), handle);
  EXPECT_EQ(built_system_matches(handle, data, ForceModelTier::Standard, coords::Frame::EclipticJ2000, 1000.0),
            nullptr);
  EXPECT_EQ(built_system_matches(handle, data, ForceModelTier::Basic, coords::Frame::ICRF, 1000.0), nullptr);
  EXPECT_EQ(built_system_matches(handle, data, ForceModelTier::Basic, coords::Frame::EclipticJ2000, 999.0), nullptr);
  EXPECT_EQ(built_system_matches(nullptr, data, ForceModelTier::Basic, coords::Frame::EclipticJ2000, 1000.0), nullptr);
}

// Each entry is 0 for a parameter absent from the layout, 1 for solved and 2 for considered. The
// order is Marsden, dt, AMRAT, then thrust, where number n falls at index 3 + n.
TEST(SolvedDispositions, FromTheLayout) {
  fit::ParamLayout layout;
  EXPECT_EQ(solved_dispositions(layout), (std::array<std::uint8_t, 6>{}));
  layout.marsden_slot = 6;
  layout.n_considered = 3;
  // All three axes of thrust 1 are considered, and together they give the single code 2 at index
  // 4.
  for (std::uint32_t axis = 0; axis < 3; ++axis) {
    layout.considered[axis] = fit::ConsideredParameter{orbits::ParameterIdentity::thrust(1, axis), 9 + axis};
  }
  EXPECT_EQ(solved_dispositions(layout), (std::array<std::uint8_t, 6>{1, 0, 0, 0, 2, 0}));
  layout.n_thrust_slots = 1;
  // The trailing 2 is the thrust number, so this solved slot sets index 5 to 1 and leaves the
  // considered thrust at index 4 unchanged.
  layout.thrust_slots[0] = fit::ThrustSlot{{9, 10, 11}, 2};
  EXPECT_EQ(solved_dispositions(layout), (std::array<std::uint8_t, 6>{1, 0, 0, 0, 2, 1}));

  // Each scalar kind solved in one layout and considered in the other.
  using orbits::ParameterIdentity;
  fit::ParamLayout dt_solved;
  dt_solved.dt_slot = 6;
  dt_solved.n_considered = 2;
  dt_solved.considered[0] = fit::ConsideredParameter{ParameterIdentity::amrat(), 7};
  // One considered Marsden component is enough to mark the whole Marsden entry with 2.
  dt_solved.considered[1] = fit::ConsideredParameter{ParameterIdentity::marsden(0), 8};
  EXPECT_EQ(solved_dispositions(dt_solved), (std::array<std::uint8_t, 6>{2, 1, 2, 0, 0, 0}));
  fit::ParamLayout amrat_solved;
  amrat_solved.amrat_slot = 6;
  amrat_solved.n_considered = 1;
  amrat_solved.considered[0] = fit::ConsideredParameter{ParameterIdentity::dt(), 7};
  EXPECT_EQ(solved_dispositions(amrat_solved), (std::array<std::uint8_t, 6>{0, 2, 1, 0, 0, 0}));
}

}  // namespace
}  // namespace korvanis::od
