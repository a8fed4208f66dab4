// The guards of the entry points that integrate outside the propagation front
// end: the thrust record and a pre-built system against the call's key, with
// the order in which the refusals are reported.
#include "propagation/guards.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>

namespace korvanis::propagation {
namespace {

using coords::Frame;
using forces::ForceModelTier;

// Covers the absent record first, then one whose only inconsistency is in the counts of its
// corrections.
TEST(Guards, ThrustRecordsAreCheckedOnlyWhenPresent) {
  EXPECT_TRUE(check_thrust_params(std::nullopt).has_value());
  orbits::ThrustParams thrust;
  thrust.arcs.resize(2);
  // Both arcs get a positive duration, thrust, mass and sharpness, so that the refusal below comes
  // from the correction lists and not from an arc.
  for (auto& arc : thrust.arcs) {
    arc.start_mjd_tdb = 60000.0;
    arc.end_mjd_tdb = 60001.0;
    arc.sharpness = 10.0;
    arc.thrust_n = 0.1;
    arc.mass_kg = 100.0;
  }
  thrust.dv_corrections.resize(2);
  // One covariance against two corrections: these are the 1 and the 2 quoted in the expected
  // message.
  thrust.correction_covariances.resize(1);
  const auto refused = check_thrust_params(thrust);
  ASSERT_FALSE(refused.has_value());
  // Code 6 is the NotImplemented alternative, which supplies the "Not implemented: " prefix of the
  // text.
  EXPECT_EQ(refused.error().code(), 6u);
  EXPECT_EQ(refused.error().to_string(),
            "Not implemented: invalid ThrustParams: correction_covariances.len() = 1 but dv_corrections.len() = 2 — "
            "each solved correction needs exactly one 3×3 covariance");
}

TEST(Guards, BuiltSystemsAreCheckedForStalenessFrameTierAndDivisorInThatOrder) {
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(4);
  forces::BuiltSystemCore built;
  // The system shares the test's counter, so storing a new generation later makes this same object
  // stale without rebuilding it.
  built.generation = counter;
  built.built_generation = 4;
  built.tier = ForceModelTier::Standard;
  built.frame = Frame::ICRF;
  built.encounter_timescale_divisor = 1.0;
  struct Case {
    std::uint64_t generation;
    Frame frame;
    ForceModelTier tier;
    double divisor;
    std::string text;  // empty: accepted
  };
  const std::string rebuild = "; rebuild the handle for the new force model / frame / divisor.";
  // The order shows because the middle rows break two rules at once. Generation 5 with a wrong
  // frame reports staleness, a wrong frame with a wrong tier reports the frame, and a wrong tier
  // with divisor 2.0 reports the tier. The divisor 1.0000000000000002 is the next double above 1,
  // so a comparison with a tolerance would wrongly accept it; NaN must be refused too.
  const std::vector<Case> cases = {
      {4, Frame::ICRF, ForceModelTier::Standard, 1.0, ""},
      {5, Frame::EclipticJ2000, ForceModelTier::Standard, 1.0,
       "stale ephemeris data: the BuiltSystem was built at generation 4 but its source EphemerisData is now at "
       "generation 5 (a load_* mutated it after the handle was built). Rebuild the handle so it sees the current "
       "kernels."},
      {4, Frame::EclipticJ2000, ForceModelTier::Basic, 1.0,
       "BuiltSystem key mismatch (frame: the BuiltSystem was built in ICRF but the call's config.frame is "
       "EclipticJ2000)" +
           rebuild},
      {4, Frame::ICRF, ForceModelTier::Basic, 2.0,
       "BuiltSystem key mismatch (force model: the BuiltSystem was built at Standard but the call's config "
       "requests Basic)" +
           rebuild},
      {4, Frame::ICRF, ForceModelTier::Standard, 1.0000000000000002,
       "BuiltSystem key mismatch (encounter_timescale_divisor: the BuiltSystem froze 1 but the call's config "
       "requests 1.0000000000000002)" +
           rebuild},
      {4, Frame::ICRF, ForceModelTier::Standard, NAN,
       "BuiltSystem key mismatch (encounter_timescale_divisor: the BuiltSystem froze 1 but the call's config "
       "requests NaN)" +
           rebuild},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Set afresh for each case, so the 5 of the stale row does not carry over into the rows after
    // it.
    counter->store(c.generation);
    const auto checked = check_built_system(built, c.frame, c.tier, c.divisor);
    if (c.text.empty()) {
      EXPECT_TRUE(checked.has_value());
    } else {
      ASSERT_FALSE(checked.has_value());
      // Staleness has its own code, 26; the frame, tier and divisor refusals share 25 and differ
      // only in their text.
      EXPECT_EQ(checked.error().code(), c.generation == 4 ? 25u : 26u);
      EXPECT_EQ(checked.error().to_string(), c.text);
    }
  }
}

}  // namespace
}  // namespace korvanis::propagation
