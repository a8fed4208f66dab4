// The linear impact probability of a close approach found on first-order jets,
// on the target plane (target_plane.h). The impact parameter vector b is a
// function of the relative state alone, so it does not depend on when along
// the track the approach happens; to first order in the run's variables u it
// moves by Gδu (G: two plane axes applied to ∂b/∂u, formed on jets), so b is
// Gaussian with covariance GΣGᵀ, and the probability is its mass inside the
// capture disc b* = R√(1 + 2GM/(R v∞²)), the impact radius widened by the
// body's focusing. An approach that is not hyperbolic (or a body without GM)
// uses the plane across the relative velocity at closest approach and R
// itself; without a usable relative velocity the plane is unknown and the
// probability is that of |d + gᵀδu| < R along r̂. The distance's own spread σ,
// σ² = gᵀΣg with g_j = r̂·∂r/∂u_j, is reported beside it. With it, the keyhole
// indicator of the approach: how far the initial state uncertainty is
// stretched along the distance gradient, against R²/d.
//
// A path that goes below the body's surface is read at its surface entry, not
// at its closest approach: past the entry the integration runs through a
// point mass, whose partials deep inside mean nothing. The record then carries
// the entry's epoch and speed, and as its distance the periapsis of the
// relative two-body conic through the entry (below the radius), with that
// distance's spread and gradient.
//
// Units: AU and days; covariances in the run's variables (state first, AU and
// AU/day, then the solved parameters in layout order).
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "events/geometry.h"
#include "events/records.h"
#include "events/target_plane.h"
#include "math/jet.h"
#include "math/linalg.h"

