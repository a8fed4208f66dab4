// The wide layout, parameter identities and the write-back of drawn samples;
// the Kepler DT failure text and the error of a failed integration.
#include "propagation/layout.h"

#include <gtest/gtest.h>

#include <cmath>

#include "forces/time_delay.h"
#include "propagation/integration_failure.h"
#include "text/format.h"

namespace korvanis::propagation {
namespace {

using P = ParameterIdentity;

// Pins the column numbers that ParamLayout::make hands out and the functions that rely on them:
// slot names, lookups from identity to column and back, and the copying of orbit parameters into
// and out of a wide vector. A drawn sample is written into the parameters and read back, and a
// non-positive AMRAT is refused with a text that depends on the sampling mode. The last tests
// follow a Kepler DT failure from the force model's text through the parser to a typed propagation
// error, and check the requested epoch added to force-model failures.
TEST(ParamLayout, ColumnsOfEveryCombination) {
  // first_thrust is compared only for cases with at least one segment, since the loop over
  // segments does not run otherwise.
  struct Case {
    bool marsden, dt, amrat;
    std::size_t thrust;
    std::optional<std::size_t> dt_slot, amrat_slot;
    std::size_t first_thrust, width;
  };
  // DT adds a column only beside the Marsden block, so {false, true, false, 0} stays at width 6.
  // The full case with one segment gives 6 + 3 + 1 + 1 + 3 = 14. Four segments give 18, more than
  // the joint builder accepts, so make itself applies no upper limit.
  const Case cases[] = {
      {false, false, false, 0, {}, {}, 6, 6},   {false, true, false, 0, {}, {}, 6, 6},
      {false, false, true, 0, {}, 6, 7, 7},     {false, true, true, 1, {}, 6, 7, 10},
      {true, false, false, 0, {}, {}, 9, 9},    {true, true, false, 0, 9, {}, 10, 10},
      {true, false, true, 0, {}, 9, 10, 10},    {true, true, true, 1, 9, 10, 11, 14},
      {true, true, true, 2, 9, 10, 11, 17},     {false, false, false, 4, {}, {}, 6, 18},
      {true, false, false, 2, {}, {}, 9, 15},
  };
  for (const Case& c : cases) {
    const ParamLayout l = ParamLayout::make(c.marsden, c.dt, c.amrat, c.thrust);
    EXPECT_EQ(l.marsden_slot.has_value(), c.marsden);
    if (c.marsden) {
      EXPECT_EQ(*l.marsden_slot, (std::array<std::size_t, 3>{6, 7, 8}));
    }
    EXPECT_EQ(l.dt_slot, c.dt_slot);
    EXPECT_EQ(l.amrat_slot, c.amrat_slot);
    ASSERT_EQ(l.thrust_slots.size(), c.thrust);
    for (std::size_t k = 0; k < c.thrust; ++k) EXPECT_EQ(l.thrust_slots[k][0], c.first_thrust + 3 * k);
    EXPECT_EQ(l.width, c.width);
  }
  // No combination adds exactly two columns.
  for (int m = 0; m < 2; ++m)
    for (int d = 0; d < 2; ++d)
      for (int a = 0; a < 2; ++a)
        for (std::size_t t = 0; t < 4; ++t) EXPECT_NE(ParamLayout::make(m, d, a, t).width, 8u);
}

TEST(ParamLayout, IdentitiesNamesAndColumns) {
  const ParamLayout full = ParamLayout::make(true, true, true, 2);
  const auto ids = extended_parameter_slots(full);
  // Only parameters have identities: 3 Marsden, DT, AMRAT and 2*3 thrust components. Slot i
  // therefore belongs to column 6 + i, the offset used in the loop below.
  ASSERT_EQ(ids.size(), 11u);
  std::string names;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    names += wide_slot_name(ids[i], 6 + i) + " ";
    EXPECT_EQ(param_layout_column(full, ids[i]), 6 + i);
  }
  EXPECT_EQ(names, "A1 A2 A3 DT AMRAT thrust[0].x thrust[0].y thrust[0].z thrust[1].x thrust[1].y thrust[1].z ");
  EXPECT_EQ(wide_slot_name(std::nullopt, 3), "slot 3");
  // Component 3 lies past x, y and z. It still gets a printable name, which the column lookup then
  // uses in its error.
  EXPECT_EQ(wide_slot_name(P::thrust(0, 3), 0), "thrust[0].?");
  EXPECT_EQ(param_layout_column(full, P::thrust(0, 3)).error().text,
            "parameter thrust[0].? occupies no column in the orbit's declared layout — the orbit's "
            "emission-determining fields changed after layout construction");
  EXPECT_EQ(param_layout_column(full, std::nullopt).error().text,
            "a solved or considered slot carries no parameter identity — the layout and the solved width disagree");
  EXPECT_FALSE(param_layout_column(ParamLayout::make(false, false, true, 0), P::dt()));

