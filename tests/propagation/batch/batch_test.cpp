// The batch driver over the sample DE405 system: identical bytes for every
// thread count and for a batch against its orbits one by one, the legs about
// the epoch, the covariance against finite-difference transition matrices,
// the dispatcher's refusals, the cadence and duplicate-id guards, impacts and
// the per-orbit encounter caches.
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>

#include "batch_fixtures.h"
#include "data/context_system.h"
#include "parallel/pool.h"
#include "propagation/enrichment.h"
#include "propagation/uncertainty.h"

namespace korvanis::propagation {
namespace {

using namespace testing;

// Runs a batch that must be refused and returns its error. If the run succeeds, the test is
// already marked failed, and the EmptyTimes returned is only a filler so that the caller has
// something to compare.
PropagationError failure(const orbits::Orbits& o, const std::vector<time::Epoch>& epochs, const PropagationConfig& c) {
  auto r = propagate_orbits_with_events(o, epochs, system(), c);
  EXPECT_FALSE(r.has_value());
  if (r) return PropagationError::EmptyTimes{};
  return r.error();
}

// What a result holds of one orbit, as text and bytes: its rows, its records
// and warnings (each names the orbit), and its sensitivity series.
std::string orbit_part(const PropagationResult& r, std::size_t orbit, const std::string& id) {
  // Only what belongs to the orbit goes in, with no row numbers or batch sizes, so the dump of an
  // orbit run alone can equal its dump from a larger batch.
  Dump d;
  // Rows lie orbit after orbit in input order, so an orbit's first row is the sum of the row
  // counts before it: with four epochs per orbit, orbit 2 starts at row 8.
  std::size_t first = 0;
  for (std::size_t o = 0; o < orbit; ++o) first += r.rows_per_orbit[o];
  for (std::size_t k = first; k < first + r.rows_per_orbit[orbit]; ++k) {
    d.put(r.states.coordinates[k].epoch.mjd_tdb());
    d.put(r.states.coordinates[k].elements);
    d.put(r.states.covariances[k]);
  }
  for (const auto& rec : r.records) {
    const auto text = record_event_text(rec).value_or("?");
    const bool own = std::visit(
        [&](const auto& x) {
          // Records that carry an `impact` member hold the orbit id one level down, through that
          // pointer; the others hold it directly. The choice is made at compile time for each
          // alternative of the variant.
          if constexpr (requires { x.impact; }) return x.impact->orbit_id == id;
          else return x.orbit_id == id;
        },
        rec);
    if (!own) continue;
    d.put(text);
    d.put(record_epoch_tdb(rec));
    if (const auto body = record_body(rec)) d.put(coords::fmt_origin_debug(*body));
  }
  for (const auto& w : r.warnings) {
    const std::string t = w.to_string();
    // Warnings are matched by their printed text. The closing quote belongs to the pattern:
    // without it "neo" would also pick up the warnings of "neo2".
    if (t.find("orbit_id: \"" + id + "\"") != std::string::npos) d.put(t);
  }
  // A run may hold no sensitivity series at all, and then nothing is added here. The caller
  // therefore compares whether the series are empty separately.
  if (orbit < r.sensitivity.size()) {
    const auto& c = r.sensitivity[orbit];
    d.put(c.initial_covariance);
    d.put(static_cast<std::uint64_t>(c.epochs.size()));
    for (std::size_t k = 0; k < c.epochs.size(); ++k) {
      d.put(c.epochs[k]);
      d.put(c.stms[k]);
      d.put(static_cast<std::uint64_t>(c.resolved_kinds[k].code));
    }
    for (const auto& w : c.stms_wide) {
      d.put(static_cast<std::uint64_t>(w.has_value()));
      if (w) d.put(w->matrix);
    }
    d.put(static_cast<std::uint64_t>(c.solved_shape.has_value()));
  }
  return d.bytes();
}

// Compares whole results byte by byte, so even a last-bit difference in a double or a change in
// the order of records fails. Tolerances would hide results that depend on scheduling.
TEST(BatchPropagation, BytesDoNotDependOnThreadsOrBatching) {
  std::vector<std::string> ids{"neo", "belt", "neo2", "belt2", "flyby"};
  // The mix is deliberate: two orbits start at other epochs than kT0, so the shared output times
  // split differently into backward and forward legs, and the flyby starts 0.02 AU from the Earth
  // so that there are events to compare.
  std::vector<coords::Coordinate> coordinates{near_earth(), main_belt(), near_earth(kT0 + 3.0), main_belt(kT0 - 5.0),
                                              earth_approach(0.02, 0.004, 0.0015, {1.0, 0.2, 0.0})};
  coordinates[2].elements[0] += 0.01;
  // One orbit without a covariance among four that have one checks that missing covariances stay
  // with their own rows.
  coordinates[3].covariance.reset();
  coordinates[4].covariance = diagonal_covariance(1e-7, 1e-9);
  const auto o = table(ids, coordinates);
  // Out of order, on both sides of the starts, and with kT0 + 40 given twice, so that sorting and
  // repeated epochs are covered too.
  const auto epochs = tdb_epochs({kT0 + 40.0, kT0 - 20.0, kT0, kT0 + 40.0});
  auto config = config_with();
  config.events.close_approaches = true;
  config.events.possible_impacts = true;
  std::string reference;
  for (std::uint64_t threads : {1, 2, 3, 8}) {
    auto c = config;
    c.num_threads = threads;
    const std::string bytes = serialise(run(o, epochs, c));
    // The single-thread run comes first and becomes the reference for 2, 3 and 8 threads; 8 is
    // more than the five orbits, so some threads have no orbit of their own.
    if (reference.empty()) reference = bytes;
    EXPECT_EQ(bytes, reference) << threads << " threads";
  }
  // Each orbit's part of the batch is that orbit run alone.
  const auto batch = run(o, epochs, config);
  ASSERT_EQ(batch.rows_per_orbit.size(), ids.size());
  bool any_record = false;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    const auto single = run(table({ids[i]}, {coordinates[i]}), epochs, config);
    ASSERT_EQ(single.rows_per_orbit.size(), 1u);
    ASSERT_EQ(single.sensitivity.empty(), batch.sensitivity.empty());
    EXPECT_EQ(orbit_part(single, 0, ids[i]), orbit_part(batch, i, ids[i]));
    any_record = any_record || !single.records.empty();
  }
  // Without at least one record the comparisons of events above would hold trivially.
  EXPECT_TRUE(any_record);
}

TEST(BatchPropagation, RowsComeInEpochOrderWithIdentityAtTheStart) {
  const auto r = run(table({"neo"}, {near_earth()}), tdb_epochs({kT0 + 10.0, kT0 - 10.0, kT0, kT0 + 10.0}),
                     config_with());
  ASSERT_EQ(r.states.size(), 4u);
  std::vector<double> t;
  for (const auto& c : r.states.coordinates) t.push_back(c.epoch.mjd_tdb());
  // Output is sorted by time whatever the request order, and a repeated epoch keeps its own row:
  // four requests give four rows, the last two equal.
  EXPECT_EQ(t, (std::vector<double>{kT0 - 10.0, kT0, kT0 + 10.0, kT0 + 10.0}));
  EXPECT_EQ(r.states.coordinates[2], r.states.coordinates[3]);
  ASSERT_EQ(r.sensitivity.size(), 1u);
  // Index 1 is the epoch kT0 in the sorted order. No time has passed there, so the matrix must be
  // the identity exactly, not just to within rounding.
  const Stm& at_start = r.sensitivity[0].stms[1];
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) EXPECT_EQ(at_start[i * 6 + j], i == j ? 1.0 : 0.0);
  // The row at t0 is the input moved to the barycentre, its covariance unchanged.
  EXPECT_EQ(r.states.covariances[1], near_earth().covariance);
}

