// The sampling methods through the batch driver on the sample DE405 system:
// Monte Carlo against the linear estimate of an Earth near miss, retained
// samples and reproducibility, and the sigma-point cloud against the mapped
// covariance of the first-order path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "propagation/batch/batch_fixtures.h"

namespace korvanis::propagation {
namespace {

using namespace testing;

std::vector<events::PossibleImpact> impacts_of(const PropagationResult& r) {
  std::vector<events::PossibleImpact> out;
  for (const auto& rec : r.records)
    if (const auto* p = std::get_if<integrators::PossibleImpactRecord>(&rec)) out.push_back(*p->impact);
  return out;
}

PropagationConfig encounter_config(UncertaintyMethod method) {
  PropagationConfig c;
  c.uncertainty_method = method;
  c.events.close_approaches = true;
  c.events.possible_impacts = true;
  c.events.body_filter = std::vector<coords::Origin>{coords::Origin::Earth};
  return c;
}

// An approach 0.004 AU out at 10 km/s, aimed 1.8 radii from the Earth's
// centre, with 0.3 radii of position spread: small beside the focused target
// disc, so that the linearised distance holds. The linear probability, about
// 0.13, stands well clear of the sampling error of a few hundred draws.
coords::Coordinate near_miss() {
  const double radius = 6378.137 / kKm;
  auto c = earth_approach(0.004, 0.006, 1.8 * radius, {1.0, 0.3, 0.2});
  c.covariance = diagonal_covariance(0.3 * radius, 1e-10);
  return c;
}

TEST(MonteCarloPath, NearMissAgreesWithTheLinearEstimate) {
  const auto o = table({"miss"}, {near_miss()});
  const auto epochs = tdb_epochs({kT0 + 2.0});
  const auto linear = impacts_of(run(o, epochs, encounter_config(FirstOrder{})));
  ASSERT_EQ(linear.size(), 1u);
  // Three sampling errors of 150 draws are 0.08: a count without hits lies 4.6
  // of them off, a hit radius 10 % too large about 4.
  const std::uint64_t n = 150;
  const auto mc_result = run(o, epochs, encounter_config(MonteCarlo{n, 11}));
  const auto mc = impacts_of(mc_result);
  ASSERT_EQ(mc.size(), 1u);
  const double p = linear[0].ip_linear;
  ASSERT_GT(p, 0.1);
  ASSERT_LT(p, 0.5);
  EXPECT_EQ(mc[0].mc_n_samples, n);
  EXPECT_EQ(mc[0].mc_n_failed, 0u);
  EXPECT_NEAR(*mc[0].ip_mc, p, 3.0 * std::sqrt(p * (1.0 - p) / static_cast<double>(n))) << mc[0].mc_n_impacts.value();
  ASSERT_EQ(mc_result.states.size(), 1u);
  EXPECT_TRUE(mc_result.states.covariances[0]);
}

// The largest deviation of a sample covariance of n Gaussian draws from the
// covariance it estimates, in units of its sampling error
// sqrt((Σii Σjj + Σij²) / (n - 1)).
double worst_sampling_z(const std::array<double, 36>& s, const std::array<double, 36>& sigma, std::uint64_t n) {
  double worst = 0.0;
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) {
      const double se = std::sqrt((sigma[i * 7] * sigma[j * 7] + sigma[i * 6 + j] * sigma[i * 6 + j]) /
                                  static_cast<double>(n - 1));
      worst = std::fmax(worst, std::abs(s[i * 6 + j] - sigma[i * 6 + j]) / se);
    }
  return worst;
}

// Ten days of a main-belt orbit, where the linear map holds: the rows' sample
// covariance, on both sides of t0 and at t0 itself, estimates the mapped one.
TEST(MonteCarloPath, RowsCarryTheSampleCovarianceOfTheMappedOne) {
  const auto o = table({"belt"}, {main_belt()});
  const auto epochs = tdb_epochs({kT0 + 10.0, kT0 - 4.0, kT0, kT0 + 10.0});
  const auto linear = run(o, epochs, PropagationConfig{});
  const std::uint64_t n = 300;
  const auto mc = run(o, epochs, config_with(MonteCarlo{n, 21}));
  ASSERT_EQ(mc.states.size(), 4u);
  ASSERT_EQ(linear.states.size(), 4u);
  for (std::size_t k = 0; k < 4; ++k) {
    ASSERT_TRUE(mc.states.covariances[k] && linear.states.covariances[k]) << k;
    EXPECT_LT(worst_sampling_z(*mc.states.covariances[k], *linear.states.covariances[k], n), 4.5) << k;
  }
  EXPECT_EQ(*mc.states.covariances[2], *mc.states.covariances[3]);  // the repeated epoch
  ASSERT_EQ(mc.sensitivity.size(), 1u);
  EXPECT_EQ(mc.sensitivity[0].resolved_kinds, std::vector<ResolvedKind>(4, ResolvedKind{4, 21}));
}

// The two-pass sample covariance (mean first, divisor n - 1) of the retained
// positions at epoch t, over the samples that have a row there, and their count.
std::pair<std::array<double, 9>, std::size_t> retained_covariance_at(const RetainedSampleSet& set, double t) {
  std::vector<std::array<double, 3>> xs;
  for (const auto& s : set.samples)
    for (std::size_t r = 0; r < s.epochs.size(); ++r)
      if (s.epochs[r] == t) xs.push_back(s.positions[r]);
  const double n = static_cast<double>(xs.size());
  std::array<double, 3> mean{};
  for (const auto& x : xs)
    for (int i = 0; i < 3; ++i) mean[i] += x[i];
  for (double& m : mean) m /= n;
  std::array<double, 9> c{};
  for (const auto& x : xs)
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) c[i * 3 + j] += (x[i] - mean[i]) * (x[j] - mean[j]);
  for (double& v : c) v /= n - 1.0;
  return {c, xs.size()};
}

