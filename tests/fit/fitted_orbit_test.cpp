// The fitted and trial orbits: corrections land on the thrust segment their
// triple was solved for, DT moves only where the orbit has one, and the
// delivery epoch resolves by its rule.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "fit/fitted_orbit.h"
#include "text/fault.h"

namespace korvanis::fit {
namespace {

// The state sits 1 AU out on x with a purely tangential speed of 0.0172 AU/day, just under the
// circular speed around the Sun (about 0.017202). The start is therefore an aphelion, which leaves
// the perihelion test a definite passage to find. The origin is a parameter so that the same test
// can ask for a geocentric state and be refused.
coords::Coordinate cartesian(coords::Origin origin = coords::Origin::Sun) {
  coords::Coordinate c;
  c.t = time::Epoch::tdb(60000.0);
  c.origin = origin;
  c.elements = {1.0, 0.0, 0.0, 0.0, 0.0172, 0.0};
  c.covariance = coords::StateCovariance{};
  return c;
}

// Each segment starts from its own value, so a triple added to the wrong segment shows in the
// sums.
orbits::ThrustParams three_segments() {
  orbits::ThrustParams t;
  t.arcs.resize(3);
  t.dv_corrections = {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}};
  return t;
}

TEST(ThrustCorrections, LandOnTheRecordedSegment) {
  const ThrustCorrections dv = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0, 0, 0};
  std::optional<orbits::ThrustParams> target;
  // One triple solved for segment 1 (segment 0 fixed): segment 1 moves, 0 stays.
  const std::vector<std::uint64_t> second = {1};
  // The segment list pairs with the triples by position: its first entry, 1, takes the first
  // triple, giving 2 + 0.1, 2 + 0.2 and 2 + 0.3. The second triple has no entry and is not
  // applied.
  apply_thrust_dv_corrections(target, 1, three_segments(), dv, second);
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->dv_corrections[0], (orbits::Vector3{1, 1, 1}));
  EXPECT_EQ(target->dv_corrections[1], (orbits::Vector3{2.1, 2.2, 2.3}));
  // A leading run corrects the first two and leaves the third.
  const std::vector<std::uint64_t> leading = {0, 1};
  // The sums start from the base passed in, not from what the target already holds: segment 1
  // becomes 2 + 0.4 = 2.4, where adding to the earlier 2.1 would give 2.5. Repeated calls
  // therefore do not accumulate.
  apply_thrust_dv_corrections(target, 1, three_segments(), dv, leading);
  EXPECT_EQ(target->dv_corrections[0], (orbits::Vector3{1.1, 1.2, 1.3}));
  EXPECT_EQ(target->dv_corrections[1], (orbits::Vector3{2.4, 2.5, 2.6}));
  EXPECT_EQ(target->dv_corrections[2], (orbits::Vector3{3, 3, 3}));
  // No base: the target is untouched.
  apply_thrust_dv_corrections(target, 1, std::nullopt, dv, leading);
  EXPECT_EQ(target->dv_corrections[0], (orbits::Vector3{1.1, 1.2, 1.3}));
  EXPECT_THROW(apply_thrust_dv_corrections(target, 0, three_segments(), dv, leading), InternalFault);

  std::optional<orbits::SRPForceParams> srp;
  // The empty target is filled from the base, with only the area-to-mass ratio moved: 0.01 + 0.005
  // = 0.015.
  apply_amrat_correction(srp, 1, orbits::SRPForceParams{std::nullopt, 0.01, 1.2}, 0.005);
  EXPECT_DOUBLE_EQ(srp->srp_amrat, 0.015);
  EXPECT_EQ(srp->srp_cr, 1.2);
}

TEST(FittedOrbit, SolutionAppliesCorrectionsThroughTheLayout) {
  ParamLayout layout;
  layout.width = 9;
  layout.n_thrust_slots = 1;
  // Columns 6 to 8 belong to segment 2, so the first thrust triple must land there, 3 + 0.1, and
  // not on segment 0.
  layout.thrust_slots[0] = ThrustSlot{{6, 7, 8}, 2};
  orbits::NonGravParams ng;  // without DT
  ng.a1 = 1.0;
  SolvedCorrections corr;
  corr.marsden = {0.5, 0, 0};
  // The base parameters hold no DT, so this correction must be dropped rather than create one.
  corr.dt = 3.0;
  corr.thrust = {0.1, 0.1, 0.1, 0, 0, 0, 0, 0, 0};
  const orbits::Orbits table = single_orbit_from_solution("id", cartesian(), coords::StateCovariance{}, ng,
                                                          std::nullopt, three_segments(), corr, layout);
  EXPECT_EQ(table.non_grav()[0]->a1, 1.5);
  EXPECT_FALSE(table.non_grav()[0]->non_grav_dt.has_value());
  EXPECT_FALSE(table.srp()[0].has_value());
  EXPECT_EQ(table.thrust()[0]->dv_corrections[2], (orbits::Vector3{3.1, 3.1, 3.1}));
  EXPECT_EQ(table.thrust()[0]->dv_corrections[0], (orbits::Vector3{1, 1, 1}));
}