// A state given about the Sun is the same orbit as that state moved to the
// barycentre by the Sun's kernel state: both runs give the same rows.
TEST(BatchPropagation, AHeliocentricStartIsMovedToTheBarycentreFirst) {
  const coords::Coordinate helio = near_earth();
  coords::Coordinate bary = helio;
  bary.origin = coords::Origin::SolarSystemBarycenter;
  // State of the Sun (10) about the solar system barycentre (0) in AU and AU/day, the same units
  // as the orbit, so the two add directly.
  const auto sun = spk_au(10, 0, kT0);
  for (int k = 0; k < 6; ++k) bary.elements[k] += sun[k];
  const auto epochs = tdb_epochs({kT0, kT0 + 30.0});
  const auto a = run(table({"o"}, {helio}), epochs, config_with());
  const auto b = run(table({"o"}, {bary}), epochs, config_with());
  ASSERT_EQ(a.states.size(), 2u);
  ASSERT_EQ(b.states.size(), 2u);
  for (std::size_t r = 0; r < 2; ++r) {
    EXPECT_EQ(a.states.coordinates[r].origin, coords::Origin::SolarSystemBarycenter);
    for (int k = 0; k < 6; ++k) {
      // The tolerances allow only for rounding in the shift: 1e-14 AU is about 1.5 mm. An origin
      // left unmoved would be off by the Sun's whole offset from the barycentre.
      EXPECT_NEAR(a.states.coordinates[r].elements[k], b.states.coordinates[r].elements[k], k < 3 ? 1e-14 : 1e-16)
          << "row " << r << " element " << k;
    }
    // Shifting the origin adds a known vector and leaves the uncertainty as it was, so the
    // covariances must be equal bit for bit.
    EXPECT_EQ(a.states.covariances[r], b.states.covariances[r]);
  }
}