  // A solve layout filled in by hand with no DT, so AMRAT directly follows the Marsden block at
  // column 9. The width is 6 + 3 + 1 + 3 = 13.
  SolveLayout solve;
  solve.width = 13;
  solve.marsden_start = 6;
  solve.amrat = 9;
  solve.thrust[0] = {10, 11, 12};
  // The second segment has columns, but n_thrust stays at 1, so a lookup must go by the count and
  // not by what the array contains.
  solve.thrust[1] = {13, 14, 15};
  solve.n_thrust = 1;
  EXPECT_EQ(solve_slot_identity(solve, 5), std::nullopt);
  EXPECT_EQ(solve_slot_identity(solve, 8), P::marsden(2));
  EXPECT_EQ(solve_slot_identity(solve, 9), P::amrat());
  EXPECT_EQ(solve_slot_identity(solve, 11), P::thrust(0, 1));
  EXPECT_EQ(solve_slot_identity(solve, 13), std::nullopt);  // beyond the width and the segment count
}

// Gives each parameter a distinct value, so an entry copied to the wrong column shows up. The DT
// delay is left unset.
forces::OrbitParams sample_params() {
  forces::OrbitParams p;
  p.non_grav = orbits::NonGravParams{};
  p.non_grav->a1 = 1e-8;
  p.non_grav->a2 = 2e-9;
  p.non_grav->a3 = -3e-10;
  // The first value is the variance of AMRAT and the second the ratio itself; only the second
  // enters the wide vector.
  p.srp = orbits::SRPForceParams{0.25, 0.01, 1.2};
  p.thrust = orbits::ThrustParams{};
  p.thrust->dv_corrections = {{1, 2, 3}, {4, 5, 6}};
  return p;
}

TEST(WideVector, NominalAndSampleWriteBack) {
  const ParamLayout full = ParamLayout::make(true, true, true, 2);
  forces::OrbitParams params = sample_params();
  const WideVector nominal = nominal_wide_vector({1, 2, 3, 4, 5, 6}, full, params);
  // Column 9 reads 0 because the sample parameters set no delay, and column 10 holds the AMRAT
  // value 0.01.
  EXPECT_EQ(nominal, (WideVector{1, 2, 3, 4, 5, 6, 1e-8, 2e-9, -3e-10, 0, 0.01, 1, 2, 3, 4, 5, 6}));

  WideVector sample{};
  for (std::size_t i = 0; i < kMaxWide; ++i) sample[i] = 10.0 + static_cast<double>(i);
  ASSERT_TRUE(apply_wide_sample(params, full, sample, "o", "sigma point 3", SigmaPointMode{11}));
  // The orbit parameters hold no state, so the first six sample values are passed in again by
  // hand. The other entries must come back from params exactly as they were written.
  EXPECT_EQ(nominal_wide_vector({10, 11, 12, 13, 14, 15}, full, params), sample);

  // The refusal is for values that are zero or negative, and a NaN compares false with both, so it
  // is written through to the parameters.
  sample[10] = NAN;
  ASSERT_TRUE(apply_wide_sample(params, full, sample, "o", "s", MonteCarloMode{}));
  EXPECT_TRUE(std::isnan(params.srp->srp_amrat));
}

TEST(WideVector, NonPositiveAmratIsRefusedWithItsOdds) {
  const ParamLayout amrat = ParamLayout::make(false, false, true, 0);
  WideVector sample{};
  struct Case {
    double nominal;
    std::optional<double> variance;
    SampleMode mode;
    std::string detail;
  };
  // The first two cases share sqrt(2.5e-5) / 0.01 = 0.5. With K = 4 the sigma-point limit
  // 1/sqrt(4) is also 0.5, and for Monte Carlo the chance of a draw at or below zero is the normal
  // CDF at -1/0.5 = -2, about 2.28e-2. A missing variance counts as zero spread and gives
  // probability 0, while a nominal of 0 gives an infinite ratio and probability 1.
  const Case cases[] = {
      {0.01, 2.5e-5, SigmaPointMode{4},
       "σ_AMRAT/AMRAT = 0.500 and the unscented set spreads along K = 4 estimated dimensions, so its extreme node "
       "sits at AMRAT − √K·σ_AMRAT and goes non-positive for every seed once the ratio reaches 1/√K = 0.500. K "
       "counts ALL estimated parameters, not just AMRAT, so declaring an unrelated covariance tightens this bound. "
       "Options: use UncertaintyMethod::MonteCarlo (where this is a rare draw rather than a certainty), reduce the "
       "solve-for set to lower K, or tighten σ_AMRAT if it overstates the fit"},
      {0.01, 2.5e-5, MonteCarloMode{},
       "σ_AMRAT/AMRAT = 0.500, so a Gaussian draw lands at or below zero with per-sample probability ≈ 2.28e-2. "
       "Either the declared σ_AMRAT overstates what the fit constrains, or this object's A/m genuinely is not "
       "resolved away from zero — in which case the ensemble cannot be built without a positivity-preserving "
       "parameterization"},
      {0.01, std::nullopt, MonteCarloMode{},
       "σ_AMRAT/AMRAT = 0.000, so a Gaussian draw lands at or below zero with per-sample probability ≈ 0.00e0. "
       "Either the declared σ_AMRAT overstates what the fit constrains, or this object's A/m genuinely is not "
       "resolved away from zero — in which case the ensemble cannot be built without a positivity-preserving "
       "parameterization"},
      {0.0, std::nullopt, MonteCarloMode{},
       "σ_AMRAT/AMRAT = inf, so a Gaussian draw lands at or below zero with per-sample probability ≈ 1.00e0. "
       "Either the declared σ_AMRAT overstates what the fit constrains, or this object's A/m genuinely is not "
       "resolved away from zero — in which case the ensemble cannot be built without a positivity-preserving "
       "parameterization"},
  };
  for (const Case& c : cases) {
    forces::OrbitParams params;
    params.srp = orbits::SRPForceParams{c.variance, c.nominal, 1.0};
    // AMRAT sits in column 6 because this layout has no Marsden block. Exactly zero is used, which
    // shows that the limit itself is refused.
    sample[6] = 0.0;
    const auto refused = apply_wide_sample(params, amrat, sample, "2024 AB", "Monte Carlo sample 7", c.mode);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "orbit 2024 AB: a drawn sample left a solved parameter's physical domain (Monte Carlo sample 7 drove "
              "the SRP area-to-mass ratio to 0.000000e0 m²/kg (must be > 0) from a nominal " +
                  text::sci(c.nominal, 6) +
                  ". A non-positive AMRAT reverses the radiation force rather than weakening it and has no physical "
                  "continuation, so it is refused rather than clamped. " +
                  c.detail + ")");
  }
  // 7.5e-8 is the published error bound of this polynomial approximation, so a tighter tolerance
  // could fail on a correct implementation.
  EXPECT_NEAR(normal_cdf_as26217(-2.0), 0.022750131948179195, 7.5e-8);
  EXPECT_NEAR(normal_cdf_as26217(1.3), 0.9031995154143897, 7.5e-8);
}

