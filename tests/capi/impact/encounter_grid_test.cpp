// A few cases of the impact-probability grid (bench/impact_grid.cpp runs the
// whole of it): encounters with the Earth and the Moon built from the B-plane
// outward and propagated a day through the engine's force model, where every
// probability each method reports agrees with the engine's Monte Carlo within
// 0.02 plus three standard errors (samples enough for a standard error of at
// most 0.01); and the possible impacts of paths that hit, which are reported
// at their surface entry: the epoch and relative speed of the run's impact.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "grid_encounters.h"

namespace korvanis::testing::impact_grid {
namespace {

class ImpactGrid : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(context_, nullptr) << korvanis_last_error(); }
  KorvanisContext* context_ = sample_data_context();
};

TEST_F(ImpactGrid, EveryMethodAgreesWithTheMonteCarlo) {
  struct Case {
    GridCase c;
    std::uint64_t samples;
  } cases[] = {
      {{399, 10.0, 0.01, 0.01}, 200},  // near the centre: certain
      {{399, 3.0, 0.1, 0.3}, 300},     // deep, spread as wide as a third of the disc
      {{301, 10.0, 0.3, 0.1}, 200},
      {{399, 30.0, 1.3, 0.1}, 300},    // a near miss
      {{301, 30.0, 3.0, 0.3}, 200},    // a clear miss
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << "body " << k.c.body << ", v∞ " << k.c.v_inf << ", b " << k.c.aim
                                      << ", σ " << k.c.spread);
    const auto e = make_encounter(context_, k.c, 1.0, "grid");
    ASSERT_TRUE(e) << korvanis_last_error();
    const GridResult r = run_grid_case(context_, *e, k.c.body, k.samples, 11);
    ASSERT_TRUE(r.error.empty()) << r.error;
    ASSERT_EQ(r.rows, 6);
    ASSERT_LE(r.standard_error, 0.01) << r.mc;
    // The Monte Carlo row's probability is its fraction of hits, in ip_linear as in ip_mc.
    EXPECT_EQ(r.mc, static_cast<double>(r.hits) / static_cast<double>(r.samples));
    EXPECT_EQ(r.mc_ip_linear, r.mc);
    int compared = 0;
    for (const Estimate& x : r.estimates) {
      if (std::isnan(x.p)) continue;
      ++compared;
      EXPECT_TRUE(agrees(x.p, r.mc, r.standard_error)) << x.method << " " << x.p << " vs " << r.mc;
      EXPECT_LE(x.p, 1.0) << x.method;  // a certain hit too
    }
    EXPECT_GE(compared, 8);  // linear (4 rows and the B-plane), second order (3), a mixture
  }
}

TEST_F(ImpactGrid, APathThatHitsIsReportedAtItsSurfaceEntry) {
  for (const GridCase c : {GridCase{399, 10.0, 0.01, 0.01}, GridCase{301, 3.0, 0.7, 0.01}}) {
    SCOPED_TRACE(c.body);
    const auto e = make_encounter(context_, c, 1.0, "hit");
    ASSERT_TRUE(e) << korvanis_last_error();
    // The run's impact, as korvanis_propagate reports it.
    CPropagationOptions o;
    std::memset(&o, 0, sizeof o);
    o.force_model = 2;
    o.frame = 1;
    o.compute_stm = 1;
    o.events.impacts = 1;
    const int32_t filter[1] = {c.body};
    o.events.body_filter_naif = filter;
    o.events.n_body_filter = 1;
    CPropagationResult run{};
    ASSERT_EQ(korvanis_propagate(context_, &e->orbit, 1, &e->end, 1, &o, &run), 0) << korvanis_last_error();
    const CEventRecord* impact = nullptr;
    for (std::size_t i = 0; i < run.n_events; ++i)
      if (std::strcmp(run.events[i].event_type, "impact") == 0 && run.events[i].body_naif_id == c.body)
        impact = &run.events[i];
    ASSERT_NE(impact, nullptr);
    const double speed = std::sqrt(impact->relative_vx * impact->relative_vx + impact->relative_vy * impact->relative_vy +
                                   impact->relative_vz * impact->relative_vz);

    const auto methods = grid_methods(50, 3);
    CImpactResult ip{};
    ASSERT_EQ(korvanis_compute_impact_probabilities(context_, &e->orbit, 1, methods.data(), methods.size(), filter,
                                                    e->end, 1, &ip),
              0)
        << korvanis_last_error();
    ASSERT_EQ(ip.count, methods.size());
    const double radius = body_radius_km(c.body);
    for (std::size_t i = 0; i < ip.count; ++i) {
      const CImpactRecord& r = ip.records[i];
      SCOPED_TRACE(static_cast<int>(r.method_tag));
      EXPECT_NEAR(r.epoch_mjd_tdb, impact->epoch_mjd_tdb, 1e-9);
      EXPECT_NEAR(r.relative_velocity_au_day, speed, 1e-9 * speed);
      // Below the surface, and no spread from inside the body: the aim's
      // spread is a hundredth of the capture radius.
      EXPECT_LT(r.miss_distance_km, radius);
      EXPECT_LT(r.sigma_distance_km, e->reff_km);
      EXPECT_NEAR(r.ip_linear, 1.0, 1e-6);
    }
    korvanis_compute_impact_probabilities_result_free(&ip);
    korvanis_propagation_result_free(&run);
  }
}

}  // namespace
}  // namespace korvanis::testing::impact_grid
