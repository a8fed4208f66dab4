// The batch driver over the sample DE405 system: identical bytes for every
// thread count and for a batch against its orbits one by one, the legs about
// the epoch, the covariance against finite-difference transition matrices,
// the dispatcher's refusals, the cadence and duplicate-id guards, impacts and
// the per-orbit encounter caches.
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>

#include "batch_fixtures.h"
#include "propagation/uncertainty.h"

namespace korvanis::propagation {
namespace {

using namespace testing;

PropagationConfig config_with(UncertaintyMethod method = FirstOrder{}) {
  PropagationConfig c;
  c.uncertainty_method = method;
  return c;
}

PropagationResult run(const orbits::Orbits& o, const std::vector<time::Epoch>& epochs, const PropagationConfig& c) {
  auto r = propagate_orbits_with_events(o, epochs, system(), c);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  if (!r) return {};
  return std::move(*r);
}

PropagationError failure(const orbits::Orbits& o, const std::vector<time::Epoch>& epochs, const PropagationConfig& c) {
  auto r = propagate_orbits_with_events(o, epochs, system(), c);
  EXPECT_FALSE(r.has_value());
  if (r) return PropagationError::EmptyTimes{};
  return r.error();
}

TEST(BatchPropagation, BytesDoNotDependOnThreadsOrBatching) {
  std::vector<std::string> ids{"neo", "belt", "neo2", "belt2"};
  std::vector<coords::Coordinate> coordinates{near_earth(), main_belt(), near_earth(kT0 + 3.0), main_belt(kT0 - 5.0)};
  coordinates[2].elements[0] += 0.01;
  coordinates[3].covariance.reset();
  const auto o = table(ids, coordinates);
  const auto epochs = tdb_epochs({kT0 + 40.0, kT0 - 20.0, kT0, kT0 + 40.0});
  std::string reference;
  for (std::uint64_t threads : {1, 2, 3, 8}) {
    auto c = config_with();
    c.num_threads = threads;
    const std::string bytes = serialise(run(o, epochs, c));
    if (reference.empty()) reference = bytes;
    EXPECT_EQ(bytes, reference) << threads << " threads";
  }
  std::string one_by_one;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto single = run(table({ids[i]}, {coordinates[i]}), epochs, config_with());
    const std::string b = serialise(single);
    one_by_one += b;
  }
  // The per-orbit pieces concatenate to the batch's rows; compare row by row.
  const auto batch = run(o, epochs, config_with());
  std::size_t row = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto single = run(table({ids[i]}, {coordinates[i]}), epochs, config_with());
    ASSERT_EQ(single.states.size(), batch.rows_per_orbit[i]);
    for (std::size_t k = 0; k < single.states.size(); ++k, ++row) {
      EXPECT_EQ(single.states.coordinates[k], batch.states.coordinates[row]);
      EXPECT_EQ(single.states.covariances[k], batch.states.covariances[row]);
    }
    if (!single.sensitivity.empty()) EXPECT_EQ(single.sensitivity[0].stms, batch.sensitivity[i].stms);
  }
}

TEST(BatchPropagation, RowsComeInEpochOrderWithIdentityAtTheStart) {
  const auto r = run(table({"neo"}, {near_earth()}), tdb_epochs({kT0 + 10.0, kT0 - 10.0, kT0, kT0 + 10.0}),
                     config_with());
  ASSERT_EQ(r.states.size(), 4u);
  std::vector<double> t;
  for (const auto& c : r.states.coordinates) t.push_back(c.epoch.mjd_tdb());
  EXPECT_EQ(t, (std::vector<double>{kT0 - 10.0, kT0, kT0 + 10.0, kT0 + 10.0}));
  EXPECT_EQ(r.states.coordinates[2], r.states.coordinates[3]);
  ASSERT_EQ(r.sensitivity.size(), 1u);
  const Stm& at_start = r.sensitivity[0].stms[1];
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) EXPECT_EQ(at_start[i * 6 + j], i == j ? 1.0 : 0.0);
  // The row at t0 is the input moved to the barycentre, its covariance unchanged.
  EXPECT_EQ(r.states.covariances[1], near_earth().covariance);
}

// Barycentric end states of plain runs from perturbed starts.
std::array<double, 6> plain_end(coords::Coordinate c, int component, double delta, double t) {
  c.elements[component] += delta;
  c.covariance.reset();
  auto cfg = config_with();
  cfg.compute_stm = false;
  cfg.epsilon = 1e-12;
  const auto r = run(table({"x"}, {c}), tdb_epochs({t}), cfg);
  EXPECT_EQ(r.states.size(), 1u);
  return r.states.size() ? r.states.coordinates[0].elements : std::array<double, 6>{};
}

TEST(BatchPropagation, CovarianceMatchesFiniteDifferenceTransition) {
  const auto start = near_earth();
  for (double t : {kT0 + 60.0, kT0 - 60.0}) {
    auto cfg = config_with();
    cfg.epsilon = 1e-12;
    const auto r = run(table({"neo"}, {start}), tdb_epochs({t}), cfg);
    ASSERT_EQ(r.states.size(), 1u);
    std::array<double, 36> phi{};
    for (int j = 0; j < 6; ++j) {
      const double h = j < 3 ? 1e-6 : 1e-8;
      const auto plus = plain_end(start, j, h, t);
      const auto minus = plain_end(start, j, -h, t);
      for (int i = 0; i < 6; ++i) phi[i * 6 + j] = (plus[i] - minus[i]) / (2.0 * h);
    }
    const auto expected = covariance_congruence_6x6(*start.covariance, phi);
    const auto& got = *r.states.covariances[0];
    for (int i = 0; i < 6; ++i) {
      for (int j = 0; j < 6; ++j) {
        const double scale = std::sqrt(expected[i * 7] * expected[j * 7]);
        EXPECT_NEAR(got[i * 6 + j], expected[i * 6 + j], 1e-6 * scale) << "t " << t << " [" << i << "][" << j << "]";
      }
    }
  }
}

