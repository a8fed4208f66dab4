// Encounters built from the B-plane outward for the impact-probability grid
// (the test here and bench/impact_grid.cpp): a body (the Earth or the Moon),
// an excess speed v∞ and an aim b, as fractions of the capture radius
// R_eff = R√(1 + 2μ/(R v∞²)). The relative two-body hyperbola gives the state
// twelve capture radii before the body on its incoming branch; the engine's own
// Standard-tier propagation takes it back `days_back` days, so that the
// object's run is a real propagated encounter that passes that state again.
// The initial covariance is isotropic in position (σ_b about equal to σ) with a
// negligible velocity spread.
//
// The asymptote runs across the Earth–Moon line (30° out of the ecliptic), so
// that neither path meets the other body within a day of the encounter.
// Epochs MJD TDB; states barycentric EclipticJ2000, AU and AU/day.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "../orbit_record.h"
#include "capi/context_handle.h"
#include "data/context.h"
#include "kernels/gm_table.h"
#include "korvanis.h"

namespace korvanis::testing::impact_grid {

inline constexpr double kKmPerAu = 149597870.7;
inline constexpr double kDay = 86400.0;
inline constexpr double kDesignEpoch = 60010.0;

struct GridCase {
  std::int32_t body;    // 399 Earth, 301 Moon
  double v_inf;         // km/s
  double aim;           // b / R_eff
  double spread;        // σ / R_eff
};

struct Encounter {
  COrbit orbit;
  std::array<double, 36> covariance{};
  double reff_km = 0.0;  // the design's capture radius
  double end = 0.0;      // a day past the design epoch
};

// The engine context over the sample data directory, built once and kept for
// the process; none when it cannot be built.
inline KorvanisContext* sample_data_context() {
  static KorvanisContext* context = [] {
    const CDataDirOptions options = {KORVANIS_DATA_REFRESH_OFF, KORVANIS_DATA_TIER_STANDARD};
    return korvanis_context_from_data_dir_with(KORVANIS_SAMPLE_DATA_DIR "/datadir", &options);
  }();
  return context;
}

using V3 = std::array<double, 3>;
inline V3 cross3(const V3& a, const V3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline V3 unit3(const V3& a) {
  const double n = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
  return {a[0] / n, a[1] / n, a[2] / n};
}

// The body's mean radius as the engine's encounter records have it (km).
inline double body_radius_km(std::int32_t body) { return body == 399 ? 6378.137 : 1737.4; }

inline double gm_km3_s2(const KorvanisContext* context, std::int32_t body) {
  return *capi::engine_context(context).ephemeris()->gm().get(body) / kernels::kGmScaleAuDay;
}

// The barycentric state of a body (AU, AU/day), none on failure.
inline std::optional<std::array<double, 6>> body_state(const KorvanisContext* context, std::int32_t body, double t) {
  CStateResult r{};
  if (korvanis_get_states(context, body, 0, &t, 1, 1, &r) != 0 || r.states == nullptr) return std::nullopt;
  std::array<double, 6> x;
  for (int i = 0; i < 6; ++i) x[i] = r.states[0].state[i];
  korvanis_state_result_free(&r);
  return x;
}

// The state (km, km/s) on the incoming branch of the hyperbola of excess speed
// v∞ and aim b along b̂, moving along ŝ at infinity, at distance r from the
// body: periapsis direction P = ŝ/e + (√(e² − 1)/e) b̂, Q = ŝ√(e² − 1)/e − b̂/e,
// true anomaly f < 0 from r = p/(1 + e cos f). Head on (b = 0): radial.
inline std::array<double, 6> hyperbola_state(double mu, double v_inf, double b, const V3& s, const V3& b_hat,
                                             double r) {
  std::array<double, 6> out;
  if (b == 0.0) {
    const double speed = std::sqrt(v_inf * v_inf + 2.0 * mu / r);
    for (int k = 0; k < 3; ++k) out[k] = -r * s[k], out[3 + k] = speed * s[k];
    return out;
  }
  const double e = std::sqrt(1.0 + std::pow(b * v_inf * v_inf / mu, 2));
  const double root = std::sqrt(e * e - 1.0);
  const double p = std::pow(b * v_inf, 2) / mu;
  const double f = -std::acos((p / r - 1.0) / e);
  const double rr = p / (1.0 + e * std::cos(f));
  const double vs = std::sqrt(mu / p);
  for (int k = 0; k < 3; ++k) {
    const double pk = s[k] / e + root / e * b_hat[k];
    const double qk = root / e * s[k] - b_hat[k] / e;
    out[k] = rr * (std::cos(f) * pk + std::sin(f) * qk);
    out[3 + k] = vs * (-std::sin(f) * pk + (e + std::cos(f)) * qk);
  }
  return out;
}

// The encounter of a case, or none when the engine could not take the state
// back (a failure the caller reports with korvanis_last_error()).
inline std::optional<Encounter> make_encounter(const KorvanisContext* context, const GridCase& c, double days_back,
                                               const char* id) {
  const double mu = gm_km3_s2(context, c.body);
  const double radius = body_radius_km(c.body);
  const double reff = radius * std::sqrt(1.0 + 2.0 * mu / (radius * c.v_inf * c.v_inf));
  const auto body = body_state(context, c.body, kDesignEpoch);
  const auto earth = body_state(context, 399, kDesignEpoch);
  const auto moon = body_state(context, 301, kDesignEpoch);
  if (!body || !earth || !moon) return std::nullopt;
  const V3 line = unit3({(*moon)[0] - (*earth)[0], (*moon)[1] - (*earth)[1], (*moon)[2] - (*earth)[2]});
  const V3 across = unit3(cross3({0.0, 0.0, 1.0}, line));
  const V3 s = unit3({std::cos(M_PI / 6.0) * across[0], std::cos(M_PI / 6.0) * across[1], std::sin(M_PI / 6.0)});
  const V3 b_hat = unit3(cross3(s, line));
  const auto rel = hyperbola_state(mu, c.v_inf, c.aim * reff, s, b_hat, 12.0 * reff);
  double x[6];
  for (int k = 0; k < 3; ++k) {
    x[k] = (*body)[k] + rel[k] / kKmPerAu;
    x[3 + k] = (*body)[3 + k] + rel[3 + k] / kKmPerAu * kDay;
  }
  // Back through the engine's force model.
  const COrbit design = plain_orbit(id, kDesignEpoch, x, 1, 0);
  CPropagationOptions o;
  std::memset(&o, 0, sizeof o);
  o.force_model = 2;
  o.frame = 1;
  CPropagationResult back{};
  const double t0 = kDesignEpoch - days_back;
  if (korvanis_propagate(context, &design, 1, &t0, 1, &o, &back) != 0) return std::nullopt;
  Encounter out;
  double x0[6];
  std::memcpy(x0, back.rows[0].state, sizeof x0);
  korvanis_propagation_result_free(&back);
  out.orbit = plain_orbit(id, t0, x0, 1, 0);
  const double sigma = c.spread * reff / kKmPerAu;
  for (int k = 0; k < 3; ++k) {
    out.covariance[7 * k] = sigma * sigma;
    out.covariance[7 * (k + 3)] = 1e-20;  // (1.7 mm/s)²
  }
  std::memcpy(out.orbit.state.covariance, out.covariance.data(), sizeof out.orbit.state.covariance);
  out.orbit.state.has_covariance = 1;
  out.reff_km = reff;
  out.end = kDesignEpoch + 1.0;
  return out;
}

// The methods of a grid run: first and second order, the Gaussian mixture
// (threshold 1, three components, three levels), the automatic method with
// the Python module's defaults, sigma points and `samples` Monte Carlo draws.
inline std::vector<CUncertaintyMethod> grid_methods(std::uint64_t samples, std::uint64_t seed) {
  std::vector<CUncertaintyMethod> m(6);
  for (auto& x : m) std::memset(&x, 0, sizeof x);
  m[0].tag = KORVANIS_UNCERTAINTY_FIRST_ORDER;
  m[1].tag = KORVANIS_UNCERTAINTY_SECOND_ORDER;
  m[2].tag = KORVANIS_UNCERTAINTY_GAUSSIAN_MIXTURE;
  m[2].threshold_mixture = 1.0;
  m[2].gmm_max_depth = 3;
  m[2].gmm_components_per_split = 3;
  m[3].tag = KORVANIS_UNCERTAINTY_AUTO;
  m[3].threshold_first = 0.1;
  m[3].threshold_mixture = 10.0;
  m[3].threshold_ip_skip = 1e-12;
  m[3].gmm_max_depth = 3;
  m[3].gmm_components_per_split = 3;
  m[4].tag = KORVANIS_UNCERTAINTY_SIGMA_POINT;
  m[4].n_sigma = 1.0;
  m[4].samples_per_plane = 8;
  m[5].tag = KORVANIS_UNCERTAINTY_MONTE_CARLO;
  m[5].n_samples = samples;
  m[5].has_seed = 1;
  m[5].seed = seed;
  return m;
}

// One probability a method reports for the encounter, against the Monte Carlo.
struct Estimate {
  std::string method;
  double p = NAN;
};

struct GridResult {
  double mc = NAN;
  double mc_ip_linear = NAN;        // the Monte Carlo row's ip_linear: its sample fraction too
  double standard_error = NAN;
  std::uint64_t samples = 0;
  std::uint64_t hits = 0;
  std::vector<Estimate> estimates;  // every value a method reports (NaN: none)
  int rows = 0;                     // impact rows for the body
  std::string error;                // a failed call's text
};

// The first impact row of each method for the case's body, and the B-plane
// row's linear probability: what each method reports beside the Monte Carlo.
inline GridResult run_grid_case(const KorvanisContext* context, const Encounter& e, std::int32_t body,
                                std::uint64_t samples, std::uint64_t seed) {
  GridResult out;
  const auto methods = grid_methods(samples, seed);
  const int32_t filter[1] = {body};
  CImpactResult ip{};
  if (korvanis_compute_impact_probabilities(context, &e.orbit, 1, methods.data(), methods.size(), filter, e.end, 1,
                                            &ip) != 0) {
    out.error = korvanis_last_error();
    return out;
  }
  // By method tag.
  static const char* kNames[] = {"linear", "second order", "sigma points", "Monte Carlo", "automatic", "mixture"};
  std::array<bool, 6> seen{};
  for (std::size_t i = 0; i < ip.count; ++i) {
    const CImpactRecord& r = ip.records[i];
    if (r.body_naif_id != body || r.method_tag > 5 || seen[r.method_tag]) continue;
    seen[r.method_tag] = true;
    ++out.rows;
    const std::string name = kNames[r.method_tag];
    if (r.method_tag == KORVANIS_UNCERTAINTY_MONTE_CARLO) {
      out.mc = r.ip_mc;
      out.mc_ip_linear = r.ip_linear;
      out.samples = r.mc_n_samples;
      out.hits = r.mc_n_impacts;
      out.standard_error = std::sqrt(r.ip_mc * (1.0 - r.ip_mc) / static_cast<double>(r.mc_n_samples));
      continue;
    }
    out.estimates.push_back({name + " ip_linear", r.ip_linear});
    out.estimates.push_back({name + " ip_second_order", r.ip_second_order});
    out.estimates.push_back({name + " ip_agm", r.ip_agm});
  }
  korvanis_compute_impact_probabilities_result_free(&ip);
  const CUncertaintyMethod first = methods[0];
  CBPlaneResult bp{};
  if (korvanis_compute_b_planes(context, &e.orbit, 1, &first, 1, filter, e.end, 1, &bp) != 0) {
    out.error = korvanis_last_error();
    return out;
  }
  if (bp.count > 0) out.estimates.push_back({"B-plane ip_linear", bp.records[0].ip_linear});
  korvanis_compute_b_planes_result_free(&bp);
  return out;
}

// The grid's agreement rule: within 0.02 plus three standard errors.
inline bool agrees(double p, double mc, double standard_error) {
  return std::fabs(p - mc) <= 0.02 + 3.0 * standard_error;
}

}  // namespace korvanis::testing::impact_grid
