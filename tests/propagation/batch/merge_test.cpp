// What the batch carries beside the rows, on integrations over the sample DE405
// system: each first-order run's dense trajectory over its own width, the
// resolved kinds of the per-orbit series, the keyhole indicators passed through
// in input order, and possible impacts linked to the surface point of the
// impact they foretold.
#include <gtest/gtest.h>

#include <cmath>

#include "batch_fixtures.h"
#include "propagation/enrichment.h"
#include "propagation/resolved_kinds.h"

namespace korvanis::propagation {
namespace {

using namespace testing;

// The trajectory's covariance and transition matrix at an output epoch are
// those of the row, whatever the width of the run.
template <int N>
void expect_trajectory_matches_rows(const PropagationResult& r) {
  ASSERT_TRUE(r.dense_cache.has_value());
  const auto* held = std::get_if<DenseTrajectoryOf<N>>(&r.dense_cache->trajectory);
  ASSERT_TRUE(held != nullptr && *held != nullptr) << "no trajectory over " << N << " variables";
  const auto& trajectory = **held;
  ASSERT_EQ(r.sensitivity.size(), 1u);
  for (std::size_t row = 0; row < r.states.size(); ++row) {
    const double t = r.states.coordinates[row].epoch.mjd_tdb();
    const auto at = trajectory.state_and_stm_at(coords::Frame::ICRF, coords::Origin::SolarSystemBarycenter, t);
    ASSERT_TRUE(at.has_value()) << t;
    const auto& cov = *r.states.covariances[row];
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 6; ++j) {
        const double scale = std::sqrt(cov[i * 7] * cov[j * 7]);
        EXPECT_NEAR(at->covariance[i * 6 + j], cov[i * 6 + j], 1e-9 * scale) << t << " [" << i << "][" << j << "]";
        const double phi = r.sensitivity[0].stms[row][i * 6 + j];
        EXPECT_NEAR(at->stm[i * 6 + j], phi, 1e-9 * std::max(1.0, std::abs(phi)));
      }
  }
}

TEST(BatchMerge, FirstOrderRunsKeepADenseTrajectoryOverTheirWidth) {
  PropagationConfig c;
  c.cache_integrator_steps = true;
  const auto epochs = tdb_epochs({kT0 + 25.0, kT0 - 15.0});
  expect_trajectory_matches_rows<6>(run(table({"neo"}, {near_earth()}), epochs, c));
  // AMRAT solved: seven variables, the covariance through the joint.
  auto o = table({"p"}, {near_earth()});
  o.srp()[0] = orbits::SRPForceParams{1e-4, 0.02, 1.3};
  expect_trajectory_matches_rows<7>(run(o, epochs, c));
  // Plain numbers keep their steps but no trajectory.
  auto plain = near_earth();
  plain.covariance.reset();
  c.compute_stm = false;
  const auto r = run(table({"x"}, {plain}), epochs, c);
  ASSERT_TRUE(r.dense_cache.has_value());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(r.dense_cache->trajectory));
}

// Higher-order runs keep their steps at first order: the result has the state,
// transition matrix and covariance between epochs over the run's variables
// (the state, or the state and A1..A3), as a first-order run does.
TEST(BatchMerge, HigherOrderRunsKeepAFirstOrderDenseTrajectory) {
  PropagationConfig c;
  c.cache_integrator_steps = true;
  const auto epochs = tdb_epochs({kT0 + 6.0, kT0 - 4.0});
  const auto state_only = table({"neo"}, {near_earth()});
  for (const UncertaintyMethod& m : {UncertaintyMethod{SecondOrder{}}, UncertaintyMethod{ThirdOrder{}},
                                     UncertaintyMethod{GaussianMixture{}}}) {
    c.uncertainty_method = m;
    SCOPED_TRACE(c.uncertainty_method.index());
    expect_trajectory_matches_rows<6>(run(state_only, epochs, c));
  }
  auto marsden = table({"ng"}, {near_earth()});
  orbits::NonGravParams ng;
  ng.a1 = 1e-9;
  ng.a2 = 1e-10;
  ng.covariance = orbits::Matrix3{1e-20, 0, 0, 0, 1e-20, 0, 0, 0, 1e-20};
  marsden.non_grav()[0] = ng;
  for (const UncertaintyMethod& m : {UncertaintyMethod{SecondOrder{}}, UncertaintyMethod{ThirdOrder{}}}) {
    c.uncertainty_method = m;
    SCOPED_TRACE(c.uncertainty_method.index());
    const auto r = run(marsden, epochs, c);
    expect_trajectory_matches_rows<9>(r);
    const auto& trajectory = **std::get_if<DenseTrajectoryOf<9>>(&r.dense_cache->trajectory);
    EXPECT_EQ(trajectory.settings().marsden, (std::array<std::uint8_t, 3>{1, 1, 1}));
  }
  // Without kept steps there is none.
  c.cache_integrator_steps = false;
  EXPECT_FALSE(run(state_only, epochs, c).dense_cache.has_value());
}

