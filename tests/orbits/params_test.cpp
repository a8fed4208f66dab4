/*
 * Checks how solved-for parameters are named and ordered, how their covariance terms are stored
 * and scaled, and which thrust settings are refused. The order of ParameterIdentity carries the
 * storage tests: both insert functions keep their lists sorted by it and replace an entry that is
 * already there. A list's content therefore does not depend on the order of insertion, apart from
 * which of two values for the same key came last. Thrust validation is separate: it returns the
 * text of the first check that fails, and the cases compare that text in full.
 */
#include "orbits/params.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "text/fault.h"

namespace korvanis::orbits {
namespace {

// Every ordered comparison with NaN is false, so a check written as "reject if end <= start" would
// let it through. The NaN cases below hold validation to refusing it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ParameterIdentityTest, Texts) {
  struct Case {
    ParameterIdentity parameter;
    const char* text;
  };
  // Marsden indices count from 0 while the names count from 1, so 0 gives A1. A thrust parameter
  // takes the arc first and the axis second; an axis beyond 2 prints as "?" and does not fail.
  const Case cases[] = {
      {ParameterIdentity::marsden(0), "A1"},          {ParameterIdentity::marsden(2), "A3"},
      {ParameterIdentity::dt(), "DT"},                {ParameterIdentity::amrat(), "AMRAT"},
      {ParameterIdentity::thrust(0, 0), "thrust[0].x"}, {ParameterIdentity::thrust(12, 1), "thrust[12].y"},
      {ParameterIdentity::thrust(1, 2), "thrust[1].z"}, {ParameterIdentity::thrust(1, 3), "thrust[1].?"},
  };
  for (const Case& c : cases) EXPECT_EQ(fmt_parameter_identity(c.parameter), c.text);
}

TEST(ParameterIdentityTest, OrderIsKindThenIndexThenSegmentThenComponent) {
  // thrust(0, 2) stands before thrust(1, 0), so the arc outranks the axis.
  const std::vector<ParameterIdentity> ascending = {
      ParameterIdentity::marsden(0),   ParameterIdentity::marsden(1),   ParameterIdentity::marsden(2),
      ParameterIdentity::dt(),         ParameterIdentity::amrat(),      ParameterIdentity::thrust(0, 2),
      ParameterIdentity::thrust(1, 0), ParameterIdentity::thrust(1, 1), ParameterIdentity::thrust(7, 0),
  };
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      // Runs over all 81 ordered pairs, so it also shows that nothing is less than itself and that
      // no two entries compare less both ways.
      EXPECT_EQ(ascending[i] < ascending[j], i < j) << i << " " << j;
      EXPECT_EQ(ascending[i] == ascending[j], i == j) << i << " " << j;
    }
  }
}

// Five inserts arrive out of order and leave four entries, because the second one for DT
// overwrites the first; the terms are not added.
TEST(WideCrossCovarianceTest, StateEntriesStaySortedAndUnique) {
  std::vector<StateParamCross> list;
  insert_state_param_cross(list, ParameterIdentity::thrust(1, 0), {1, 1, 1, 1, 1, 1});
  insert_state_param_cross(list, ParameterIdentity::dt(), {2, 2, 2, 2, 2, 2});
  insert_state_param_cross(list, ParameterIdentity::marsden(1), {3, 3, 3, 3, 3, 3});
  insert_state_param_cross(list, ParameterIdentity::thrust(0, 2), {4, 4, 4, 4, 4, 4});
  insert_state_param_cross(list, ParameterIdentity::dt(), {5, 6, 7, 8, 9, 10});  // replaces
  const std::vector<StateParamCross> expected = {
      {ParameterIdentity::marsden(1), {3, 3, 3, 3, 3, 3}},
      {ParameterIdentity::dt(), {5, 6, 7, 8, 9, 10}},
      {ParameterIdentity::thrust(0, 2), {4, 4, 4, 4, 4, 4}},
      {ParameterIdentity::thrust(1, 0), {1, 1, 1, 1, 1, 1}},
  };
  EXPECT_EQ(list, expected);
}

