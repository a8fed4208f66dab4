// Propagation records (tags, epochs, texts, time mirror, backward reversal) and
// the stop conditions that read them.
#include "propagation/records.h"

#include <gtest/gtest.h>

#include <cmath>

#include "propagation/stop.h"

namespace korvanis::propagation {
namespace {

using namespace integrators;
using coords::Origin;

// Builds a record of type R with the common fields. The requires tests let it serve record types
// without a body or a body name. The two are independent: passing another body leaves the name
// "Earth".
template <class R>
R at(double t, Origin body = Origin::Earth, std::string name = "Earth") {
  R r;
  r.orbit_id = "o";
  r.epoch = time::Epoch::tdb(t);
  if constexpr (requires { r.body; }) r.body = body;
  if constexpr (requires { r.body_name; }) r.body_name = std::move(name);
  return r;
}

TEST(Records, TagsEpochsAndEventTexts) {
  events::PossibleImpact impact;
  impact.t_ca = time::Epoch::tdb(61000.5);
  impact.body = Origin::Moon;
  const PropagationRecord possible = possible_impact_record(impact);
  // The tags are compared with literal numbers, so reordering the record types or putting a new
  // one in the middle fails here.
  EXPECT_EQ(record_tag(possible), 8);
  EXPECT_EQ(record_epoch_tdb(possible), 61000.5);
  EXPECT_EQ(record_body(possible), Origin::Moon);
  EXPECT_EQ(record_event_text(possible), "possible_impact");

  // The optional radius must not affect the tag: a periapsis with it and one without it both give
  // 0.
  PeriapsisRecord with_radius = at<PeriapsisRecord>(1.0);
  with_radius.body_radius_km = 6371.0;
  EXPECT_EQ(record_tag(with_radius), 0);
  EXPECT_EQ(record_tag(at<PeriapsisRecord>(1.0)), 0);
  EXPECT_EQ(record_tag(at<CloseApproachEndRecord>(1.0)), 3);
  EXPECT_EQ(record_tag(at<AtmosphericEntryRecord>(1.0)), 5);
  EXPECT_EQ(record_tag(at<CentralPeriapseRecord>(1.0)), 22);
  EXPECT_EQ(record_body(at<CentralPeriapseRecord>(1.0)), std::nullopt);
  EXPECT_EQ(record_event_text(at<SensitivityThresholdRecord>(1.0)), std::nullopt);
  EXPECT_EQ(record_event_text(at<KeyholeRecord>(1.0)), std::nullopt);
  LagrangeEntryRecord l3 = at<LagrangeEntryRecord>(1.0);
  // The stored point counts from zero, so 2 reads as L3 and 4 as L5.
  l3.lagrange_point = 2;
  EXPECT_EQ(record_event_text(l3), "lagrange_point_L3_entry");
  l3.lagrange_point = 4;
  EXPECT_EQ(record_event_text(LagrangeExitRecord{l3}), "lagrange_point_L5_exit");
  // A UTC epoch is compared in TDB.
  PropagationRecord utc = at<ImpactRecord>(0.0);
  // At this date TDB runs ahead of UTC by 37 leap seconds plus 32.184 s, together 69.184 s. The
  // tolerance of 1e-7 days, about 9 ms, leaves room for the periodic difference between TT and
  // TDB, which stays under 2 ms.
  std::get<ImpactRecord>(utc).epoch = time::Epoch{60000.0, time::TimeScale::UTC};
  EXPECT_NEAR(record_epoch_tdb(utc), 60000.0 + 69.184 / 86400.0, 1e-7);
}

TEST(Records, DeepCopiesOwnTheirParts) {
  events::PossibleImpact impact;
  impact.orbit_id = "a";
  PropagationRecord a = possible_impact_record(impact);
  PropagationRecord b = a;
  // The impact sits behind a pointer. If the copy shared it, this write would change a as well,
  // and the two records would still compare equal.
  std::get<PossibleImpactRecord>(b).impact->orbit_id = "b";
  EXPECT_EQ(std::get<PossibleImpactRecord>(a).impact->orbit_id, "a");
  EXPECT_NE(a, b);
  PeriapsisRecord p = at<PeriapsisRecord>(1.0);
  p.object_id = "x";
  PropagationRecord c = p, d = c;
  std::get<PeriapsisRecord>(d).object_id->append("y");
  EXPECT_EQ(*std::get<PeriapsisRecord>(c).object_id, "x");
}

TEST(Records, TimeMirror) {
  CaptureStartRecord start = at<CaptureStartRecord>(5.0);
  start.jacobi_constant = 3.0;
  start.object_id = "obj";
  const PropagationRecord mirrored = time_mirror_record(start);
  ASSERT_TRUE(std::holds_alternative<CaptureEndRecord>(mirrored));
  // A start has no periapsis count to hand over, so the mirrored end gets 0. The Jacobi constant
  // and the object id do carry over, which is why mirroring twice gives back the original.
  EXPECT_EQ(std::get<CaptureEndRecord>(mirrored).n_periapses, 0u);
  EXPECT_EQ(time_mirror_record(mirrored), PropagationRecord(start));

  AtmosphericEntryRecord entry = at<AtmosphericEntryRecord>(2.0);
  entry.distance_au = 4e-5;
  entry.relative_position = {1, 2, 3};
  entry.impact_point = ImpactPoint{1, 2, 3};
  // Mirroring an entry is lossy. The exit keeps the distance but not the position or the impact
  // point, so the way back yields a zero position and no point.
  const PropagationRecord exit = time_mirror_record(entry);
  EXPECT_EQ(exit, PropagationRecord(AtmosphericExitRecord{"o", "Earth", std::nullopt, time::Epoch::tdb(2.0),
                                                          Origin::Earth, 4e-5}));
  const auto back = std::get<AtmosphericEntryRecord>(time_mirror_record(exit));
  EXPECT_EQ(back.distance_au, 4e-5);
  EXPECT_EQ(back.relative_position, (std::array<double, 3>{0, 0, 0}));
  EXPECT_FALSE(back.impact_point);

  EXPECT_TRUE(std::holds_alternative<CloseApproachEndRecord>(time_mirror_record(at<CloseApproachStartRecord>(1))));
  EXPECT_TRUE(std::holds_alternative<ShadowEntryRecord>(time_mirror_record(at<ShadowExitRecord>(1))));
  EXPECT_TRUE(std::holds_alternative<LagrangeExitRecord>(time_mirror_record(at<LagrangeEntryRecord>(1))));
  // These events mark an instant or a threshold and have no opposite, so the mirror must return
  // them unchanged.
  for (const PropagationRecord& same :
       {PropagationRecord(at<ImpactRecord>(1)), PropagationRecord(at<PeriapsisRecord>(1)),
        PropagationRecord(at<CovarianceRegimeChangeRecord>(1)), PropagationRecord(at<LyapunovThresholdRecord>(1))})
    EXPECT_EQ(time_mirror_record(same), same);
}

TEST(Records, BackwardReversalKeepsEachCapturesPeriapsisCount) {
  const auto end = [](double t, std::uint32_t n, const char* name) {
    CaptureEndRecord r = at<CaptureEndRecord>(t, Origin::Earth, name);
    r.n_periapses = n;
    return PropagationRecord(r);
  };
  // The epochs fall because the run went backward. In forward time the end at -2 is where the
  // capture begins and the start at -1 is where it finishes.
  std::vector<PropagationRecord> records = {
      at<CaptureStartRecord>(-1.0), end(-2.0, 3, "Earth"), at<ImpactRecord>(-2.5),
      at<CaptureStartRecord>(-3.0), end(-4.0, 5, "Earth"), at<CaptureStartRecord>(-5.0, Origin::Moon, "Moon")};
  // The vector keeps its order and the kinds are swapped in place. The start at -1 becomes an end
  // and takes the count 3 from the record at -2; the start at -3 takes 5 in the same way.
  // Mirroring one record at a time would leave both at 0.
  reverse_event_records(records);
  EXPECT_EQ(std::get<CaptureEndRecord>(records[0]).n_periapses, 3u);
  EXPECT_TRUE(std::holds_alternative<CaptureStartRecord>(records[1]));
  EXPECT_TRUE(std::holds_alternative<ImpactRecord>(records[2]));
  EXPECT_EQ(std::get<CaptureEndRecord>(records[3]).n_periapses, 5u);
  EXPECT_EQ(std::get<CaptureEndRecord>(records[5]).n_periapses, 0u);  // no end of its own
}

// The stop conditions, over records of one leg.
StopCondition condition(StopEvent event, std::optional<Origin> body = std::nullopt,
                        std::optional<double> after = std::nullopt) {
  // The defaults are the widest condition: no body accepts any body, and no after epoch sets no
  // lower limit on time.
  StopCondition c;
  c.event = event;
  c.body = body;
  if (after) c.after_epoch = time::Epoch::tdb(*after);
  return c;
}

// The first ephemeris overlap names the body by NAIF id, in km and m/s; without
// one the text names only the run.
TEST(Records, NoDenseTrajectoryMessage) {
  EXPECT_EQ(no_dense_trajectory_message("ephemeris propagation", {}),
            "ephemeris propagation produced no dense trajectory cache");
  EphemerisOverlapRecord overlap = at<EphemerisOverlapRecord>(60000.25, Origin::Moon, "Moon");
  // In the expected text 1e-6 au is 149.598 km, and 1e-5 au per day is 1495.98 km over 86400 s, or
  // 17.3146 m/s.
  overlap.distance_au = 1e-6;
  overlap.relative_speed = 1e-5;
  EphemerisOverlapRecord other = at<EphemerisOverlapRecord>(60001.0, Origin::Earth, "Earth");
  // The periapsis in front and the second overlap behind check that the message looks past other
  // records and then takes the first overlap in the list.
  const std::vector<PropagationRecord> records = {at<PeriapsisRecord>(59999.0), overlap, other};
  EXPECT_EQ(no_dense_trajectory_message("shared radar propagation", records),
            "shared radar propagation produced no dense trajectory: the initial state overlaps perturber Moon (NAIF "
            "301) at MJD TDB 60000.250000 — 149.598 km, 17.314568 m/s — so propagation short-circuited to that "
            "body's SPK ephemeris instead of integrating, and this product requires an integrated trajectory. Set "
            "`ephemeris_overlap_policy: EphemerisOverlapPolicy::ExcludeAndIntegrate` to integrate the supplied "
            "state with Moon removed from the force model, or name it in `excluded_perturbers`");
}

TEST(Stop, MatchRule) {
  const PropagationRecord start = at<CloseApproachStartRecord>(10.0, Origin::asteroid(434));
  EXPECT_TRUE(stop_event_matches(condition(StopEvent::CloseApproachStart), start));
  EXPECT_FALSE(stop_event_matches(condition(StopEvent::CloseApproachEnd), start));
  EXPECT_FALSE(stop_event_matches(condition(StopEvent::CloseApproachStart, Origin::asteroid(433)), start));
  EXPECT_TRUE(stop_event_matches(condition(StopEvent::CloseApproachStart, Origin::asteroid(434)), start));
  // The after epoch is strict. A record at exactly 10.0 does not match a limit of 10.0, while a
  // limit slightly below it lets the record through.
  EXPECT_FALSE(stop_event_matches(condition(StopEvent::CloseApproachStart, std::nullopt, 10.0), start));
  EXPECT_TRUE(stop_event_matches(condition(StopEvent::CloseApproachStart, std::nullopt, 9.999999), start));
  const PropagationRecord site = at<ImpactRecord>(1.0, Origin::observatory("568"));
  // Two origins of the same kind still differ by their code, just as asteroids 433 and 434 do
  // above, so comparing the kind alone would stop at the wrong body.
  EXPECT_FALSE(stop_event_matches(condition(StopEvent::Impact, Origin::observatory("500")), site));
}

TEST(Stop, DeferralToTheEndOfTheEncounter) {
  // The Moon's end lies between the Earth's start and end. A deferral that accepted the next end
  // of any body would finish at 11 instead of 12.
  const std::vector<PropagationRecord> leg = {at<CloseApproachStartRecord>(10.0), at<CloseApproachEndRecord>(11.0, Origin::Moon),
                                              at<CloseApproachEndRecord>(12.0)};
  // Without a covariance the start is final.
  StopState plain = StopState::start(condition(StopEvent::CloseApproachStart), 0.0, false);
  find_stop_event_in_records(plain, leg);
  EXPECT_TRUE(plain.done);
  EXPECT_EQ(record_epoch_tdb(*plain.stop_record), 10.0);
  // With one it waits for the same body's end, in the same slice here.
  StopState deferred = StopState::start(condition(StopEvent::CloseApproachStart), 0.0, true);
  // The first slice holds the start and the Moon's end, so the stop is found but not final. The
  // state carries that over to the next call.
  find_stop_event_in_records(deferred, std::span(leg).first(2));
  EXPECT_TRUE(deferred.found);
  EXPECT_FALSE(deferred.done);
  // A leg counts as stopped once the stop is done. Ending it at found would cut the encounter
  // before its end has been seen.
  EXPECT_FALSE(stop_reached_in_leg(deferred, false));
  find_stop_event_in_records(deferred, std::span(leg).subspan(2));
  EXPECT_TRUE(deferred.done);
  // The end completes the wait but does not replace the stored record: the stop remains the start
  // at 10.
  EXPECT_TRUE(std::holds_alternative<CloseApproachStartRecord>(*deferred.stop_record));
  StopState same_slice = StopState::start(condition(StopEvent::CloseApproachStart), 0.0, true);
  find_stop_event_in_records(same_slice, leg);
  EXPECT_TRUE(same_slice.done);
  // An end is final at once, covariance or not.
  StopState end = StopState::start(condition(StopEvent::CloseApproachEnd), 0.0, true);
  find_stop_event_in_records(end, leg);
  EXPECT_TRUE(end.done);
  // The condition names no body, so the first end in the list, the Moon's at 11, is taken.
  EXPECT_EQ(record_epoch_tdb(*end.stop_record), 11.0);
}

TEST(Stop, ImpactFromPeriapsisInsideTheRadius) {
  const auto periapsis = [](std::optional<double> radius_km, double distance_km) {
    PeriapsisRecord p = at<PeriapsisRecord>(20.0);
    p.body_radius_km = radius_km;
    p.distance_km = distance_km;
    p.relative_position = {1e-5, 0, 0};
    return PropagationRecord(p);
  };
  // The distance is fixed at 6371 km. An equal radius is no hit, the next larger double is one,
  // and without a radius nothing can be decided, so there is no hit.
  for (const auto& [radius, hit] : std::vector<std::pair<std::optional<double>, bool>>{
           {6371.0, false}, {std::nextafter(6371.0, 1e9), true}, {std::nullopt, false}}) {
    StopState s = StopState::start(condition(StopEvent::Impact), 0.0, false);
    const std::vector<PropagationRecord> p = {periapsis(radius, 6371.0)};
    find_stop_event_in_events(s, p);
    EXPECT_EQ(s.done, hit);
    if (hit) {
      // The impact record is made from the periapsis. It copies the relative position and leaves
      // the impact point empty, since a closest approach inside the body is not a point on its
      // surface.
      const auto& impact = std::get<ImpactRecord>(*s.stop_record);
      EXPECT_EQ(impact.relative_position, (std::array<double, 3>{1e-5, 0, 0}));
      EXPECT_FALSE(impact.impact_point);
    }
  }
  // Deferred: found now, final at the encounter's end.
  StopState s = StopState::start(condition(StopEvent::Impact), 0.0, true);
  const std::vector<PropagationRecord> p = {periapsis(7000.0, 10.0)};
  find_stop_event_in_events(s, p);
  EXPECT_TRUE(s.found);
  EXPECT_FALSE(s.done);
  const std::vector<PropagationRecord> end = {at<CloseApproachEndRecord>(21.0)};
  // The stop was found among the events, and its end arrives through the records function. Both
  // work on the same state, so either one can finish what the other began.
  find_stop_event_in_records(s, end);
  EXPECT_TRUE(s.done);
}

TEST(Stop, LegPredicatesAndBackwardWarnings) {
  StopState s = StopState::start(condition(StopEvent::CloseApproachStart), 100.0, false);
  // A record at exactly t0 counts as reached in the leg when the flag is false, not when it is
  // true, and it does not count as before the start.
  const std::vector<PropagationRecord> at_t0 = {at<CloseApproachStartRecord>(100.0)};
  find_stop_event_in_records(s, at_t0);
  EXPECT_TRUE(stop_reached_in_leg(s, false));
  EXPECT_FALSE(stop_reached_in_leg(s, true));
  EXPECT_FALSE(stop_reached_before_start(s));

  // Two backward-leg ends mirror into starts: two warnings, in record order.
  const std::vector<PropagationRecord> all = {at<CloseApproachStartRecord>(100.0), at<CloseApproachEndRecord>(90.0),
                                              at<CloseApproachStartRecord>(80.0), at<CloseApproachEndRecord>(70.0)};
  // The ends at 90 and 70 lie before t0 and mirror into starts, which match the condition. The
  // start at 80 mirrors into an end and does not, and the one at 100 is the applied stop itself.
  const auto warnings = collect_backward_trigger_warnings(all, "o", s);
  ASSERT_EQ(warnings.size(), 2u);
  // The text has to name both epochs: 90.0, where the trigger was passed over, and 100.0, where
  // the stop took effect.
  EXPECT_EQ(warnings[0].to_string(),
            "BackwardTriggerNotApplied { orbit_id: \"o\", event: CloseApproachStart, epoch_mjd_tdb: 90.0, "
            "applied_trigger_epoch_mjd_tdb: 100.0 }");
  EXPECT_EQ(std::get<PropagationWarning::BackwardTriggerNotApplied>(warnings[1].value).epoch_mjd_tdb, 70.0);

  // A stop applied before t0 leaves nothing to warn about.
  StopState backward = StopState::start(condition(StopEvent::CloseApproachStart), 100.0, false);
  const std::vector<PropagationRecord> early = {at<CloseApproachStartRecord>(50.0)};
  // The record at 50 lies before t0 = 100, so the same list that gave two warnings above now gives
  // none.
  find_stop_event_in_records(backward, early);
  EXPECT_TRUE(stop_reached_before_start(backward));
  EXPECT_TRUE(collect_backward_trigger_warnings(all, "o", backward).empty());
  // Nothing found: no warning.
  EXPECT_TRUE(
      collect_backward_trigger_warnings(all, "o", StopState::start(condition(StopEvent::Impact), 100.0, false)).empty());
}

}  // namespace
}  // namespace korvanis::propagation