namespace korvanis::events {

// The mass of the Gaussian of mean (m₁, m₂) and covariance
// [[c₁₁, c₁₂], [c₁₂, c₂₂]] inside the disc of radius R about the origin: the
// closed form along the principal axis of larger spread, Gauss–Legendre
// quadrature (x = R sin θ, so that the chord is smooth) along the other. A
// spread of zero along an axis makes the mass there a point; zero along both,
// the disc holds all or nothing. Never above 1, whatever the quadrature's rounding.
double disc_probability(const std::array<double, 2>& mean, double c11, double c12, double c22, double radius);

// The relative state an approach's probabilities are read at: the surface
// entry of a path that hits, else the closest approach.
template <class J>
struct EncounterPoint {
  double t = 0.0;
  const std::array<double, 3>* r = nullptr;
  const std::array<double, 3>* v = nullptr;
  const Vec3<J>* r_jet = nullptr;
  const Vec3<J>* v_jet = nullptr;
  bool hits = false;
};

template <class J>
EncounterPoint<J> encounter_point(const DetectedCloseApproach<J>& ca) {
  if (ca.entry) {
    const auto& e = *ca.entry;
    return {e.t, &e.relative_position, &e.relative_velocity, &e.relative_position_jet, &e.relative_velocity_jet, true};
  }
  return {ca.t_ca, &ca.relative_position, &ca.relative_velocity, &ca.relative_position_jet, &ca.relative_velocity_jet,
          false};
}

// A relative vector of the point as first-order jets over the run's N
// variables: the values, with the jets' first partials.
template <class J>
std::array<math::Jet1<J::width>, 3> first_order_vector(const std::array<double, 3>& values, const Vec3<J>& jets) {
  constexpr int n = J::width;
  std::array<math::Jet1<n>, 3> out;
  for (int k = 0; k < 3; ++k) {
    std::array<double, n> g{};
    for (int j = 0; j < n; ++j) g[j] = jets[k].grad(j);
    out[k] = math::Jet1<n>(values[k], g);
  }
  return out;
}

// The gradient of the closest approach's distance over the N variables,
// g_j = r̂·∂r/∂u_j.
template <class J>
std::array<double, J::width> closest_approach_gradient(const DetectedCloseApproach<J>& ca) {
  std::array<double, J::width> g{};
  const double d = ca.distance_au;
  for (int k = 0; k < 3; ++k) {
    const double rk = ca.relative_position[k] / d;
    for (int j = 0; j < J::width; ++j) g[j] += rk * ca.relative_position_jet[k].grad(j);
  }
  return g;
}

// The distance the record reports, with its gradient over the N variables:
// the closest approach's; for a path that hits, the conic periapsis through
// the entry.
template <class J>
std::pair<double, std::array<double, J::width>> reported_distance(const DetectedCloseApproach<J>& ca) {
  if (!ca.entry) return {ca.distance_au, closest_approach_gradient(ca)};
  const auto p = encounter_point(ca);
  const auto q = conic_periapsis(first_order_vector<J>(*p.r, *p.r_jet), first_order_vector<J>(*p.v, *p.v_jet), ca.gm);
  std::array<double, J::width> g{};
  for (int j = 0; j < J::width; ++j) g[j] = q.grad(j);
  return {ca.entry->periapsis_au, g};
}

// gᵀΣg over the N variables, Σ in row order.
using math::quadratic_form;

// The impact parameter on the target plane to first order: its mean (|b|, 0)
// on the axes e₁ = b̂, e₂ = ŝ × e₁, its covariance GΣGᵀ and the capture
// radius; `scaled`: the impact parameter in units of its own capture radius
// (target_plane.h). None without a plane: no usable relative velocity or, at
// a closest approach off the B-plane, a relative position along the velocity.
struct PlaneGaussian {
  std::array<double, 2> mean{};
  double c11 = 0.0, c12 = 0.0, c22 = 0.0;
  double disc = 0.0;
  std::array<double, 3> e1{}, e2{};
};

template <class J>
std::optional<PlaneGaussian> first_order_plane(const DetectedCloseApproach<J>& ca, double radius,
                                               std::span<const double> covariance, bool scaled = false) {
  constexpr int n = J::width;
  const auto point = encounter_point(ca);
  const auto plane = target_plane_vector(first_order_vector<J>(*point.r, *point.r_jet),
                                         first_order_vector<J>(*point.v, *point.v_jet), ca.gm);
  if (!plane) return std::nullopt;
  const auto b = scaled ? scaled_impact_parameter(*plane, radius, ca.gm) : plane->b;
  const std::array<double, 3> b0{b[0].value(), b[1].value(), b[2].value()};
  const std::array<double, 3> s0{plane->s[0].value(), plane->s[1].value(), plane->s[2].value()};
  const double bn = detail::norm(b0);
  if (!std::isfinite(bn) || (!point.hits && !plane->hyperbolic && !(bn > 0.5 * ca.distance_au))) return std::nullopt;
  PlaneGaussian out;
  if (bn > 0.0) {
    for (int k = 0; k < 3; ++k) out.e1[k] = b0[k] / bn;
  } else {
    // Head on: any axis across the asymptote.
    const int least = std::fabs(s0[0]) <= std::fabs(s0[1]) && std::fabs(s0[0]) <= std::fabs(s0[2]) ? 0
                      : std::fabs(s0[1]) <= std::fabs(s0[2])                                       ? 1
                                                                                                   : 2;
    std::array<double, 3> axis{};
    axis[least] = 1.0;
    out.e1 = detail::cross(s0, axis);
    const double en = detail::norm(out.e1);
    for (double& x : out.e1) x /= en;
  }
  out.e2 = detail::cross(s0, out.e1);
  std::array<double, n> g1{}, g2{};
  for (int k = 0; k < 3; ++k)
    for (int j = 0; j < n; ++j) {
      g1[j] += out.e1[k] * b[k].grad(j);
      g2[j] += out.e2[k] * b[k].grad(j);
    }
  for (int i = 0; i < n; ++i) {
    double p1 = 0.0, p2 = 0.0;
    for (int j = 0; j < n; ++j) {
      p1 += covariance[i * n + j] * g1[j];
      p2 += covariance[i * n + j] * g2[j];
    }
    out.c11 += g1[i] * p1;
    out.c12 += g1[i] * p2;
    out.c22 += g2[i] * p2;
  }
  out.mean = {bn, 0.0};
  out.disc = capture_radius(radius, ca.gm, plane->speed, plane->hyperbolic);
  return out;
}

// The probability of an approach under the covariance of its N variables (row
// order) on its target plane, or, without one, that of |d + gᵀδu| < R for the
// reported distance d with spread σ.
template <class J>
double target_plane_probability(const DetectedCloseApproach<J>& ca, double radius, std::span<const double> covariance,
                                double distance, double sigma) {
  if (const auto plane = first_order_plane(ca, radius, covariance))
    return disc_probability(plane->mean, plane->c11, plane->c12, plane->c22, plane->disc);
  if (sigma > 1e-30) return normal_cdf((radius - distance) / sigma) - normal_cdf((-radius - distance) / sigma);
  return distance < radius ? 1.0 : 0.0;
}

// A possible impact's identity and encounter fields: the ids, the epoch, speed
// and distance of the encounter point, the impact radius; every probability
// and spread left for its method.
template <class J>
PossibleImpact possible_impact_of(const DetectedCloseApproach<J>& ca, double radius, const std::string& orbit_id,
                                  const std::optional<std::string>& object_id) {
  const auto point = encounter_point(ca);
  const auto& v = *point.v;
  PossibleImpact p;
  p.orbit_id = orbit_id;
  p.body_name = ca.body_name;
  p.object_id = object_id;
  p.t_ca = time::Epoch::tdb(point.t);
  p.body = ca.body;
  p.distance_au = ca.entry ? ca.entry->periapsis_au : ca.distance_au;
  p.distance_km = p.distance_au * kKmPerAu;
  p.effective_radius_au = radius;
  p.effective_radius_km = radius * kKmPerAu;
  p.relative_velocity_au_day = point.hits ? std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]) : ca.relative_speed;
  return p;
}