// Barycentric end states of plain runs from perturbed starts.
std::array<double, 6> plain_end(coords::Coordinate c, int component, double delta, double t) {
  // `component` indexes the six elements, 0 to 2 for position in AU and 3 to 5 for velocity in
  // AU/day, so `delta` is in the unit of the element it changes.
  c.elements[component] += delta;
  c.covariance.reset();
  auto cfg = config_with();
  cfg.compute_stm = false;
  // A tight tolerance keeps the integration error well below the small differences that the caller
  // divides by 2h; a loose one would show up as noise in the matrix.
  cfg.epsilon = 1e-12;
  const auto r = run(table({"x"}, {c}), tdb_epochs({t}), cfg);
  EXPECT_EQ(r.states.size(), 1u);
  return r.states.size() ? r.states.coordinates[0].elements : std::array<double, 6>{};
}

// Checks the propagated covariance against a transition matrix built without the jets: each start
// element is nudged up and down, the plain runs are differenced, and the start covariance is
// carried through the result. Both time directions are tried.
TEST(BatchPropagation, CovarianceMatchesFiniteDifferenceTransition) {
  const auto start = near_earth();
  for (double t : {kT0 + 60.0, kT0 - 60.0}) {
    auto cfg = config_with();
    cfg.epsilon = 1e-12;
    const auto r = run(table({"neo"}, {start}), tdb_epochs({t}), cfg);
    ASSERT_EQ(r.states.size(), 1u);
    std::array<double, 36> phi{};
    for (int j = 0; j < 6; ++j) {
      // The step is smaller for velocities, since over 60 days a velocity change grows into a
      // position change up to about 60 times larger in these units.
      const double h = j < 3 ? 1e-6 : 1e-8;
      const auto plus = plain_end(start, j, h, t);
      const auto minus = plain_end(start, j, -h, t);
      // Central difference: nudging element j fills column j, and taking plus minus minus cancels
      // the second-order terms, leaving an error that falls with h squared.
      for (int i = 0; i < 6; ++i) phi[i * 6 + j] = (plus[i] - minus[i]) / (2.0 * h);
    }
    const auto expected = covariance_congruence_6x6(*start.covariance, phi);
    const auto& got = *r.states.covariances[0];
    for (int i = 0; i < 6; ++i) {
      for (int j = 0; j < 6; ++j) {
        // The entries mix AU and AU/day and differ by orders of magnitude, so each is judged
        // against the product of its two standard deviations. Index i * 7 is the diagonal of a 6x6
        // matrix stored by rows.
        const double scale = std::sqrt(expected[i * 7] * expected[j * 7]);
        EXPECT_NEAR(got[i * 6 + j], expected[i * 6 + j], 1e-6 * scale) << "t " << t << " [" << i << "][" << j << "]";
      }
    }
  }
}

TEST(BatchPropagation, MonteCarloWithoutCovarianceRunsTheFirstOrderPath) {
  const auto epochs = tdb_epochs({kT0 + 1.0});
  // Without a covariance MonteCarlo runs the first-order path, rows tagged 0.
  auto plain = near_earth();
  plain.covariance.reset();
  EXPECT_EQ(run(table({"neo"}, {plain}), epochs, config_with(MonteCarlo{10, 1})).states.size(), 1u);
}

TEST(BatchPropagation, RefusesCadencesThatCannotFinish) {
  const auto o = table({"neo"}, {near_earth()});
  const auto epochs = tdb_epochs({kT0 + 1.0});
  // NaN needs its own case because every ordered comparison with it is false, so a plain test for
  // `cadence <= 0` would let it through. Zero and negative steps would never reach the end of a
  // window.
  for (double cadence : {0.0, -1.0, std::nan(""), double(INFINITY)}) {
    auto c = config_with();
    c.events.dense_output = true;
    c.events.dense_output_cadence_days = cadence;
    EXPECT_EQ(failure(o, epochs, c).code(), 15u) << cadence;
  }
}

TEST(BatchPropagation, CapsTheSamplesOfAWindow) {
  EXPECT_TRUE(check_encounter_cadence(1.0 / 288.0, 2.0).has_value());
  // Just a cadence well under the limit: 2 days / 4e-6 days is 500000 samples, against the limit
  // of 1000000. The five-minute cadence above needs only 576.
  EXPECT_TRUE(check_encounter_cadence(4e-6, 2.0).has_value());
  const auto refused = check_encounter_cadence(1e-9, 2.0);
  ASSERT_FALSE(refused.has_value());
  // The whole message is compared, so the sample count has to be worked out as 2 / 1e-9 =
  // 2000000000 and the cadence printed without an exponent.
  EXPECT_EQ(refused.error().to_string(),
            PropagationError(PropagationError::OutputAssembly{
                                 "", "dense output window of 2 days at a cadence of 0.000000001 days needs 2000000000 "
                                     "samples, more than the limit of 1000000"})
                .to_string());
}

