// The linear impact probability of a close approach found on first-order jets:
// the distance projected on its own direction r̂ is d + gᵀδu to first order in
// the run's variables u (g_j = r̂·∂r/∂u_j), Gaussian with σ² = gᵀΣg, and the
// probability is that of |d + gᵀδu| < R. With it, the keyhole indicator of the
// approach: how far the initial state uncertainty is stretched along the
// distance gradient, against R²/d.
//
// Units: AU and days; covariances in the run's variables (state first, AU and
// AU/day, then the solved parameters in layout order).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "events/records.h"
#include "math/jet.h"

namespace korvanis::events {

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
