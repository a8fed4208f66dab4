// Monte Carlo sample runs through the step driver on a synthetic Earth: a
// uniform sphere of the Earth's mass and radius at rest, met by an object on a
// hyperbolic flyby. The spread is along one B-plane axis only (a singular
// covariance, sampled in its range), so the exact impact probability is a
// difference of two normal distribution values: the exterior hyperbola enters
// the sphere exactly when its impact parameter is below the focused radius.
#include "propagation/mc_run.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>

#include "events/encounter_context.h"
#include "propagation/mc_sampling.h"
#include "propagation/records.h"

namespace korvanis::propagation {
namespace {

using events::testing::EncounterContext;
using events::testing::kGmEarth;

constexpr double kR0 = 0.002;                         // AU from the Earth at t0
constexpr double kV0 = 10.0 * 86400.0 / kKmPerAu;     // 10 km/s in AU/day
constexpr double kTStart = 0.0;
constexpr double kTEnd = 1.0;

double normal_cdf(double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); }

EncounterContext<double> earth_context() {
  EncounterContext<double> c;
  // The point-mass term is off (GM 0 in the body list): the whole attraction
  // is the sphere's, which has no singularity at the centre.
  c.bodies = {{coords::Origin::Earth, 0.0, {0, 0, 0}, {0, 0, 0}}};
  c.records = {events::testing::encounter_record(coords::Origin::Earth, "Earth", kGmEarth, 0.01)};
  const double radius = *c.records[0].radius;
  c.extra = [radius](double, const std::array<double, 3>& x, const std::array<double, 3>&) {
    const double r = std::max(std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]), radius);
    std::array<double, 3> a{};
    for (int i = 0; i < 3; ++i) a[i] = -kGmEarth * x[i] / (r * r * r);
    return a;
  };
  return c;
}

double earth_radius() { return *earth_context().records[0].radius; }

// The impact parameter at t0 (offset along y) below which the flyby hits.
double critical_offset() {
  const double r = earth_radius();
  const double v_inf = std::sqrt(kV0 * kV0 - 2.0 * kGmEarth * kR0);
  const double focused = r * std::sqrt(1.0 + 2.0 * kGmEarth / (r * v_inf * v_inf));
  return focused * v_inf / kV0;  // |r × v| = offset · v0
}

SampleRunSetup setup_for(double offset) {
  SampleRunSetup s;
  s.integrator.epsilon = 1e-10;
  s.integrator.detect_events = true;
  s.integrator.detect_close_approaches = true;
  s.orbit_id = "flyby";
  s.nominal = {-kR0, offset, 0.0, kV0, 0.0, 0.0};
  s.t0 = kTStart;
  return s;
}

WideVector wide_of(const std::array<double, 6>& x) {
  WideVector w{};
  for (std::size_t i = 0; i < 6; ++i) w[i] = x[i];
  return w;
}

// A sample's state as the run holds it (the synthetic Earth is the origin).
std::array<double, 6> raw_state(const integrators::TrajectoryPoint<double>& p, const EncounterContext<double>&) {
  return {p.x[0], p.x[1], p.x[2], p.v[0], p.v[1], p.v[2]};
}

const SampleLegs kToEnd{{}, {}, kTEnd};

struct Flyby {
  std::vector<SampleRunOutcome> outcomes;
  std::vector<integrators::PeriapsisRecord> nominal;
};

Flyby run_flyby(double offset, double sigma, std::uint64_t n, parallel::Pool& pool) {
  const SampleRunSetup setup = setup_for(offset);
  Matrix6 p0{};
  p0[1 * 6 + 1] = sigma * sigma;
  JointMatrix joint{};
  joint[1 * kMaxWide + 1] = sigma * sigma;
  auto plan = build_sampling_factor(ParamLayout::make(false, false, false, 0), p0, joint, "flyby");
  EXPECT_TRUE(plan && plan->factor);
  const auto samples = draw_samples(*plan->factor, wide_of(setup.nominal), n, 2024);
  Flyby out;
  out.outcomes = run_monte_carlo_samples(
      pool, samples, setup, kToEnd, [](std::size_t) { return std::optional(earth_context()); }, raw_state);
  auto context = earth_context();
  const SampleRunOutcome nominal = run_monte_carlo_sample(context, setup, wide_of(setup.nominal), kToEnd, raw_state);
  EXPECT_TRUE(nominal.succeeded);
  EXPECT_EQ(nominal.approaches.size(), 1u);
  for (const auto& ca : nominal.approaches) {
    integrators::PeriapsisRecord r;
    r.body_radius_km = *ca.radius_au * kKmPerAu;
    r.body_name = "Earth";
    r.epoch = time::Epoch::tdb(ca.t_ca);
    r.body = ca.body;
    r.distance_au = ca.distance_au;
    r.relative_speed = kV0;
    out.nominal.push_back(r);
  }
  return out;
}