TEST(BatchPropagation, EmptyTimesAndFrameComeFirst) {
  const auto o = table({"neo"}, {near_earth()});
  auto c = config_with();
  c.frame = coords::Frame::EclipticJ2000;
  // Both the times and the frame are wrong in this call, which pins the order of the checks: the
  // empty times are reported first. The next call has times and so reaches the frame error.
  EXPECT_EQ(failure(o, {}, c).to_string(), PropagationError(PropagationError::EmptyTimes{}).to_string());
  EXPECT_EQ(failure(o, tdb_epochs({kT0}), c).code(), PropagationError(PropagationError::FrameMismatch{}).code());
}

PropagationConfig impact_config() {
  auto c = config_with();
  // Impact tests look at rows and events, so the transition matrices are turned off; a test that
  // wants them sets the flag again.
  c.compute_stm = false;
  c.events.impacts = true;
  c.events.close_approaches = true;
  return c;
}

TEST(BatchPropagation, ImpactRowsMoveWithTheBodyHit) {
  // From 0.004 AU at 0.006 AU/day the Earth is reached in about 0.67 days or sooner, as gravity
  // adds speed. The first epoch therefore lies before the impact and the other two after it.
  auto hit = earth_approach(0.004, 0.006, 0.0, {1.0, 0.3, 0.2});
  const auto r = run(table({"hit"}, {hit}), tdb_epochs({kT0 + 0.1, kT0 + 3.0, kT0 + 5.0}), impact_config());
  ASSERT_EQ(r.states.size(), 3u);
  bool impact = false;
  for (const auto& rec : r.records) impact = impact || record_event_text(rec) == "impact";
  // Must stop the test when it fails, since the record looked up below is dereferenced without
  // another check.
  ASSERT_TRUE(impact);
  // After the impact the row keeps its place relative to the Earth: a radius.
  for (int k : {1, 2}) {
    const double t = r.states.coordinates[k].epoch.mjd_tdb();
    const auto e = spk_au(399, 0, t);
    double d = 0.0;
    for (int i = 0; i < 3; ++i) d += std::pow((r.states.coordinates[k].elements[i] - e[i]) * kKm, 2);
    // The 30 km margin covers the Earth's flattening, whose polar radius is about 21 km shorter
    // than the equatorial 6378 km.
    EXPECT_NEAR(std::sqrt(d), 6378.0, 30.0);
  }
  // ... at the same place on the Earth.
  const auto* hit_record = [&]() -> const integrators::ImpactRecord* {
    for (const auto& rec : r.records)
      if (const auto* i = std::get_if<integrators::ImpactRecord>(&rec)) return i;
    return nullptr;
  }();
  const auto& bpc = *system().orientation;
  const auto at_impact = geodetic_fix(bpc, 3000, 17, wgs84(), std::nullopt, hit_record->epoch.mjd_tdb(),
                                      hit_record->relative_position, hit_record->relative_velocity, coords::Frame::ICRF);
  ASSERT_TRUE(at_impact.has_value());
  for (int k : {1, 2}) {
    const double t = r.states.coordinates[k].epoch.mjd_tdb();
    const auto e = spk_au(399, 0, t);
    std::array<double, 3> rel{}, vel{};
    // Rows are barycentric while the fix takes a state relative to the body, so the Earth's state
    // at that row's own time is taken off first.
    for (int i = 0; i < 3; ++i) {
      rel[i] = r.states.coordinates[k].elements[i] - e[i];
      vel[i] = r.states.coordinates[k].elements[3 + i] - e[3 + i];
    }
    const auto later = geodetic_fix(bpc, 3000, 17, wgs84(), std::nullopt, t, rel, vel, coords::Frame::ICRF);
    ASSERT_TRUE(later.has_value());
    EXPECT_NEAR(later->surface.latitude_deg, at_impact->surface.latitude_deg, 1e-6);
    EXPECT_NEAR(later->surface.longitude_deg, at_impact->surface.longitude_deg, 1e-6);
    // Position alone would not show a wrong velocity: a point resting on the ground must also have
    // no vertical speed.
    EXPECT_NEAR(later->surface.vertical_speed_km_s, 0.0, 1e-6);
  }
}

