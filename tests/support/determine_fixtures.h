// Synthetic astrometry for the determination tests: a known orbit observed by
// the engine's own ephemeris generator on the sample data (DE405, Standard
// tier), written as the caller's ADES records, with seeded Gaussian noise and
// optional outliers; and the statistic that judges a delivered orbit against
// that truth.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "coords/transform.h"
#include "ephemerides/ephemeris_fixtures.h"
#include "math/linalg.h"
#include "math/random.h"
#include "observations/records.h"
#include "od/config.h"
#include "od/result.h"
#include "time/iso.h"

namespace korvanis::od::determine_testing {

using ephemerides::testing::data;

inline constexpr double kDetRadToDeg = 57.29577951308232;
inline constexpr double kDetArcsecRad = 4.84813681109536e-6;

// One observation to make: epoch (MJD TDB) and station.
struct Shot {
  double t;
  std::string station;
};

// Nights of `per_night` shots 40 minutes apart, cycling through `stations`.
inline std::vector<Shot> nights(const std::vector<double>& starts, int per_night,
                                const std::vector<std::string>& stations) {
  std::vector<Shot> out;
  std::size_t k = 0;
  for (const double t : starts) {
    for (int i = 0; i < per_night; ++i) out.push_back({t + i * (40.0 / 1440.0), stations[k++ % stations.size()]});
  }
  return out;
}

struct Synthetic {
  std::vector<observations::OpticalObservation> records;
  std::vector<std::size_t> outliers;  // indices whose angles were moved by `outlier_arcsec`
};

// The truth's astrometry at the shots, with N(0, sigma²) on the sky in each
// coordinate (reported as rmsRA / rmsDec) and `n_outliers` shots, spread
// through the list, moved by 8 arcseconds in RA. The truth is a one-orbit
// table, so that it may carry a non-gravitational block.
inline Synthetic synthesize(const orbits::Orbits& o, const std::vector<Shot>& shots, std::uint64_t seed,
                            double sigma_arcsec, std::size_t n_outliers, const std::string& designation) {
  std::vector<ephemerides::ObserverRequest> requests;
  for (const Shot& s : shots) requests.push_back(ephemerides::testing::request(s.station, time::Epoch::tdb(s.t)));
  ephemerides::EphemerisConfig config = ephemerides::testing::config();
  config.propagation.force_model = forces::ForceModelTier::Standard;
  const ephemerides::EphemerisResult sky = ephemerides::testing::run(o, requests, config);
  Synthetic out;
  math::ChaCha12 rng = math::ChaCha12::from_seed(seed);
  const double sigma = sigma_arcsec * kDetArcsecRad;
  // Every outlier_period-th shot, so that all `n_outliers` fit in the list.
  const std::size_t outlier_period = n_outliers > 0 ? std::max<std::size_t>(shots.size() / n_outliers, 1) : 1;
  for (std::size_t i = 0; i < shots.size() && i < sky.size(); ++i) {
    const auto& e = sky.rows.sky_states[i].elements;
    const double dec = e[2] + sigma * math::standard_normal(rng);
    double ra = e[1] + sigma * math::standard_normal(rng) / std::cos(dec);
    if (n_outliers > 0 && (i + 1) % outlier_period == 0 && out.outliers.size() < n_outliers) {
      ra += 8.0 * kDetArcsecRad / std::cos(dec);
      out.outliers.push_back(i);
    }
    observations::OpticalObservation r;
    r.prov_id = designation;
    r.stn = shots[i].station;
    r.obs_time = time::format_iso_utc(shots[i].t, time::TimeScale::TDB).value();
    r.ra = std::fmod(ra * kDetRadToDeg + 360.0, 360.0);
    r.dec = dec * kDetRadToDeg;
    r.rms_ra = sigma_arcsec;
    r.rms_dec = sigma_arcsec;
    r.obs_id = designation + "_" + std::to_string(i);
    out.records.push_back(std::move(r));
  }
  return out;
}

inline Synthetic synthesize(const coords::Coordinate& truth, const std::vector<Shot>& shots, std::uint64_t seed,
                            double sigma_arcsec, std::size_t n_outliers, const std::string& designation) {
  return synthesize(ephemerides::testing::table({"truth"}, {truth}), shots, seed, sigma_arcsec, n_outliers,
                    designation);
}

inline constexpr double kDetGmSunAu = 0.00029591220828411956;  // AU³/day²

// A near-Earth orbit (a = 1.6 AU, i ≈ 12°) 0.15 AU outside the Earth, in
// opposition at `t0`: an Apollo object.
inline coords::Coordinate near_earth_in_opposition(double t0 = ephemerides::testing::kT0) {
  const auto earth = propagation::testing::spk_au(399, 10, t0);
  const double re = std::hypot(earth[0], earth[1], earth[2]);
  const double ve = std::hypot(earth[3], earth[4], earth[5]);
  coords::Coordinate c = ephemerides::testing::near_earth(t0);
  const double r = re + 0.15;
  const double speed = std::sqrt(kDetGmSunAu * (2.0 / r - 1.0 / 1.6));
  const double tilt = 0.21;  // rad out of the Earth's direction of motion, towards +z
  for (std::size_t k = 0; k < 3; ++k) c.elements[k] = earth[k] * r / re;
  for (std::size_t k = 0; k < 3; ++k) c.elements[3 + k] = earth[3 + k] / ve * speed * std::cos(tilt);
  c.elements[5] += speed * std::sin(tilt);
  return c;
}

// A Jupiter-family comet (q = 1.6 AU, e = 0.55, period near 2030 days) at
// perihelion at `t0`, with the Marsden block A1..A3 (AU/day², asteroid law
// g(r) = (1 AU / r)²) in its one-orbit table.
struct CometTruth {
  orbits::Orbits table;
  coords::Coordinate state;
  double period_days;
};
inline CometTruth jupiter_family_comet(double a1, double a2, double a3, double t0 = ephemerides::testing::kT0) {
  const double q = 1.6, e = 0.55, a = q / (1.0 - e);
  const double vq = std::sqrt(kDetGmSunAu * (2.0 / q - 1.0 / a));
  coords::Coordinate state = ephemerides::testing::main_belt(t0);
  state.elements = {q, 0.0, 0.0, 0.0, vq * 0.96, vq * 0.28};
  orbits::NonGravParams ng;
  ng.a1 = a1;
  ng.a2 = a2;
  ng.a3 = a3;
  orbits::Orbits table = ephemerides::testing::table({"comet"}, {state});
  table.non_grav()[0] = ng;
  return {std::move(table), state, 2.0 * 3.141592653589793 * std::sqrt(a * a * a / kDetGmSunAu)};
}

// dᵀ C⁻¹ d of the delivered state against the truth moved into the delivered
// row's frame and origin at the same epoch (the truth is given there, so no
// propagation enters), C the delivered 6×6 state covariance.
inline double mahalanobis_to_truth(const ODResult& result, const coords::Coordinate& truth_at_epoch) {
  const coords::Coordinate& row = result.orbit.coordinates()[0];
  coords::TransformCache cache(data().gm(), &data().spk());
  coords::Coordinate plain = truth_at_epoch;
  plain.covariance.reset();
  const auto moved =
      coords::transform_coordinate_state(plain, coords::Representation::Cartesian, row.frame, row.origin, cache);
  EXPECT_TRUE(moved.has_value());
  if (!moved) return NAN;
  std::array<double, 6> d{};
  for (std::size_t i = 0; i < 6; ++i) d[i] = row.elements[i] - moved->coordinate.elements[i];
  const auto inverse = math::invert_6x6(result.state_covariance);
  EXPECT_TRUE(inverse.has_value());
  if (!inverse) return NAN;
  double m = 0.0;
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t j = 0; j < 6; ++j) m += d[i] * (*inverse)[i * 6 + j] * d[j];
  }
  return m;
}

// The 99.73 % point of χ²(6): "within 3σ" for a six-dimensional state.
inline constexpr double kChi2Six3Sigma = 20.062;

}  // namespace korvanis::od::determine_testing