// Every sample retained at every epoch: each row's position block is the
// sample covariance of exactly those states, the samples that hit the Earth
// left out after their hit (as the retained rows are cut there). The two sums
// differ only by rounding: positions of 1 AU hold a spread of 1e-6 AU to about
// 1e-10 of itself.
TEST(MonteCarloPath, RowCovarianceIsThatOfTheSampleStates) {
  const std::uint64_t n = 40;
  auto c = encounter_config(MonteCarlo{n, 11});
  c.sample_retention = SampleRetention{n, 1};
  const auto r = run(table({"miss"}, {near_miss()}), tdb_epochs({kT0 + 2.0, kT0 - 0.5, kT0 + 0.5}), c);
  const auto impacts = impacts_of(r);
  ASSERT_EQ(impacts.size(), 1u);
  ASSERT_GT(*impacts[0].mc_n_impacts, 0u);
  ASSERT_TRUE(r.retained_samples);
  const RetainedSampleSet& set = (*r.retained_samples)[0];
  ASSERT_EQ(set.samples.size(), n);
  ASSERT_EQ(r.states.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    const double t = r.states.coordinates[k].epoch.mjd_tdb();
    const auto [reference, count] = retained_covariance_at(set, t);
    EXPECT_EQ(count, t > kT0 + 1.0 ? n - *impacts[0].mc_n_impacts : n) << t;
    ASSERT_TRUE(r.states.covariances[k]) << t;
    const auto& row = *r.states.covariances[k];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        EXPECT_NEAR(row[i * 6 + j], reference[i * 3 + j], 1e-8 * std::sqrt(reference[i * 4] * reference[j * 4]))
            << t << " " << i << " " << j;
  }
}