TEST(BatchMerge, SeriesCarryTheResolvedKindsOfTheirRows) {
  PropagationConfig c;
  const auto r = run(table({"neo", "belt"}, {near_earth(), main_belt()}),
                     tdb_epochs({kT0 + 10.0, kT0 - 10.0, kT0 + 5.0}), c);
  ASSERT_EQ(r.sensitivity.size(), 2u);
  for (const auto& s : r.sensitivity) EXPECT_EQ(s.resolved_kinds, std::vector<ResolvedKind>(3, ResolvedKind{0, 0}));
  EXPECT_TRUE(r.warnings.empty());
}

TEST(BatchMerge, ResolvedKindsAttachWhereTheyLineUpAndWarnOtherwise) {
  const auto kinds = resolved_kinds_from_tags(std::vector<std::uint8_t>{1, 2, 3, 5, 4});
  ASSERT_EQ(kinds.size(), 5u);
  EXPECT_EQ(kinds[3], (ResolvedKind{5, 0}));
  auto series_of = [](std::size_t n) {
    OrbitSensitivityChain s;
    s.epochs.assign(n, 0.0);
    s.resolved_kinds.assign(n, ResolvedKind{});
    return s;
  };
  struct Case {
    std::size_t delivered, first_row, rows, epochs;
    std::vector<std::uint64_t> codes;  // attached; empty: a warning
  };
  const Case cases[] = {
      {3, 0, 3, 3, {1, 2, 3}},  // one per epoch
      {5, 2, 3, 3, {3, 5, 4}},  // the orbit's rows inside a longer list
      {5, 3, 3, 3, {}},         // rows beyond the list
      {2, 0, 3, 3, {}},         // too short
      {0, 0, 2, 2, {}},         // none delivered
  };
  for (const auto& c : cases) {
    auto series = series_of(c.epochs);
    std::vector<PropagationWarning> warnings;
    attach_resolved_kinds(series, std::span(kinds).first(c.delivered), c.first_row, c.rows, "o", warnings);
    if (c.codes.empty()) {
      EXPECT_EQ(series.resolved_kinds, std::vector<ResolvedKind>(c.epochs, ResolvedKind{}));
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].to_string(),
                "ResolvedKindLengthMismatch { orbit_id: \"o\", expected_chain_len: " + std::to_string(c.epochs) +
                    ", got_kinds_len: " + std::to_string(c.delivered) + " }");
    } else {
      EXPECT_TRUE(warnings.empty());
      std::vector<std::uint64_t> got;
      for (const auto& k : series.resolved_kinds) got.push_back(k.code);
      EXPECT_EQ(got, c.codes);
    }
  }
}

PropagationConfig encounter_config() {
  PropagationConfig c;
  c.events.close_approaches = true;
  c.events.impacts = true;
  c.events.possible_impacts = true;
  return c;
}

