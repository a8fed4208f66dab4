// Propagation of a determination's orbit over an interval, and the covariance
// gate on what it returns: a near-Earth passage detected on the way splits
// the observation span there.
#include "od/propagate_for_od.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fit/errors.h"
#include "propagation/batch.h"
#include "propagation/batch/batch_fixtures.h"
#include "propagation/records.h"
#include "truth_fixtures.h"

namespace korvanis::od {
namespace {

using ephemerides::testing::data;
using propagation::testing::earth_approach;
using propagation::testing::kT0;
using propagation::testing::table;

std::shared_ptr<const forces::BuiltSystemCore> approximate_system() {
  auto core = forces::build_dynamical_system_shared(data(), forces::ForceModelTier::Approximate, coords::Frame::ICRF);
  EXPECT_TRUE(core.has_value());
  return std::make_shared<const forces::BuiltSystemCore>(std::move(*core));
}

// 0.01 AU from the Earth at t0 and passing it at 0.001 AU: the encounter zone
// is entered before t0 and left after it.
orbits::Orbits passage() { return table({"pass"}, {earth_approach(0.01, 0.004, 0.001, {1.0, 0.2, 0.1})}); }

TEST(PropagateForOd, RunsOverTheIntervalWithCloseApproachesDetected) {
  const auto system = approximate_system();
  const orbits::Orbits orbit = passage();
  const auto out = propagate_for_od(orbit, *system, testing::approximate_config(), kT0 - 8.0, kT0 + 14.0);
  ASSERT_TRUE(out.has_value()) << out.error();
  ASSERT_EQ(out->states.size(), 2u);
  EXPECT_EQ(out->states[0].epoch.mjd_tdb(), kT0 - 8.0);
  EXPECT_EQ(out->states[1].epoch.mjd_tdb(), kT0 + 14.0);
  std::vector<std::string> earth_events;
  double start = 0.0, end = 0.0;
  for (const auto& r : out->records) {
    if (propagation::record_body(r) != coords::Origin::Earth) continue;
    const std::string text = propagation::record_event_text(r).value_or("");
    earth_events.push_back(text);
    if (text == "close_approach_start") start = propagation::record_epoch_tdb(r);
    if (text == "close_approach_end") end = propagation::record_epoch_tdb(r);
  }
  ASSERT_GT(end, start) << earth_events.size();
  EXPECT_LT(start, kT0);
  EXPECT_GT(end, kT0);

  // The gate on the same run: two observations before the encounter and three
  // after it put the delivery epoch in the middle of the three.
  const std::vector<double> epochs{start - 0.3, start - 0.2, end + 0.1, end + 0.2, end + 0.4};
  EXPECT_EQ(covariance_gate_on_result("pass", epochs, *out), std::optional<double>((end + 0.1 + (end + 0.4)) / 2.0));
  EXPECT_EQ(covariance_gate_on_result("other", epochs, *out),
            std::optional<double>((start - 0.3 + (end + 0.4)) / 2.0));

  // As a pool task: the same run, and the task's reference to the system released.
  const auto pooled = propagate_over_arc(orbit, kT0 - 8.0, kT0 + 14.0, testing::approximate_config(), system);
  ASSERT_TRUE(pooled.has_value()) << pooled.error();
  EXPECT_EQ(pooled->states, out->states);
  EXPECT_EQ(pooled->records, out->records);
  EXPECT_EQ(system.use_count(), 1);
}

TEST(PropagateForOd, EqualEndsStillAskForTwoEpochs) {
  const auto system = approximate_system();
  const auto out = propagate_for_od(passage(), *system, testing::approximate_config(), kT0 + 1.0, kT0 + 1.0);
  ASSERT_TRUE(out.has_value()) << out.error();
  ASSERT_EQ(out->states.size(), 2u);
  EXPECT_EQ(out->states[0], out->states[1]);
}

// A trial orbit of a fit may pass anywhere, even start inside the Earth: the
// determination propagates it all the same. Only a caller that asks for the
// check (the C interface does) has such a start refused.
TEST(PropagateForOd, AStartInsideABodyIsPropagatedUnlessTheCheckIsAsked) {
  const auto system = approximate_system();
  const orbits::Orbits orbit = table({"in"}, {earth_approach(1000.0 / 149597870.7, -0.006, 0.0, {1.0, 0.2, 0.1})});
  const auto out = propagate_for_od(orbit, *system, testing::approximate_config(), kT0, kT0 + 0.001);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->states.size(), 2u);