TEST(MonteCarloPath, RetainsSamplesReproducibly) {
  auto c = encounter_config(MonteCarlo{6, 3});
  c.sample_retention = SampleRetention{4, 2};
  const auto o = table({"neo"}, {near_earth()});
  const auto epochs = tdb_epochs({kT0 + 3.0, kT0 + 1.0, kT0 + 2.0, kT0 - 1.0});
  const auto a = run(o, epochs, c);
  c.num_threads = 1;
  const auto b = run(o, epochs, c);
  ASSERT_TRUE(a.retained_samples && b.retained_samples);
  for (const auto& covariance : a.states.covariances) EXPECT_TRUE(covariance);
  ASSERT_EQ(a.retained_samples->size(), 1u);
  const RetainedSampleSet& set = (*a.retained_samples)[0];
  EXPECT_EQ(set.seed, std::optional<std::uint64_t>(3));
  EXPECT_TRUE(set.monte_carlo);
  EXPECT_EQ(set.sample_count, 6u);
  ASSERT_EQ(set.samples.size(), 4u);  // others at 0, 1, 3, 4 (ratio 1.5)
  EXPECT_EQ(set.samples[2].name, "neo__mc_3");
  EXPECT_EQ(set.samples[0].epochs, (std::vector<double>{kT0 - 1.0, kT0 + 2.0}));
  for (std::size_t k = 0; k < set.samples.size(); ++k) {
    const auto& x = set.samples[k];
    const auto& y = (*b.retained_samples)[0].samples[k];
    ASSERT_EQ(x.positions.size(), 2u);
    EXPECT_EQ(std::memcmp(x.positions.data(), y.positions.data(), sizeof(double) * 6), 0);
    // Samples spread about the nominal by about the covariance (1e-7 AU).
    const double d = x.positions[0][0] - a.states.coordinates[0].elements[0];
    EXPECT_LT(std::abs(d), 1e-5);
  }
  EXPECT_EQ(serialise(a), serialise(b));
}

TEST(MonteCarloPath, CovarianceThatCannotBeSampledIsReported) {
  auto neo = near_earth();
  neo.covariance = std::array<double, 36>{};
  const auto r = run(table({"neo"}, {neo}), tdb_epochs({kT0 + 1.0}), encounter_config(MonteCarlo{5, 1}));
  ASSERT_EQ(r.states.size(), 1u);
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0].to_string(),
            "MonteCarloCovarianceNotSampled { orbit_id: \"neo\", detail: \"no state element has a positive "
            "variance\" }");
}

TEST(MonteCarloPath, ADrawnNonPositiveAreaToMassRatioEndsTheOrbit) {
  auto o = table({"srp"}, {near_earth()});
  o.srp()[0] = orbits::SRPForceParams{0.02 * 0.02, 0.01, 1.2};  // σ twice the value: draws below zero
  auto r = propagate_orbits_with_events(o, tdb_epochs({kT0 + 1.0}), system(), encounter_config(MonteCarlo{50, 4}));
  ASSERT_FALSE(r);
  const std::string text = r.error().to_string();
  EXPECT_TRUE(std::holds_alternative<PropagationError::SampleOutOfDomain>(r.error().value)) << text;
  EXPECT_NE(text.find("Monte Carlo sample "), std::string::npos) << text;
}

PropagationConfig sigma_config() {
  PropagationConfig c;
  c.uncertainty_method = SigmaPoint{1.0, 8};
  return c;
}

double relative_gap(const std::array<double, 36>& a, const std::array<double, 36>& b) {
  double worst = 0.0;
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j)
      worst = std::max(worst, std::abs(a[i * 6 + j] - b[i * 6 + j]) / std::sqrt(b[i * 7] * b[j * 7]));
  return worst;
}