struct LinearImpactProbability {
  double ip_linear = 0.0;
  double sigma = 0.0;                // AU
  std::array<double, 6> gradient{};  // ∂d/∂(initial state)
};

// The probability for impact radius R under the N × N covariance (row order).
// Not clamped. A relative position inconsistent with the distance is an
// internal fault of the detector that made the record.
template <int N>
LinearImpactProbability compute_ip_jet1(const DetectedCloseApproach<math::Jet1<N>>& ca, double radius,
                                        std::span<const double> covariance);

// The keyhole indicator (d ≥ 1e-30): ratio ‖g₆‖·√(g₆ᵀΣ₆g₆)/d, and R²/d
// (0 without an impact radius).
template <int N>
KeyholeIndicator keyhole_indicator(const DetectedCloseApproach<math::Jet1<N>>& ca, const std::string& orbit_id,
                                   std::span<const double> covariance, const std::array<double, 36>& state_covariance);

// Whether a body filter keeps a body: none keeps every body, a list those it
// names (asteroids by number, observatories by code, others by kind).
bool body_filter_admits(const std::optional<std::vector<coords::Origin>>& filter, const coords::Origin& body);

struct CloseApproachRequest {
  std::optional<std::vector<coords::Origin>> body_filter;
  std::string orbit_id;
  std::optional<std::string> object_id;
  bool possible_impacts = false;
  bool keyholes = false;
  std::vector<double> covariance;           // N × N, the run's variables
  std::array<double, 36> state_covariance{};  // 6 × 6
};

struct CloseApproachProducts {
  std::vector<PossibleImpact> possible_impacts;
  std::vector<KeyholeIndicator> keyhole_indicators;
};

// The possible impacts (approaches with an impact radius, when asked) and
// keyhole indicators (when asked) of a first-order run's close approaches, in
// their order, for the bodies the filter keeps.
template <int N>
CloseApproachProducts close_approach_products_jet1(std::span<const DetectedCloseApproach<math::Jet1<N>>> approaches,
                                                   const CloseApproachRequest& request);

}  // namespace korvanis::events
