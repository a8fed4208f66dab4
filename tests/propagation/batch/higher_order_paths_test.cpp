// The second- and third-order paths through the batch driver: the same states
// (the jets' values drive the same steps) and, to rounding, the same
// covariances as the first-order path, the tensors in the result's chain, the covariance read back at each
// order, and an Earth encounter's possible impact with its second-order
// estimate; under the Gaussian mixture, the approach's components in the
// result and the mixture covariance read back at the epochs near it.
#include <gtest/gtest.h>

#include <cmath>

#include "batch_fixtures.h"
#include "propagation/readback.h"
#include "math/linalg.h"
#include "propagation/resolved_kinds.h"
#include "propagation/sample_epoch.h"
#include "propagation/uncertainty.h"

namespace korvanis::propagation {
namespace {

using namespace testing;

PropagationResult run_with(UncertaintyMethod method, const coords::Coordinate& c, std::initializer_list<double> t,
                           bool impacts = false) {
  PropagationConfig cfg;
  cfg.uncertainty_method = method;
  cfg.events.possible_impacts = impacts;
  auto r = propagate_orbits_with_events(table({"neo"}, {c}), tdb_epochs(t), system(), cfg);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return r ? std::move(*r) : PropagationResult{};
}

TEST(HigherOrderPaths, AgreeWithFirstOrderAndCarryTheirTensors) {
  const auto start = near_earth();
  const auto first = run_with(FirstOrder{}, start, {kT0 + 60.0, kT0 - 30.0});
  ASSERT_EQ(first.states.size(), 2u);
  using Case = std::pair<UncertaintyMethod, CovarianceOrder>;
  for (const auto& [method, order] :
       {Case{SecondOrder{}, CovarianceOrder::SecondOrder}, Case{ThirdOrder{}, CovarianceOrder::ThirdOrder}}) {
    const auto r = run_with(method, start, {kT0 + 60.0, kT0 - 30.0});
    ASSERT_EQ(r.states.size(), 2u);
    ASSERT_EQ(r.sensitivity.size(), 1u);
    const OrbitSensitivityChain& chain = r.sensitivity[0];
    for (std::size_t k = 0; k < 2; ++k) {
      EXPECT_EQ(r.states.coordinates[k].elements, first.states.coordinates[k].elements) << k;
      const auto& want = *first.states.covariances[k];
      const auto& got = *r.states.covariances[k];
      for (int i = 0; i < 36; ++i)
        EXPECT_NEAR(got[i], want[i], 1e-12 * std::sqrt(want[(i / 6) * 7] * want[(i % 6) * 7]));
      for (int i = 0; i < 36; ++i)  // partials may round differently on higher-order jets
        EXPECT_NEAR(chain.stms[k][i], first.sensitivity[0].stms[k][i], 1e-11 * (1.0 + std::fabs(chain.stms[k][i])));
      ASSERT_TRUE(chain.stts[k].has_value());
      EXPECT_EQ(order == CovarianceOrder::ThirdOrder, chain.stts3.size() == 2 && chain.stts3[k].has_value());
      // The read-back at the run's order: this uncertainty is nearly linear.
      const auto q = stt_covariance(chain, k, order);
      ASSERT_TRUE(q.has_value()) << q.error().to_string();
      EXPECT_EQ(q->quality, CovarianceQuality::Ok);
      for (int i = 0; i < 36; ++i)
        EXPECT_NEAR(q->matrix[i], got[i], 1e-6 * std::sqrt(got[(i / 6) * 7] * got[(i % 6) * 7]));
    }
  }
}

TEST(HigherOrderPaths, EarthEncounterGivesASecondOrderPossibleImpact) {
  auto c = earth_approach(0.02, 0.01, 0.0002, {1.0, 0.3, 0.1});
  c.covariance = diagonal_covariance(1e-5, 1e-7);
  for (const UncertaintyMethod& method : {UncertaintyMethod{SecondOrder{}}, UncertaintyMethod{ThirdOrder{}}}) {
    const auto r = run_with(method, c, {kT0 + 4.0}, true);
    bool found = false;
    for (const auto& rec : r.records) {
      const auto* p = std::get_if<integrators::PossibleImpactRecord>(&rec);
      if (!p || !p->impact) continue;
      found = true;
      EXPECT_EQ(p->impact->body, coords::Origin::Earth);
      EXPECT_TRUE(p->impact->ip_second_order.has_value());
      EXPECT_TRUE(p->impact->nonlinearity.has_value());
    }
    EXPECT_TRUE(found);
  }
}

// The moment-matched covariance of weighted components, written out here.
Stm mixture_covariance(const std::vector<MixtureComponent>& cs) {
  double w = 0.0;
  std::array<double, 6> mean{};
  for (const auto& c : cs) {
    w += c.weight;
    for (int i = 0; i < 6; ++i) mean[i] += c.weight * c.mean[i];
  }
  for (double& m : mean) m /= w;
  Stm q{};
  for (const auto& c : cs)
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 6; ++j)
        q[6 * i + j] += c.weight * (c.covariance[6 * i + j] + (c.mean[i] - mean[i]) * (c.mean[j] - mean[j])) / w;
  return q;
}

TEST(HigherOrderPaths, GaussianMixtureKeepsTheApproachComponentsForTheReadBack) {
  auto c = earth_approach(0.02, 0.01, 0.0002, {1.0, 0.3, 0.1});
  c.covariance = diagonal_covariance(1e-5, 1e-7);
  // Split whatever the nonlinearity; one level of three components.
  const auto r = run_with(GaussianMixture{-1.0, 1, 3}, c, {kT0 + 1.0, kT0 + 2.0, kT0 + 3.0, kT0 + 4.0}, true);
  ASSERT_EQ(r.mixtures.size(), 1u);
  ASSERT_TRUE(r.mixtures[0].has_value());
  const auto& approaches = *r.mixtures[0];
  ASSERT_EQ(approaches.size(), 1u);
  const CloseApproachMixture& ca = approaches[0];
  EXPECT_NEAR(ca.t_ca.mjd_tdb(), kT0 + 2.0, 0.5);
  ASSERT_EQ(ca.components.size(), 3u);
  // The three-point Gauss–Hermite weights.
  const double weights[3] = {1.0 / 6.0, 2.0 / 3.0, 1.0 / 6.0};
  for (std::size_t k = 0; k < 3; ++k) {
    const auto& x = ca.components[k];
    EXPECT_NEAR(x.weight, weights[k], 1e-15);
    EXPECT_EQ(x.frame, coords::Frame::ICRF);
    EXPECT_EQ(x.origin, coords::Origin::SolarSystemBarycenter);
  }
  const Stm want = mixture_covariance(ca.components);
  ASSERT_EQ(r.sensitivity.size(), 1u);
  const OrbitSensitivityChain& chain = r.sensitivity[0];
  ASSERT_EQ(chain.resolved_kinds.size(), 4u);
  std::size_t matched = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    const auto handle = resolve_sample_epoch(r, 0, k);
    ASSERT_TRUE(handle.has_value());
    const auto& components = handle->components;
    const auto q = covariance_at_cartesian(*handle);
    ASSERT_TRUE(q.has_value()) << q.error().to_string();
    // The grid's spacing is one day: the tolerance is half a day. Farther from
    // the approach the chain itself resolves the epoch, at first order.
    if (std::fabs(chain.epochs[k] - ca.t_ca.mjd_tdb()) > 0.5) {
      EXPECT_FALSE(components.has_value());
      EXPECT_EQ(chain.resolved_kinds[k].code, 0u);
      EXPECT_EQ(q->kind, CovarianceSourceKind::Linear);
      EXPECT_EQ(q->matrix, math::covariance_congruence_6x6(chain.stms[k], *chain.initial_covariance));
      continue;
    }
    ++matched;
    EXPECT_EQ(chain.resolved_kinds[k].code, 3u);
    EXPECT_EQ(chain.resolved_kinds[k].payload, 0u);
    EXPECT_EQ(q->kind, CovarianceSourceKind::Mixture);
    for (int i = 0; i < 36; ++i)
      EXPECT_NEAR(q->matrix[i], want[i], 1e-12 * std::sqrt(want[(i / 6) * 7] * want[(i % 6) * 7])) << i;
  }
  EXPECT_EQ(matched, 1u);
  // A first-order run of the same approach keeps no mixtures.
  EXPECT_TRUE(run_with(FirstOrder{}, c, {kT0 + 4.0}, true).mixtures.empty());
}

}  // namespace
}  // namespace korvanis::propagation