// The impact site stays where it hit on every body: fixed in the Moon's own
// axes (read back through its orientation kernel), and at the inertial offset
// of the impact from a body without orientation data (Mars).
TEST(BatchPropagation, ImpactRowsStayAtTheSiteOnTheMoonAndOnABodyWithoutOrientation) {
  // The pointer leads into the result's own records, so it is valid only while that result lives;
  // callers keep the result in a named variable.
  const auto impact_of = [](const PropagationResult& r) -> const integrators::ImpactRecord* {
    for (const auto& rec : r.records)
      if (const auto* i = std::get_if<integrators::ImpactRecord>(&rec)) return i;
    return nullptr;
  };
  const auto relative = [](const PropagationResult& r, std::size_t k, std::int32_t naif) {
    const auto b = spk_au(naif, 0, r.states.coordinates[k].epoch.mjd_tdb());
    std::array<double, 6> out{};
    for (int i = 0; i < 6; ++i) out[i] = r.states.coordinates[k].elements[i] - b[i];
    return out;
  };
  const auto epochs = tdb_epochs({kT0 + 0.1, kT0 + 3.0, kT0 + 5.0});

  // 0.0008 AU at 0.004 AU/day takes about 0.2 days, so this impact too falls between the first
  // epoch and the second, as the assertion on its time confirms.
  const auto moon = run(table({"moon"}, {body_approach(301, 0.0008, 0.004, 0.0, {1.0, 0.3, 0.2})}), epochs,
                        impact_config());
  ASSERT_EQ(moon.states.size(), 3u);
  const auto* hit = impact_of(moon);
  ASSERT_NE(hit, nullptr);
  ASSERT_EQ(hit->body, coords::Origin::Moon);
  ASSERT_LT(hit->epoch.mjd_tdb(), kT0 + 3.0);
  // Latitude and longitude on a sphere in the Moon's principal axes (DE440
  // frame 31008 against ICRF): the same at the impact and at later rows.
  const Ellipsoid sphere{"sphere", 1737.4, 0.0, 1737.4, 0.0, 0.0};
  const auto& bpc = *system().orientation;
  const auto at_impact = geodetic_fix(bpc, 31008, 1, sphere, std::nullopt, hit->epoch.mjd_tdb(),
                                      hit->relative_position, hit->relative_velocity, coords::Frame::ICRF);
  ASSERT_TRUE(at_impact.has_value());
  for (std::size_t k : {1, 2}) {
    const auto rel = relative(moon, k, 301);
    const auto later = geodetic_fix(bpc, 31008, 1, sphere, std::nullopt, moon.states.coordinates[k].epoch.mjd_tdb(),
                                    {rel[0], rel[1], rel[2]}, {rel[3], rel[4], rel[5]}, coords::Frame::ICRF);
    ASSERT_TRUE(later.has_value());
    EXPECT_NEAR(later->surface.latitude_deg, at_impact->surface.latitude_deg, 1e-6) << k;
    EXPECT_NEAR(later->surface.longitude_deg, at_impact->surface.longitude_deg, 1e-6) << k;
    EXPECT_NEAR(later->surface.altitude_km, at_impact->surface.altitude_km, 1e-6) << k;
    EXPECT_NEAR(later->surface.vertical_speed_km_s, 0.0, 1e-9) << k;
  }

  const auto mars = run(table({"mars"}, {body_approach(4, 0.002, 0.006, 0.0, {0.2, 1.0, -0.3})}), epochs,
                        impact_config());
  ASSERT_EQ(mars.states.size(), 3u);
  hit = impact_of(mars);
  ASSERT_NE(hit, nullptr);
  ASSERT_EQ(hit->body, coords::Origin::MarsBarycenter);
  for (std::size_t k : {1, 2}) {
    const auto rel = relative(mars, k, 4);
    // Without orientation the site keeps its inertial offset and moves with
    // the body: no velocity of its own.
    for (int i = 0; i < 3; ++i) {
      // The limit of 1e-15 AU is about 0.15 mm, which leaves room only for the rounding of adding
      // and then subtracting the position of Mars.
      EXPECT_NEAR(rel[i], hit->relative_position[i], 1e-15) << k;
      EXPECT_NEAR(rel[3 + i], 0.0, 1e-15) << k;
    }
  }
}

