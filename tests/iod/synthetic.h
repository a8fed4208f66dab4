// Synthetic optical observations of known two-body orbits for the IOD tests:
// an observer on the Earth's two-body orbit, geometric lines of sight (the IOD
// methods model no light time) and seeded Gaussian noise on (ra cos dec, dec).
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "coords/twobody.h"
#include "iod/config.h"
#include "iod/gauss.h"

namespace korvanis::iod::testing {

using V3 = Vec3<double>;
inline constexpr double kDeg = std::numbers::pi / 180.0;
inline constexpr double kObliquity = 0.40909280422232897;  // J2000 mean obliquity (IAU 1976)

struct State {
  V3 r{}, v{};
};

inline V3 ecliptic_to_icrf(const V3& e) {
  const double c = std::cos(kObliquity), s = std::sin(kObliquity);
  return {e[0], c * e[1] - s * e[2], s * e[1] + c * e[2]};
}

// Heliocentric state from perifocal elements at true anomaly nu (radians).
inline State conic_state(double q, double e, double inc, double node, double peri, double nu, bool ecliptic,
                         double mu = kGmSun) {
  const double p = q * (1.0 + e);
  const double r = p / (1.0 + e * std::cos(nu));
  const double pf[3] = {r * std::cos(nu), r * std::sin(nu), 0.0};
  const double vf[3] = {-std::sqrt(mu / p) * std::sin(nu), std::sqrt(mu / p) * (e + std::cos(nu)), 0.0};
  const double cO = std::cos(node), sO = std::sin(node), cw = std::cos(peri), sw = std::sin(peri);
  const double ci = std::cos(inc), si = std::sin(inc);
  const double m[3][2] = {{cO * cw - sO * sw * ci, -cO * sw - sO * cw * ci},
                          {sO * cw + cO * sw * ci, -sO * sw + cO * cw * ci},
                          {sw * si, cw * si}};
  State s;
  for (int k = 0; k < 3; ++k) {
    s.r[k] = m[k][0] * pf[0] + m[k][1] * pf[1];
    s.v[k] = m[k][0] * vf[0] + m[k][1] * vf[1];
  }
  if (ecliptic) {
    s.r = ecliptic_to_icrf(s.r);
    s.v = ecliptic_to_icrf(s.v);
  }
  return s;
}

inline State propagate(const State& s, double dt, double mu = kGmSun) {
  coords::CartesianCoordinates<double> c;
  c.x = s.r[0], c.y = s.r[1], c.z = s.r[2], c.vx = s.v[0], c.vy = s.v[1], c.vz = s.v[2];
  const auto m = coords::propagate_two_body(c, dt, mu);
  return {{m->x, m->y, m->z}, {m->vx, m->vy, m->vz}};
}

inline constexpr double kEpoch0 = 60000.0;

// The Earth on its mean J2000 two-body orbit (Standish's elements, ecliptic).
inline State earth_at(double t) {
  const State e0 = conic_state(1.00000261 * (1 - 0.01671123), 0.01671123, 0.0, 0.0, 102.93768193 * kDeg,
                               (100.46457166 - 102.93768193 + 358.0) * kDeg, true);
  return propagate(e0, t - kEpoch0);
}

struct OrbitCase {
  std::string name;
  double q, e, inc, node, peri;
  bool ecliptic;  // elements in the ecliptic, else in the ICRF equator
};

// The six kinds the IOD methods must recover.
inline std::vector<OrbitCase> orbit_cases() {
  return {
      {"main_belt", 2.7 * 0.9, 0.1, 10 * kDeg, 80 * kDeg, 70 * kDeg, true},
      {"near_earth", 1.3 * 0.65, 0.35, 8 * kDeg, 40 * kDeg, 120 * kDeg, true},
      {"jupiter_family_comet", 3.5 * 0.45, 0.55, 12 * kDeg, 150 * kDeg, 20 * kDeg, true},
      {"retrograde", 2.5 * 0.8, 0.2, 150 * kDeg, 200 * kDeg, 300 * kDeg, true},
      {"near_equatorial", 2.3 * 0.85, 0.15, 0.5 * kDeg, 30 * kDeg, 250 * kDeg, false},
      {"hyperbolic", 1.5, 1.2, 40 * kDeg, 100 * kDeg, 60 * kDeg, true},
  };
}

// The state at kEpoch0 at the true anomaly (1-degree scan) where the object
// stands farthest from the Sun in the observer's sky, on the visible branch.
inline State truth_state(const OrbitCase& c) {
  const V3 earth = earth_at(kEpoch0).r;
  const double limit = c.e >= 1.0 ? std::acos(-1.0 / c.e) - 0.3 : std::numbers::pi;
  State best;
  double best_elongation = -1.0;
  for (int k = -180; k < 180; ++k) {
    const double nu = k * kDeg;
    if (std::fabs(nu) > limit) continue;
    const State s = conic_state(c.q, c.e, c.inc, c.node, c.peri, nu, c.ecliptic);
    const V3 d{s.r[0] - earth[0], s.r[1] - earth[1], s.r[2] - earth[2]};
    const double cosang = -(d[0] * earth[0] + d[1] * earth[1] + d[2] * earth[2]) /
                          (std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) *
                           std::sqrt(earth[0] * earth[0] + earth[1] * earth[1] + earth[2] * earth[2]));
    const double elongation = std::acos(std::fmax(-1.0, std::fmin(1.0, cosang)));
    if (elongation > best_elongation) {
      best_elongation = elongation;
      best = s;
    }
  }
  return best;
}

