// The whitened Jacobian rows of the fit's exact evaluation, optical and radar,
// against central differences of its whitened residuals: each evaluation
// propagates the moved orbit and solves every light time again, so the
// differences are those of the whole prediction. The second directional
// derivative of the geodesic acceleration is checked the same way against
// differences of the first, and the force model of every evaluation is the
// determination's pre-built one when that fits.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "od/fit_evaluator.h"
#include "od/seed_orbit.h"
#include "truth_fixtures.h"

namespace korvanis::od {
namespace {

using testing::geocentre;
using testing::kArcsec;
using testing::kEchoes;
using testing::kTruth;
using testing::truth_state;

// The first opposition's three nights with correlated weights, and one echo of
// the first night measured both ways, about `reference`.
EvaluatorSetup<6> first_opposition(const orbits::Orbits& reference) {
  EvaluatorSetup<6> setup;
  setup.reference = &reference;
  for (std::size_t i = 0; i < 3; ++i) {
    setup.optical.observers.push_back(geocentre("500", kTruth[i].t));
    setup.optical.ra.push_back(kTruth[i].ra + 0.3 * kArcsec);
    setup.optical.dec.push_back(kTruth[i].dec - 0.2 * kArcsec);
    const double s = 0.5 * kArcsec;
    setup.optical.weights.push_back({1.0 / (s * s), 0.2 / (s * s), 0.2 / (s * s), 2.0 / (s * s)});
    setup.factors.push_back(fit::square_root_information(setup.optical.weights.back()).value());
  }
  const fit::RadarRequest echo{"500", "500", time::Epoch::tdb(kEchoes[0].t), kEchoes[0].frequency};
  setup.radar = fit::RadarInputs{{echo, echo}, {kEchoes[0].delay, kEchoes[0].doppler}, {fit::kRadarDelay,
                                 fit::kRadarDoppler}, {1e-6, 0.1}};
  setup.data = &ephemerides::testing::data();
  setup.settings = propagation_settings(testing::approximate_config());
  return setup;
}

fit::WhitenedRows<6> rows_at(FitEvaluator<6>& evaluator, const math::Vector<6>& x) {
  const auto staged = evaluator.evaluate_exact(x);
  EXPECT_TRUE(staged.has_value()) << (staged ? "" : staged.error().to_string());
  return staged ? (*staged)->rows : fit::WhitenedRows<6>{};
}

TEST(EvaluatorRows, WhitenedRowsAreTheDifferencesOfTheWhitenedResiduals) {
  const orbits::Orbits reference = ephemerides::testing::table({"truth"}, {truth_state()});
  FitEvaluator<6> evaluator(first_opposition(reference));
  const auto at = [&evaluator](const math::Vector<6>& x) { return rows_at(evaluator, x); };
  const fit::WhitenedRows<6> rows = at({});
  ASSERT_EQ(rows.rows.size(), 3u * 2u + 2u);
  std::vector<math::Vector<6>> differenced(rows.rows.size());
  for (std::size_t j = 0; j < 6; ++j) {
    const double step = j < 3 ? 1e-6 : 1e-7;
    math::Vector<6> x{};
    x[j] = step;
    const fit::WhitenedRows<6> plus = at(x);
    x[j] = -step;
    const fit::WhitenedRows<6> minus = at(x);
    ASSERT_EQ(plus.residuals.size(), rows.residuals.size());
    ASSERT_EQ(minus.residuals.size(), rows.residuals.size());
    for (std::size_t r = 0; r < rows.residuals.size(); ++r) {
      differenced[r][j] = (plus.residuals[r] - minus.residuals[r]) / (2.0 * step);
    }
  }
  for (std::size_t r = 0; r < rows.rows.size(); ++r) {
    double scale = 0.0;
    for (const double v : differenced[r]) scale = std::fmax(scale, std::fabs(v));
    ASSERT_GT(scale, 0.0) << r;
    for (std::size_t j = 0; j < 6; ++j) {
      EXPECT_NEAR(rows.rows[r][j], differenced[r][j], 1e-6 * scale) << "row " << r << " column " << j;
    }
  }
}

// The second derivatives along a step of about 1000 km and 1 mm/s against
// central differences, over t = ±1, of the first derivative J·v that the
// exact evaluations' rows give at x ± v. A whitened right-ascension row holds
// cos δ of its own prediction, whose change along the step (−sin δ·δ′·α′) is
// no part of the residual's curvature: it is added back from the rows at x.
// The derivative is there only from the second discarded exact trial after a
// committed evaluation.
TEST(EvaluatorRows, SecondDirectionalDerivativeIsTheDifferenceOfTheFirst) {
  const orbits::Orbits reference = ephemerides::testing::table({"truth"}, {truth_state()});
  EvaluatorSetup<6> setup = first_opposition(reference);
  setup.policy.serve_trial_steps = false;
  const std::vector<fit::SquareRootInformation> factors = setup.factors;
  FitEvaluator<6> evaluator(std::move(setup));
  const math::Vector<6> x{2e-7, -1e-7, 3e-7, 0.0, 1e-9, 0.0};
  const math::Vector<6> v{7e-6, -4e-6, 5e-6, 6e-8 / 86.4, -2e-8 / 86.4, 4e-8 / 86.4};

  EXPECT_FALSE(evaluator.second_directional_derivative(x, v).has_value());  // nothing committed
  ASSERT_TRUE(evaluator.assemble_at(x).has_value());
  evaluator.on_step_accepted(x);
  evaluator.discard_staged();
  EXPECT_FALSE(evaluator.second_directional_derivative(x, v).has_value());  // one discarded trial
  evaluator.discard_staged();
  const auto f = evaluator.second_directional_derivative(x, v);
  ASSERT_TRUE(f.has_value());

  const auto first = [&evaluator, &v](const math::Vector<6>& at) {
    const fit::WhitenedRows<6> rows = rows_at(evaluator, at);
    std::vector<double> out;
    for (const auto& row : rows.rows) {
      double sum = 0.0;
      for (std::size_t j = 0; j < 6; ++j) sum += row[j] * v[j];
      out.push_back(sum);
    }
    return out;
  };
  math::Vector<6> plus{}, minus{};
  for (std::size_t j = 0; j < 6; ++j) {
    plus[j] = x[j] + v[j];
    minus[j] = x[j] - v[j];
  }
  const std::vector<double> d0 = first(x), d_plus = first(plus), d_minus = first(minus);
  const auto staged = evaluator.evaluate_exact(x);
  ASSERT_TRUE(staged.has_value());
  ASSERT_EQ(f->size(), 3u * 2u + 2u);
  ASSERT_EQ(d0.size(), f->size());
  for (std::size_t r = 0; r < f->size(); ++r) {
    double expected = (d_plus[r] - d_minus[r]) / 2.0;
    if (r < 6 && r % 2 == 0) {
      const std::size_t i = r / 2;
      const fit::SquareRootInformation& u = factors[i];
      const double dec = testing::kTruth[i].dec;
      const double dec_rate = d0[r + 1] / u.u11;
      const double ra_rate = (d0[r] - u.u01 * dec_rate) / (u.u00 * std::cos(dec));
      expected += u.u00 * std::sin(dec) * dec_rate * ra_rate;
    }
    // The Doppler shift sees the light-time shift of the object's velocity
    // through the acceleration's value alone (as the exact evaluation
    // expands it), which leaves its curvature 7e-4 from the differences, at
    // any step length.
    const double tolerance = r == 7 ? 2e-3 : 1e-4;
    EXPECT_NEAR((*f)[r], expected, tolerance * std::fabs(expected)) << r;
  }
}

// The evaluator integrates with the determination's pre-built force model
// when it was built over the same data for the same tier, frame and divisor,
// and otherwise (here another tier) with one of its own; the evaluations are
// the same bit for bit.
TEST(EvaluatorRows, EvaluationsIntegrateWithThePrebuiltForceModel) {
  const orbits::Orbits reference = ephemerides::testing::table({"truth"}, {truth_state()});
  const ODConfig config = testing::approximate_config();
  const auto prebuilt = resolve_od_built_system(config, ephemerides::testing::data());
  ASSERT_TRUE(prebuilt.has_value());
  ODConfig other = config;
  other.force_model = forces::ForceModelTier::Standard;
  const auto elsewhere = resolve_od_built_system(other, ephemerides::testing::data());
  ASSERT_TRUE(elsewhere.has_value());

  EvaluatorSetup<6> own_setup = first_opposition(reference);
  FitEvaluator<6> own(std::move(own_setup));
  EvaluatorSetup<6> reusing_setup = first_opposition(reference);
  reusing_setup.prebuilt = *prebuilt;
  FitEvaluator<6> reusing(std::move(reusing_setup));
  EvaluatorSetup<6> mismatched_setup = first_opposition(reference);
  mismatched_setup.prebuilt = *elsewhere;
  FitEvaluator<6> mismatched(std::move(mismatched_setup));

  EXPECT_EQ(reusing.force_model(), *prebuilt);
  ASSERT_NE(own.force_model(), nullptr);
  EXPECT_NE(own.force_model(), *prebuilt);
  ASSERT_NE(mismatched.force_model(), nullptr);
  EXPECT_NE(mismatched.force_model(), *elsewhere);
  EXPECT_EQ(mismatched.force_model()->tier, forces::ForceModelTier::Approximate);

  const math::Vector<6> x{1e-6, 0.0, -2e-6, 0.0, 3e-9, 0.0};
  const fit::WhitenedRows<6> built_here = rows_at(own, x);
  const fit::WhitenedRows<6> reused = rows_at(reusing, x);
  ASSERT_FALSE(built_here.residuals.empty());
  EXPECT_EQ(reused.residuals, built_here.residuals);
  EXPECT_EQ(reused.rows, built_here.rows);
}

}  // namespace
}  // namespace korvanis::od