TEST(KeplerDtText, ReadsBackWhatTheForceModelWrites) {
  // The values cover a negative delay, zero iterations, infinity, NaN and 4294967295, the largest
  // 32-bit count. Exact equality below requires the text to carry enough digits to restore each
  // double.
  for (const auto& [dt, res, n] : std::vector<std::tuple<double, double, std::uint32_t>>{
           {0.5, 1e-9, 50}, {-12.0, 3.2e-10, 0}, {INFINITY, NAN, 4294967295u}}) {
    const auto parsed =
        parse_kepler_dt_backprop_nonconvergence(forces::format_kepler_dt_backprop_nonconvergence(dt, res, n));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->dt_days, dt);
    // NaN never equals itself, so the residual is first compared by kind and then by value only
    // when it is a number.
    EXPECT_EQ(std::isnan(parsed->residual), std::isnan(res));
    if (!std::isnan(res)) {
      EXPECT_EQ(parsed->residual, res);
    }
    EXPECT_EQ(parsed->iterations, n);
  }
  const std::string head = "kepler-dt-backprop-nonconvergence";
  struct Case {
    std::string text;
    bool parses;
  };
  // Keys may come in any order and text after the closing bracket is ignored, but an unknown key
  // or an empty field is refused. A count may have a plus sign but no minus, not even for -0, and
  // 4294967296 is one too large for 32 bits. An unreadable count does no harm when a later field
  // with the same key replaces it.
  const Case cases[] = {
      {head, false},
      {head + "(dt_days=1;iterations=2;residual=3]", false},
      {head + "[dt_days=1;iterations=2;residual=3", false},
      {head + "[residual=3;dt_days=1;iterations=2]: tail ] more", true},
      {head + "[dt_days=1;iterations=2;residual=3;tolerance=4]", false},
      {head + "[dt_days=1;iterations=2;residual=3;]", false},
      {head + "[dt_days=1;iterations=+7;residual=3]", true},
      {head + "[dt_days=1;iterations=-7;residual=3]", false},
      {head + "[dt_days=1;iterations=-0;residual=3]", false},
      {head + "[dt_days=1;iterations=;residual=3]", false},
      {head + "[dt_days=1;iterations=4294967296;residual=3]", false},
      {head + "[dt_days=1;iterations=x;residual=3;iterations=9]", true},
      {head + "[dt_days=NaN;iterations=1;residual=-Infinity]", true},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_kepler_dt_backprop_nonconvergence(c.text).has_value(), c.parses) << c.text;
  const auto twice = parse_kepler_dt_backprop_nonconvergence(head + "[dt_days=1;dt_days=2;iterations=3;residual=4]");
  ASSERT_TRUE(twice);
  // When a key is repeated, the last value wins.
  EXPECT_EQ(twice->dt_days, 2.0);
}