TEST(SigmaPointPath, ShortArcCloudMatchesTheMappedCovariance) {
  const auto o = table({"neo"}, {near_earth()});
  const auto epochs = tdb_epochs({kT0, kT0 + 2.0, kT0 - 1.0});
  const auto linear = run(o, epochs, PropagationConfig{});
  const auto sp = propagate_sigma_points(system(), o, epochs, sigma_config(), 1.0, 8);
  ASSERT_TRUE(sp) << sp.error().to_string();
  ASSERT_EQ(sp->states.size(), 3u);
  EXPECT_TRUE(sp->warnings.empty());
  for (std::size_t k = 0; k < 3; ++k) {
    ASSERT_TRUE(sp->states.covariances[k] && linear.states.covariances[k]);
    EXPECT_LT(relative_gap(*sp->states.covariances[k], *linear.states.covariances[k]), 1e-6) << k;
  }
  ASSERT_EQ(sp->sensitivity.size(), 1u);
  for (const auto& kind : sp->sensitivity[0].resolved_kinds) EXPECT_EQ(kind.code, 5u);
}

TEST(SigmaPointPath, LegacyParametersAndRetentionCap) {
  const auto o = table({"neo"}, {near_earth()});
  const auto epochs = tdb_epochs({kT0 + 1.0, kT0 + 2.0});
  const auto legacy = propagate_sigma_points(system(), o, epochs, sigma_config(), 2.0, 8);
  ASSERT_FALSE(legacy);
  EXPECT_EQ(legacy.error().to_string(),
            "Sigma-point construction failed for orbit : legacy shell parameters (n_sigma = 2, samples_per_plane = 8) "
            "are not supported by the canonical 2N+1 sigma-point construction; use the defaults (1.0, 8)");
  auto c = sigma_config();
  c.sample_retention = SampleRetention{5, 1};
  const auto sp = propagate_sigma_points(system(), o, epochs, c, 1.0, 8);
  ASSERT_TRUE(sp && sp->retained_samples);
  const RetainedSampleSet& set = (*sp->retained_samples)[0];
  EXPECT_EQ(set.sample_count, 13u);
  ASSERT_EQ(set.samples.size(), 5u);
  EXPECT_EQ(set.samples[0].name, "neo__sigma_0");
  EXPECT_EQ(set.samples[0].epochs.size(), 2u);
}

TEST(SigmaPointPath, EpochsAfterASigmaOrbitImpactsAreIncomplete) {
  const double radius = 6378.137 / kKm;
  // The nominal misses by 2.5 radii; a node 2.45 radii off toward the Earth hits.
  auto c = earth_approach(0.004, 0.006, 2.5 * radius, {1.0, 0.3, 0.2});
  c.covariance = diagonal_covariance(1.0 * radius, 1e-12);
  auto config = sigma_config();
  config.events.impacts = true;
  config.events.close_approaches = true;
  const auto epochs = tdb_epochs({kT0 + 0.1, kT0 + 3.0});
  const auto sp = propagate_sigma_points(system(), table({"hit"}, {c}), epochs, config, 1.0, 8);
  ASSERT_TRUE(sp) << sp.error().to_string();
  ASSERT_EQ(sp->states.size(), 2u);
  EXPECT_TRUE(sp->states.covariances[0]);
  EXPECT_FALSE(sp->states.covariances[1]);
  ASSERT_EQ(sp->warnings.size(), 1u);
  const auto* w = std::get_if<PropagationWarning::SigmaPointCloudIncomplete>(&sp->warnings[0].value);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->orbit_id, "hit");
  EXPECT_EQ(w->epoch_mjd_tdb, kT0 + 3.0);
  EXPECT_EQ(w->nodes_expected, 13u);
  EXPECT_LT(w->nodes_delivered, 13u);
  EXPECT_GT(w->nodes_delivered, 0u);
}

