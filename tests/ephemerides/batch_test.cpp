// Ephemeris batches: the same bytes for every thread count and for each orbit
// alone, the lowest failing orbit's error, the refusals made before any work
// (request epochs, the light-time cap), batches without orbits or requests,
// the thread bound, pre-built systems, and the per-orbit preparation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "coords/transform.h"
#include "ephemerides/orbit_ephemeris.h"
#include "ephemerides/setup.h"
#include "ephemeris_fixtures.h"

namespace korvanis::ephemerides {
namespace {

using namespace testing;

// Six requests, three codes at kT0 + 3 and then the same three at kT0 + 9.5. The tests rely on
// this order: request k has code k % 3 and epoch k / 3.
std::vector<ObserverRequest> requests() {
  std::vector<ObserverRequest> r;
  for (double dt : {3.0, 9.5}) {
    for (const char* code : {"807", "500", "568"}) r.push_back(request(code, time::Epoch::tdb(kT0 + dt)));
  }
  return r;
}

// Frame and origin are passed through from c, so the result differs from its input in
// representation alone and can stand in for it in comparisons.
coords::Coordinate keplerian(const coords::Coordinate& c) {
  coords::TransformCache cache(*system().gm_table, system().spk.get());
  auto k = coords::transform_coordinate_state(c, coords::Representation::Keplerian, c.frame, c.origin, cache);
  EXPECT_TRUE(k.has_value());
  return k->coordinate;
}

// The orbits differ on purpose, so that a row given to the wrong orbit shows up: separate starting
// states, one orbit without covariance and one with photometry. The ids are not in alphabetical
// order, which keeps table order and id order distinguishable.
orbits::Orbits five_orbits() {
  // kT0 + 4 falls between the two request epochs, so this orbit is observed both before and after
  // its own epoch.
  coords::Coordinate later = main_belt(kT0 + 4.0);
  later.elements[2] = -0.4;
  coords::Coordinate plain = near_earth();
  plain.covariance.reset();
  auto o = table({"mb", "neo", "close", "later", "plain"},
                 {main_belt(), near_earth(), propagation::testing::earth_approach(0.08, 0.002, 0.03, {1, 0.3, 0.1}),
                  later, plain});
  // Photometry is set by table position, here "neo". The other four orbits have none, so the batch
  // mixes rows with and without magnitudes.
  o.photometry()[1] = orbits::PhotometricParams{orbits::Matrix3{0.01, 0, 0, 0, 0.001, 0, 0, 0, 0}, 17.5, 0.15, 0.0,
                                                orbits::PhotometricModel::HG};
  return o;
}

// Diagnostics are on so that byte comparisons also cover the geometry and magnitude columns and
// the warnings.
EphemerisConfig diagnostics_config(std::uint64_t threads) {
  EphemerisConfig c = config();
  c.compute_diagnostics = true;
  c.propagation.num_threads = threads;
  return c;
}

TEST(EphemerisBatch, SameBytesForEveryThreadCountAndForEachOrbitAlone) {
  const auto o = five_orbits();
  const auto r = requests();
  const EphemerisResult one = run(o, r, diagnostics_config(1));
  // Five orbits times six requests give 30 rows. This must hold before the loop below indexes by
  // row.
  ASSERT_EQ(one.size(), o.size() * r.size());
  // Grouped by orbit in table order, each group in request order.
  for (std::size_t k = 0; k < one.size(); ++k) {
    // Row k belongs to orbit k / 6 and request k % 6. Row 14, for example, is orbit 2 ("close")
    // and request 2 ("568" at kT0 + 3).
    EXPECT_EQ(one.rows.orbit_ids[k], o.ids()[k / r.size()]);
    EXPECT_EQ(one.rows.sky_states[k].epoch, r[k % r.size()].epoch());
    EXPECT_EQ(one.rows.observers[k]->obs_code(), r[k % r.size()].obs_code());
  }
  // Three chains per orbit, 15 in all, although each orbit has six rows. The chain indexing
  // further down depends on this count.
  EXPECT_EQ(one.chains.size(), o.size() * 3);
  const std::string bytes = serialise(one);
  // Eight threads exceed the five orbits, and zero is a setting of its own. Both must reproduce
  // the single-thread bytes.
  for (std::uint64_t threads : {2u, 8u, 0u}) EXPECT_EQ(serialise(run(o, r, diagnostics_config(threads))), bytes);

  // Orbit by orbit: the same rows, chains and warnings, in the same order (the
  // chains by orbit id, so "close" before "later", "mb", "neo", "plain").
  const std::vector<std::size_t> chain_order = {2, 3, 0, 1, 4};
  // Runs on across all orbits without a reset, so the batch's warnings must be the single runs'
  // warnings joined in table order.
  std::size_t warnings = 0;
  for (std::size_t i = 0; i < o.size(); ++i) {
    SCOPED_TRACE(o.ids()[i]);
    auto alone = table({o.ids()[i]}, {o.coordinates()[i]});
    // The one-orbit table is built from id and coordinate alone. Without this copy "neo" would
    // lose its magnitudes and its rows would differ from the batch.
    alone.photometry()[0] = o.photometry()[i];
    const EphemerisResult part = run(alone, r, diagnostics_config(1));
    ASSERT_EQ(part.size(), r.size());
    // Orbit i owns the rows from i * 6 on, so "later" (i = 3) is compared with rows 18 to 23.
    for (std::size_t k = 0; k < r.size(); ++k)
      EXPECT_EQ(serialise_row(part.rows, k), serialise_row(one.rows, i * r.size() + k));
    ASSERT_EQ(part.chains.size(), 3u);
    // chain_order[i] is the rank of orbit i among the sorted ids. "mb" (i = 0) has rank 2, so its
    // chains are 6 to 8 of the batch.
    for (std::size_t c = 0; c < 3; ++c)
      EXPECT_EQ(serialise_chain(part.chains[c]), serialise_chain(one.chains[3 * chain_order[i] + c]));
    for (const EphemerisWarning& w : part.warnings) EXPECT_EQ(w.to_string(), one.warnings[warnings++].to_string());
  }
  // Catches warnings in the batch that no single run produced.
  EXPECT_EQ(warnings, one.warnings.size());
}

// B and C both carry what the conversion refuses, while A is Keplerian without it and passes. The
// error must name B even when three threads let C fail first.
TEST(EphemerisBatch, TheLowestFailingOrbitFailsTheBatch) {
  auto o = table({"A", "B", "C"}, {keplerian(main_belt()), keplerian(main_belt()), keplerian(near_earth())});
  orbits::WideCrossCovariance carrier;
  orbits::insert_state_param_cross(carrier.state_param_cross, orbits::ParameterIdentity::amrat(), {1, 0, 0, 0, 0, 0});
  o.set_wide_cross_covariance(1, carrier);
  o.set_wide_cross_covariance(2, carrier);
  for (std::uint64_t threads : {1u, 3u}) {
    EphemerisConfig c = config();
    c.propagation.num_threads = threads;
    const auto failed = generate_ephemerides_parallel(o, requests(), system(), c);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().to_string().starts_with(
        "propagation error: orbit B: a wide cross-covariance carrier cannot be carried through the in-line "
        "Keplerian to Cartesian conversion"))
        << failed.error().to_string();
  }
  // Without the carrier the Keplerian orbit is converted and gives the
  // Cartesian orbit's rows.
  const auto rows = run(table({"K"}, {keplerian(main_belt())}), requests(), config());
  // The same id and requests as the Keplerian run, so only the conversion can make the rows
  // differ. It costs some rounding, hence a tolerance and not equality.
  const auto cartesian = run(table({"K"}, {main_belt()}), requests(), config());
  ASSERT_EQ(rows.size(), cartesian.size());
  for (std::size_t k = 0; k < rows.size(); ++k)
    for (int q = 0; q < 6; ++q)
      EXPECT_NEAR(rows.rows.sky_states[k].elements[q], cartesian.rows.sky_states[k].elements[q], 1e-11);
}

// One orbit that fails preparation when its state is Keplerian. Tests use it as a probe: a
// success, or a different error, shows that preparation was not reached.
orbits::Orbits with_carrier(const coords::Coordinate& state) {
  auto o = table({"A"}, {state});
  orbits::WideCrossCovariance carrier;
  orbits::insert_state_param_cross(carrier.state_param_cross, orbits::ParameterIdentity::amrat(), {1, 0, 0, 0, 0, 0});
  o.set_wide_cross_covariance(0, carrier);
  return o;
}

// No orbit, or no request: no rows, no chains, nothing prepared or propagated
// (an orbit that cannot be prepared passes).
TEST(EphemerisBatch, NothingToDoGivesAnEmptyResult) {
  const EphemerisConfig c = config();
  const auto o = with_carrier(keplerian(main_belt()));
  for (const auto& result : {generate_ephemerides_parallel(table({}, {}), requests(), system(), c),
                             generate_ephemerides_parallel(o, {}, system(), c)}) {
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_EQ(result->size(), 0u);
    EXPECT_TRUE(result->chains.empty());
    EXPECT_TRUE(result->warnings.empty());
  }
  // The counterpart of the second case above: given requests, the same orbit does fail, so the
  // empty result came from skipping it.
  EXPECT_FALSE(generate_ephemerides_parallel(o, requests(), system(), c).has_value());
}

// A request epoch that no propagation can reach is refused before any work,
// ahead of what the first orbit would fail with.
TEST(EphemerisBatch, UnreachableRequestEpochsAreRefusedBeforeAnyWork) {
  const auto o = with_carrier(keplerian(main_belt()));
  const std::string head = "propagation error: Integration error for 'A': Integrator configuration error: ";
  // A bad request epoch and the text expected after the common head.
  struct Case {
    time::Epoch epoch;
    std::string text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {time::Epoch::tdb(inf),
       "ephemeris request 1 at MJD inf (TDB) cannot be reached: the epoch is not finite, so no propagation span "
       "covers it"},
      {time::Epoch::tdb(std::nan("")),
       "ephemeris request 1 at MJD NaN (TDB) cannot be reached: the epoch is not finite, so no propagation span "
       "covers it"},
      {time::Epoch{30000.0, time::TimeScale::UTC},
       "ephemeris request 1 at MJD 30000 (UTC) cannot be reached: date MJD 30000 (UTC) is before 1960-01-01, "
       "where UTC is undefined, so no propagation span covers it"},
  };
  for (const Case& c : cases) {
    // The sound request comes first and the bad one second, so "request 1" in the messages is a
    // zero-based index.
    std::vector<ObserverRequest> r = {request("500", time::Epoch::tdb(kT0 + 1.0)),
                                      request_at("500", c.epoch, {1.0, 0.0, 0.0})};
    const auto refused = generate_ephemerides_parallel(o, r, system(), config());
    ASSERT_FALSE(refused.has_value());
    // The whole text is compared. The probe orbit's conversion error would show here if
    // preparation ran before the epoch check.
    EXPECT_EQ(refused.error().to_string(), head + c.text);
  }
  // The light-time cap, even before the orbits are looked at.
  EphemerisConfig c = config();
  // One above the cap, which the message prints as 1001.
  c.max_light_time_iterations = kMaxLightTimeIterations + 1;
  // With no orbits and no requests a valid configuration would succeed with an empty result, so a
  // refusal can only come from the configuration check.
  const auto refused = generate_ephemerides_parallel(table({}, {}), {}, system(), c);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().to_string().starts_with(
      "propagation error: Not implemented: max_light_time_iterations = 1001 is more than"));
}