// The lesser identity is stored first, so (DT, A1) and (A1, DT) are one entry and the later value
// 4 replaces 1. The list is sorted by the first identity, then the second: DT precedes AMRAT among
// the partners of A1. A parameter paired with itself is allowed.
TEST(WideCrossCovarianceTest, PairsAreUnorderedAndStoredOnce) {
  std::vector<ParamPairCross> list;
  insert_param_pair_cross(list, ParameterIdentity::dt(), ParameterIdentity::marsden(0), 1.0);
  insert_param_pair_cross(list, ParameterIdentity::amrat(), ParameterIdentity::amrat(), 2.0);
  insert_param_pair_cross(list, ParameterIdentity::marsden(0), ParameterIdentity::amrat(), 3.0);
  insert_param_pair_cross(list, ParameterIdentity::marsden(0), ParameterIdentity::dt(), 4.0);  // replaces
  const std::vector<ParamPairCross> expected = {
      {ParameterIdentity::marsden(0), ParameterIdentity::dt(), 4.0},
      {ParameterIdentity::marsden(0), ParameterIdentity::amrat(), 3.0},
      {ParameterIdentity::amrat(), ParameterIdentity::amrat(), 2.0},
  };
  EXPECT_EQ(list, expected);
}

TEST(WideCrossCovarianceTest, ScalingTouchesOnlyTheListedStateTerms) {
  WideCrossCovariance cross;
  insert_state_param_cross(cross.state_param_cross, ParameterIdentity::dt(), {1, 2, 3, 4, 5, 6});
  insert_state_param_cross(cross.state_param_cross, ParameterIdentity::amrat(), {-1, -1, -1, -1, -1, -1});
  insert_param_pair_cross(cross.param_pair_cross, ParameterIdentity::dt(), ParameterIdentity::amrat(), 7.0);
  // Positions among the six state terms, counted from 0; these three are multiplied and the rest
  // are copied.
  const std::size_t cometary[] = {2, 3, 4};
  const WideCrossCovariance scaled = scale_state_param_cross(cross, cometary, 10.0);
  // With factor 10 the terms 3, 4 and 5 become 30, 40 and 50, while those at indices 0, 1 and 5
  // keep their values.
  EXPECT_EQ(scaled.state_param_cross[0].terms, (std::array<double, 6>{1, 2, 30, 40, 50, 6}));
  EXPECT_EQ(scaled.state_param_cross[1].terms, (std::array<double, 6>{-1, -1, -10, -10, -10, -1}));
  // Pair terms link two parameters and involve no state element, so a change of state units leaves
  // them alone.
  EXPECT_EQ(scaled.param_pair_cross, cross.param_pair_cross);
  EXPECT_EQ(cross.state_param_cross[0].terms[2], 3.0);  // the input is untouched
  // One past the last valid index, 5. It must be refused before it can reach memory beyond the six
  // terms.
  const std::size_t bad[] = {6};
  EXPECT_THROW(scale_state_param_cross(cross, bad, 2.0), InternalFault);
}

// Thrust and mass are fixed at values that pass validation, so a case built from this fails only
// through its window or its sharpness. The specific impulse is left at its default.
ThrustArc arc(double start, double end, double sharpness) {
  return ThrustArc{.start_mjd_tdb = start, .end_mjd_tdb = end, .thrust_n = 0.1, .mass_kg = 500.0,
                   .sharpness = sharpness};
}

// A valid arc with its thrust, mass and specific impulse replaced.
ThrustArc engine(double thrust_n, double mass_kg, std::optional<double> isp_s = std::nullopt) {
  ThrustArc a = arc(1, 2, 50);
  a.thrust_n = thrust_n;
  a.mass_kg = mass_kg;
  a.isp_s = isp_s;
  return a;
}

