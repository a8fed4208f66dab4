// What the dispatcher reports besides rows, on the sample DE405 system: the
// typed Kepler DT failure of the first-order and Monte Carlo paths, the
// warnings for stop events left unapplied on the backward leg, and the
// automatic method's decision between its two passes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "batch_fixtures.h"
#include "propagation/auto_method.h"
#include "propagation/outputs.h"
#include "propagation/uncertainty.h"

namespace korvanis::propagation {
namespace {

using namespace testing;

TEST(DispatcherReports, AKeplerDtFailureIsTypedOnTheFirstOrderAndMonteCarloPaths) {
  // An infinite delay: the two-body back-propagation to t - DT cannot converge.
  auto o = table({"dt"}, {near_earth()});
  orbits::NonGravParams ng;
  ng.a1 = 1e-9;
  ng.a2 = 1e-10;
  ng.covariance = orbits::Matrix3{1e-20, 0, 0, 0, 1e-20, 0, 0, 0, 1e-20};
  ng.non_grav_dt = std::numeric_limits<double>::infinity();
  ng.non_grav_dt_variance = 1.0;
  o.non_grav()[0] = ng;
  for (const UncertaintyMethod& method : {UncertaintyMethod(FirstOrder{}), UncertaintyMethod(MonteCarlo{4, 1})}) {
    SCOPED_TRACE(method.index());
    auto r = propagate_orbits_with_events(o, tdb_epochs({kT0 + 5.0}), system(), config_with(method));
    ASSERT_FALSE(r.has_value());
    ASSERT_EQ(r.error().code(), 1u) << r.error().to_string();
    const auto& k = std::get<PropagationError::KeplerDtBackprop>(r.error().value);
    EXPECT_EQ(k.orbit_id, "dt");
    EXPECT_TRUE(std::isinf(k.dt_days));
  }
}

TEST(DispatcherReports, AStopOnTheForwardLegWarnsOfTheBackwardEventsThatMetItToo) {
  // Inside the Earth's encounter zone at t0, moving through it: the zone is
  // left once on each leg, and the forward exit applies the stop.
  auto c = config_with();
  c.events.close_approaches = true;
  c.stop_condition = StopCondition{std::nullopt, coords::Origin::Earth, StopEvent::CloseApproachEnd};
  const auto o = table({"through"}, {earth_approach(0.01, 0.004, 0.001, {1.0, 0.2, 0.1})});
  const auto r = run(o, tdb_epochs({kT0 - 8.0, kT0 + 14.0}), c);
  ASSERT_TRUE(r.stop_record.has_value());
  const double applied = record_epoch_tdb(*r.stop_record);
  EXPECT_GT(applied, kT0);
  std::vector<const PropagationWarning::BackwardTriggerNotApplied*> warnings;
  for (const auto& w : r.warnings)
    if (const auto* b = std::get_if<PropagationWarning::BackwardTriggerNotApplied>(&w.value)) warnings.push_back(b);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]->orbit_id, "through");
  EXPECT_EQ(warnings[0]->event, StopEvent::CloseApproachEnd);
  EXPECT_LT(warnings[0]->epoch_mjd_tdb, kT0);
  EXPECT_GT(warnings[0]->epoch_mjd_tdb, kT0 - 8.0);
  EXPECT_EQ(warnings[0]->applied_trigger_epoch_mjd_tdb, applied);
  // The backward record itself is the start of the encounter in forward time.
  bool start_there = false;
  for (const auto& rec : r.records)
    start_there = start_there || (record_event_text(rec) == "close_approach_start" &&
                                  record_epoch_tdb(rec) == warnings[0]->epoch_mjd_tdb);
  EXPECT_TRUE(start_there);
}

// A possible Earth impactor with a covariance, watched for possible impacts.
struct Impactor {
  orbits::Orbits orbits = table({"ip"}, {[] {
                                  auto c = earth_approach(0.004, 0.006, 6e-5, {1.0, 0.3, 0.2});
                                  c.covariance = diagonal_covariance(3e-5, 1e-8);
                                  return c;
                                }()});
  std::vector<time::Epoch> epochs = tdb_epochs({kT0 + 2.0});

  PropagationConfig config(UncertaintyMethod method) const {
    auto c = config_with(method);
    c.events.close_approaches = true;
    c.events.possible_impacts = true;
    return c;
  }
};

// A possible impact needs the orbit's uncertainty: the same approach without a
// covariance is reported as an approach only.
TEST(DispatcherReports, PossibleImpactsComeOnlyFromOrbitsWithACovariance) {
  Impactor ip;
  auto bare = ip.orbits.coordinates()[0];
  bare.covariance.reset();
  for (const bool with : {true, false}) {
    SCOPED_TRACE(with);
    const auto o = table({"ip"}, {with ? ip.orbits.coordinates()[0] : bare});
    const auto r = run(o, ip.epochs, ip.config(FirstOrder{}));
    std::size_t impacts = 0, approaches = 0;
    for (const auto& rec : r.records) {
      impacts += std::holds_alternative<integrators::PossibleImpactRecord>(rec);
      approaches += std::holds_alternative<integrators::PeriapsisRecord>(rec);
    }
    EXPECT_EQ(impacts > 0, with);
    EXPECT_EQ(approaches, 1u);
  }
}