// A run that starts inside the Earth's encounter zone is one encounter across
// its start: one zone entry on the backward leg, one exit on the forward leg,
// one approach, nothing at the start.
TEST(BatchPropagation, AStartInsideTheZoneIsOneEncounter) {
  auto c = config_with();
  c.compute_stm = false;
  c.events.close_approaches = true;
  // Restricts events to the Earth, so that encounters with other bodies cannot add records.
  c.events.body_filter = std::vector<coords::Origin>{coords::Origin::Earth};
  auto inside = earth_approach(0.01, 0.004, 0.001, {1.0, 0.2, 0.1});  // the zone is 0.03 AU
  inside.covariance.reset();
  // At 0.004 AU/day, straight motion enters the 0.03 AU zone about (0.03 - 0.01) / 0.004 = 5 days
  // before the start and leaves it about (0.03 + 0.01) / 0.004 = 10 days after, so the range from
  // -8 to +14 days holds both crossings.
  const auto r = run(table({"in"}, {inside}), tdb_epochs({kT0 - 8.0, kT0 + 14.0}), c);
  std::vector<std::pair<std::string, double>> earth;
  for (const auto& rec : r.records) {
    const auto body = record_body(rec);
    if (body && *body == coords::Origin::Earth) earth.emplace_back(*record_event_text(rec), record_epoch_tdb(rec));
  }
  ASSERT_EQ(earth.size(), 3u);
  EXPECT_EQ(earth[0].first, "close_approach_start");
  EXPECT_LT(earth[0].second, kT0 - 2.0);
  EXPECT_EQ(earth[1].first, "periapsis");
  // The start is 0.01 AU out and closing at 0.004 AU/day, which gives 2.5 days to the closest
  // point; the half day of margin allows for gravity and the curve of the Earth's path.
  EXPECT_NEAR(earth[1].second, kT0 + 2.5, 0.5);
  EXPECT_EQ(earth[2].first, "close_approach_end");
  EXPECT_GT(earth[2].second, kT0 + 5.0);
}

TEST(BatchPropagation, SharedIdsAreRefusedWhenOneOfThemHit) {
  auto hit = earth_approach(0.004, 0.006, 0.0, {1.0, 0.3, 0.2});
  auto miss = near_earth();
  miss.covariance.reset();
  // An impact is tied to its orbit by id alone, so two orbits called "same" become ambiguous once
  // one of them hits. The error names both positions, 0 and 1, and the shared id.
  const auto err = failure(table({"same", "same"}, {hit, miss}), tdb_epochs({kT0 + 3.0}), impact_config());
  EXPECT_EQ(err.to_string(), PropagationError(PropagationError::DuplicateOrbitId{0, 1, "same"}).to_string());
  // Shared ids with nothing per orbit to mix up pass.
  EXPECT_EQ(run(table({"same", "same"}, {miss, miss}), tdb_epochs({kT0 + 3.0}), impact_config()).states.size(), 2u);
}

TEST(BatchPropagation, EncounterSeriesComeFromTheirOwnOrbit) {
  auto c = config_with();
  c.compute_stm = false;
  c.events.close_approaches = true;
  c.events.dense_output = true;
  c.events.dense_output_cadence_days = 0.05;
  auto a = earth_approach(0.02, 0.004, 0.0015, {1.0, 0.2, 0.0});
  auto b = earth_approach(0.025, 0.003, 0.002, {-0.3, 1.0, 0.4});
  a.covariance.reset();
  b.covariance.reset();
  const auto epochs = tdb_epochs({kT0 + 20.0});
  const auto both = run(table({"a", "b"}, {a, b}), epochs, c);
  const auto alone = run(table({"b"}, {b}), epochs, c);
  // The vectors hold pointers into `both` and `alone`, which must outlive them.
  std::vector<const EncounterSeries*> in_batch, by_itself;
  for (const auto& s : both.encounter_series)
    if (s.orbit_id == "b") in_batch.push_back(&s);
  for (const auto& s : alone.encounter_series) by_itself.push_back(&s);
  // Guards the comparison below, which would pass on two empty lists.
  ASSERT_FALSE(by_itself.empty());
  ASSERT_EQ(in_batch.size(), by_itself.size());
  // Exact equality of the samples shows that b's series was not built from a's trajectory; close
  // values would not be enough proof.
  for (std::size_t i = 0; i < by_itself.size(); ++i) EXPECT_EQ(in_batch[i]->states.coordinates, by_itself[i]->states.coordinates);
  bool a_has = false;
  for (const auto& s : both.encounter_series) a_has = a_has || s.orbit_id == "a";
  EXPECT_TRUE(a_has);
}

TEST(BatchPropagation, StopAtImpactDropsTheRowsBeyondIt) {
  auto c = impact_config();
  // Ends the run at the first impact on the Earth, expected about 0.67 days after the start or a
  // little earlier.
  c.stop_condition = StopCondition{std::nullopt, coords::Origin::Earth, StopEvent::Impact};
  const auto hit = earth_approach(0.004, 0.006, 0.0, {1.0, 0.3, 0.2});
  const auto r = run(table({"hit"}, {hit}), tdb_epochs({kT0 + 0.1, kT0 + 3.0, kT0 + 5.0, kT0 - 1.0}), c);
  ASSERT_TRUE(r.stop_record.has_value());
  const double t_stop = record_epoch_tdb(*r.stop_record);
  EXPECT_GT(t_stop, kT0 + 0.1);
  EXPECT_LT(t_stop, kT0 + 3.0);
  // The backward leg runs (the stop lies after t0); the rows after the stop go.
  std::vector<double> t;
  for (const auto& s : r.states.coordinates) t.push_back(s.epoch.mjd_tdb());
  // Only the rows at +3 and +5 days go. The row at -1 day stays although it was requested last,
  // and the result is still in time order.
  EXPECT_EQ(t, (std::vector<double>{kT0 - 1.0, kT0 + 0.1}));
}