// Position covariance (3x3) of the retained Monte Carlo samples at their only epoch.
std::array<double, 9> retained_position_covariance(const RetainedSampleSet& set) {
  std::array<double, 3> mean{};
  const double n = static_cast<double>(set.samples.size());
  for (const auto& s : set.samples) {
    EXPECT_EQ(s.positions.size(), 1u) << s.name;  // no sample hit anything
    if (s.positions.empty()) return {};
    for (int i = 0; i < 3; ++i) mean[i] += s.positions.back()[i] / n;
  }
  std::array<double, 9> c{};
  for (const auto& s : set.samples)
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        c[i * 3 + j] += (s.positions.back()[i] - mean[i]) * (s.positions.back()[j] - mean[j]) / (n - 1.0);
  return c;
}

double position_gap(const std::array<double, 36>& a, const std::array<double, 9>& b) {
  double num = 0.0, den = 0.0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      num += std::pow(a[i * 6 + j] - b[i * 3 + j], 2);
      den += b[i * 3 + j] * b[i * 3 + j];
    }
  return std::sqrt(num / den);
}

// Half a year of a near-Earth orbit with a velocity spread of 6 % that
// scatters it about half a radian along the orbit: the curvature of the orbit
// bends the cloud, which a linear map cannot follow.
TEST(SigmaPointPath, OnANonlinearArcTheCloudIsCloserToMonteCarloThanTheLinearMap) {
  auto c = near_earth();
  c.covariance = diagonal_covariance(1e-6, 1e-3);
  const auto o = table({"arc"}, {c});
  const auto epochs = tdb_epochs({kT0 + 182.5});
  const auto linear = run(o, epochs, PropagationConfig{});
  const auto sp = propagate_sigma_points(system(), o, epochs, sigma_config(), 1.0, 8);
  ASSERT_TRUE(sp) << sp.error().to_string();
  PropagationConfig mc;
  const std::uint64_t n = 200;
  mc.uncertainty_method = MonteCarlo{n, 5};
  mc.sample_retention = SampleRetention{n, 1};
  const auto m = run(o, epochs, mc);
  ASSERT_TRUE(m.retained_samples);
  const auto reference = retained_position_covariance((*m.retained_samples)[0]);
  ASSERT_TRUE(sp->states.covariances[0] && linear.states.covariances[0]);
  const double sigma_gap = position_gap(*sp->states.covariances[0], reference);
  const double linear_gap = position_gap(*linear.states.covariances[0], reference);
  EXPECT_GT(linear_gap, 0.2);  // twice the sampling error of 200 draws (about 0.1)
  EXPECT_LT(sigma_gap, linear_gap);
}

// Retention bounds are checked where a request enters the batch: zero samples
// or a zero epoch stride is refused with both values named, one and one runs.
TEST(SampleRetention, BoundsBelowOneAreRefusedAtTheBatchEntry) {
  auto core = forces::build_dynamical_system_shared(*forces::testing::sample_context().ephemeris(),
                                                    forces::ForceModelTier::Standard, coords::Frame::ICRF);
  ASSERT_TRUE(core.has_value());
  const auto o = table({"neo"}, {near_earth()});
  const auto epochs = tdb_epochs({kT0 + 1.0});
  struct Case {
    std::uint64_t max_samples, epoch_stride;
    const char* refusal;
  };
  for (const Case& k : {Case{0, 1, "(got max_samples = 0, epoch_stride = 1)"},
                        Case{1, 0, "(got max_samples = 1, epoch_stride = 0)"}, Case{1, 1, nullptr}}) {
    auto c = config_with(MonteCarlo{4, 3});
    c.force_model = forces::ForceModelTier::Standard;
    c.frame = coords::Frame::ICRF;
    c.sample_retention = SampleRetention{k.max_samples, k.epoch_stride};
    const auto r = propagate_batch(*core, o, epochs, c);
    if (k.refusal == nullptr) {
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
      continue;
    }
    ASSERT_FALSE(r.has_value()) << k.max_samples << " " << k.epoch_stride;
    EXPECT_THAT(r.error().to_string(), ::testing::HasSubstr(std::string("sample_retention bounds must be >= 1 ") + k.refusal));
  }
}

}  // namespace
}  // namespace korvanis::propagation
