/*
 * Checks how the outcomes of separate sample runs are folded into one set of impact statistics per
 * encounter of the nominal orbit. Each test builds the nominal periapsis records and the sample
 * approaches by hand, passes both to monte_carlo_encounter_statistics and compares the records
 * returned. The nominal list decides which encounters can appear, while the samples supply the
 * hits, the distances and the number of runs that succeeded.
 */
#include "propagation/mc_encounters.h"

#include <gtest/gtest.h>

#include <cmath>

#include "propagation/records.h"

namespace korvanis::propagation {
namespace {

using coords::Origin;

constexpr double kEarthRadiusKm = 6378.137;
// Sample approaches and distances are in AU while the nominal record holds its radius in km, so
// distances written as multiples of kR read directly as body radii: below 1 is a hit.
constexpr double kR = kEarthRadiusKm / kKmPerAu;

integrators::PeriapsisRecord nominal(Origin body, double t, double distance_au, std::optional<double> radius_km) {
  integrators::PeriapsisRecord r;
  r.body_radius_km = radius_km;
  r.body_name = "body";
  r.epoch = time::Epoch::tdb(t);
  r.body = body;
  r.distance_au = distance_au;
  r.relative_speed = 0.01;
  return r;
}

SampleRunOutcome ok(std::vector<SampleCloseApproach> approaches) { return {true, std::move(approaches)}; }
// Takes the time first and the distance second, the reverse of their order in the aggregate it
// fills.
SampleCloseApproach earth(double t, double d) { return {kR, Origin::Earth, d, t}; }

TEST(MonteCarloEncounters, SamplesThatPassFarAwayCountAgainstTheImpact) {
  const std::vector nominal_cas = {nominal(Origin::Earth, 100.0, 2.0 * kR, kEarthRadiusKm)};
  const std::vector<SampleRunOutcome> samples = {
      ok({earth(100.0, 0.5 * kR)}),    // hit
      ok({earth(100.1, 3.0 * kR)}),    // close, no hit
      ok({}),                          // passed far: no close approach detected
      ok({}),                          // likewise
      SampleRunOutcome{false, {}},     // run failed
  };
  const auto out = monte_carlo_encounter_statistics(nominal_cas, samples, "o", std::string("obj"));
  ASSERT_EQ(out.size(), 1u);
  const auto& r = out[0];
  // One hit among the four runs that succeeded, 1/4; the failed run leaves the denominator, but
  // the two runs without an approach stay in it. Dividing by the two detected approaches would
  // give 0.5.
  EXPECT_EQ(r.ip_mc, 0.25);
  EXPECT_EQ(r.ip_linear, 0.25);
  EXPECT_DOUBLE_EQ(*r.mc_confidence_interval, 1.96 * std::sqrt(0.25 * 0.75 / 4.0));
  EXPECT_EQ(r.mc_n_samples, 5u);
  EXPECT_EQ(r.mc_n_impacts, 1u);
  EXPECT_EQ(r.mc_n_failed, 1u);
  // Only the two detected approaches enter the distance moments: (0.5 + 3.0) / 2 = 1.75, and both
  // deviate by 1.25, which is the spread when dividing by n and not n - 1.
  EXPECT_DOUBLE_EQ(*r.mean_distance_second_order_au, 1.75 * kR);
  EXPECT_DOUBLE_EQ(r.sigma_distance_au, 1.25 * kR);
  EXPECT_EQ(r.distance_au, 2.0 * kR);
  EXPECT_DOUBLE_EQ(r.effective_radius_au, kR);
  EXPECT_EQ(r.orbit_id, "o");
  EXPECT_EQ(r.object_id, std::optional<std::string>("obj"));
  EXPECT_EQ(r.gradient, (std::array<double, 6>{}));
}

TEST(MonteCarloEncounters, EachApproachGoesToTheNominalEncounterNearestInTime) {
  // The nominal orbit meets the Earth twice; the sample misses the first time
  // and hits the second. Merging per body would credit the hit to day 100.
  const std::vector nominal_cas = {nominal(Origin::Earth, 100.0, 5.0 * kR, kEarthRadiusKm),
                                   nominal(Origin::Earth, 400.0, 2.0 * kR, kEarthRadiusKm)};
  const std::vector<SampleRunOutcome> samples = {ok({earth(101.0, 4.0 * kR), earth(399.0, 0.5 * kR)}),
                                                 ok({earth(99.0, 6.0 * kR)})};
  const auto out = monte_carlo_encounter_statistics(nominal_cas, samples, "o", std::nullopt);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].t_ca.mjd_tdb(), 100.0);
  EXPECT_EQ(out[0].mc_n_impacts, 0u);
  // Days 101 and 99 both lie nearest to day 100, so the mean is (4 + 6) / 2 = 5 radii.
  EXPECT_DOUBLE_EQ(*out[0].mean_distance_second_order_au, 5.0 * kR);
  EXPECT_EQ(out[1].t_ca.mjd_tdb(), 400.0);
  EXPECT_EQ(out[1].mc_n_impacts, 1u);
  // The second sample has no approach near day 400 but still counts as a run, hence 1 hit in 2.
  EXPECT_EQ(out[1].ip_mc, 0.5);
}

TEST(MonteCarloEncounters, Cases) {
  struct Case {
    const char* name;
    std::vector<integrators::PeriapsisRecord> nominal;
    std::vector<SampleRunOutcome> samples;
    std::size_t records;
    // Both p and ci are compared only when records is nonzero.
    double p;
    double ci;
  };
  const auto earth_nominal = nominal(Origin::Earth, 100.0, 2.0 * kR, kEarthRadiusKm);
  // A hit needs a distance strictly below the radius. With p = 1 the term p(1 - p) vanishes and so
  // does the interval; with p = 0.5 over two runs it is 1.96 * sqrt(0.25 / 2). No record comes out
  // for a nominal body without a radius, for a body absent from the nominal list, or when no run
  // succeeded.
  const Case cases[] = {
      {"distance equal to the radius is no hit", {earth_nominal}, {ok({earth(100.0, kR)})}, 1, 0.0, 0.0},
      {"all hit", {earth_nominal}, {ok({earth(100.0, 0.1 * kR)}), ok({earth(100.0, 0.2 * kR)})}, 1, 1.0, 0.0},
      {"twice near one encounter counts once, closer first",
       {earth_nominal},
       {ok({earth(100.0, 3.0 * kR), earth(100.2, 0.5 * kR)}), ok({earth(100.0, 3.0 * kR)})},
       1,
       0.5,
       1.96 * std::sqrt(0.25 / 2.0)},
      {"body without radius", {nominal(Origin::MarsBarycenter, 100.0, 0.01, std::nullopt)},
       {ok({{std::nullopt, Origin::MarsBarycenter, 0.001, 100.0}})}, 0, 0.0, 0.0},
      {"body only the samples approached", {earth_nominal}, {ok({{kR, Origin::Moon, 0.0, 100.0}})}, 0, 0.0, 0.0},
      {"every run failed", {earth_nominal}, {SampleRunOutcome{false, {}}}, 0, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    const auto out = monte_carlo_encounter_statistics(c.nominal, c.samples, "o", std::nullopt);
    ASSERT_EQ(out.size(), c.records) << c.name;
    // An empty result has no out[0] to read.
    if (c.records == 0) continue;
    EXPECT_EQ(out[0].ip_mc, c.p) << c.name;
    EXPECT_DOUBLE_EQ(*out[0].mc_confidence_interval, c.ci) << c.name;
  }
}

}  // namespace
}  // namespace korvanis::propagation