TEST(BatchMerge, KeyholeIndicatorsPassThroughInInputOrder) {
  auto c = encounter_config();
  c.diagnostics.keyholes = true;
  auto wide = earth_approach(0.02, 0.004, 0.0015, {1.0, 0.2, 0.0});
  wide.covariance = diagonal_covariance(1e-2, 1e-4);  // stretched well past R²/d: flagged
  auto narrow = earth_approach(0.025, 0.003, 0.002, {-0.3, 1.0, 0.4});
  narrow.covariance = diagonal_covariance(1e-9, 1e-11);
  const auto epochs = tdb_epochs({kT0 + 20.0});
  const auto both = run(table({"wide", "narrow"}, {wide, narrow}), epochs, c);
  std::vector<events::KeyholeIndicator> one_by_one;
  for (const auto& [id, start] : {std::pair{"wide", wide}, std::pair{"narrow", narrow}}) {
    const auto single = run(table({id}, {start}), epochs, c);
    ASSERT_FALSE(single.keyhole_indicators.empty()) << id;
    for (const auto& k : single.keyhole_indicators) EXPECT_EQ(k.orbit_id, id);
    one_by_one.insert(one_by_one.end(), single.keyhole_indicators.begin(), single.keyhole_indicators.end());
  }
  EXPECT_EQ(both.keyhole_indicators, one_by_one);
  // A flagged indicator also stands among the records, named after its body.
  std::size_t flagged = 0;
  for (const auto& k : both.keyhole_indicators) flagged += k.keyhole_flag;
  EXPECT_GT(flagged, 0u);
  std::size_t records = 0;
  for (const auto& rec : both.records)
    if (const auto* k = std::get_if<integrators::KeyholeRecord>(&rec)) {
      ++records;
      EXPECT_EQ(k->orbit_id, "wide");
      EXPECT_FALSE(k->body_name.empty());
      EXPECT_GT(k->indicator, 1.0);
    }
  EXPECT_EQ(records, flagged);
  // Asked for nothing, nothing is passed through.
  EXPECT_TRUE(run(table({"wide"}, {wide}), epochs, encounter_config()).keyhole_indicators.empty());
}

// An Earth impactor passing 3000 km from the centre, with a covariance.
coords::Coordinate impactor() {
  auto c = earth_approach(0.004, 0.006, 3000.0 / kKm, {1.0, 0.3, 0.2});
  c.covariance = diagonal_covariance(1e-8, 1e-10);
  return c;
}

const events::PossibleImpact* earth_possible_impact(const PropagationResult& r) {
  for (const auto& rec : r.records)
    if (const auto* p = std::get_if<integrators::PossibleImpactRecord>(&rec))
      if (p->impact->body == coords::Origin::Earth) return p->impact.get();
  return nullptr;
}

TEST(BatchMerge, PossibleImpactsTakeTheSurfacePointOfTheirImpact) {
  const auto c = encounter_config();
  const auto epochs = tdb_epochs({kT0 + 3.0});
  auto r = run(table({"hit"}, {impactor()}), epochs, c);
  enrich_events(r, *system().orientation, c, epochs);
  const auto* p = earth_possible_impact(r);
  ASSERT_NE(p, nullptr);
  ASSERT_GT(p->effective_radius_km, p->distance_km);
  const integrators::ImpactRecord* hit = nullptr;
  for (const auto& rec : r.records)
    if (const auto* i = std::get_if<integrators::ImpactRecord>(&rec)) hit = i;
  ASSERT_NE(hit, nullptr);
  const auto fix = geodetic_fix(*system().orientation, 3000, 17, wgs84(), std::nullopt, hit->epoch.mjd_tdb(),
                                hit->relative_position, hit->relative_velocity, coords::Frame::ICRF);
  ASSERT_TRUE(fix.has_value());
  ASSERT_TRUE(p->linked_surface_point.has_value());
  EXPECT_EQ(*p->linked_surface_point, fix->surface);
  EXPECT_EQ(p->linked_surface_point->ellipsoid, "WGS84");
  for (const auto& w : r.warnings)
    EXPECT_FALSE(std::holds_alternative<PropagationWarning::EnrichmentPossibleImpactUnmatched>(w.value)) << w.to_string();
}