TEST(TrialOrbit, MovesTheCommittedCorrectionsByTheStep) {
  auto reference = orbits::Orbits::new_({"id"}, {cartesian()});
  orbits::NonGravParams ng;
  ng.non_grav_dt = 1.0;
  reference->non_grav()[0] = ng;
  TrialOrbitBasis basis;
  // The basis holds a plain pointer into `reference`, which must outlive each use of the basis.
  basis.reference = &*reference;
  basis.layout.width = 10;
  basis.layout.marsden_slot = 6;
  basis.layout.dt_slot = 9;
  basis.committed_x[6] = 0.25;
  basis.committed.marsden = {1.0, 2.0, 3.0};
  basis.committed.dt = 0.5;
  std::vector<double> x(10, 0.0);
  x[0] = 1e-3;
  // The solver's vector is a total, so only its change since the commit counts, 0.75 − 0.25 = 0.5;
  // adding all of 0.75 would count the committed 0.25 twice.
  x[6] = 0.75;
  x[9] = 0.1;
  const auto orbit = trial_orbit(basis, x).value();
  EXPECT_EQ(orbit.coordinates()[0].elements[0], 1.0 + 1e-3);
  EXPECT_EQ(orbit.non_grav()[0]->a1, 1.5);  // committed 1.0 + (0.75 − 0.25)
  EXPECT_EQ(orbit.non_grav()[0]->a2, 2.0);
  EXPECT_EQ(*orbit.non_grav()[0]->non_grav_dt, 1.0 + 0.5 + 0.1);
  // Without a Marsden slot the committed corrections stand whatever x holds.
  basis.layout.marsden_slot.reset();
  EXPECT_EQ(marsden_offsets_at(basis, x), (std::array<double, 3>{1.0, 2.0, 3.0}));
}

TEST(OutputEpoch, ResolvesByMode) {
  const std::vector<double> epochs = {60000.0, 60010.0, std::numeric_limits<double>::quiet_NaN()};
  const coords::Coordinate initial = cartesian();
  // The NaN epoch is skipped: the middle is (60000 + 60010)/2 = 60005, and the last observation
  // below stays 60010.
  EXPECT_EQ(resolve_output_epoch({OutputEpochMode::MidArc}, epochs, initial).value(), 60005.0);
  EXPECT_EQ(resolve_output_epoch({OutputEpochMode::ArcCenter}, epochs, initial).value(), 60005.0);
  EXPECT_EQ(resolve_output_epoch({OutputEpochMode::LastObservation}, epochs, initial).value(), 60010.0);
  EXPECT_EQ(resolve_output_epoch({OutputEpochMode::Explicit, 61000.5}, {}, initial).value(), 61000.5);
  // With no epochs these two modes still succeed, returning NaN and minus infinity as values, so
  // has_value() alone does not show that the epoch is usable.
  EXPECT_TRUE(std::isnan(resolve_output_epoch({OutputEpochMode::MidArc}, {}, initial).value()));
  EXPECT_EQ(resolve_output_epoch({OutputEpochMode::LastObservation}, {}, initial).value(),
            -std::numeric_limits<double>::infinity());
  coords::Coordinate utc = initial;
  utc.t = time::Epoch{60000.0, time::TimeScale::UTC};
  // The result is in TDB: at this date UTC is 37 leap seconds behind TAI, and TT adds 32.184 s,
  // 69.184 s in all. The tolerance covers the millisecond-sized periodic difference between TDB
  // and TT.
  EXPECT_NEAR((resolve_output_epoch({OutputEpochMode::InitialOrbitEpoch}, {}, utc).value() - 60000.0) * 86400.0,
              69.184, 0.01);

  // A circular orbit at 1 AU: the passage nearest mid-arc, within half a period.
  const double t = resolve_output_epoch({OutputEpochMode::NearestPerihelion}, epochs, initial).value();
  const double period = 2.0 * std::numbers::pi / std::sqrt(kPerihelionGmSun);
  EXPECT_LE(std::fabs(t - 60005.0), period / 2.0 + 1e-6);
  const auto earth = resolve_output_epoch({OutputEpochMode::NearestPerihelion}, epochs, cartesian(coords::Origin::Earth));
  ASSERT_FALSE(earth.has_value());
  EXPECT_TRUE(std::holds_alternative<DetermineError::PerihelionEpochRequiresHeliocentric>(earth.error().kind));
  // The passage is sought around mid-arc, which does not exist without epochs; here that is an
  // error, unlike the NaN that MidArc itself returns.
  const auto no_epochs = resolve_output_epoch({OutputEpochMode::NearestPerihelion}, {}, initial);
  ASSERT_FALSE(no_epochs.has_value());
  EXPECT_TRUE(std::holds_alternative<DetermineError::PerihelionEpochNonFinite>(no_epochs.error().kind));
}

}  // namespace
}  // namespace korvanis::fit