namespace korvanis::propagation {
namespace {

// Auto on an Earth encounter: the first-order pass finds a possible impact
// above the (zero) trigger, the second pass runs at second order, and the
// rows inside the encounter's window take its regime, marked by two events.
TEST(HigherOrderPaths, AutoTagsTheEncounterWindow) {
  auto c = testing::earth_approach(0.1, 0.02, 0.0001, {1.0, 0.3, 0.1});
  c.covariance = testing::diagonal_covariance(1e-4, 1e-6);
  PropagationConfig cfg;
  Auto method;
  method.threshold_first = 1e-12;
  method.threshold_mixture = 1e12;
  method.threshold_ip_skip = 0.0;
  method.gmm_max_depth = 1;
  method.gmm_components_per_split = 3;
  cfg.uncertainty_method = method;
  cfg.events.possible_impacts = true;
  cfg.events.close_approaches = true;
  cfg.cache_integrator_steps = true;
  auto r = propagate_orbits_with_events(testing::table({"neo"}, {c}),
                                        testing::tdb_epochs({testing::kT0 + 5.0, testing::kT0 + 12.0}),
                                        testing::system(), cfg);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  std::vector<std::uint8_t> regimes;
  for (const auto& rec : r->records)
    if (const auto* e = std::get_if<integrators::CovarianceRegimeChangeRecord>(&rec))
      regimes.push_back(e->resolved_kind);
  EXPECT_EQ(regimes, (std::vector<std::uint8_t>{1, 0}));
  // The second-order pass keeps its steps at first order: the transition
  // matrix between epochs, and at the rows the rows' own.
  ASSERT_TRUE(r->dense_cache.has_value());
  const auto* trajectory = std::get_if<DenseTrajectoryOf<6>>(&r->dense_cache->trajectory);
  ASSERT_TRUE(trajectory != nullptr && *trajectory != nullptr);
  for (std::size_t row = 0; row < r->states.size(); ++row) {
    const double t = r->states.coordinates[row].epoch.mjd_tdb();
    const auto at = (*trajectory)->state_and_stm_at(coords::Frame::ICRF, coords::Origin::SolarSystemBarycenter, t);
    ASSERT_TRUE(at.has_value()) << t;
    for (int i = 0; i < 36; ++i) {
      const double phi = r->sensitivity[0].stms[row][i];
      EXPECT_NEAR(at->stm[i], phi, 1e-9 * std::max(1.0, std::abs(phi))) << t << " " << i;
    }
  }
  EXPECT_TRUE((*trajectory)->state_and_stm_at(coords::Frame::ICRF, coords::Origin::SolarSystemBarycenter,
                                              testing::kT0 + 8.5)
                  .has_value());
}

}  // namespace
}  // namespace korvanis::propagation

