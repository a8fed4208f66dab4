// The synthetic astrometry the fit tests share: geocentric observations of a
// known main-belt orbit over four oppositions from an independent model
// (astrometry_reference.py: the NumPy force model of tests/forces with SciPy's
// DOP853 and its own light time), seeded Gaussian noise on them, and the
// statistics that judge a fit against the truth.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "ephemerides/ephemeris_fixtures.h"
#include "ephemerides/radar.h"
#include "math/constants.h"
#include "math/linalg.h"
#include "math/random.h"
#include "od/candidate.h"
#include "od/config.h"
#include "od/fit_evaluator.h"
#include "od/fit_solve.h"
#include "truth_fixtures.h"

namespace korvanis::od::testing {

using ephemerides::testing::data;
using ephemerides::testing::request_at;

inline constexpr double kSigma = 0.5 * kArcsec;
inline constexpr double kT0 = ephemerides::testing::kT0;

struct Scenario {
  std::vector<ephemerides::ObserverRequest> observers;
  std::vector<double> ra, dec;  // noise-free
};

// kTruth holds three nights in each opposition; kDenseTruth twelve.
inline constexpr Astrometry kDenseTruth[] = {
#include "astrometry_dense.inc"
};

// The independent model's angles, observed from the geocentre under the
// station codes given in turn.
inline Scenario truth_scenario(const std::vector<std::string>& codes, std::span<const Astrometry> truth = kTruth) {
  Scenario s;
  for (std::size_t i = 0; i < truth.size(); ++i) {
    s.observers.push_back(geocentre(codes[i % codes.size()], truth[i].t));
    s.ra.push_back(truth[i].ra);
    s.dec.push_back(truth[i].dec);
  }
  return s;
}

inline const Scenario& scenario() {
  static const Scenario s = truth_scenario({"500"});
  return s;
}

inline const Scenario& dense_scenario() {
  static const Scenario s = truth_scenario({"500"}, kDenseTruth);
  return s;
}

// A delay and a Doppler echo (8.56 GHz, geocentre to geocentre, at the second
// and fifth epochs of kTruth) of the truth as the radar generator predicts
// them, weighted 1 µs (150 m) and 0.1 Hz; or the generator's error text.
inline std::expected<fit::RadarInputs, std::string> truth_echoes() {
  const orbits::Orbits truth = ephemerides::testing::table({"truth"}, {truth_state()});
  const std::vector<ephemerides::RadarRequest> requests = {
      {coords::Observer::by_code("500"), coords::Observer::by_code("500"), time::Epoch::tdb(kTruth[1].t), 8.56e9},
      {coords::Observer::by_code("500"), coords::Observer::by_code("500"), time::Epoch::tdb(kTruth[4].t), 8.56e9}};
  ephemerides::EphemerisConfig config = ephemerides::testing::config();
  config.propagation.force_model = forces::ForceModelTier::Approximate;
  const auto predicted = ephemerides::generate_radar(
      truth, requests, ephemerides::testing::system(forces::ForceModelTier::Approximate), data(), config);
  if (!predicted) return std::unexpected(predicted.error().to_string());
  fit::RadarInputs radar;
  for (std::size_t j = 0; j < requests.size(); ++j) {
    radar.requests.push_back({"500", "500", requests[j].obs_time, requests[j].frq});
    radar.kinds.push_back(j == 0 ? fit::kRadarDelay : fit::kRadarDoppler);
    radar.observed.push_back(j == 0 ? predicted->predictions[j].delay : predicted->predictions[j].doppler);
    radar.sigmas.push_back(j == 0 ? 1e-6 : 0.1);  // s (150 m), Hz
  }
  return radar;
}

// The observations of one seed: the truth plus N(0, σ²) on the sky in each
// coordinate, weighted 1/σ².
inline OpticalFitInputs noisy(const Scenario& s, std::uint64_t seed) {
  math::ChaCha12 rng = math::ChaCha12::from_seed(seed);
  OpticalFitInputs in;
  in.observers = s.observers;
  for (std::size_t i = 0; i < s.ra.size(); ++i) {
    const double d_ra = kSigma * math::standard_normal(rng);
    const double d_dec = kSigma * math::standard_normal(rng);
    in.dec.push_back(s.dec[i] + d_dec);
    in.ra.push_back(s.ra[i] + d_ra / std::cos(in.dec.back()));
    in.weights.push_back({1.0 / (kSigma * kSigma), 0.0, 0.0, 1.0 / (kSigma * kSigma)});
  }
  return in;
}

// The reference the fit starts from: the truth moved by about 150 km and 1 m/s.
inline orbits::Orbits reference_orbit() {
  coords::Coordinate c = truth_state();
  const std::array<double, 6> offset{1e-6, -7e-7, 4e-7, 5e-7 / 864.0, -3e-7 / 864.0, 2e-7 / 864.0};
  for (std::size_t i = 0; i < 6; ++i) c.elements[i] += offset[i];
  return ephemerides::testing::table({"fit"}, {c});
}

// dᵀ C⁻¹ d for the state difference of two deliveries (or of one and the
// truth), C the covariance of `out`.
inline double mahalanobis(const FitSolveOutcome<6>& out, const std::array<double, 6>& other) {
  std::array<double, 6> d{};
  for (std::size_t i = 0; i < 3; ++i) {
    d[i] = out.solution.position[i] - other[i];
    d[3 + i] = out.solution.velocity[i] - other[3 + i];
  }
  const auto inverse = math::invert_6x6(out.solution.covariance);
  EXPECT_TRUE(inverse.has_value());
  if (!inverse) return math::kNaN;
  double m = 0.0;
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t j = 0; j < 6; ++j) m += d[i] * (*inverse)[i * 6 + j] * d[j];
  }
  return m;
}