TEST(BatchMerge, APossibleImpactWithoutAFixedImpactIsReported) {
  auto c = encounter_config();
  c.enrichment.enrich_impact = false;
  const auto epochs = tdb_epochs({kT0 + 3.0});
  auto r = run(table({"hit"}, {impactor()}), epochs, c);
  enrich_events(r, *system().orientation, c, epochs);
  const auto* p = earth_possible_impact(r);
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(p->linked_surface_point.has_value());
  std::size_t unmatched = 0;
  for (const auto& w : r.warnings)
    if (const auto* u = std::get_if<PropagationWarning::EnrichmentPossibleImpactUnmatched>(&w.value)) {
      ++unmatched;
      EXPECT_EQ(u->orbit_id, "hit");
      EXPECT_TRUE(u->body == coords::Origin::Earth);
      EXPECT_EQ(u->epoch_mjd_tdb, p->t_ca.mjd_tdb());
    }
  EXPECT_EQ(unmatched, 1u);
  // Linking off: untouched, no warning.
  c.enrichment.link_possible_impacts = false;
  auto quiet = run(table({"hit"}, {impactor()}), epochs, c);
  enrich_events(quiet, *system().orientation, c, epochs);
  for (const auto& w : quiet.warnings)
    EXPECT_FALSE(std::holds_alternative<PropagationWarning::EnrichmentPossibleImpactUnmatched>(w.value));
}

// A hand-made result: two Earth impacts of one orbit, then possible impacts
// that test the nearest-in-time rule, the radius test and the body filter.
TEST(BatchMerge, LinkingTakesTheNearestImpactAndTheEarlierOnATie) {
  auto impact = [](double t, const std::array<double, 3>& r) {
    integrators::ImpactRecord i;
    i.orbit_id = "x";
    i.body = coords::Origin::Earth;
    i.epoch = time::Epoch::tdb(t);
    i.relative_position = r;
    return i;
  };
  auto possible = [](double t, coords::Origin body, double radius_km) {
    events::PossibleImpact p;
    p.orbit_id = "x";
    p.body = body;
    p.t_ca = time::Epoch::tdb(t);
    p.distance_km = 1000.0;
    p.effective_radius_km = radius_km;
    p.linked_surface_point = integrators::SurfacePoint{"stale", 1, 2, 3, 4, 5, 6};
    return possible_impact_record(p);
  };
  auto made = [&] {
    PropagationResult r;
    r.records.push_back(impact(kT0 + 0.25, {4.2e-5, 1.0e-6, 1.0e-7}));
    r.records.push_back(impact(kT0 + 0.75, {-2.0e-5, 3.0e-5, 2.2e-5}));
    r.records.push_back(possible(kT0 + 0.5, coords::Origin::Earth, 6378.0));   // tie: the earlier impact
    r.records.push_back(possible(kT0 + 0.7, coords::Origin::Earth, 6378.0));   // nearer the later one
    r.records.push_back(possible(kT0 + 0.4, coords::Origin::Earth, 1000.0));   // misses: cleared, no warning
    r.records.push_back(possible(kT0 + 0.4, coords::Origin::Moon, 1737.4));    // no Moon impact: warned
    return r;
  };
  const auto epochs = tdb_epochs({kT0});
  PropagationResult r = made();
  enrich_events(r, *system().orientation, PropagationConfig{}, epochs);
  auto linked = [&](std::size_t i) { return std::get<integrators::PossibleImpactRecord>(r.records[i]).impact->linked_surface_point; };
  auto fix = [&](std::size_t i) {
    const auto& hit = std::get<integrators::ImpactRecord>(r.records[i]);
    return geodetic_fix(*system().orientation, 3000, 17, wgs84(), std::nullopt, hit.epoch.mjd_tdb(),
                        hit.relative_position, hit.relative_velocity, coords::Frame::ICRF)
        ->surface;
  };
  EXPECT_EQ(linked(2), fix(0));
  EXPECT_EQ(linked(3), fix(1));
  EXPECT_FALSE(linked(4).has_value());
  EXPECT_FALSE(linked(5).has_value());
  std::vector<std::string> texts;
  for (const auto& w : r.warnings) texts.push_back(w.to_string());
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "EnrichmentPossibleImpactUnmatched { orbit_id: \"x\", body: Moon, epoch_mjd_tdb: 60000.4 }"}));
  // An empty body list admits nothing: every possible impact stays as it was.
  PropagationConfig none;
  none.enrichment.enrichment_bodies = std::vector<coords::Origin>{};
  PropagationResult untouched = made();
  enrich_events(untouched, *system().orientation, none, epochs);
  for (std::size_t i = 2; i < 6; ++i)
    EXPECT_EQ(std::get<integrators::PossibleImpactRecord>(untouched.records[i]).impact->linked_surface_point,
              integrators::SurfacePoint({"stale", 1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(untouched.warnings.empty());
}

}  // namespace
}  // namespace korvanis::propagation