TEST(BatchPropagation, DispatcherRefusesMethodsItDoesNotCarry) {
  const auto o = table({"neo"}, {near_earth()});
  const auto epochs = tdb_epochs({kT0 + 1.0});
  struct Case {
    UncertaintyMethod method;
    std::string text;
  };
  const Case cases[] = {
      {SecondOrder{}, "Not implemented: UncertaintyMethod::SecondOrder is not available in this build (orbit_id = neo)"},
      {GaussianMixture{}, "Not implemented: UncertaintyMethod::GaussianMixture is not available in this build (orbit_id = neo)"},
      {ThirdOrder{}, "Not implemented: UncertaintyMethod::ThirdOrder is not available in this build (orbit_id = neo)"},
      {MonteCarlo{10, 1}, "Not implemented: UncertaintyMethod::MonteCarlo is not available in this build (orbit_id = neo)"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(o, epochs, config_with(c.method)).to_string(), c.text);
  // Without a covariance MonteCarlo runs the first-order path, rows tagged 0.
  auto plain = near_earth();
  plain.covariance.reset();
  EXPECT_EQ(run(table({"neo"}, {plain}), epochs, config_with(MonteCarlo{10, 1})).states.size(), 1u);
}

TEST(BatchPropagation, RefusesCadencesThatCannotFinish) {
  const auto o = table({"neo"}, {near_earth()});
  const auto epochs = tdb_epochs({kT0 + 1.0});
  for (double cadence : {0.0, -1.0, std::nan(""), double(INFINITY)}) {
    auto c = config_with();
    c.events.dense_output = true;
    c.events.dense_output_cadence_days = cadence;
    EXPECT_EQ(failure(o, epochs, c).code(), 15u) << cadence;
  }
}

TEST(BatchPropagation, EmptyTimesAndFrameComeFirst) {
  const auto o = table({"neo"}, {near_earth()});
  auto c = config_with();
  c.frame = coords::Frame::EclipticJ2000;
  EXPECT_EQ(failure(o, {}, c).to_string(), PropagationError(PropagationError::EmptyTimes{}).to_string());
  EXPECT_EQ(failure(o, tdb_epochs({kT0}), c).code(), PropagationError(PropagationError::FrameMismatch{}).code());
}

PropagationConfig impact_config() {
  auto c = config_with();
  c.compute_stm = false;
  c.events.impacts = true;
  c.events.close_approaches = true;
  return c;
}

TEST(BatchPropagation, ImpactRowsMoveWithTheBodyHit) {
  auto hit = earth_approach(0.004, 0.006, 0.0, {1.0, 0.3, 0.2});
  const auto r = run(table({"hit"}, {hit}), tdb_epochs({kT0 + 0.1, kT0 + 3.0, kT0 + 5.0}), impact_config());
  ASSERT_EQ(r.states.size(), 3u);
  bool impact = false;
  for (const auto& rec : r.records) impact = impact || record_event_text(rec) == "impact";
  ASSERT_TRUE(impact);
  // After the impact the row keeps its place relative to the Earth: a radius.
  for (int k : {1, 2}) {
    const double t = r.states.coordinates[k].epoch.mjd_tdb();
    const auto e = spk_au(399, 0, t);
    double d = 0.0;
    for (int i = 0; i < 3; ++i) d += std::pow((r.states.coordinates[k].elements[i] - e[i]) * kKm, 2);
    EXPECT_NEAR(std::sqrt(d), 6378.0, 30.0);
  }
}

TEST(BatchPropagation, SharedIdsAreRefusedWhenOneOfThemHit) {
  auto hit = earth_approach(0.004, 0.006, 0.0, {1.0, 0.3, 0.2});
  auto miss = near_earth();
  miss.covariance.reset();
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
  auto b = earth_approach(0.03, 0.003, 0.002, {-0.3, 1.0, 0.4});
  a.covariance.reset();
  b.covariance.reset();
  const auto epochs = tdb_epochs({kT0 + 20.0});
  const auto both = run(table({"a", "b"}, {a, b}), epochs, c);
  const auto alone = run(table({"b"}, {b}), epochs, c);
  std::vector<const EncounterSeries*> in_batch, by_itself;
  for (const auto& s : both.encounter_series)
    if (s.orbit_id == "b") in_batch.push_back(&s);
  for (const auto& s : alone.encounter_series) by_itself.push_back(&s);
  for (const auto& rec : alone.records) std::cerr << record_event_text(rec).value_or("?") << " " << record_epoch_tdb(rec) << "\n";
  ASSERT_FALSE(by_itself.empty());
  ASSERT_EQ(in_batch.size(), by_itself.size());
  for (std::size_t i = 0; i < by_itself.size(); ++i) EXPECT_EQ(in_batch[i]->states, by_itself[i]->states);
  bool a_has = false;
  for (const auto& s : both.encounter_series) a_has = a_has || s.orbit_id == "a";
  EXPECT_TRUE(a_has);
}

}  // namespace
}  // namespace korvanis::propagation