bool second_pass_ran(const PropagationResult& r) {
  return !r.sensitivity.empty() && !r.sensitivity[0].stts.empty() && r.sensitivity[0].stts[0].has_value();
}

TEST(DispatcherReports, AutoRunsItsSecondPassOnlyAboveTheThreshold) {
  const Impactor ip;
  const auto first = run(ip.orbits, ip.epochs, ip.config(FirstOrder{}));
  ASSERT_FALSE(first.records.empty());
  double top = -1.0;
  for (const auto& rec : first.records)
    if (const auto* p = std::get_if<integrators::PossibleImpactRecord>(&rec)) {
      top = std::fmax(top, p->impact->ip_linear);
    }
  ASSERT_GT(top, 0.0);
  ASSERT_LT(top, 1.0);
  // A threshold whose hundredth is the probability itself: equal does not trigger.
  double equal = top * 100.0;
  while (equal / 100.0 < top) equal = std::nextafter(equal, 200.0);
  while (equal / 100.0 > top) equal = std::nextafter(equal, 0.0);
  ASSERT_EQ(equal / 100.0, top);
  struct Case {
    const char* what;
    double threshold;
    bool second;
  };
  for (const Case& k : {Case{"equal", equal, false}, Case{"just below", std::nextafter(equal, 0.0) * 0.999, true},
                        Case{"NaN", std::nan(""), false}}) {
    SCOPED_TRACE(k.what);
    Auto a;
    a.threshold_first = 1e9;
    a.threshold_mixture = 1e9;
    a.threshold_ip_skip = k.threshold;
    const auto r = run(ip.orbits, ip.epochs, ip.config(a));
    EXPECT_EQ(second_pass_ran(r), k.second);
    if (!k.second) {
      EXPECT_EQ(serialise(r), serialise(first));
    }
  }
}

TEST(DispatcherReports, AFailedFirstPassIsTheOrbitsResult) {
  Auto a;
  a.threshold_ip_skip = -1.0;  // any possible impact would call for the second pass
  int second_calls = 0;
  using Result = std::expected<OrbitPropagationResult, PropagationError>;
  const auto failed = run_auto_passes(
      a, [] { return Result(std::unexpected(PropagationError::EmptyTimes{})); },
      [&] {
        ++second_calls;
        return Result(OrbitPropagationResult{});
      });
  EXPECT_FALSE(failed.has_value());
  EXPECT_EQ(second_calls, 0);
  OrbitPropagationResult with_impact;
  with_impact.possible_impacts.emplace_back();
  const auto second = run_auto_passes(
      a, [&] { return Result(with_impact); },
      [&] {
        ++second_calls;
        return Result(std::unexpected(PropagationError::EmptyTimes{}));
      });
  EXPECT_EQ(second_calls, 1);
  EXPECT_FALSE(second.has_value());
}

TEST(DispatcherReports, MonteCarloSamplesThatFailAreReported) {
  // The nominal orbit is asked for t0 only and takes no step; every sample
  // must step to a day beyond it, which no step budget allows.
  auto c = config_with(MonteCarlo{6, 3});
  c.events.close_approaches = true;
  c.max_steps = 0;
  const auto r = run(table({"mc"}, {near_earth()}), tdb_epochs({kT0}), c);
  ASSERT_EQ(r.states.size(), 1u);
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0].to_string(), "MonteCarloSamplesFailed { orbit_id: \"mc\", failed: 6, drawn: 6 }");
}

TEST(DispatcherReports, SearchesGivenUpForABodysStateBecomeOneWarningPerBody) {
  // The detectors' own counts, per detector, as two legs of one orbit give them.
  const std::vector<std::pair<coords::Origin, std::uint64_t>> forward{{coords::Origin::Earth, 1},
                                                                      {coords::Origin::Moon, 2},
                                                                      {coords::Origin::Earth, 3}};
  const std::vector<std::pair<coords::Origin, std::uint64_t>> backward{{coords::Origin::Moon, 1}};
  std::vector<PropagationWarning> warnings;
  warnings.push_back(PropagationWarning::EventBodyUnassessed{"other", coords::Origin::Earth, 7});
  note_unassessed_bodies(forward, "o", warnings);
  note_unassessed_bodies(backward, "o", warnings);
  note_unassessed_bodies({}, "o", warnings);
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[1].to_string(), "EventBodyUnassessed { orbit_id: \"o\", body: Earth, searches: 4 }");
  EXPECT_EQ(warnings[2].to_string(), "EventBodyUnassessed { orbit_id: \"o\", body: Moon, searches: 3 }");
  EXPECT_EQ(std::get<PropagationWarning::EventBodyUnassessed>(warnings[0].value).searches, 7u);
}

}  // namespace
}  // namespace korvanis::propagation