inline double mahalanobis(const FitSolveOutcome<6>& out) { return mahalanobis(out, truth_state().elements); }

// The χ²(6) distribution function: 1 − e^(−x/2) (1 + x/2 + x²/8).
inline double chi2_6_cdf(double x) {
  const double h = x / 2.0;
  return 1.0 - std::exp(-h) * (1.0 + h + h * h / 2.0);
}

// The Kolmogorov–Smirnov p-value of a sample against χ²(6), by the asymptotic
// Kolmogorov distribution with Stephens' small-sample correction (M. A.
// Stephens, "Use of the Kolmogorov-Smirnov, Cramér-von Mises and related
// statistics without extensive tables", JRSS B 32, 1970).
inline double ks_p_value(std::vector<double> sample) {
  std::sort(sample.begin(), sample.end());
  const double n = static_cast<double>(sample.size());
  double d = 0.0;
  for (std::size_t i = 0; i < sample.size(); ++i) {
    const double f = chi2_6_cdf(sample[i]);
    d = std::max({d, (static_cast<double>(i) + 1.0) / n - f, f - static_cast<double>(i) / n});
  }
  const double lambda = (std::sqrt(n) + 0.12 + 0.11 / std::sqrt(n)) * d;
  double p = 0.0;
  for (int k = 1; k <= 100; ++k) p += 2.0 * ((k % 2) ? 1.0 : -1.0) * std::exp(-2.0 * k * k * lambda * lambda);
  return std::clamp(p, 0.0, 1.0);
}

// The chi-square of each listed observation of `all` against an orbit, from
// the exact evaluation of a fit evaluator built on that orbit; `calls`, when
// given, counts the evaluations.
inline ObservationChi2 evaluator_chi2(const OpticalFitInputs& all, const ODConfig& config, int* calls = nullptr) {
  return [&all, &config, calls](const orbits::Orbits& orbit, std::span<const std::size_t> indices)
             -> std::expected<std::vector<double>, fit::DetermineError> {
    if (calls) ++*calls;
    EvaluatorSetup<6> setup;
    setup.reference = &orbit;
    for (const std::size_t i : indices) {
      setup.optical.observers.push_back(all.observers[i]);
      setup.optical.ra.push_back(all.ra[i]);
      setup.optical.dec.push_back(all.dec[i]);
      setup.optical.weights.push_back(all.weights[i]);
      setup.factors.push_back(fit::square_root_information(all.weights[i]).value());
    }
    setup.data = &data();
    setup.settings = propagation_settings(config);
    FitEvaluator<6> evaluator(std::move(setup));
    const auto staged = evaluator.evaluate_exact({});
    if (!staged) return std::unexpected(staged.error());
    return (*staged)->payload.chi2;
  };
}

}  // namespace korvanis::od::testing
