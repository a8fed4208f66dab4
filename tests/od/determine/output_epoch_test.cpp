// An output epoch at which the fit cannot be solved again: a near-Earth object
// seen over three nights, delivered 3000 days before or 1000 days after. Far
// from so short an arc the state there is ill-determined: the solve there
// fails (before) or converges but its rejection passes find the information
// matrix singular (after). The fit is then made at its own epoch and its
// state and covariance carried to the output epoch with the transition
// matrix, and the result says so. And the arc-centre output epoch, which
// the starting orbit's encounters divide.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "forces/system.h"
#include "od/determine.h"
#include "propagation/batch.h"
#include "support/determine_fixtures.h"

namespace korvanis::od::determine_testing {
namespace {

constexpr double kCarryT0 = ephemerides::testing::kT0;

// The 99.9 % point of χ²(6).
constexpr double kCarryChi2Six999 = 22.458;

ODConfig carry_config(fit::OutputEpoch epoch) {
  ODConfig c;
  c.origin = coords::Origin::Sun;
  c.output_epoch = epoch;
  return c;
}

// `state` (heliocentric ICRF) propagated to `t` with the Standard tier, no
// covariance: heliocentric ICRF there.
std::array<double, 6> carry_propagated(const coords::Coordinate& state, double t) {
  static const std::shared_ptr<const forces::BuiltSystemCore> core = [] {
    auto built = forces::build_dynamical_system_shared(data(), forces::ForceModelTier::Standard, coords::Frame::ICRF);
    EXPECT_TRUE(built.has_value());
    return std::make_shared<const forces::BuiltSystemCore>(std::move(*built));
  }();
  coords::Coordinate plain = state;
  plain.covariance.reset();
  propagation::PropagationConfig request;
  request.force_model = forces::ForceModelTier::Standard;
  request.frame = coords::Frame::ICRF;
  request.origin_switching = false;
  const std::array<time::Epoch, 1> epochs{time::Epoch::tdb(t)};
  const auto run = propagation::propagate_batch(*core, ephemerides::testing::table({"p"}, {plain}), epochs, request);
  EXPECT_TRUE(run.has_value()) << (run ? "" : run.error().to_string());
  std::array<double, 6> out{};
  if (!run || run->states.coordinates.size() != 1) return out;
  const propagation::EpochState& s = run->states.coordinates[0];
  EXPECT_EQ(s.frame, coords::Frame::ICRF);
  out = s.elements;
  if (s.origin == coords::Origin::SolarSystemBarycenter) {
    const auto sun = propagation::testing::spk_au(10, 0, t);
    for (std::size_t k = 0; k < 6; ++k) out[k] -= sun[k];
  } else {
    EXPECT_EQ(s.origin, coords::Origin::Sun);
  }
  return out;
}

std::string carry_mjd(double t) {
  return t == std::floor(t) ? std::to_string(static_cast<long long>(t)) : std::to_string(t);
}

TEST(OutputEpoch, AFitThatCannotBeSolvedAgainThereIsCarriedWithItsCovariance) {
  const coords::Coordinate truth = near_earth_in_opposition();
  const Synthetic s =
      synthesize(truth, nights({kCarryT0, kCarryT0 + 1.0, kCarryT0 + 3.0}, 3, {"568"}), 51, 0.3, 0, "2022 AA");
  // The fit at its own epoch, as delivered when nothing is to be moved.
  const auto own = determine_object(s.records, {}, nullptr, data(),
                                    carry_config(fit::OutputEpoch{fit::OutputEpochMode::InitialOrbitEpoch, 0.0}));
  ASSERT_TRUE(own.has_value()) << od_failure_message(own.error());
  const coords::Coordinate& at_fit = own->orbit.coordinates()[0];
  ASSERT_EQ(at_fit.frame, coords::Frame::ICRF);
  ASSERT_EQ(at_fit.origin, coords::Origin::Sun);
  const double t_fit = at_fit.t.mjd_tdb();
  const coords::StateCovariance& p = own->state_covariance;
  // Where it was made the fit holds the truth within its covariance. Carried
  // 1000 days and more, a three-night arc's uncertainty is far beyond where
  // the map is linear (the truth lies some 5 % off the linear prediction), so
  // the carried covariance is judged against the transition matrix instead.
  EXPECT_LT(mahalanobis_to_truth(*own, truth), kCarryChi2Six999);

  for (const double t_out : {kCarryT0 - 3000.0, kCarryT0 + 1000.0}) {
    SCOPED_TRACE(t_out);
    const auto r = determine_object(s.records, {}, nullptr, data(),
                                    carry_config(fit::OutputEpoch{fit::OutputEpochMode::Explicit, t_out}));
    ASSERT_TRUE(r.has_value()) << od_failure_message(r.error());
    const coords::Coordinate& row = r->orbit.coordinates()[0];
    EXPECT_EQ(row.t.mjd_tdb(), t_out);
    ASSERT_EQ(row.frame, coords::Frame::ICRF);
    ASSERT_EQ(row.origin, coords::Origin::Sun);
    const std::string said = "the fit was made at MJD " + carry_mjd(t_fit) +
                             " TDB and its state and covariance carried to the output epoch MJD " + carry_mjd(t_out) +
                             " TDB by propagation with the transition matrix: solving again there failed (";
    EXPECT_EQ(std::ranges::count_if(r->warnings, [&](const std::string& w) { return w.starts_with(said); }), 1)
        << (r->warnings.empty() ? std::string("no warning") : r->warnings[0]);
    // The same fit: the same observations in it, the same residuals.
    EXPECT_EQ(r->statistics.num_selected, own->statistics.num_selected);
    EXPECT_NEAR(r->statistics.reduced_chi2, own->statistics.reduced_chi2, 1e-6);

    // The state: the own-epoch fit propagated there on its own.
    const std::array<double, 6> x = carry_propagated(at_fit, t_out);
    for (std::size_t k = 0; k < 6; ++k) {
      EXPECT_NEAR(row.elements[k], x[k], k < 3 ? 1e-12 : 1e-14) << k;
    }

    // The covariance: Φ P Φᵀ with Φ from central differences of that
    // propagation, steps of 10⁻³ of each axis's own σ (measured: the two
    // agree to 2e-8 of the scale √(CᵢᵢCⱼⱼ)).
    std::array<double, 36> phi{};
    for (std::size_t j = 0; j < 6; ++j) {
      const double h = 1e-3 * std::sqrt(p[j * 7]);
      coords::Coordinate plus = at_fit;
      coords::Coordinate minus = at_fit;
      plus.elements[j] += h;
      minus.elements[j] -= h;
      const std::array<double, 6> a = carry_propagated(plus, t_out);
      const std::array<double, 6> b = carry_propagated(minus, t_out);
      for (std::size_t i = 0; i < 6; ++i) phi[i * 6 + j] = (a[i] - b[i]) / (2.0 * h);
    }
    std::array<double, 36> expected{};
    for (std::size_t i = 0; i < 6; ++i) {
      for (std::size_t j = 0; j < 6; ++j) {
        double v = 0.0;
        for (std::size_t k = 0; k < 6; ++k) {
          for (std::size_t l = 0; l < 6; ++l) v += phi[i * 6 + k] * p[k * 6 + l] * phi[j * 6 + l];
        }
        expected[i * 6 + j] = v;
      }
    }
    double worst = 0.0;
    for (std::size_t i = 0; i < 6; ++i) {
      for (std::size_t j = 0; j < 6; ++j) {
        const double scale = std::sqrt(expected[i * 7] * expected[j * 7]);
        worst = std::max(worst, std::fabs(r->state_covariance[i * 6 + j] - expected[i * 6 + j]) / scale);
      }
    }
    EXPECT_LT(worst, 1e-6);
    ASSERT_TRUE(row.covariance.has_value());
    EXPECT_EQ(*row.covariance, r->state_covariance);
  }
}

// The arc-centre epoch is the centre of the piece of the arc, between the
// encounters of the starting orbit, that holds the most observations; the
// plain mid-arc epoch is the centre of the whole arc. An object that passes
// 0.01 AU from the Earth near day 25 (0.25 AU away at 0.01 AU/day), seen on
// seven nights before and two after: the centre of the nights before.
TEST(OutputEpoch, TheArcCentreIsTheCentreOfTheLargestPieceBetweenEncounters) {
  const double t0 = ephemerides::testing::kT0;
  coords::Coordinate truth = propagation::testing::earth_approach(0.25, 0.01, 0.01, {0.3, 1.0, 0.2});
  std::vector<double> starts;
  for (const double d : {0.0, 3.0, 6.0, 9.0, 12.0, 15.0, 18.0, 33.0, 38.0}) starts.push_back(t0 + d);
  const std::vector<Shot> shots = nights(starts, 2, {"568", "807"});
  const Synthetic s = synthesize(truth, shots, 35, 0.3, 0, "2021 QE");
  // The truth as the caller's starting orbit: an initial orbit from so few
  // nights of so fast an object is not what this is about.
  truth.covariance = ephemerides::testing::main_belt(t0).covariance;
  const orbits::Orbits start = ephemerides::testing::table({"2021 QE"}, {truth});
  const double night_seven_end = shots[13].t;
  ASSERT_EQ(night_seven_end, t0 + 18.0 + 40.0 / 1440.0);
  const struct {
    fit::OutputEpochMode mode;
    double epoch;
  } cases[] = {{fit::OutputEpochMode::ArcCenter, (t0 + night_seven_end) / 2.0},
               {fit::OutputEpochMode::MidArc, (t0 + shots.back().t) / 2.0}};
  for (const auto& c : cases) {
    ODConfig config;
    config.origin = coords::Origin::Sun;
    config.output_epoch = fit::OutputEpoch{c.mode, 0.0};
    const auto r = determine_object(s.records, {}, &start, data(), config);
    ASSERT_TRUE(r.has_value()) << od_failure_message(r.error());
    EXPECT_EQ(r->statistics.num_selected, shots.size());
    // The records hold their epochs to the millisecond.
    EXPECT_NEAR(r->orbit.coordinates()[0].t.mjd_tdb(), c.epoch, 1e-7) << static_cast<int>(c.mode);
  }
}

}  // namespace
}  // namespace korvanis::od::determine_testing