// A stop condition that no event meets leaves the run as it is without one:
// every row, no stop record.
TEST(BatchPropagation, AStopConditionNeverMetKeepsEveryRow) {
  const auto hit = earth_approach(0.004, 0.006, 0.0, {1.0, 0.3, 0.2});
  const auto epochs = tdb_epochs({kT0 + 0.1, kT0 + 3.0, kT0 + 5.0, kT0 - 1.0});
  auto c = impact_config();
  // Turns the transition matrices back on so that the byte comparison also covers the sensitivity
  // series.
  c.compute_stm = true;
  const auto free = run(table({"hit"}, {hit}), epochs, c);
  // The orbit does hit the Earth, but the condition names Mars, so this also shows that an impact
  // on another body does not count as the stop.
  c.stop_condition = StopCondition{std::nullopt, coords::Origin::MarsBarycenter, StopEvent::Impact};
  const auto r = run(table({"hit"}, {hit}), epochs, c);
  EXPECT_FALSE(r.stop_record.has_value());
  ASSERT_EQ(r.states.size(), 4u);
  EXPECT_EQ(serialise(r), serialise(free));
  EXPECT_EQ(r.warnings.size(), free.warnings.size());
}

TEST(BatchPropagation, DiagnosticsSampleTheStepsAndRecordThresholds) {
  auto c = config_with();
  c.diagnostics.sensitivity = true;
  c.diagnostics.lyapunov = true;
  c.diagnostics.sensitivity_threshold = 1.5;
  c.diagnostics.lyapunov_threshold = 1e9;  // never crossed
  const auto r = run(table({"neo"}, {near_earth()}), tdb_epochs({kT0 + 60.0}), c);
  std::size_t sensitivity = 0, lyapunov = 0;
  for (const auto& rec : r.records) {
    // Each test yields a bool that is added as 0 or 1, which makes the sums counts of records by
    // type.
    sensitivity += std::holds_alternative<integrators::SensitivityThresholdRecord>(rec);
    lyapunov += std::holds_alternative<integrators::LyapunovThresholdRecord>(rec);
  }
  EXPECT_GT(sensitivity, 0u);
  EXPECT_EQ(lyapunov, 0u);
}

TEST(BatchPropagation, NestedBatchesInsideWorkersFinishWithTheSameBytes) {
  const auto o = table({"neo", "belt"}, {near_earth(), main_belt()});
  const auto epochs = tdb_epochs({kT0 + 10.0});
  const std::string direct = serialise(run(o, epochs, config_with()));
  // Each of the four tasks starts a batch from inside the pool. If a batch waited for workers that
  // were themselves all waiting, the test would hang here instead of failing a comparison.
  auto nested = parallel::global_pool().map(4, [&](std::size_t) { return serialise(run(o, epochs, config_with())); });
  for (const auto& n : nested) EXPECT_EQ(n, direct);
}

// Builds one near-Earth orbit "p" with the chosen extra parameters. The two non-gravitational
// flags share one parameter set, so asking for both puts both into the same orbit.
orbits::Orbits with_parameters(bool amrat, bool dt_variance_without_dt, bool non_grav) {
  auto o = table({"p"}, {near_earth()});
  if (amrat) o.srp()[0] = orbits::SRPForceParams{1e-4, 0.02, 1.3};
  if (non_grav || dt_variance_without_dt) {
    orbits::NonGravParams ng;
    ng.a1 = 1e-9;
    ng.a2 = 1e-10;
    if (non_grav) ng.covariance = orbits::Matrix3{1e-20, 0, 0, 0, 1e-20, 0, 0, 0, 1e-20};
    // Sets the variance while leaving `dt` itself unset, the inconsistent pair that the dispatcher
    // must refuse.
    if (dt_variance_without_dt) ng.non_grav_dt_variance = 1.0;
    o.non_grav()[0] = ng;
  }
  return o;
}

