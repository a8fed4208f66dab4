// The propagation configuration, the result's state table and the step-control
// setup from the two-body period.
#include "propagation/config.h"

#include <gtest/gtest.h>

#include <cmath>

#include "propagation/result.h"
#include "propagation/step_setup.h"
#include "text/fault.h"

namespace korvanis::propagation {
namespace {

// The debug texts are compared character by character: whole floats keep their decimal point
// (3.0), small ones take exponent form (1e-5), counts print bare, and an optional seed prints as
// Some(7) or None. A change in number formatting or field order therefore fails here.
TEST(PropagationConfig, MethodDebugTextsAndClones) {
  EXPECT_EQ(debug_text(FirstOrder{}), "FirstOrder");
  EXPECT_EQ(debug_text(ThirdOrder{}), "ThirdOrder");
  EXPECT_EQ(debug_text(GaussianMixture{0.5, 3, 2}),
            "GaussianMixture { threshold: 0.5, max_depth: 3, components_per_split: 2 }");
  EXPECT_EQ(debug_text(SigmaPoint{3.0, 0}), "SigmaPoint { n_sigma: 3.0, samples_per_plane: 0 }");
  EXPECT_EQ(debug_text(MonteCarlo{100, 7}), "MonteCarlo { n_samples: 100, seed: Some(7) }");
  EXPECT_EQ(debug_text(MonteCarlo{100, std::nullopt}), "MonteCarlo { n_samples: 100, seed: None }");
  EXPECT_EQ(debug_text(Auto{1e-5, 0.1, 1.0, 3, 2, 3.0, 0}),
            "Auto { threshold_first: 1e-5, threshold_mixture: 0.1, threshold_ip_skip: 1.0, gmm_max_depth: 3, "
            "gmm_components_per_split: 2, sigma_point_n_sigma: 3.0, sigma_point_samples_per_plane: 0 }");
  // A default Auto does not count as a sampling method, although it carries sigma-point settings
  // of its own.
  EXPECT_TRUE(draws_samples(MonteCarlo{}));
  EXPECT_FALSE(draws_samples(Auto{}));

  PropagationConfig config;
  config.uncertainty_method = Auto{1e-5, 0.1, 1.0, 3, 2, 3.0, 0};
  config.events.body_filter = std::vector{coords::Origin::Earth};
  config.stop_condition = StopCondition{time::Epoch::tdb(1.0), coords::Origin::Moon, StopEvent::Periapsis};
  // The copy must own its body filter. Equality is checked before the push, because the push makes
  // the two differ; afterwards the source must still hold one body.
  PropagationConfig clone = config;
  EXPECT_EQ(clone, config);
  clone.events.body_filter->push_back(coords::Origin::Moon);
  EXPECT_EQ(config.events.body_filter->size(), 1u);
  // The default cadence is 1/288 day, which is five minutes (1440 / 288).
  EXPECT_EQ(config.events.dense_output_cadence_days, 1.0 / 288.0);

  // The first step and the integrator kind must carry over into the integrator's own
  // configuration. The step limit is not set in this test, so the 10000000 expected below is the
  // default.
  config.dt_initial = 2.0;
  config.integrator = integrators::IntegratorKind::Dop853;
  const auto ic = integrator_config(config);
  EXPECT_EQ(ic.dt_initial, 2.0);
  EXPECT_EQ(ic.integrator, integrators::IntegratorKind::Dop853);
  EXPECT_EQ(ic.max_steps, 10000000u);
}

// The examples of the step-control setup: first and smallest step.
TEST(StepSetup, FirstAndSmallestStepsFromTheTwoBodyPeriod) {
  // Circular speed at 1 AU in AU per day. Speed on a circular orbit falls with the square root of
  // the radius, hence vc / sqrt(30) in the 30 AU case.
  const double vc = 0.017202098949957226;
  struct Case {
    const char* name;
    std::array<double, 3> x, v;
    std::optional<double> dt_initial;
    double first, smallest;
  };
  // The first step is a twentieth of the two-body period: 365.257 / 20 = 18.263 days at 1 AU. At
  // rest at 2.5 AU the semi-major axis is half the distance, 1.25 AU, so the period is 510.46 days
  // and the step 25.523. At 30 AU a twentieth would be about 3000 days and is cut to 100. An
  // unbound orbit has no period and gets 0.5. A configured step is taken as given, even above 100.
  const Case cases[] = {
      {"circular at 1 AU", {1, 0, 0}, {0, vc, 0}, {}, 18.26284491636181, 1e-6},
      {"circular at 0.01 AU", {0.01, 0, 0}, {0, std::sqrt(integrators::kSolarGm / 0.01), 0}, {}, 0.018262844916361824, 3.6525689832723645e-9},
      {"circular at 30 AU", {30, 0, 0}, {0, vc / std::sqrt(30.0), 0}, {}, 100.0, 1e-6},
      {"at rest at 2.5 AU", {2.5, 0, 0}, {0, 0, 0}, {}, 25.523101684700926, 5.104620336940185e-6},
      {"unbound", {1, 0, 0}, {0, 0.1, 0}, {}, 0.5, 1e-7},
      {"configured first step", {1, 0, 0}, {0, vc, 0}, 500.0, 500.0, 1e-6},
  };
  for (const Case& c : cases) {
    for (const auto kind : {integrators::IntegratorKind::Gr15, integrators::IntegratorKind::Dop853}) {
      PropagationConfig config;
      config.integrator = kind;
      config.dt_initial = c.dt_initial;
      config.epsilon = 1e-12;
      config.max_steps = 77;
      auto plain = integrator_setup_plain(config, c.x, c.v);
      ASSERT_TRUE(plain) << c.name;
      EXPECT_DOUBLE_EQ(plain->dt_initial(), c.first) << c.name;
      // The smallest step is 2e-7 of the first, but at most 1e-6. At 0.01 AU that gives 0.01826 *
      // 2e-7 = 3.65e-9. The table holds the uncut 5.1e-6 for the 2.5 AU case, so the cap is
      // applied here.
      EXPECT_DOUBLE_EQ(plain->dt_min(), std::fmin(1e-6, c.smallest)) << c.name;
      auto jet2 = integrator_setup_jet2(config, c.x, c.v);
      ASSERT_TRUE(jet2) << c.name;
      // Both number types must start from the identical step, so the comparison is exact and not
      // within a tolerance.
      EXPECT_EQ(jet2->dt_initial(), plain->dt_initial());
      EXPECT_EQ(jet2->kind, kind);
      // Just the chosen integrator's settings are filled and the other optional stays empty, so
      // code must look at the kind before it dereferences either.
      if (kind == integrators::IntegratorKind::Gr15) {
        EXPECT_EQ(plain->gr15->dt_max, 100.0);
        EXPECT_EQ(plain->gr15->epsilon, 1e-12);
        EXPECT_EQ(plain->gr15->max_steps, 77u);
        EXPECT_EQ(plain->gr15->pc_max_iterations, 12u);
        EXPECT_EQ(plain->gr15->pc_tolerance, 1e-12);
        // Exact comparison: this literal is the double just below 0.1, so an exponent rewritten as
        // plain 0.1 would fail.
        EXPECT_EQ(plain->gr15->err_exponent, 0.09999999999999999);
        EXPECT_EQ(plain->gr15->prev_err_exponent, 0.05714285714285715);
        EXPECT_FALSE(plain->dop853);
      } else {
        EXPECT_EQ(plain->dop853->rtol, 1e-12);
        EXPECT_EQ(plain->dop853->atol, 1e-14);
        EXPECT_EQ(plain->dop853->beta, 0.04);
        EXPECT_EQ(plain->dop853->safe, 0.9);
        EXPECT_EQ(plain->dop853->fac1, 0.333);
        EXPECT_EQ(plain->dop853->fac2, 6.0);
        EXPECT_EQ(plain->dop853->max_steps, 77u);
        EXPECT_EQ(plain->dop853->evaluations, 0u);
        EXPECT_FALSE(plain->gr15);
      }
    }
  }
  // The exact first steps of the examples.
  PropagationConfig config;
  // EXPECT_DOUBLE_EQ in the loop accepts a difference of four units in the last place; these
  // repeat some cases and demand the same bits.
  EXPECT_EQ(integrator_setup_plain(config, {1, 0, 0}, {0, vc, 0})->dt_initial(), 18.26284491636181);
  const auto close = integrator_setup_plain(config, {0.01, 0, 0}, {0, std::sqrt(integrators::kSolarGm / 0.01), 0});
  EXPECT_EQ(close->dt_initial(), 0.018262844916361824);
  EXPECT_EQ(close->dt_min(), 3.6525689832723645e-9);
  EXPECT_EQ(integrator_setup_plain(config, {2.5, 0, 0}, {0, 0, 0})->dt_initial(), 25.523101684700926);
  // A zero position: the clamped defaults.
  const auto origin = integrator_setup_plain(config, {0, 0, 0}, {0, vc, 0});
  ASSERT_TRUE(origin);
  // The two lower limits are independent: 2e-7 of the first step would be 2e-10, yet the smallest
  // step goes down to 1e-12.
  EXPECT_EQ(origin->dt_initial(), 0.001);
  EXPECT_EQ(origin->dt_min(), 1e-12);
}

TEST(States, ColumnsAndRowCarriers) {
  const States empty = States::make({}, {}, {});
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_TRUE(empty.object_ids.empty());
  // Just ids, states and one covariance column are passed in. The columns not given must still get
  // one empty entry per row, so that every row index is valid in them.
  States s = States::make({"a", "b"}, std::vector<EpochState>(2), {std::nullopt, std::array<double, 36>{}});
  EXPECT_EQ(s.object_ids, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
  EXPECT_EQ(s.extended_covariances.size(), 2u);
  EXPECT_FALSE(s.extended_covariances[1]);
  orbits::WideCrossCovariance first, second;
  orbits::insert_state_param_cross(first.state_param_cross, orbits::ParameterIdentity::dt(), {1, 0, 0, 0, 0, 0});
  // The first carrier has an entry and the second has none, so equality with the second shows that
  // setting replaces the row's carrier and does not merge into it. Passing nullopt clears the row,
  // and row 2 of a two-row table throws.
  s.set_wide_cross_covariance(1, first);
  s.set_wide_cross_covariance(1, second);
  EXPECT_EQ(*s.wide_cross_covariances[1], second);
  s.set_wide_cross_covariance(1, std::nullopt);
  EXPECT_FALSE(s.wide_cross_covariances[1]);
  EXPECT_THROW(s.set_wide_cross_covariance(2, std::nullopt), InternalFault);
  // A try block is used because the message is checked as well as the type; ADD_FAILURE is reached
  // only if nothing was thrown.
  try {
    States::with_extended_covariances({"a"}, {}, {}, {});
    ADD_FAILURE();
  } catch (const InternalFault& f) {
    EXPECT_STREQ(f.what(), "orbit_ids and extended covariances must have the same length (left: 1, right: 0)");
  }
  // One id and one state but no covariance entry: the columns must agree in length, and a short
  // one is not padded.
  EXPECT_THROW(States::make({"a"}, std::vector<EpochState>(1), {}), InternalFault);
  EXPECT_EQ(repeat_optional_text("x", 3), (std::vector<std::optional<std::string>>{"x", "x", "x"}));

  PropagationResult result;
  EXPECT_FALSE(result.retained_samples);
  EXPECT_TRUE(result.sensitivity.empty());
}

}  // namespace
}  // namespace korvanis::propagation