TEST(IntegrationFailure, TypedOnlyForTheKeplerDtHead) {
  const auto kepler = propagation_error_from_integration(
      "2024 AB", integrators::ForceModelError{forces::format_kepler_dt_backprop_nonconvergence(0.5, 1e-9, 50)});
  // Stops the test before std::get, which would throw if the error held another alternative.
  ASSERT_EQ(kepler.code(), 1u);
  const auto& k = std::get<PropagationError::KeplerDtBackprop>(kepler.value);
  EXPECT_EQ(k.orbit_id, "2024 AB");
  EXPECT_EQ(k.dt_days, 0.5);
  EXPECT_EQ(k.iterations, 50u);
  EXPECT_EQ(k.residual, 1e-9);

  // This text is only the beginning of the expected head, so it must stay a generic integration
  // error and keep its message.
  const auto other = propagation_error_from_integration("x", integrators::ForceModelError{"kepler-dt-backprop"});
  EXPECT_EQ(other.to_string(), "Integration error for 'x': Force model error: kepler-dt-backprop");
  // Covers the other kinds of driver error, each of which maps to code 0.
  for (const integrators::DriverError& e :
       {integrators::DriverError(integrators::StepTooSmall{1e-9, 1}), integrators::DriverError(integrators::MaxSteps{}),
        integrators::DriverError(integrators::WallTime{}), integrators::DriverError(integrators::MissingBodyState{}),
        integrators::DriverError(integrators::ConfigurationError{"c"})}) {
    EXPECT_EQ(propagation_error_from_integration("x", e).code(), 0u);
  }
}

// A force-model failure names the output epoch the run was heading for, which
// the caller asked for; the epoch in its own text is only where it stopped.
TEST(IntegrationFailure, ForceFailuresNameTheRequestedEpoch) {
  // The run stopped at 36911.875 on its way to 36800. Both epochs remain in the message, the
  // requested one as a suffix.
  const auto named = toward_requested_epoch(
      integrators::ForceModelError{"No SPK segment covers epoch MJD TDB 36911.875 for target=10, center=0"}, 36800.0);
  EXPECT_EQ(integrators::to_string(named),
            "Force model error: No SPK segment covers epoch MJD TDB 36911.875 for target=10, center=0 (while "
            "integrating toward the requested epoch MJD TDB 36800)");
  // Still the Kepler head after the suffix.
  const auto kepler = toward_requested_epoch(
      integrators::ForceModelError{forces::format_kepler_dt_backprop_nonconvergence(0.5, 1e-9, 50)}, 60000.0);
  // The suffix comes after the closing bracket, where the parser ignores it, so adding the epoch
  // does not lose the typed error.
  EXPECT_EQ(propagation_error_from_integration("x", kepler).code(), 1u);
  const integrators::DriverError steps = integrators::MaxSteps{3, 1.0, 2.0};
  // An error that did not come from the force model passes through with its text unchanged.
  EXPECT_EQ(integrators::to_string(toward_requested_epoch(steps, 2.0)), integrators::to_string(steps));
}

}  // namespace
}  // namespace korvanis::propagation
