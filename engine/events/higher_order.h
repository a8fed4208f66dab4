// Close approaches of runs on second- and third-order jets: the distance to the
// body to second order in the initial state with its moments under a Gaussian
// initial state, the probability of an impact to second order, and the fold
// and cusp indicators of the distance's position Hessian.
//
// The probability is taken on the target plane (impact_probability.h): the
// impact parameter b to second order, b + Gδu + ½δuᵀB_kδu, has mean
// b + ½tr(B_k P) and covariance GΣGᵀ + ½tr(B_k P B_l P), and its Gaussian's
// mass inside the capture disc is the estimate. The distance itself is no
// ground for it: near b = 0 the miss distance has a cone that no expansion
// about one point holds, and a spread comparable to the aim turns its
// distribution far from any one-term correction of a normal one. Without a
// plane, the distance's moments with a one-term Edgeworth correction give it.
//
// The distance is the miss distance at closest approach, d(u) = min over the
// epoch of |r(u, t)|; to second order d(u) = d + gᵀδu + ½δuᵀHδu with g = Jᵀr̂
// and H the fixed-time Hessian (Σ_k r_k ∇²r_k + JᵀJ − ggᵀ)/d (J the relative
// position's first partials) less the part a shift of the approach in time
// takes up. For δu ~ N(0, P), with A = HP: E d = d + tr A/2,
// Var d = gᵀPg + tr A²/2 and the third central moment 3gᵀPHPg + tr A³. Only
// the six state variables enter H (a nine-variable jet contributes its leading
// 6×6 second partials). The fold and cusp indicators read the fixed-time
// Hessian: the epoch shift is itself a null direction of the other.
//
// Units: AU and days.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "events/records.h"
#include "integrators/propagation_record.h"
#include "math/jet.h"

namespace korvanis::events {

// The gradient of the distance over the jets' N variables (r̂ = r/d).
template <class J>
std::vector<double> distance_gradient_jets(const DetectedCloseApproach<J>& ca);

// The 6×6 distance Hessian over the state variables (row order), from the
// relative position's second partials; g holds at least the six state entries.
template <class J>
std::array<double, 36> distance_hessian(const DetectedCloseApproach<J>& ca, std::span<const double> g);

// The Hessian of the closest-approach distance min_τ |r(u, t_ca + τ)|: the
// fixed-time one less the part a shift of the approach in time explains
// (Schur complement over τ), with the relative acceleration taken as the
// body's pull. Along-track spread only moves t_ca; read at fixed time it would
// count as curvature of the miss distance. The fixed-time Hessian when the
// approach is not a minimum in time.
template <class J>
std::array<double, 36> closest_approach_distance_hessian(const DetectedCloseApproach<J>& ca,
                                                         std::span<const double> g);

// The second-order probability on the target plane, the Hessians read over
// the six state variables with their 6 × 6 covariance; none without a plane.
template <class J>
std::optional<double> second_order_plane_probability(const DetectedCloseApproach<J>& ca, double radius,
                                                     std::span<const double> covariance,
                                                     const std::array<double, 36>& state_covariance);

struct GaussianTerm {
  double probability = 0.0;
  double nonlinearity = 0.0;  // |tr A|/2 over σ: the mean shift in linear sigmas
  double mean = 0.0;
  double sigma = 0.0;
  double skewness = 0.0;
};
// The second-order probability that |d(u)| < R, σ the linear spread √(gᵀPg).
GaussianTerm agm_gaussian_term(const std::array<double, 6>& g, const std::array<double, 36>& h,
                               const std::array<double, 36>& p, double d, double radius, double sigma);

// The possible impact of an approach with an impact radius (none without):
// ip_linear on the B-plane with the run's N × N covariance; the
// closest-approach Hessian (for a path that hits, the Hessian of the conic
// periapsis through its entry) and the distance's second-order moments with
// the state block; ip_second_order on the target plane. Ids, epoch and body
// fields as the linear estimate fills them; the mixture fields stay empty.
template <class J>
std::optional<PossibleImpact> higher_order_possible_impact(const DetectedCloseApproach<J>& ca,
                                                           std::span<const double> covariance,
                                                           const std::array<double, 36>& state_covariance,
                                                           const std::string& orbit_id,
                                                           const std::optional<std::string>& object_id);

// For each approach the filter keeps (d ≥ 1e-30), in order, its indicator
// (records.h; a fold when |det| < 1e-10·max(|λ₀|³, 1e-30), a cusp when the
// condition ratio exceeds 1e6) and, for a fold or cusp, a bifurcation record
// ("fold", "cusp" or "fold+cusp").
// Nothing when `enabled` is false.
template <class J>
void bifurcation_indicators(std::span<const DetectedCloseApproach<J>> approaches,
                            const std::optional<std::vector<coords::Origin>>& body_filter,
                            const std::string& orbit_id, const std::optional<std::string>& object_id, bool enabled,
                            std::vector<BifurcationIndicator>& indicators,
                            std::vector<integrators::PropagationRecord>& records);

}  // namespace korvanis::events