// However many threads are asked for, a batch takes at most one per orbit and
// per usable CPU (a pool of 70,000 cannot be built) and gives the same bytes.
TEST(EphemerisBatch, AskedThreadsAreBoundedByTheOrbitsAndTheMachine) {
  const auto o = table({"A", "B", "C"}, {main_belt(), near_earth(), main_belt(kT0 + 2.0)});
  const std::vector<ObserverRequest> r = {request("568", time::Epoch::tdb(kT0 + 6.0))};
  EphemerisConfig c = config();
  c.propagation.num_threads = 70000;
  EXPECT_EQ(serialise(run(o, r, c)), serialise(run(o, r, config())));
}

// The handle is built for ICRF and the Standard tier. A matching call succeeds and returns
// finished output, while run() leaves angles in radians.
TEST(EphemerisBatch, PreBuiltSystemsAreCheckedThenFinishedInDegrees) {
  auto built = forces::build_dynamical_system_shared(data(), forces::ForceModelTier::Standard, coords::Frame::ICRF);
  ASSERT_TRUE(built.has_value());
  const auto o = table({"A"}, {main_belt()});
  const auto r = requests();
  EphemerisConfig c = config();
  const auto finished = generate_ephemeris_with_system(*built, o, r, c);
  ASSERT_TRUE(finished.has_value()) << finished.error().to_string();
  const EphemerisResult radians = run(o, r, c);
  for (std::size_t k = 0; k < r.size(); ++k) {
    // Exact equality holds because finishing is expected to be a single multiplication by 180 /
    // pi. Element 0, the range, must stay unscaled.
    EXPECT_EQ(finished->rows.sky_states[k].elements[1], radians.rows.sky_states[k].elements[1] * 57.29577951308232);
    EXPECT_EQ(finished->rows.sky_states[k].elements[0], radians.rows.sky_states[k].elements[0]);
  }
  struct Case {
    coords::Frame frame;
    forces::ForceModelTier tier;
    double divisor;
    std::string mismatch;
  };
  // The first case differs in both frame and tier, and only the frame is reported, so the frame is
  // compared first. In the second only the divisor differs, and NaN must count as a mismatch.
  for (const Case& m : {Case{coords::Frame::EclipticJ2000, forces::ForceModelTier::Basic, 1000.0,
                             "frame: the BuiltSystem was built in ICRF but the call's config.frame is EclipticJ2000"},
                        Case{coords::Frame::ICRF, forces::ForceModelTier::Standard, std::nan(""),
                             "encounter_timescale_divisor: the BuiltSystem froze 1000 but the call's config requests "
                             "NaN"}}) {
    // c is shared by the cases, so each pass sets all three key fields and nothing is left over
    // from the case before.
    c.propagation.frame = m.frame;
    c.propagation.force_model = m.tier;
    c.propagation.encounter_timescale_divisor = m.divisor;
    const auto refused = generate_ephemeris_with_system(*built, o, r, c);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "propagation error: BuiltSystem key mismatch (" + m.mismatch +
                                               "); rebuild the handle for the new force model / frame / divisor.");
  }
}