namespace korvanis::propagation {
namespace {

// An orbit placed on Ceres: answered from the kernels, or integrated without
// Ceres among the perturbers; either way with the overlap event.
TEST(EphemerisOverlapPaths, SubstituteOrExclude) {
  const coords::Origin ceres = coords::Origin::asteroid(1);
  const auto s = forces::body_state_ssb_spk(testing::system(), ceres, testing::kT0);
  ASSERT_TRUE(s.has_value());
  coords::Coordinate c = testing::near_earth();
  c.origin = coords::Origin::SolarSystemBarycenter;
  for (int i = 0; i < 3; ++i) c.elements[i] = s->position[i], c.elements[3 + i] = s->velocity[i];
  const double t1 = testing::kT0 + 30.0, t2 = testing::kT0 - 10.0;
  const auto ceres_at = [&](double t) { return forces::body_state_ssb_spk(testing::system(), ceres, t)->position; };
  for (const auto policy : {EphemerisOverlapPolicy::SubstituteSpk, EphemerisOverlapPolicy::ExcludeAndIntegrate}) {
    PropagationConfig cfg;
    cfg.check_ephemeris_overlap = true;
    cfg.ephemeris_overlap_policy = policy;
    auto r = propagate_orbits_with_events(testing::table({"ceres"}, {c}), testing::tdb_epochs({t1, t2}),
                                          testing::system(), cfg);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    ASSERT_EQ(r->states.size(), 2u);
    std::size_t overlaps = 0;
    for (const auto& rec : r->records) overlaps += std::holds_alternative<integrators::EphemerisOverlapRecord>(rec);
    EXPECT_EQ(overlaps, 1u);
    for (std::size_t k = 0; k < 2; ++k) {
      const double t = r->states.coordinates[k].epoch.mjd_tdb();
      const auto want = ceres_at(t);
      double d = 0.0;
      for (int i = 0; i < 3; ++i) d += std::pow(r->states.coordinates[k].elements[i] - want[i], 2);
      // The kernels' own state, or an integration without Ceres pulling on itself
      // that stays within a few hundred km of it over a month.
      EXPECT_LT(std::sqrt(d) * testing::kKm, policy == EphemerisOverlapPolicy::SubstituteSpk ? 1e-6 : 1000.0) << t;
    }
    if (policy == EphemerisOverlapPolicy::SubstituteSpk) {
      EXPECT_FALSE(r->states.covariances[0].has_value());
    }
  }
}

}  // namespace
}  // namespace korvanis::propagation
