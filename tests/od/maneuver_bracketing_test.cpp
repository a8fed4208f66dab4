// The bracketing check of solved thrust segments and the text of considered
// axes, which the fit driver and the refine share.
#include "od/maneuver_bracketing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "propagation/batch/batch_fixtures.h"

namespace korvanis::od::bracketing_testing {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A Cartesian orbit at MJD TDB 60000 whose thrust record declares one burn
// window per entry of `windows` (none: no thrust record).
orbits::Orbits thrust_orbit(std::optional<std::vector<std::array<double, 2>>> windows) {
  // The epoch 60000 is the start of the propagation path in the cases below; windows and
  // observation epochs are chosen on either side of it.
  orbits::Orbits o = propagation::testing::table({"burn"}, {propagation::testing::main_belt(60000.0)});
  if (windows) {
    orbits::ThrustParams t;
    for (const auto& w : *windows) {
      orbits::ThrustArc arc;
      arc.start_mjd_tdb = w[0];
      arc.end_mjd_tdb = w[1];
      // The three lists run in parallel, one entry per arc, so they must grow together. The
      // covariance is the 3×3 identity stored as nine numbers.
      t.arcs.push_back(arc);
      t.dv_corrections.push_back({0.0, 0.0, 0.0});
      t.correction_covariances.push_back({1, 0, 0, 0, 1, 0, 0, 0, 1});
    }
    o.set_thrust_params(0, t);
  }
  return o;
}

// A layout solving `n` thrust triples after the state.
fit::ParamLayout thrust_layout(std::size_t n) {
  fit::ParamLayout l;
  l.n_thrust_slots = n;
  for (std::size_t k = 0; k < n; ++k) {
    // Columns 0 to 5 belong to the state, so triple k occupies 6 + 3k to 8 + 3k. For n = 2 the
    // second triple has columns 9, 10 and 11 and the width is 12.
    l.thrust_slots[k].segment = k;
    for (std::size_t c = 0; c < 3; ++c) l.thrust_slots[k].columns[c] = 6 + 3 * k + c;
  }
  l.width = 6 + 3 * n;
  return l;
}

TEST(ManeuverBracketing, DecidesOnTheArcFromTheOrbitEpochToTheObservations) {
  struct Case {
    const char* name;
    std::size_t triples;
    std::optional<std::vector<std::array<double, 2>>> windows;
    std::vector<double> epochs;
    bool allow;
    const char* error;  // nullptr: success
    std::vector<std::size_t> flagged;  // mask entries set (column − 6)
  };
  // The path covers the orbit epoch and the observations, in either direction: an observation at
  // 59980 brings the window [59990, 59991] onto it. A NaN observation epoch does not extend it, a
  // window with a NaN end counts as not crossed, and without observations there is no path at all.
  // The override turns these refusals into mask flags, but it cannot replace a missing thrust
  // record.
  const std::vector<Case> cases = {
      {"state only", 0, std::nullopt, {60010.0}, false, nullptr, {}},
      // No observation lies inside the window, but the arc from the epoch crosses it.
      {"window between epoch and observations", 1, {{{60003.0, 60004.0}}}, {60010.0, 60020.0}, false, nullptr, {}},
      {"window before an arc that starts at an earlier observation", 1, {{{59990.0, 59991.0}}}, {59980.0, 60005.0},
       false, nullptr, {}},
      {"window after the arc", 1, {{{60030.0, 60031.0}}}, {60010.0, kNaN, 60020.0}, false,
       "thrust segment 0 (burn window [60030, 60031] MJD TDB) lies off the propagation path — no leg from the "
       "solved epoch to any observation crosses it, so no residual depends on that Δv and the posterior would echo "
       "the prior. Set allow_unbracketed_maneuvers to override for prior-constrained smoothing",
       {}},
      {"second window after the arc, allowed", 2, {{{60003.0, 60004.0}, {60030.0, 60031.0}}}, {60010.0}, true,
       nullptr, {3, 4, 5}},
      {"NaN window end", 1, {{{60003.0, kNaN}}}, {60010.0}, true, nullptr, {0, 1, 2}},
      {"no observations", 1, {{{60003.0, 60004.0}}}, {}, false,
       "thrust segment 0 (burn window [60003, 60004] MJD TDB) lies off the propagation path — no leg from the "
       "solved epoch to any observation crosses it, so no residual depends on that Δv and the posterior would echo "
       "the prior. Set allow_unbracketed_maneuvers to override for prior-constrained smoothing",
       {}},
      {"no observations, allowed", 1, {{{60003.0, 60004.0}}}, {}, true, nullptr, {0, 1, 2}},
      {"no thrust record", 1, std::nullopt, {60010.0}, true,
       "thrust Δv solve requested but the orbit carries no ThrustParams — attach burn arcs with per-segment "
       "correction covariances",
       {}},
  };
  for (const Case& c : cases) {
    const orbits::Orbits orbit = thrust_orbit(c.windows);
    // The result is either the mask or the refusal. Segments off the path are flagged only when
    // `allow` is set; otherwise the first such segment ends the call with an error.
    const auto mask = check_maneuver_bracketing(thrust_layout(c.triples), orbit, c.epochs, c.allow);
    if (c.error) {
      ASSERT_FALSE(mask.has_value()) << c.name;
      EXPECT_EQ(mask.error().to_string(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(mask.has_value()) << c.name << ": " << mask.error().to_string();
    // Starts all false, and the whole mask is compared, so a flag set on a triple that is crossed
    // fails too. In the two-window case the second triple gives entries 3, 4 and 5.
    UnidentifiableMask expected{};
    for (const std::size_t f : c.flagged) expected[f] = true;
    EXPECT_EQ(*mask, expected) << c.name;
  }
}

TEST(ManeuverBracketing, ANonFiniteOrbitEpochIsNotASingleOrbit) {
  coords::Coordinate c = propagation::testing::main_belt(60000.0);
  c.t = time::Epoch::tdb(kNaN);
  orbits::Orbits o = propagation::testing::table({"burn"}, {c});
  // The thrust record is taken from a valid orbit, so the NaN epoch is the one thing wrong with
  // this one.
  o.set_thrust_params(0, thrust_orbit(std::vector<std::array<double, 2>>{{60003.0, 60004.0}}).thrust()[0]);
  const std::vector<double> epochs{60010.0};
  // The override is on, which shows that it does not excuse an orbit whose epoch cannot anchor the
  // path.
  const auto mask = check_maneuver_bracketing(thrust_layout(1), o, epochs, true);
  ASSERT_FALSE(mask.has_value());
  EXPECT_TRUE(std::holds_alternative<fit::DetermineError::NotSingleOrbit>(mask.error().kind));
}

TEST(ConsideredAxesText, JoinsTheIdentitiesInLayoutOrder) {
  fit::ParamLayout l;
  EXPECT_EQ(considered_axes_text(l), "");
  const orbits::ParameterIdentity ids[] = {orbits::ParameterIdentity::marsden(0), orbits::ParameterIdentity::dt(),
                                           orbits::ParameterIdentity::amrat(),
                                           orbits::ParameterIdentity::thrust(1, 2)};
  // Appends and counts in one step: the text is built from the first `n_considered` entries.
  // Indices are zero-based but A-terms are printed from one, so marsden(0) reads "A1" while
  // thrust(1, 2) reads "thrust[1].z".
  for (const auto& id : ids) l.considered[l.n_considered++].identity = id;
  EXPECT_EQ(considered_axes_text(l), "A1, DT, AMRAT, thrust[1].z");
}

}  // namespace
}  // namespace korvanis::od::bracketing_testing
