// The encounter output of a batch: the intervals paired from start and end
// records with their two rules for what the records leave open, the bounds of
// the sampling loops, the evaluation of a cache by search at its edges, and
// the encounter series of a second-order Earth flyby (rows relative to the
// Earth or moved to the barycentre, their covariances, sensitivities and
// records).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "batch_fixtures.h"
#include "propagation/encounters.h"
#include "propagation/outputs.h"

namespace korvanis::propagation {
namespace {

using namespace testing;

// Serves each record type that has these four fields, so the tests below use it for close approach
// starts and ends as well as captures. The body is fixed to the Earth; a test that needs another
// body builds its record some other way.
template <class R>
R capture_record(const std::string& orbit, double t) {
  R r;
  r.orbit_id = orbit;
  r.body_name = "Earth";
  r.body = coords::Origin::Earth;
  r.epoch = time::Epoch::tdb(t);
  return r;
}

// Takes the body as a parameter because the pairing must tell an impact on the interval's own body
// from one on another body.
integrators::ImpactRecord impact_record(const std::string& orbit, const coords::Origin& body, double t) {
  integrators::ImpactRecord r;
  r.orbit_id = orbit;
  r.body = body;
  r.epoch = time::Epoch::tdb(t);
  return r;
}

// Only the epoch carries meaning here: the interval rules look for an orbit's first row, so the
// elements are left empty.
EpochState row_at(double t) { return {time::Epoch::tdb(t), coords::Origin::SolarSystemBarycenter, {}, {}}; }

TEST(EncounterIntervals, WhatTheRecordsLeaveOpenIsClosedByTheRuleOfItsUse) {
  // The filter's intervals use these as their open ends. An unmatched start or end then covers
  // everything on its open side, while sampling needs finite bounds.
  const double lowest = std::numeric_limits<double>::lowest(), highest = std::numeric_limits<double>::max();
  using Start = integrators::CaptureStartRecord;
  using End = integrators::CaptureEndRecord;
  // One set of records is paired twice: `sampled` is what sampling_intervals must give and
  // `filtered` what capture_intervals must give. They differ only where a start or an end has no
  // partner.
  struct Case {
    const char* name;
    std::vector<PropagationRecord> records;
    double first_row;
    std::vector<EncounterInterval> sampled;
    std::vector<EncounterInterval> filtered;
  };
  const coords::Origin earth = coords::Origin::Earth;
  // In the impact case the Moon's impact at 10.2 has the wrong body and b's at 10.3 the wrong
  // orbit, so the interval closes at 10.4, before the one-day limit of 11. In the last case b's
  // sampled end of 3 is its start at 2 plus one day, not a's end at 3; the filtered interval, open
  // to `highest`, shows that b found no partner.
  const std::vector<Case> cases = {
      {"nested starts close at the last end",
       {capture_record<Start>("a", 1), capture_record<Start>("a", 2), capture_record<End>("a", 3),
        capture_record<End>("a", 4)},
       0.0,
       {{"a", earth, 1, 4}},
       {{"a", earth, 1, 4}}},
      {"a start that never ends samples one day",
       {capture_record<Start>("a", 10)},
       0.0,
       {{"a", earth, 10, 11}},
       {{"a", earth, 10, highest}}},
      {"... or up to the orbit's impact on that body",
       {capture_record<Start>("a", 10), impact_record("a", coords::Origin::Moon, 10.2),
        impact_record("b", earth, 10.3), impact_record("a", earth, 10.4)},
       0.0,
       {{"a", earth, 10, 10.4}},
       {{"a", earth, 10, highest}}},
      {"an end without a start opens at the first row",
       {capture_record<End>("a", 5)},
       2.0,
       {{"a", earth, 2, 5}},
       {{"a", earth, lowest, 5}}},
      {"... and is none when the first row is later",
       {capture_record<End>("a", 5)},
       6.0,
       {},
       {{"a", earth, lowest, 5}}},
      {"a start and an end at one epoch",
       {capture_record<End>("a", 7), capture_record<Start>("a", 7)},
       0.0,
       {{"a", earth, 7, 7}},
       {{"a", earth, 7, 7}}},
      {"orbits pair on their own",
       {capture_record<Start>("a", 1), capture_record<Start>("b", 2), capture_record<End>("a", 3)},
       0.0,
       {{"a", earth, 1, 3}, {"b", earth, 2, 3}},
       {{"a", earth, 1, 3}, {"b", earth, 2, highest}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Ids and rows run in parallel. Orbit a's later row is listed first and b has a row at 0, so
    // the opening epoch must be a's earliest row. For the end at 5 with first_row 2, taking the
    // first listed row (22) would lose the interval, and taking b's row would open it at 0 instead
    // of 2.
    const std::vector<std::string> ids = {"a", "a", "b"};
    const std::vector<EpochState> rows = {row_at(c.first_row + 20.0), row_at(c.first_row), row_at(0.0)};
    EXPECT_EQ(sampling_intervals(c.records, IntervalRecords::Capture, ids, rows), c.sampled);
    EXPECT_EQ(capture_intervals(c.records), c.filtered);
  }
}

TEST(EncounterIntervals, TheCaptureFilterDropsApproachesInsideWidenedByANanosecondOfADay) {
  const std::vector<EncounterInterval> captures = {{"a", coords::Origin::Earth, 10.0, 20.0}};
  // Returns the record wrapped in the variant, because the filter is asked about records of any
  // kind.
  auto periapsis = [](const std::string& orbit, const coords::Origin& body, double t) {
    integrators::PeriapsisRecord r;
    r.orbit_id = orbit;
    r.body = body;
    r.epoch = time::Epoch::tdb(t);
    return PropagationRecord(r);
  };
  // The widened interval ends at 20 + 1e-9: 5e-10 past the capture's end still counts as inside
  // and is dropped, 2e-9 past it is kept.
  EXPECT_FALSE(keep_outside_capture(captures, periapsis("a", coords::Origin::Earth, 20.0 + 5e-10)));
  EXPECT_TRUE(keep_outside_capture(captures, periapsis("a", coords::Origin::Earth, 20.0 + 2e-9)));
  // This and the next two records lie at 15, the middle of the capture, so each is kept for a
  // single reason: another orbit, another body, or a record that is not an approach.
  EXPECT_TRUE(keep_outside_capture(captures, periapsis("b", coords::Origin::Earth, 15.0)));
  EXPECT_TRUE(keep_outside_capture(captures, periapsis("a", coords::Origin::Moon, 15.0)));
  EXPECT_TRUE(keep_outside_capture(captures, capture_record<integrators::CaptureStartRecord>("a", 15.0)));
}

TEST(EncounterSampling, TheCadenceGridEndsWhateverTheCadence) {
  struct Case {
    double lo, hi, cadence;
    std::vector<double> grid;
  };
  // The cadences 0.25 and 0.375 are exact in binary, so the grids can be compared with ==. With
  // 0.375 the point 1.125 is 0.125 past the end, less than half a cadence (0.1875), and stays;
  // with 0.25 the next point would be a whole cadence past the end and is left out. Adding 1e-300
  // to 60000 gives 60000 again, so a loop that waits for the epoch to pass the end would never
  // finish.
  const std::vector<Case> cases = {
      {0.0, 1.0, 0.25, {0.0, 0.25, 0.5, 0.75, 1.0}},
      {0.0, 1.0, 0.375, {0.0, 0.375, 0.75, 1.125}},  // within half a cadence of the end
      {2.0, 1.0, 0.5, {}},
      // A cadence below the epochs' resolution: the window's one epoch, not a loop.
      {60000.0, 60000.0, 1e-300, {60000.0}},
      {60000.0, 60000.0 + 1e-11, 1e-300, {60000.0}},
  };
  for (const auto& c : cases) EXPECT_EQ(cadence_grid(c.lo, c.hi, c.cadence), c.grid) << c.lo << " " << c.cadence;
}

TEST(EncounterSampling, AnIntervalTriesAtMostItsBoundOfEvaluations) {
  std::size_t tried = 0;
  auto never = [&](double) -> std::optional<EpochState> {
    ++tried;
    return std::nullopt;
  };
  // 8-day steps over a long interval: the bound, not the end, stops them.
  EXPECT_TRUE(adaptive_samples(0.0, 1e12, never).empty());
  // Misses count towards the bound as hits do. Without that, steps of 8 days would need about
  // 1.25e11 evaluations to reach the end.
  EXPECT_EQ(tried, kMaxIntervalAttempts);
  // A body-relative motion needing the shortest step everywhere.
  auto close = [](double t) -> std::optional<EpochState> {
    // Position and velocity are perpendicular, so |r|²/|r × v| is 1e-18/1e-9 = 1e-9 days. A 125th
    // of a turn would be about 5e-11 days, which the lower clamp raises to 0.002.
    return EpochState{time::Epoch::tdb(t), coords::Origin::Earth, {1e-9, 0, 0, 0, 1.0, 0}, {}};
  };
  const auto samples = adaptive_samples(0.0, 1e12, close);
  ASSERT_EQ(samples.size(), kMaxIntervalAttempts);
  EXPECT_NEAR(samples[1].t - samples[0].t, 0.002, 1e-15);
  // A sample 8 days after every miss, alternating with hits.
  std::size_t calls = 0;
  // The calls fall at 0 (miss), 8 (hit), 8.002 (miss), 16.002 (hit) and 16.004 (miss). The next
  // would be at 24.004, past the end at 20, which leaves two samples from five calls.
  auto alternate = [&](double t) -> std::optional<EpochState> {
    if (calls++ % 2 == 0) return std::nullopt;
    return close(t);
  };
  const auto mixed = adaptive_samples(0.0, 20.0, alternate);
  ASSERT_EQ(mixed.size(), 2u);
  EXPECT_EQ(mixed[0].t, 8.0);
  EXPECT_NEAR(mixed[1].t, 16.002, 1e-12);
  EXPECT_EQ(calls, 5u);
}

// Circular motion at rate n in a plane tilted against every axis: |r|²/|r × v|
// is 1/n whatever the radius and phase, so the step is 2π/(125 n) days,
// clamped to [0.002, 8].
TEST(EncounterSampling, TheStepIsA125thOfATurnOfTheRelativeMotion) {
  const double p[3] = {2.0 / 7, 3.0 / 7, 6.0 / 7}, q[3] = {3.0 / 7, -6.0 / 7, 2.0 / 7};  // orthonormal
  const double two_pi = 6.283185307179586;
  struct Case {
    double n, radius, step;
  };
  // 2π/125 is about 0.0503, so the first two steps are about 0.503 and 0.0168 days. The third
  // would be 0.0005 and is raised to 0.002; the fourth would be 50.3 and is cut to 8. The radius
  // changes from case to case so that a step depending on it would show.
  const std::vector<Case> cases = {
      {0.1, 0.01, two_pi / 125 / 0.1}, {3.0, 2e-4, two_pi / 125 / 3.0}, {100.0, 1e-5, 0.002}, {1e-3, 0.5, 8.0}};
  for (const Case& c : cases) {
    auto circle = [&](double t) -> std::optional<EpochState> {
      const double cs = std::cos(c.n * t), sn = std::sin(c.n * t);
      EpochState st{time::Epoch::tdb(t), coords::Origin::Earth, {}, {}};
      for (int i = 0; i < 3; ++i) {
        st.elements[i] = c.radius * (cs * p[i] + sn * q[i]);
        // The velocity is the exact time derivative of the position above, hence the factor n. The
        // step rule reads both, so they must describe the same motion.
        st.elements[3 + i] = c.radius * c.n * (-sn * p[i] + cs * q[i]);
      }
      return st;
    };
    // Forty steps give 41 samples counting the start, but rounding in the summed epochs can push
    // the last one past the end, so the check below asks for 40.
    const auto samples = adaptive_samples(1.0, 1.0 + 40 * c.step, circle);
    ASSERT_GE(samples.size(), 40u) << c.n;
    for (std::size_t k = 1; k < samples.size(); ++k)
      EXPECT_NEAR(samples[k].t - samples[k - 1].t, c.step, 1e-12 * c.step) << c.n << " sample " << k;
  }
}

// Straight motion in two value steps [t0, t0 + 1] and [t0 + 1, t0 + 2],
// barycentric (no origin).
DenseCache straight_cache() {
  std::vector<integrators::DenseStep<double>> steps;
  const std::array<double, 3> x0{1.0, 0.2, 0.0}, v{0.01, -0.02, 0.003};
  for (int k = 0; k < 2; ++k) {
    integrators::HermiteDenseRecord<double> r;
    r.t_start = kT0 + k;
    r.dt = 1.0;
    // Both ends lie on the line and share its velocity, so a Hermite curve through them is the
    // line itself. The end of step 0 is the start of step 1, which keeps the path continuous at t0
    // + 1.
    for (int i = 0; i < 3; ++i) {
      r.x0[i] = x0[i] + v[i] * k;
      r.x1[i] = x0[i] + v[i] * (k + 1);
      r.v0[i] = r.v1[i] = v[i];
    }
    steps.emplace_back(r);
  }
  DenseCache cache;
  cache.steps = sort_dense_steps(std::move(steps));
  return cache;
}

TEST(EncounterSampling, TheCacheIsReadByItsStepsWithTheirEdgeTolerance) {
  const DenseCache cache = straight_cache();
  const auto& spk = *system().spk;
  // Both ends of the cache, a point inside each step, the boundary they share, and an epoch just
  // past the end but within the tolerance.
  for (const double t : {kT0, kT0 + 0.25, kT0 + 1.0, kT0 + 1.75, kT0 + 2.0 + 5e-11}) {
    const auto st = dense_state_relative_to(cache, coords::Origin::Sun, t, spk, coords::Frame::ICRF);
    ASSERT_TRUE(st.has_value()) << t - kT0;
    EXPECT_EQ(st->origin, coords::Origin::Sun);
    // The cache is barycentric and the state is relative to the Sun, so adding the Sun's
    // barycentric state must give back the straight line.
    const auto sun = spk_au(10, 0, t);
    // Within the tolerance the step is read at its end, not extrapolated. At 5e-11 days past the
    // end, extrapolation would move x by 5e-13, well over the 1e-14 allowed below.
    const double s = std::min(t - kT0, 2.0);
    EXPECT_NEAR(st->elements[0] + sun[0], 1.0 + 0.01 * s, 1e-14);
    EXPECT_NEAR(st->elements[4] + sun[4], -0.02, 1e-15);
  }
  // 2e-10 days outside either end is beyond the tolerance and yields no state. NaN fails every
  // comparison, so it must be turned away and not fall through to some step.
  for (const double t : {kT0 - 2e-10, kT0 + 2.0 + 2e-10, std::nan("")})
    EXPECT_FALSE(dense_state_relative_to(cache, coords::Origin::Sun, t, spk, coords::Frame::ICRF).has_value());
}

// A close approach inside a capture is sampled by the capture alone; inside
// means its interval's midpoint lies in the capture's, ends included.
TEST(EncounterSampling, AnApproachWhoseMidpointLiesInACaptureIsSampledByTheCapture) {
  const DenseCache cache = straight_cache();
  // The map holds plain pointers, so the cache must outlive each call that uses it.
  const std::unordered_map<std::string, const DenseCache*> caches = {{"a", &cache}};
  struct Case {
    const char* name;
    double ca_start, ca_end;  // days after kT0; the capture is [0.25, 1.75]
    bool own_samples;
  };
  // The midpoints are 0.3125, 0.1875, 0.25, 1.75 and 1.7578125 against a capture of [0.25, 1.75].
  // All offsets are binary fractions, so the two cases on the edges test the equality itself.
  const Case cases[] = {
      {"starts before, midpoint inside", 0.125, 0.5, false},
      {"ends inside, midpoint before", 0.0625, 0.3125, true},
      {"midpoint on the capture's start", 0.125, 0.375, false},
      {"midpoint on the capture's end", 1.5, 2.0, false},
      {"midpoint just after the capture's end", 1.5, 2.0 + 1.0 / 64, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<PropagationRecord> records = {
        capture_record<integrators::CloseApproachStartRecord>("a", kT0 + c.ca_start),
        capture_record<integrators::CaptureStartRecord>("a", kT0 + 0.25),
        capture_record<integrators::CloseApproachEndRecord>("a", kT0 + c.ca_end),
        capture_record<integrators::CaptureEndRecord>("a", kT0 + 1.75)};
    const auto entries = encounter_entries({}, records, {}, {}, caches, PropagationConfig{}, system());
    ASSERT_TRUE(entries.has_value());
    ASSERT_FALSE(entries->empty());
    // Entries of one encounter share a number, so the distinct numbers count the encounters
    // sampled: one when the capture covers the approach, two when the approach has samples of its
    // own.
    std::set<std::uint64_t> numbers;
    for (const auto& e : *entries) numbers.insert(e.number);
    EXPECT_EQ(numbers.size(), c.own_samples ? 2u : 1u);
  }
}

// An interval's series runs from its start record to its end record and
// carries both.
TEST(EncounterSeries, AnIntervalsSeriesCarriesTheRecordsOnItsEnds) {
  const DenseCache cache = straight_cache();
  const std::unordered_map<std::string, const DenseCache*> caches = {{"a", &cache}};
  const std::vector<PropagationRecord> records = {
      capture_record<integrators::CloseApproachStartRecord>("a", kT0 + 0.25),
      capture_record<integrators::CloseApproachEndRecord>("a", kT0 + 1.5)};
  const PropagationConfig config;
  const auto entries = encounter_entries({}, records, {}, {}, caches, config, system());
  ASSERT_TRUE(entries.has_value());
  // Both maps are empty: an orbit with neither an object id nor a covariance still gets its
  // series.
  const std::unordered_map<std::string, std::optional<std::string>> object_ids;
  const std::unordered_map<std::string, std::array<double, 36>> covariances;
  const auto series = encounter_series(*entries, EncounterLookup{object_ids, records, covariances, config, system()});
  ASSERT_EQ(series.size(), 1u);
  // Compared exactly, because the interval's ends must themselves be epochs of the series. A grid
  // that merely came close to them would leave the records on the ends outside it.
  EXPECT_EQ(series[0].first_epoch, kT0 + 0.25);
  EXPECT_EQ(series[0].last_epoch, kT0 + 1.5);
  EXPECT_EQ(series[0].records, records);
}

// A second-order run through an Earth flyby with dense output: each window and
// interval becomes a series relative to the Earth with Φ Σ₀ Φᵀ on its rows.
PropagationResult flyby(bool barycentric) {
  auto c = earth_approach(0.02, 0.01, 0.0002, {1.0, 0.3, 0.1});
  c.covariance = diagonal_covariance(1e-6, 1e-8);
  PropagationConfig cfg;
  cfg.uncertainty_method = SecondOrder{};
  cfg.events.close_approaches = true;
  cfg.events.dense_output = true;
  cfg.events.dense_output_cadence_days = 0.1;
  // The only setting that differs between the two runs the next test compares, so their rows can
  // be matched one to one.
  cfg.events.encounter_series_barycentric = barycentric;
  auto o = orbits::Orbits::try_new({"flyby"}, {"2026 AB"}, {c});
  // ASSERT_TRUE would not compile here, since it returns void from the enclosing function and this
  // one returns a result.
  EXPECT_TRUE(o.has_value());
  return run(*o, tdb_epochs({kT0 + 4.0}), cfg);
}

TEST(EncounterSeries, RowsRelativeToTheBodyWithTheirCovariancesSensitivitiesAndRecords) {
  const auto r = flyby(false);
  ASSERT_FALSE(r.encounter_series.empty());
  ASSERT_TRUE(r.dense_cache.has_value());
  const auto* trajectory = std::get_if<DenseTrajectoryOf<6>>(&r.dense_cache->trajectory);
  // Two checks: the variant may hold a trajectory of another size, and the pointer it holds may be
  // null.
  ASSERT_TRUE(trajectory != nullptr && *trajectory != nullptr);
  std::size_t periapses = 0;
  for (const EncounterSeries& s : r.encounter_series) {
    EXPECT_EQ(s.orbit_id, "flyby");
    EXPECT_EQ(s.object_id, std::optional<std::string>("2026 AB"));
    const auto& rows = s.states.coordinates;
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(s.first_epoch, rows.front().epoch.mjd_tdb());
    EXPECT_EQ(s.last_epoch, rows.back().epoch.mjd_tdb());
    ASSERT_TRUE(s.sensitivity.has_value());
    EXPECT_EQ(s.sensitivity->epochs.size(), rows.size());
    EXPECT_EQ(s.sensitivity->origin, s.body);
    EXPECT_EQ(s.sensitivity->resolved_kinds, std::vector<ResolvedKind>(rows.size(), ResolvedKind{1, 0}));
    for (std::size_t k = 0; k < rows.size(); ++k) {
      const double t = rows[k].epoch.mjd_tdb();
      // Relative to the body: within its zone, not an AU away.
      ASSERT_EQ(rows[k].origin, s.body);
      EXPECT_LT(std::hypot(rows[k].elements[0], rows[k].elements[1], rows[k].elements[2]), 0.05) << t;
      // The row's covariance is the first-order trajectory's there.
      const auto at = (*trajectory)->state_and_stm_at(coords::Frame::ICRF, coords::Origin::SolarSystemBarycenter, t);
      ASSERT_TRUE(at.has_value()) << t;
      ASSERT_TRUE(s.states.covariances[k].has_value());
      const auto& cov = *s.states.covariances[k];
      // The tolerance scales with the two standard deviations of each entry, since position and
      // velocity terms differ widely in size. Entry 8 is row 1, column 2, and uses the diagonal
      // entries 7 and 14.
      for (int i = 0; i < 36; ++i)
        EXPECT_NEAR(cov[i], at->covariance[i], 1e-8 * std::sqrt(cov[(i / 6) * 7] * cov[(i % 6) * 7])) << t;
      ASSERT_TRUE(s.sensitivity->stts[k].has_value());
    }
    for (const auto& rec : s.records) {
      const double e = record_epoch_tdb(rec);
      EXPECT_TRUE(e >= s.first_epoch && e <= s.last_epoch);
      if (const auto* p = std::get_if<integrators::PeriapsisRecord>(&rec)) {
        ++periapses;
        // The window holds the approach's own epoch, at its distance.
        const auto at_ca = std::find_if(rows.begin(), rows.end(),
                                        [&](const EpochState& x) { return x.epoch.mjd_tdb() == e; });
        // The search compares epochs exactly, so a nearby grid row does not pass. The assertion
        // also stops the test before the end iterator would be dereferenced.
        ASSERT_NE(at_ca, rows.end());
        EXPECT_NEAR(std::hypot(at_ca->elements[0], at_ca->elements[1], at_ca->elements[2]), p->distance_au, 1e-12);
      }
    }
  }
  // Without this, a run that recorded no periapsis would skip the distance check above and still
  // pass.
  EXPECT_GE(periapses, 1u);
  // The barycentric option moves the same rows by the Earth's state.
  const auto moved = flyby(true);
  ASSERT_EQ(moved.encounter_series.size(), r.encounter_series.size());
  for (std::size_t s = 0; s < r.encounter_series.size(); ++s) {
    const auto& a = r.encounter_series[s].states.coordinates;
    const auto& b = moved.encounter_series[s].states.coordinates;
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(moved.encounter_series[s].sensitivity->origin, coords::Origin::SolarSystemBarycenter);
    for (std::size_t k = 0; k < a.size(); ++k) {
      EXPECT_EQ(b[k].origin, coords::Origin::SolarSystemBarycenter);
      // The body's state is taken at the epoch of the unmoved row, so both runs must have sampled
      // the same epochs. A mismatch would show as the Earth's motion between them, far above
      // 1e-15.
      const auto body = spk_au(*r.encounter_series[s].body.try_naif_id(), 0, a[k].epoch.mjd_tdb());
      for (int i = 0; i < 6; ++i) EXPECT_NEAR(b[k].elements[i], a[k].elements[i] + body[i], 1e-15);
    }
  }
}

}  // namespace
}  // namespace korvanis::propagation