// The count of covariances is checked first, then corrections against arcs, then the arcs
// themselves, where the window comes before the sharpness. Some cases break several rules at once
// to pin this.
TEST(ThrustParamsTest, ValidateReportsTheFirstFailingCheck) {
  // The contents play no part in these cases; only the number of matrices is compared with the
  // number of corrections.
  const Matrix3 cov{};
  struct Case {
    const char* name;
    ThrustParams params;
    const char* error;  // nullptr: valid
  };
  // The three lists are arcs, corrections and covariances. Covariances may be missing altogether,
  // but if given must match the corrections one to one, and there may be fewer corrections than
  // arcs. The sharpness limit is inclusive: 4e9 passes and 4000000000.5 does not. By the 4/k rule
  // in the messages, sharpness 50 switches over about 0.08 days. An infinite specific impulse is
  // valid, as thrust_n / (isp_s · g0) then goes to zero and the mass stays constant, and so is
  // zero thrust.
  const std::vector<Case> cases = {
      {"valid", {{arc(1, 2, 50), arc(3, 4, 4e9)}, {{0, 0, 0}, {0, 0, 0}}, {cov, cov}}, nullptr},
      {"no covariances with corrections", {{arc(1, 2, 50)}, {{0, 0, 0}}, {}}, nullptr},
      {"empty", {}, nullptr},
      {"covariance count",
       {{arc(1, 2, 50)}, {{0, 0, 0}}, {cov, cov}},
       "correction_covariances.len() = 2 but dv_corrections.len() = 1 — each solved correction needs exactly "
       "one 3×3 covariance"},
      // Checked before the corrections against the arcs and before the arcs.
      {"covariance count first",
       {{arc(2, 1, 0)}, {{0, 0, 0}, {0, 0, 0}}, {cov}},
       "correction_covariances.len() = 1 but dv_corrections.len() = 2 — each solved correction needs exactly "
       "one 3×3 covariance"},
      {"more corrections than arcs",
       {{arc(2, 1, 50)}, {{0, 0, 0}, {0, 0, 0}}, {}},
       "dv_corrections.len() = 2 exceeds arcs.len() = 1 — excess corrections have no burn window and would be "
       "silently ignored"},
      {"reversed window",
       {{arc(1, 2, 50), arc(60000.5, 60000.25, 50)}, {}, {}},
       "arcs[1] spans no time: start_mjd_tdb = 60000.5, end_mjd_tdb = 60000.25 — sigma is identically zero on a "
       "collapsed or reversed window, so the arc would apply no force and contribute no Δv sensitivity while "
       "still claiming a solved-for column"},
      {"collapsed window", {{arc(5, 5, 50)}, {}, {}},
       "arcs[0] spans no time: start_mjd_tdb = 5, end_mjd_tdb = 5 — sigma is identically zero on a collapsed or "
       "reversed window, so the arc would apply no force and contribute no Δv sensitivity while still claiming a "
       "solved-for column"},
      {"NaN end", {{arc(5, kNaN, 50)}, {}, {}},
       "arcs[0] spans no time: start_mjd_tdb = 5, end_mjd_tdb = NaN — sigma is identically zero on a collapsed or "
       "reversed window, so the arc would apply no force and contribute no Δv sensitivity while still claiming a "
       "solved-for column"},
      {"window before sharpness", {{arc(kNaN, 5, -1)}, {}, {}},
       "arcs[0] spans no time: start_mjd_tdb = NaN, end_mjd_tdb = 5 — sigma is identically zero on a collapsed or "
       "reversed window, so the arc would apply no force and contribute no Δv sensitivity while still claiming a "
       "solved-for column"},
      {"zero sharpness", {{arc(1, 2, 0)}, {}, {}},
       "arcs[0].sharpness = 0 — the tanh switching sharpness must be finite and strictly positive (units of "
       "1/days; the transition occupies roughly 4/k days)"},
      {"negative sharpness", {{arc(1, 2, -0.5)}, {}, {}},
       "arcs[0].sharpness = -0.5 — the tanh switching sharpness must be finite and strictly positive (units of "
       "1/days; the transition occupies roughly 4/k days)"},
      {"infinite sharpness", {{arc(1, 2, kInf)}, {}, {}},
       "arcs[0].sharpness = inf — the tanh switching sharpness must be finite and strictly positive (units of "
       "1/days; the transition occupies roughly 4/k days)"},
      {"NaN sharpness", {{arc(1, 2, kNaN)}, {}, {}},
       "arcs[0].sharpness = NaN — the tanh switching sharpness must be finite and strictly positive (units of "
       "1/days; the transition occupies roughly 4/k days)"},
      {"sharpness above the maximum", {{arc(1, 2, 4000000000.5)}, {}, {}},
       "arcs[0].sharpness = 4000000000.5 exceeds the maximum 4e9 — the switching transition would be "
       "narrower than the shortest step an integrator can be asked to take, so the arc cannot be resolved at any "
       "tolerance"},
      // The thrust term divides by the mass and the specific impulse.
      {"infinite specific impulse", {{engine(0.1, 500, kInf)}, {}, {}}, nullptr},
      {"no thrust", {{engine(0, 500, 3000)}, {}, {}}, nullptr},
      {"NaN thrust", {{arc(1, 2, 50), engine(kNaN, 500)}, {}, {}},
       "arcs[1].thrust_n = NaN — the thrust must be a finite number of newtons, or the arc's acceleration is not "
       "a number"},
      {"infinite thrust", {{engine(-kInf, 500)}, {}, {}},
       "arcs[0].thrust_n = -inf — the thrust must be a finite number of newtons, or the arc's acceleration is "
       "not a number"},
      {"zero mass", {{engine(0.1, 0)}, {}, {}},
       "arcs[0].mass_kg = 0 — the spacecraft mass at the start of the arc must be finite and strictly positive "
       "(kg); the thrust acceleration is thrust_n / mass"},
      {"negative mass", {{engine(0.1, -500, 3000)}, {}, {}},
       "arcs[0].mass_kg = -500 — the spacecraft mass at the start of the arc must be finite and strictly "
       "positive (kg); the thrust acceleration is thrust_n / mass"},
      {"NaN mass", {{engine(0.1, kNaN)}, {}, {}},
       "arcs[0].mass_kg = NaN — the spacecraft mass at the start of the arc must be finite and strictly "
       "positive (kg); the thrust acceleration is thrust_n / mass"},
      {"infinite mass", {{engine(0.1, kInf)}, {}, {}},
       "arcs[0].mass_kg = inf — the spacecraft mass at the start of the arc must be finite and strictly "
       "positive (kg); the thrust acceleration is thrust_n / mass"},
      {"zero specific impulse", {{engine(0.1, 500, 0.0)}, {}, {}},
       "arcs[0].isp_s = 0 — the specific impulse must be strictly positive (s) when given; the propellant flow "
       "is thrust_n / (isp_s · g0)"},
      {"negative specific impulse", {{engine(0.1, 500, -3000.0)}, {}, {}},
       "arcs[0].isp_s = -3000 — the specific impulse must be strictly positive (s) when given; the propellant "
       "flow is thrust_n / (isp_s · g0)"},
      {"NaN specific impulse", {{engine(0.1, 500, kNaN)}, {}, {}},
       "arcs[0].isp_s = NaN — the specific impulse must be strictly positive (s) when given; the propellant "
       "flow is thrust_n / (isp_s · g0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = c.params.validate();
    if (c.error == nullptr) {
      // The streamed error() is evaluated only when the expectation fails, so it is not read from
      // a successful result.
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      // Asserted because error() may be read only from a failed result.
      ASSERT_FALSE(result.has_value());
      // Comparing the whole text also fixes the arc's index and the way numbers print, such as
      // 60000.25, -inf and NaN.
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace korvanis::orbits