TEST(BatchPropagation, DispatcherPicksTheWidePathOrSaysWhy) {
  const auto epochs = tdb_epochs({kT0 + 30.0});
  // AMRAT alone: width 7 on first-order jets, its column in the chain.
  const auto wide = run(with_parameters(true, false, false), epochs, config_with());
  ASSERT_EQ(wide.sensitivity.size(), 1u);
  ASSERT_TRUE(wide.sensitivity[0].stms_wide[0].has_value());
  // Seven is the six state elements plus one column for AMRAT.
  EXPECT_EQ(wide.sensitivity[0].stms_wide[0]->active_width, 7u);
  // The matrix is stored with 17 entries per row whatever the active width, so 0 * 17 + 6 is the
  // first position element's sensitivity to AMRAT. It must be non-zero after 30 days of that
  // force.
  EXPECT_NE(wide.sensitivity[0].stms_wide[0]->matrix[0 * 17 + 6], 0.0);
  EXPECT_TRUE(wide.states.wide_cross_covariances[0] != nullptr);
  // Auto without possible impacts keeps its first-order pass.
  Auto automatic;
  automatic.threshold_ip_skip = 1.0;
  const auto o = with_parameters(true, false, false);
  const auto auto_run = run(o, epochs, config_with(automatic));
  EXPECT_TRUE(auto_run.warnings.empty());
  // The batch under Auto must match the FirstOrder run in every byte, with no warning to tell them
  // apart.
  EXPECT_EQ(serialise(auto_run), serialise(wide));
  // The dispatcher itself, asked for Auto, warns and runs the wide path.
  forces::OrbitParams params;
  params.srp = o.srp()[0];
  auto context = forces::PropagationContext::create(system(), params);
  ASSERT_TRUE(context.has_value());
  const std::vector<double> times{kT0 + 30.0};
  // Calls the per-orbit function with its own context, past the batch driver, because only this
  // route shows the warning that the batch run above does not give.
  auto direct = propagate_orbit_with_uncertainty("p", std::nullopt, o.coordinates()[0], times, *context,
                                                 *system().gm_table, config_with(automatic));
  ASSERT_TRUE(direct.has_value());
  ASSERT_EQ(direct->warnings.size(), 1u);
  EXPECT_EQ(direct->warnings[0].to_string(),
            PropagationWarning(PropagationWarning::AutoSecondOrderUnavailableForSolvedShape{"p", true, false, 0})
                .to_string());
  EXPECT_EQ(direct->rows[0].state, wide.states.coordinates[0]);
  // One refused request: an orbit, the method asked for and the full error text, so that a change
  // in wording or in a reported flag is caught.
  struct Case {
    orbits::Orbits orbits;
    UncertaintyMethod method;
    std::string text;
  };
  Case cases[] = {
      {with_parameters(true, false, false), SecondOrder{},
       "Not implemented: UncertaintyMethod::SecondOrder with SRP-AMRAT, non-grav-DT, or thrust-correction covariance "
       "is not implemented (orbit_id = p, ng_cov = false, srp_amrat_var = true, dt_var = false, n_thrust_corr = 0). "
       "Use FirstOrder or Auto (both deliver the complete first-order wide covariance) or drop the extra covariance."},
      {with_parameters(true, false, false), ThirdOrder{},
       "Not implemented: UncertaintyMethod::ThirdOrder with thrust-correction, SRP-AMRAT, or non-grav-DT covariance is "
       "not implemented (orbit_id = p, ng_cov = false, srp_amrat_var = true, n_thrust_corr = 0). Use FirstOrder or "
       "Auto (both deliver the complete first-order wide covariance) or drop the extra covariance."},
      {with_parameters(false, true, false), FirstOrder{},
       PropagationError(PropagationError::NonGravDtConfig{
                            "p", "dt_variance is Some but dt is None — set dt = Some(0.0) for a zero-prior fit"})
           .to_string()},
  };
  // The first two orbits are accepted under FirstOrder above, so it is the method that is refused;
  // the third is refused even under FirstOrder, because its parameters contradict each other.
  for (auto& c : cases) EXPECT_EQ(failure(c.orbits, epochs, config_with(c.method)).to_string(), c.text);
}

TEST(ContextPropagate, BuildsForTheRequestAndReportsFailuresAsPropagation) {
  const auto& context = forces::testing::sample_context();
  const auto o = table({"neo"}, {near_earth()});
  auto c = config_with();
  c.force_model = forces::ForceModelTier::Approximate;
  // No force system is passed in, only the tier in the configuration, so the call has to pick the
  // matching system itself. Equal bytes with the direct run on the Approximate system show that it
  // did.
  auto r = data::context_propagate(context, o, tdb_epochs({kT0 + 5.0}), c);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  const auto direct = propagate_orbits_with_events(o, tdb_epochs({kT0 + 5.0}),
                                                   system(forces::ForceModelTier::Approximate), c);
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(serialise(*r), serialise(*direct));
  // An error from the propagation comes back as a context error that wraps its text, so callers
  // handle one error type and still see the cause.
  auto empty = data::context_propagate(context, o, {}, c);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().to_string(),
            data::ContextError(data::ContextError::Propagation{PropagationError(PropagationError::EmptyTimes{}).to_string()})
                .to_string());
}

}  // namespace
}  // namespace korvanis::propagation