struct Observations {
  std::vector<double> ra, dec, t;
  std::vector<V3> R, V;              // observer relative to the Sun
  std::vector<double> ra_true, dec_true;  // noiseless
};

inline void angles(const V3& d, double& ra, double& dec) {
  ra = std::atan2(d[1], d[0]);
  if (ra < 0) ra += 2 * std::numbers::pi;
  dec = std::atan2(d[2], std::sqrt(d[0] * d[0] + d[1] * d[1]));
}

// The noise the tests observe with: arcseconds per axis.
inline constexpr double kSigma = 0.5;

// Observations at kEpoch0 + offsets, noise sigma in arcseconds per axis (0: exact).
inline Observations observe(const State& truth, const std::vector<double>& offsets, double sigma_arcsec,
                            std::uint64_t seed) {
  Observations o;
  std::mt19937_64 rng(seed);
  // A zero standard deviation is outside normal_distribution's domain.
  std::normal_distribution<double> normal(0.0, sigma_arcsec > 0 ? sigma_arcsec * kArcsecond : 1.0);
  const double scale = sigma_arcsec > 0 ? 1.0 : 0.0;
  for (double dt : offsets) {
    const State obj = propagate(truth, dt);
    const State earth = earth_at(kEpoch0 + dt);
    const V3 d{obj.r[0] - earth.r[0], obj.r[1] - earth.r[1], obj.r[2] - earth.r[2]};
    double ra, dec;
    angles(d, ra, dec);
    o.ra_true.push_back(ra);
    o.dec_true.push_back(dec);
    const double nra = scale * normal(rng), ndec = scale * normal(rng);
    o.ra.push_back(ra + nra / std::cos(dec));
    o.dec.push_back(dec + ndec);
    o.t.push_back(kEpoch0 + dt);
    o.R.push_back(earth.r);
    o.V.push_back(earth.v);
  }
  return o;
}

// Epoch offsets (days): `nights` nights `spacing` days apart, `per_night`
// observations 40 minutes apart.
inline std::vector<double> tracklets(int nights, double spacing, int per_night) {
  std::vector<double> out;
  for (int n = 0; n < nights; ++n)
    for (int k = 0; k < per_night; ++k) out.push_back(n * spacing + k * (40.0 / 1440.0));
  return out;
}

// Largest angular distance (arcseconds) between the noiseless observations and
// the predictions of `state` (two-body about the body of GM mu, the Sun by
// default, with the observer positions relative to that body; geometric).
inline double max_prediction_error_arcsec(const IodState& state, const Observations& o, double mu = kGmSun) {
  const State s{state.position, state.velocity};
  double worst = 0.0;
  for (std::size_t i = 0; i < o.t.size(); ++i) {
    const State obj = propagate(s, o.t[i] - state.epoch.mjd_tdb(), mu);
    const V3 d{obj.r[0] - o.R[i][0], obj.r[1] - o.R[i][1], obj.r[2] - o.R[i][2]};
    double ra, dec;
    angles(d, ra, dec);
    double dra = ra - o.ra_true[i];
    if (dra > std::numbers::pi) dra -= 2 * std::numbers::pi;
    if (dra < -std::numbers::pi) dra += 2 * std::numbers::pi;
    const double sep = std::hypot(dra * std::cos(dec), dec - o.dec_true[i]) / kArcsecond;
    worst = std::fmax(worst, sep);
  }
  return worst;
}

// The observed lines of sight, as the Herget cost takes them.
inline std::vector<V3> sights(const Observations& o) {
  std::vector<V3> out;
  for (std::size_t i = 0; i < o.t.size(); ++i) out.push_back(line_of_sight(o.ra[i], o.dec[i]));
  return out;
}

}  // namespace korvanis::iod::testing
