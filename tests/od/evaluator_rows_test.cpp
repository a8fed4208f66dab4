// The whitened Jacobian rows of the fit's exact evaluation, optical and radar,
// against central differences of its whitened residuals: each evaluation
// propagates the moved orbit and solves every light time again, so the
// differences are those of the whole prediction.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "od/fit_evaluator.h"
#include "truth_fixtures.h"

namespace korvanis::od {
namespace {

using testing::geocentre;
using testing::kArcsec;
using testing::kEchoes;
using testing::kTruth;
using testing::truth_state;

TEST(EvaluatorRows, WhitenedRowsAreTheDifferencesOfTheWhitenedResiduals) {
  const orbits::Orbits reference = ephemerides::testing::table({"truth"}, {truth_state()});
  EvaluatorSetup<6> setup;
  setup.reference = &reference;
  // The first opposition's three nights, and one echo of the first night.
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
  FitEvaluator<6> evaluator(std::move(setup));

  const auto at = [&evaluator](const math::Vector<6>& x) {
    const auto staged = evaluator.evaluate_exact(x);
    EXPECT_TRUE(staged.has_value()) << (staged ? "" : staged.error().to_string());
    return staged ? (*staged)->rows : fit::WhitenedRows<6>{};
  };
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

}  // namespace
}  // namespace korvanis::od