  propagation::PropagationConfig checked;
  checked.force_model = system->tier;
  checked.check_ephemeris_overlap = true;
  const auto refused = propagation::propagate_batch(*system, orbit, propagation::testing::tdb_epochs({kT0 + 0.001}),
                                                    checked);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "orbit in: the initial state at MJD TDB 60000 lies inside Earth, 1000.000 km from its centre within its "
            "radius of 6356.8 km — no trajectory starts below a body's surface");
}

// A failure is the front end's display text, nothing else.
TEST(PropagateForOd, AFailureIsTheTextOfThePropagationError) {
  const auto system = approximate_system();
  const orbits::Orbits orbit = passage();
  const auto out = propagate_for_od(orbit, *system, testing::approximate_config(), kT0, 20000.0);
  ASSERT_FALSE(out.has_value());
  const std::string head = "Integration error for 'pass': Force model error: No SPK segment covers epoch MJD TDB ";
  EXPECT_EQ(out.error().rfind(head, 0), 0u) << out.error();
}

template <class R>
integrators::PropagationRecord at(const std::string& orbit_id, double t) {
  R r;
  r.orbit_id = orbit_id;
  r.epoch = time::Epoch::tdb(t);
  return r;
}

// Which records split the span: periapses, close-approach starts and ends and
// nonlinearity crossings of this orbit; not the sensitivity or Lyapunov
// crossings, other events, or another orbit's records.
TEST(CovarianceGateOnResult, SplitsAtTheGatingRecordsOfItsOrbit) {
  using K = GateRecord::Kind;
  const std::vector<integrators::PropagationRecord> records{
      at<integrators::PeriapsisRecord>("a", 101.0), at<integrators::CloseApproachStartRecord>("a", 102.0),
      at<integrators::CloseApproachEndRecord>("a", 103.0), at<integrators::NonlinearityThresholdRecord>("a", 104.0),
      at<integrators::SensitivityThresholdRecord>("a", 105.0), at<integrators::LyapunovThresholdRecord>("a", 106.0),
      at<integrators::ImpactRecord>("b", 107.0)};
  const std::vector<GateRecord> gate = gate_event_epochs(records);
  ASSERT_EQ(gate.size(), records.size());
  const std::vector<K> kinds{K::PeriapsisPassage,      K::CloseApproachStart,   K::CloseApproachEnd,
                             K::NonlinearityThreshold, K::SensitivityThreshold, K::LyapunovThreshold,
                             K::Other};
  for (std::size_t i = 0; i < gate.size(); ++i) {
    EXPECT_EQ(gate[i].kind, kinds[i]) << i;
    EXPECT_EQ(gate[i].epoch.mjd_tdb(), 101.0 + static_cast<double>(i)) << i;
    EXPECT_EQ(gate[i].orbit_id, i == 6 ? "b" : "a") << i;
  }

  struct Case {
    std::string name;
    std::vector<integrators::PropagationRecord> records;
    std::vector<double> epochs;
    std::optional<double> gated;
  };
  const std::vector<Case> cases = {
      {"encounter",
       {at<integrators::CloseApproachStartRecord>("a", 105.0), at<integrators::CloseApproachEndRecord>("a", 106.0)},
       {100.0, 101.0, 102.0, 110.0, 111.0},
       101.0},
      {"tie keeps the first piece", {at<integrators::PeriapsisRecord>("a", 105.0)}, {100.0, 101.0, 110.0, 111.0},
       100.5},
      {"nonlinearity splits", {at<integrators::NonlinearityThresholdRecord>("a", 105.0)}, {100.0, 101.0, 110.0, 111.0},
       100.5},
      {"sensitivity does not", {at<integrators::SensitivityThresholdRecord>("a", 105.0)}, {100.0, 101.0, 110.0, 111.0},
       105.5},
      {"another orbit's", {at<integrators::PeriapsisRecord>("b", 105.0)}, {100.0, 101.0, 110.0, 111.0}, 105.5},
      {"no epochs", {at<integrators::PeriapsisRecord>("a", 105.0)}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(covariance_gate_on_result("a", c.epochs, ODPropagation{c.records, {}}), c.gated) << c.name;
  }
}

}  // namespace
}  // namespace korvanis::od
