// The covariance-trust verdict of a fitted orbit: solved width alone on a
// quiet arc, the Earth's encounter when the arc holds a flyby (checked against
// the distance minimum of the engine's own states sampled finely), and the
// cases that leave an earlier verdict alone.
#include "od/covariance_trust.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "propagation/batch.h"
#include "propagation/batch/batch_fixtures.h"
#include "truth_fixtures.h"

namespace korvanis::od {
namespace {

using ephemerides::testing::data;
using propagation::testing::kT0;
using propagation::testing::table;
using Trust = CovarianceTrust;

std::vector<observations::WorkingObservation> observed_at(const std::vector<double>& epochs) {
  std::vector<observations::WorkingObservation> out(epochs.size());
  for (std::size_t i = 0; i < epochs.size(); ++i) out[i].epoch = time::Epoch::tdb(epochs[i]);
  return out;
}

ODResult fitted(const coords::Coordinate& state, std::optional<std::uint64_t> width) {
  ODResult r{table({"fit"}, {state})};
  if (width) {
    coords::SolvedCovariance solved;
    solved.width = *width;
    r.solved_covariance = solved;
  }
  return r;
}

// Something to be left alone: the cases that give up must not touch it.
const Trust kEarlierVerdict{Trust::EncounterIntervenes{8, false, Trust::CloseApproach{"Mars", 59000.0, 0.02}}};

TEST(CovarianceTrust, QuietArcIsJudgedBySolvedWidth) {
  struct Case {
    std::optional<std::uint64_t> width;
    bool trusted;
    std::uint32_t n;
  };
  const Case cases[] = {{std::nullopt, true, 6}, {6, true, 6}, {7, false, 7}, {9, false, 9}};
  const auto epochs = observed_at({kT0 + 30.0, kT0 - 20.0, NAN, kT0 + 10.0});
  for (const Case& k : cases) {
    ODResult r = fitted(ephemerides::testing::main_belt(kT0), k.width);
    r.covariance_trust = kEarlierVerdict;  // replaced
    assess_covariance_trust(r, epochs, data(), testing::approximate_config());
    ASSERT_TRUE(r.covariance_trust.has_value());
    if (k.trusted) {
      const auto* t = std::get_if<Trust::Trusted>(&r.covariance_trust->verdict);
      ASSERT_NE(t, nullptr) << k.n;
      EXPECT_EQ(t->solved_width, k.n);
      EXPECT_TRUE(t->second_order_recoverable);
    } else {
      const auto* w = std::get_if<Trust::WeaklyDeterminedHighN>(&r.covariance_trust->verdict);
      ASSERT_NE(w, nullptr) << k.n;
      EXPECT_EQ(w->solved_width, k.n);
    }
  }
}

// Starts 0.01 AU from the Earth heading at it at 0.004 AU/day, aimed 0.001 AU
// to the side: periapsis about 2.5 days later, inside the 0.03 AU zone.
TEST(CovarianceTrust, FlybyInTheArcReportsTheEarthAtItsClosestApproach) {
  const coords::Coordinate start = propagation::testing::earth_approach(0.01, 0.004, 0.001, {1.0, 0.2, 0.1});
  ODResult r = fitted(start, 9);
  assess_covariance_trust(r, observed_at({kT0 + 1.0, kT0 + 6.0}), data(), testing::approximate_config());
  ASSERT_TRUE(r.covariance_trust.has_value());
  const auto* e = std::get_if<Trust::EncounterIntervenes>(&r.covariance_trust->verdict);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->solved_width, 9u);
  EXPECT_FALSE(e->second_order_recoverable);
  const auto* ca = std::get_if<Trust::CloseApproach>(&e->event);
  ASSERT_NE(ca, nullptr);
  EXPECT_EQ(ca->body, "Earth");

  // Independent minimum: the same force model's states every 0.001 day over
  // the arc minus the Earth from the kernel, refined by a parabola through
  // the smallest sample and its neighbours. Near periapsis the distance is a
  // parabola to 1e-13 AU over ±0.001 day (v·h = 4e-6 AU against 1e-3 AU), so
  // the vertex places it to well under the tolerances (measured: 2e-10 day,
  // 5e-14 AU).
  auto core = forces::build_dynamical_system_shared(data(), forces::ForceModelTier::Approximate,
                                                    coords::Frame::ICRF);
  ASSERT_TRUE(core.has_value());
  std::vector<time::Epoch> grid;
  const double h = 0.001;
  for (int i = 0; i <= 6000; ++i) grid.push_back(time::Epoch::tdb(kT0 + i * h));
  propagation::PropagationConfig request;
  request.force_model = forces::ForceModelTier::Approximate;
  request.frame = coords::Frame::ICRF;
  const orbits::Orbits orbit = table({"fit"}, {start});
  const auto run = propagation::propagate_batch(*core, orbit, grid, request);
  ASSERT_TRUE(run.has_value()) << run.error().to_string();
  std::vector<double> d;
  for (const auto& row : run->states.coordinates) {
    ASSERT_EQ(row.origin, coords::Origin::SolarSystemBarycenter);
    const auto earth = propagation::testing::spk_au(399, 0, row.epoch.mjd_tdb());
    d.push_back(std::hypot(row.elements[0] - earth[0], row.elements[1] - earth[1], row.elements[2] - earth[2]));
  }
  ASSERT_EQ(d.size(), grid.size());
  std::size_t k = 1;
  for (std::size_t i = 1; i + 1 < d.size(); ++i) k = d[i] < d[k] ? i : k;
  const double curvature = d[k - 1] - 2.0 * d[k] + d[k + 1];
  const double shift = 0.5 * (d[k - 1] - d[k + 1]) / curvature;
  const double t_min = grid[k].mjd_tdb() + shift * h;
  const double d_min = d[k] - 0.25 * (d[k - 1] - d[k + 1]) * shift;
  EXPECT_GT(t_min, kT0 + 1.0);
  EXPECT_LT(d_min, 0.002);
  EXPECT_NEAR(ca->epoch_mjd_tdb, t_min, 1e-7);
  EXPECT_NEAR(ca->distance_au, d_min, 1e-11);
}

TEST(CovarianceTrust, GivingUpLeavesTheEarlierVerdict) {
  const coords::Coordinate belt = ephemerides::testing::main_belt(kT0);
  struct Case {
    const char* what;
    orbits::Orbits orbit;
    std::vector<double> epochs;
  };
  std::vector<Case> cases;
  cases.push_back({"no observations", table({"fit"}, {belt}), {}});
  cases.push_back({"no orbit row", table({}, {}), {kT0}});
  // Marsden cross terms without a state covariance: the propagation refuses
  // the orbit.
  coords::Coordinate refused = belt;
  refused.covariance.reset();
  refused.extended_covariance = coords::ExtendedCovariance{};
  refused.extended_covariance->cross[0] = 1e-12;
  cases.push_back({"failed propagation", table({"fit"}, {refused}), {kT0 + 1.0}});
  for (Case& k : cases) {
    ODResult r{std::move(k.orbit)};
    r.covariance_trust = kEarlierVerdict;
    assess_covariance_trust(r, observed_at(k.epochs), data(), testing::approximate_config());
    EXPECT_EQ(r.covariance_trust, std::optional<Trust>(kEarlierVerdict)) << k.what;
  }
  ODResult untouched{table({"fit"}, {belt})};
  assess_covariance_trust(untouched, {}, data(), testing::approximate_config());
  EXPECT_FALSE(untouched.covariance_trust.has_value());
}

}  // namespace
}  // namespace korvanis::od
