// The linear impact probability of a close approach found on first-order jets,
// on the B-plane (Öpik's target plane: through the body, across the incoming
// asymptote of the relative two-body hyperbola). The impact parameter vector b
// is a function of the relative state alone, so it does not depend on when
// along the track the approach happens; to first order in the run's variables
// u it moves by Gδu (G: two plane axes applied to ∂b/∂u, formed on jets), so b
// is Gaussian with covariance GΣGᵀ, and the probability is its mass inside the
// capture disc b* = R√(1 + 2GM/(R v∞²)), the impact radius widened by the
// body's focusing. An approach that is not hyperbolic (or a body without GM)
// uses the plane across the relative velocity at closest approach and R
// itself; without a usable relative velocity the plane is unknown and the
// probability is that of |d + gᵀδu| < R along r̂. The distance's own spread σ,
// σ² = gᵀΣg with g_j = r̂·∂r/∂u_j, is reported beside it. With it, the keyhole
// indicator of the approach: how far the initial state uncertainty is
// stretched along the distance gradient, against R²/d.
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
#include <vector>

#include "events/geometry.h"
#include "events/records.h"
#include "math/jet.h"

namespace korvanis::events {

// The mass of the Gaussian of mean (m₁, m₂) and covariance
// [[c₁₁, c₁₂], [c₁₂, c₂₂]] inside the disc of radius R about the origin: the
// closed form along the principal axis of larger spread, Gauss–Legendre
// quadrature (x = R sin θ, so that the chord is smooth) along the other. A
// spread of zero along an axis makes the mass there a point; zero along both,
// the disc holds all or nothing.
double disc_probability(const std::array<double, 2>& mean, double c11, double c12, double c22, double radius);

// The probability of an approach under the covariance of its N variables (row
// order), on its B-plane, or along r̂ with spread σ when the relative velocity
// gives no plane. d ≥ 1e-30.
template <class J>
double target_plane_probability(const DetectedCloseApproach<J>& ca, double radius, std::span<const double> covariance,
                                double sigma) {
  constexpr int n = J::width;
  using T = math::Jet1<n>;
  using math::sqrt;
  const auto jet = [](double value, const auto& from) {
    std::array<double, n> g{};
    for (int j = 0; j < n; ++j) g[j] = from.grad(j);
    return T(value, g);
  };
  const auto dot = [](const std::array<T, 3>& a, const std::array<T, 3>& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
  };
  const auto cross = [](const std::array<T, 3>& a, const std::array<T, 3>& b) {
    return std::array<T, 3>{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
  };
  std::array<T, 3> r, v;
  for (int k = 0; k < 3; ++k) {
    r[k] = jet(ca.relative_position[k], ca.relative_position_jet[k]);
    v[k] = jet(ca.relative_velocity[k], ca.relative_velocity_jet[k]);
  }
  const double d = ca.distance_au, mu = ca.gm;
  const T speed = sqrt(dot(v, v));
  const T dist = sqrt(dot(r, r));
  const std::array<T, 3> h = cross(r, v);
  const T energy = T(0.5) * dot(v, v) - T(mu) / dist;
  std::array<T, 3> b, s;
  double disc = radius;
  const bool hyperbolic = mu > 0.0 && energy.value() > 0.0 && dot(h, h).value() > 0.0;
  if (hyperbolic) {
    // The incoming asymptote ŝ = ê/e + (√(e² − 1)/e)(ĥ × ê) and b = (|h|/v∞)(ŝ × ĥ).
    const T hn = sqrt(dot(h, h));
    const std::array<T, 3> vh = cross(v, h);
    std::array<T, 3> ev, hh;
    for (int k = 0; k < 3; ++k) {
      ev[k] = vh[k] / T(mu) - r[k] / dist;
      hh[k] = h[k] / hn;
    }
    const T e = sqrt(dot(ev, ev));
    const T side = sqrt(e * e - T(1.0)) / e;
    const std::array<T, 3> he = cross(hh, ev);
    for (int k = 0; k < 3; ++k) s[k] = ev[k] / (e * e) + side * he[k] / e;
    const T v_inf = sqrt(T(2.0) * energy);
    const std::array<T, 3> sh = cross(s, hh);
    for (int k = 0; k < 3; ++k) b[k] = sh[k] * (hn / v_inf);
    disc = radius * std::sqrt(1.0 + 2.0 * mu / (radius * v_inf.value() * v_inf.value()));
  } else if (speed.value() > 1e-30 && std::isfinite(speed.value())) {
    for (int k = 0; k < 3; ++k) s[k] = v[k] / speed;
    const T along = dot(r, s);
    for (int k = 0; k < 3; ++k) b[k] = r[k] - along * s[k];
  }
  const std::array<double, 3> b0{b[0].value(), b[1].value(), b[2].value()};
  const double bn = std::sqrt(b0[0] * b0[0] + b0[1] * b0[1] + b0[2] * b0[2]);
  // Without a plane (no relative velocity, or r along it: not a closest
  // approach) the distance alone.
  if (!(bn > 0.0 && std::isfinite(bn)) || (!hyperbolic && !(bn > 0.5 * d))) {
    if (sigma > 1e-30) return normal_cdf((radius - d) / sigma) - normal_cdf((-radius - d) / sigma);
    return d < radius ? 1.0 : 0.0;
  }
  const std::array<double, 3> e1{b0[0] / bn, b0[1] / bn, b0[2] / bn};
  const std::array<double, 3> s0{s[0].value(), s[1].value(), s[2].value()};
  const std::array<double, 3> e2{s0[1] * e1[2] - s0[2] * e1[1], s0[2] * e1[0] - s0[0] * e1[2],
                                 s0[0] * e1[1] - s0[1] * e1[0]};
  std::array<double, n> g1{}, g2{};
  for (int k = 0; k < 3; ++k)
    for (int j = 0; j < n; ++j) {
      g1[j] += e1[k] * b[k].grad(j);
      g2[j] += e2[k] * b[k].grad(j);
    }
  double c11 = 0.0, c12 = 0.0, c22 = 0.0;
  for (int i = 0; i < n; ++i) {
    double p1 = 0.0, p2 = 0.0;
    for (int j = 0; j < n; ++j) {
      p1 += covariance[i * n + j] * g1[j];
      p2 += covariance[i * n + j] * g2[j];
    }
    c11 += g1[i] * p1;
    c12 += g1[i] * p2;
    c22 += g2[i] * p2;
  }
  return disc_probability({bn, 0.0}, c11, c12, c22, disc);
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