// The linear estimate: the periapsis distance linearised in the offset.
double linear_ip(double offset, double sigma) {
  auto distance = [](double b) {
    auto context = earth_context();
    const auto out = run_monte_carlo_sample(context, setup_for(b), wide_of(setup_for(b).nominal), kToEnd, raw_state);
    return out.approaches.at(0).distance_au;
  };
  const double h = 1e-3 * sigma;
  const double slope = (distance(offset + h) - distance(offset - h)) / (2.0 * h);
  return normal_cdf((earth_radius() - distance(offset)) / (std::abs(slope) * sigma));
}

double exact_ip(double offset, double sigma) {
  const double b = critical_offset();
  return normal_cdf((b - offset) / sigma) - normal_cdf((-b - offset) / sigma);
}

TEST(MonteCarloRun, RunEndLiesADayBeyondTheFarEpoch) {
  EXPECT_EQ(monte_carlo_run_end(10.0, std::vector<double>{}), 11.0);
  EXPECT_EQ(monte_carlo_run_end(10.0, std::vector<double>{12.0, 5.0, 15.0}), 16.0);
  EXPECT_EQ(monte_carlo_run_end(10.0, std::vector<double>{12.0, 4.0}), 3.0);
  EXPECT_EQ(monte_carlo_run_end(10.0, std::vector<double>{6.0, 14.0}), 15.0);  // tie: the later in the list
}

// The draws' spread and the hit count have cheap tests of their own
// (SamplingFactor, MonteCarloEncounters); these runs check the path from the
// draws through the flybys to the probability, so a few hundred draws do.
TEST(MonteCarloRun, NearMissAgreesWithTheLinearEstimate) {
  const double sigma = critical_offset();
  // About 0.067: 500 draws put a run without hits 6 sampling errors off.
  const double offset = 2.5 * sigma;
  const std::uint64_t n = 500;
  const Flyby f = run_flyby(offset, sigma, n, parallel::global_pool());
  const auto ips = monte_carlo_encounter_statistics(f.nominal, f.outcomes, "flyby", std::nullopt);
  ASSERT_EQ(ips.size(), 1u);
  EXPECT_EQ(ips[0].mc_n_failed, 0u);
  const double linear = linear_ip(offset, sigma);
  const double se = std::sqrt(linear * (1.0 - linear) / static_cast<double>(n));
  EXPECT_NEAR(*ips[0].ip_mc, linear, 3.0 * se) << "exact " << exact_ip(offset, sigma);
  EXPECT_NEAR(linear, exact_ip(offset, sigma), 0.1 * linear);
}

TEST(MonteCarloRun, ImpactorAgreesWithTheExactProbabilityWhereTheLinearFails) {
  const double sigma = critical_offset();
  const double offset = 0.3 * sigma;
  // 750 draws: the linear estimate lies 7 sampling errors off the exact one.
  const std::uint64_t n = 750;
  const Flyby f = run_flyby(offset, sigma, n, parallel::global_pool());
  const auto ips = monte_carlo_encounter_statistics(f.nominal, f.outcomes, "flyby", std::nullopt);
  ASSERT_EQ(ips.size(), 1u);
  const double exact = exact_ip(offset, sigma);
  const double se = std::sqrt(exact * (1.0 - exact) / static_cast<double>(n));
  EXPECT_NEAR(*ips[0].ip_mc, exact, 3.0 * se);
  EXPECT_GT(std::abs(linear_ip(offset, sigma) - exact), 6.0 * se) << linear_ip(offset, sigma) << " " << exact << " " << *ips[0].ip_mc;

  // Every sample that hit is retained, whatever the maximum.
  std::vector<WideVector> samples(n);
  const RetainedLegRunner no_rows = [](std::size_t, const WideVector&, std::span<const double>)
      -> std::expected<std::vector<RetainedRow>, PropagationError> { return std::vector<RetainedRow>{}; };
  auto set = retain_monte_carlo_samples(samples, f.outcomes, kTStart, std::vector<double>{0.5}, SampleRetention{1, 1},
                                        "flyby", 2024, no_rows);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->samples.size(), *ips[0].mc_n_impacts);
}

TEST(MonteCarloRun, OutcomesAreIdenticalForAnyThreadCount) {
  const double sigma = critical_offset();
  auto one = parallel::make_pool(1);
  auto three = parallel::make_pool(3);
  ASSERT_TRUE(one && three);
  const Flyby a = run_flyby(sigma, sigma, 48, **one);
  const Flyby b = run_flyby(sigma, sigma, 48, **three);
  ASSERT_EQ(a.outcomes.size(), b.outcomes.size());
  for (std::size_t i = 0; i < a.outcomes.size(); ++i) {
    ASSERT_EQ(a.outcomes[i].succeeded, b.outcomes[i].succeeded);
    ASSERT_EQ(a.outcomes[i].approaches.size(), b.outcomes[i].approaches.size());
    for (std::size_t k = 0; k < a.outcomes[i].approaches.size(); ++k) {
      const auto& x = a.outcomes[i].approaches[k];
      const auto& y = b.outcomes[i].approaches[k];
      EXPECT_EQ(std::memcmp(&x.distance_au, &y.distance_au, sizeof(double)), 0);
      EXPECT_EQ(std::memcmp(&x.t_ca, &y.t_ca, sizeof(double)), 0);
    }
  }
}

}  // namespace
}  // namespace korvanis::propagation
