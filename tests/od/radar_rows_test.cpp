// Radar residual rows of a known orbit against echoes computed by an
// independent model (astrometry_reference.py --radar: its own trajectory, both
// light times as fixed points, the Sun's Shapiro delay) and moved by known
// offsets: the rows give back the offsets to 0.1 µs and 1 mHz. The influence
// of each measurement follows from its partials h by closed forms (the
// determinant lemma gives the information loss −ln|1 − ℓ|), and h itself is
// checked against central differences of the whole prediction.
#include "od/radar_rows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "math/constants.h"
#include "math/linalg.h"
#include "od/escalation.h"
#include "truth_fixtures.h"

namespace korvanis::od {
namespace {

using ephemerides::testing::data;
using testing::approximate_config;
using testing::kEchoes;
using testing::truth_state;

constexpr double kDelaySigma = 1e-6;   // s
constexpr double kDopplerSigma = 0.1;  // Hz

// Offsets put on measurement k: 2 µs steps on delays, 50 mHz on Doppler shifts.
double offset(std::size_t k, bool delay) { return (delay ? 2e-6 : 0.05) * (static_cast<double>(k) + 1.0); }

struct Measurements {
  std::vector<observations::WorkingObservation> observations;
  fit::RadarInputs radar;
};

// A delay and a Doppler shift per echo of the independent model, received and
// transmitted at the geocentre, each moved by its offset.
Measurements measurements() {
  Measurements m;
  for (std::size_t e = 0; e < std::size(kEchoes); ++e) {
    for (const bool delay : {true, false}) {
      const std::size_t k = m.observations.size();
      const double value = (delay ? kEchoes[e].delay : kEchoes[e].doppler) + offset(k, delay);
      const double sigma = delay ? kDelaySigma : kDopplerSigma;
      observations::WorkingObservation w;
      w.kind = delay ? observations::ObservationKind::RadarDelay : observations::ObservationKind::RadarDoppler;
      w.stn = "500";
      w.epoch = time::Epoch::tdb(kEchoes[e].t);
      w.obs_id = "echo" + std::to_string(k);
      w.radar = observations::RadarMeasurement{"500", "500", true, value, sigma, kEchoes[e].frequency};
      m.observations.push_back(w);
      m.radar.requests.push_back({"500", "500", w.epoch, kEchoes[e].frequency});
      m.radar.observed.push_back(value);
      m.radar.kinds.push_back(delay ? fit::kRadarDelay : fit::kRadarDoppler);
      m.radar.sigmas.push_back(sigma);
    }
  }
  return m;
}

orbits::Orbits orbit_at(const coords::Coordinate& c) { return ephemerides::testing::table({"truth"}, {c}); }

// A state covariance under which the echoes carry a leverage of order one.
math::Matrix<6> state_covariance() {
  math::Matrix<6> c{};
  for (std::size_t i = 0; i < 3; ++i) {
    c[i * 7] = 4e-18;               // (2e-9 AU)²
    c[(i + 3) * 7] = 1e-26;         // (1e-13 AU/day)²
  }
  c[1] = c[6] = 1e-18;
  return c;
}

std::vector<FitObservation> rows_of(const orbits::Orbits& orbit, const Measurements& m, const math::Matrix<6>& c) {
  auto rows = radar_residual_rows(orbit, m.observations, m.radar, c, data(), approximate_config());
  EXPECT_TRUE(rows.has_value()) << (rows ? "" : od_failure_message(rows.error()));
  return rows ? std::move(*rows) : std::vector<FitObservation>{};
}

TEST(RadarRows, GiveBackTheOffsetsOfTheIndependentEchoes) {
  const Measurements m = measurements();
  const std::vector<FitObservation> rows = rows_of(orbit_at(truth_state()), m, state_covariance());
  ASSERT_EQ(rows.size(), m.observations.size());
  for (std::size_t k = 0; k < rows.size(); ++k) {
    SCOPED_TRACE(::testing::Message() << "measurement " << k);
    const FitObservation& row = rows[k];
    const bool delay = m.radar.kinds[k] == fit::kRadarDelay;
    ASSERT_TRUE(row.radar.has_value());
    const RadarResidual& r = *row.radar;
    EXPECT_EQ(r.radar_kind, delay ? observations::RadarKind::Delay : observations::RadarKind::Doppler);
    EXPECT_NEAR(r.radar_residual, offset(k, delay), delay ? 1e-7 : 1e-3);
    const double v = m.radar.sigmas[k] * m.radar.sigmas[k];
    EXPECT_EQ(r.radar_variance, v);
    EXPECT_EQ(r.radar_dof, 1u);
    EXPECT_NEAR(r.radar_chi2, r.radar_residual * r.radar_residual / v, 1e-12 * r.radar_chi2);
    EXPECT_NEAR(r.radar_probability, std::erfc(std::sqrt(r.radar_chi2 / 2.0)), 1e-12);
    EXPECT_EQ(row.obs_id, m.observations[k].obs_id);
    EXPECT_EQ(row.obs_code, "500");
    EXPECT_EQ(row.epoch_mjd_tdb, m.radar.requests[k].epoch.mjd_tdb());
    EXPECT_TRUE(row.selected);
    EXPECT_EQ(row.dof, 0u);
    EXPECT_TRUE(std::isnan(row.ra_residual_arcsec) && std::isnan(row.dec_residual_arcsec));
    EXPECT_TRUE(std::isnan(row.chi2) && std::isnan(row.probability));
    EXPECT_FALSE(row.ast_cat || row.residual_covariance || row.rejection || row.track || row.weighting);

    // Influence: every number follows from the leverage ℓ = hᵀ C h / v.
    ASSERT_TRUE(row.influence.has_value());
    const fit::ObservationInfluence& f = *row.influence;
    const double l = f.leverage;
    EXPECT_GT(l, 1e-5);
    EXPECT_GT(std::fabs(1.0 - l), 0.01);
    EXPECT_EQ(f.hat, (math::Matrix<2>{l, 0.0, 0.0, 0.0}));
    EXPECT_NEAR(f.fractional_information, l, 1e-9 * l);
    const double loss = -std::log(std::fabs(1.0 - l));
    EXPECT_NEAR(f.information_loss, loss, 1e-6 * std::fabs(loss)) << l;
    const double q = r.radar_residual / (1.0 - l);
    EXPECT_NEAR(f.cooks_distance, l * q * q / 6.0, 1e-9 * f.cooks_distance);
  }
}

// The information block h hᵀ/v of each measurement against h from central
// differences of the whole prediction (propagation and both light times);
// the leverage against hᵀ C h / v with that h.
TEST(RadarRows, InformationBlocksAreThoseOfTheDifferencedPrediction) {
  Measurements all = measurements();
  Measurements m;  // the first echo's delay and Doppler shift
  m.observations.assign(all.observations.begin(), all.observations.begin() + 2);
  m.radar.requests.assign(all.radar.requests.begin(), all.radar.requests.begin() + 2);
  m.radar.observed.assign(all.radar.observed.begin(), all.radar.observed.begin() + 2);
  m.radar.kinds.assign(all.radar.kinds.begin(), all.radar.kinds.begin() + 2);
  m.radar.sigmas.assign(all.radar.sigmas.begin(), all.radar.sigmas.begin() + 2);
  const math::Matrix<6> c = state_covariance();
  const std::vector<FitObservation> rows = rows_of(orbit_at(truth_state()), m, c);
  ASSERT_EQ(rows.size(), 2u);
  std::array<math::Vector<6>, 2> h{};
  for (std::size_t j = 0; j < 6; ++j) {
    const double step = j < 3 ? 1e-6 : 1e-7;
    std::array<std::vector<FitObservation>, 2> shifted;
    for (int s = 0; s < 2; ++s) {
      coords::Coordinate moved = truth_state();
      moved.elements[j] += s == 0 ? step : -step;
      shifted[s] = rows_of(orbit_at(moved), m, c);
      ASSERT_EQ(shifted[s].size(), 2u);
    }
    // The residual falls as the prediction rises.
    for (std::size_t k = 0; k < 2; ++k) {
      h[k][j] = -(shifted[0][k].radar->radar_residual - shifted[1][k].radar->radar_residual) / (2.0 * step);
    }
  }
  for (std::size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(::testing::Message() << "measurement " << k);
    ASSERT_TRUE(rows[k].influence.has_value());
    const double v = m.radar.sigmas[k] * m.radar.sigmas[k];
    double scale = 0.0;
    for (const double x : h[k]) scale = std::fmax(scale, std::fabs(x));
    for (std::size_t i = 0; i < 6; ++i) {
      for (std::size_t j = 0; j < 6; ++j) {
        EXPECT_NEAR(rows[k].influence->information[i * 6 + j] * v, h[k][i] * h[k][j], 2e-6 * scale * scale)
            << i << " " << j;
      }
    }
    double hch = 0.0;
    for (std::size_t i = 0; i < 6; ++i) {
      for (std::size_t j = 0; j < 6; ++j) hch += h[k][i] * c[i * 6 + j] * h[k][j];
    }
    EXPECT_NEAR(rows[k].influence->leverage, hch / v, 1e-5 * hch / v);
  }
}

// What is not a failure: a zero sigma (chi-square NaN, one degree of freedom),
// a measurement that is not a number (no degree of freedom), a residual too
// small to move the fit (Cook's distance 0), and a singular covariance (no
// influence anywhere).
TEST(RadarRows, DegenerateMeasurementsAndCovariances) {
  const Measurements all = measurements();
  const std::vector<FitObservation> first = rows_of(orbit_at(truth_state()), all, state_covariance());
  ASSERT_EQ(first.size(), all.observations.size());
  Measurements m = all;
  m.radar.sigmas[1] = 0.0;
  m.radar.observed[2] = math::kNaN;
  // The measured delay set to the prediction itself (y − (y − p) is p exactly).
  m.radar.observed[0] -= first[0].radar->radar_residual;
  const std::vector<FitObservation> rows = rows_of(orbit_at(truth_state()), m, state_covariance());
  ASSERT_EQ(rows.size(), all.observations.size());
  EXPECT_TRUE(std::isnan(rows[1].radar->radar_chi2));
  EXPECT_EQ(rows[1].radar->radar_dof, 1u);
  EXPECT_TRUE(std::isnan(rows[1].radar->radar_probability));
  EXPECT_TRUE(std::isnan(rows[2].radar->radar_residual));
  EXPECT_TRUE(std::isnan(rows[2].radar->radar_chi2));
  EXPECT_EQ(rows[2].radar->radar_dof, 0u);
  EXPECT_TRUE(std::isnan(rows[2].radar->radar_probability));
  EXPECT_EQ(rows[0].radar->radar_residual, 0.0);
  ASSERT_TRUE(rows[0].influence.has_value());
  EXPECT_EQ(rows[0].influence->cooks_distance, 0.0);
  const std::vector<FitObservation> singular = rows_of(orbit_at(truth_state()), all, math::Matrix<6>{});
  ASSERT_EQ(singular.size(), all.observations.size());
  for (const FitObservation& row : singular) {
    EXPECT_FALSE(row.influence.has_value());
    EXPECT_EQ(row.radar->radar_dof, 1u);
  }
}

// With radar rows the split adds their chi-square to the optical one: the radar
// share is their mean, the whole divides the sum by the optical degrees of
// freedom plus one per radar measurement.
TEST(RadarRows, TheChiSquareSplitAddsTheRadarRowsToTheOptical) {
  const Measurements m = measurements();
  ODResult fit{orbit_at(truth_state())};
  fit.state_covariance = state_covariance();
  fit.statistics.chi2 = 40.0;
  fit.statistics.dof = 20;
  fit.statistics.reduced_chi2 = 2.0;
  ObjectFit object;
  object.data = &data();
  object.radar = &m.radar;
  object.radar_observations = m.observations;
  const auto split = chi_square_split(fit, object, approximate_config());
  ASSERT_TRUE(split.has_value()) << od_failure_message(split.error());
  double sum = 0.0;
  const std::vector<FitObservation> rows = rows_of(fit.orbit, m, fit.state_covariance);
  for (const FitObservation& row : rows) sum += row.radar->radar_chi2;
  const double k = static_cast<double>(rows.size());
  ASSERT_GT(sum, 10.0);
  EXPECT_EQ(split->optical_reduced_chi2, 2.0);
  ASSERT_TRUE(split->radar_reduced_chi2.has_value());
  EXPECT_NEAR(*split->radar_reduced_chi2, sum / k, 1e-12 * sum);
  EXPECT_NEAR(split->reduced_chi2, (40.0 + sum) / (20.0 + k), 1e-12 * sum);
}

// A prediction that cannot be made ends the object: a differential-correction
// failure with the classified text (the integrator's text ends its last epoch
// with a parenthesis, so it stays an ephemeris-generation failure).
TEST(RadarRows, AFailedPredictionIsADifferentialCorrectionFailure) {
  Measurements m = measurements();
  m.radar.requests[0].epoch = time::Epoch::tdb(20000.0);
  const auto out = radar_residual_rows(orbit_at(truth_state()), m.observations, m.radar, state_covariance(), data(),
                                       approximate_config());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().status(), 6);
  const auto* dc = std::get_if<OdFailure::DifferentialCorrection>(&out.error().kind);
  ASSERT_NE(dc, nullptr);
  ASSERT_TRUE(std::holds_alternative<fit::DetermineError::PropagationOutOfCoverage>(dc->error.kind))
      << dc->error.to_string();
  EXPECT_EQ(dc->error.to_string().rfind("propagation requested ephemeris at epoch MJD TDB 19999.93 outside", 0), 0u)
      << dc->error.to_string();
  EXPECT_NE(dc->error.to_string().find("No SPK segment covers epoch"), std::string::npos) << dc->error.to_string();
}

}  // namespace
}  // namespace korvanis::od