// An initial state on top of a perturber answered from that body's kernel
// leaves no trajectory to observe.
TEST(EphemerisBatch, AnOrbitAnsweredFromAKernelHasNoTrajectoryToObserve) {
  // The Moon's own state relative to the solar system barycentre, matching the origin set below.
  // The overlap is therefore exact, and the message reports zero distance and speed.
  const auto moon = propagation::testing::spk_au(301, 0, kT0);
  coords::Coordinate c;
  c.t = time::Epoch::tdb(kT0);
  c.origin = coords::Origin::SolarSystemBarycenter;
  c.elements = moon;
  EphemerisConfig cfg = config();
  // The overlap check is what ends the propagation early. Light-time correction then has no dense
  // trajectory to evaluate and reports the failure as its own.
  cfg.propagation.check_ephemeris_overlap = true;
  const auto failed = generate_ephemerides_parallel(table({"M"}, {c}), requests(), system(), cfg);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().to_string().starts_with(
      "aberration error: propagation failed during light-time correction: ephemeris propagation produced no dense "
      "trajectory: the initial state overlaps perturber Moon (NAIF 301) at MJD TDB 60000.000000 — 0.000 km, "
      "0.000000 m/s — so propagation short-circuited"))
      << failed.error().to_string();
}

// Events and diagnostics set by the caller must be dropped and step caching turned on, while
// settings that shape the trajectory or its uncertainty (method, excluded perturbers, epsilon)
// must carry over.
TEST(ObservableSetup, DerivedRunsKeepTheirTrajectoryAndDetectNoEvents) {
  EphemerisConfig c;
  c.propagation.events.close_approaches = true;
  c.propagation.events.impacts = true;
  c.propagation.events.dense_output = true;
  c.propagation.diagnostics.sensitivity = true;
  c.propagation.uncertainty_method = propagation::SecondOrder{};
  c.propagation.excluded_perturbers = {coords::Origin::Moon};
  c.propagation.epsilon = 1e-11;
  const propagation::PropagationConfig p = observable_propagation_config(c);
  EXPECT_EQ(p.events, propagation::EventsConfig{});
  EXPECT_EQ(p.diagnostics, propagation::DiagnosticsConfig{});
  EXPECT_TRUE(p.cache_integrator_steps);
  EXPECT_EQ(p.uncertainty_method, c.propagation.uncertainty_method);
  EXPECT_EQ(p.excluded_perturbers, c.propagation.excluded_perturbers);
  EXPECT_EQ(p.epsilon, 1e-11);
  // A Cartesian state passes unchanged, covariance included; another is converted.
  const auto same = prepare_orbit_state(main_belt(), "A", *system().gm_table, *system().spk);
  ASSERT_TRUE(same.has_value());
  // Full equality, not a tolerance: a Cartesian state must not pass through any arithmetic.
  EXPECT_EQ(*same, main_belt());
  const auto converted = prepare_orbit_state(keplerian(main_belt()), "A", *system().gm_table, *system().spk);
  ASSERT_TRUE(converted.has_value());
  EXPECT_EQ(converted->representation, coords::Representation::Cartesian);
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(converted->elements[i], main_belt().elements[i], 1e-12);
  EXPECT_TRUE(converted->covariance.has_value());
  // Starts from a Keplerian state because only a conversion needs the origin's GM. A Cartesian one
  // would pass unchanged.
  coords::Coordinate bad = keplerian(main_belt());
  bad.origin = coords::Origin::asteroid(999999);  // no GM
  const auto refused = prepare_orbit_state(bad, "A", *system().gm_table, *system().spk);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().to_string().starts_with("Transform error for 'A': ")) << refused.error().to_string();
}

}  // namespace
}  // namespace korvanis::ephemerides
