// Adaptive Gaussian mixture impact probability: when the distance of a close
// approach is too curved over the initial uncertainty for one Gaussian (its
// nonlinearity index above a threshold), the initial Gaussian is split in the
// functional vᵀx, v the dominant eigenvector of H·P (the direction the distance
// bends most per unit of spread), into components that keep the mixture's mean
// and covariance and whose own covariances stay positive semi-definite;
// each is propagated again on second-order jets, scored by its own
// second-order probability and split again while still too curved.
//
// The f components of a split sit at the f-point Gauss–Hermite nodes ξᵢ of the
// functional's spread with their weights wᵢ (Golub and Welsch 1969): means at
// ξᵢ/√2 standard deviations, each with the other half of the variance. The
// mixture then keeps the Gaussian's moments up to order 2f − 1, not only its
// mean and covariance, and its mass in any interval is the Gaussian's within
// 0.01 for three components and 0.001 for five. Equal weights at evenly
// spaced offsets tend to a uniform spread as f grows, and nodes that carry
// (f − 1)/f of the variance leave narrow components whose mass misses the
// Gaussian's by 0.03 to 0.04 for every f: a probability decided inside the
// spread (a path through the middle of the body) comes out far off.
//
// The re-propagation is the caller's: a component run takes the component
// mean and the end epoch and yields the run's close approaches (none when the
// run failed). The caller saves and restores whatever per-orbit state a run
// changes (the orbit's force parameters are cleared so that each component is a
// six-variable state problem).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "events/records.h"
#include "math/jet.h"
#include "propagation/readback.h"

namespace korvanis::propagation {

using CloseApproachJet2 = events::DetectedCloseApproach<math::Jet2<6>>;

struct MixtureSettings {
  double threshold = 0.0;
  std::uint64_t max_depth = 3;
  std::uint64_t components_per_split = 3;
};

// The initial-state Gaussian of the recursion (AU, AU/day).
struct MixtureState {
  double epoch = 0.0;  // MJD TDB
  coords::Origin origin = coords::Origin::SolarSystemBarycenter;
  std::array<double, 6> mean{};
  coords::Frame frame = coords::Frame::ICRF;
};

struct ComponentRunner {
  // The close approaches of a second-order run of the component from the
  // state's epoch to `t_end`; none when the run failed.
  std::function<std::optional<std::vector<CloseApproachJet2>>(const std::array<double, 6>& mean, double t_end)> run;
  // The body's state relative to the orbit's origin at t_ca, in the orbit's
  // frame; used only to fill mixture components.
  std::function<std::array<double, 6>(const coords::Origin& body, double t_ca)> body_state;
};

struct MixtureEstimate {
  double probability = 0.0;
  std::uint32_t leaves = 0;
};

// The possible impact of a component's close approach (none without an impact
// radius): the second-order estimate under P.
std::optional<events::PossibleImpact> agm_impact_probability_helper(const CloseApproachJet2& ca, const Stm& p,
                                                                    const std::string& orbit_id,
                                                                    const std::optional<std::string>& object_id);

// The recursion from depth `depth`; none when no estimate can be made (depth,
// threshold, no Hessian, non-finite input, no components). The sink, given at
// the top level, receives one component per top-level run that found the
// approach: its relative state plus the body's, with the covariance J Pᵢ Jᵀ.
std::optional<MixtureEstimate> impact_probability_agm(const events::PossibleImpact& parent, const MixtureState& state,
                                                      const Stm& p, const ComponentRunner& runner,
                                                      const MixtureSettings& settings, std::uint64_t depth,
                                                      std::vector<MixtureComponent>* sink);

// The nodes (ascending) and weights of the f-point Gauss–Hermite rule of the
// standard normal distribution: Σ wᵢ g(ξᵢ) = E g(x) for every polynomial g of
// degree up to 2f − 1. Nodes by bisection on the Sturm sequence of the
// rule's Jacobi matrix (off-diagonal √k), weights the Christoffel numbers
// 1/Σₖ pₖ(ξᵢ)² of the orthonormal Hermite polynomials; both made exactly
// symmetric about 0, the weights summing to 1. f = 0 gives nothing.
struct HermiteRule {
  std::vector<double> nodes;
  std::vector<double> weights;
};
HermiteRule gauss_hermite_rule(std::uint64_t f);

// Packed index of the unordered pair (i, j) in a lower triangle.
constexpr std::size_t triangular_pair_index(std::size_t i, std::size_t j) noexcept {
  const std::size_t hi = i > j ? i : j, lo = i > j ? j : i;
  return hi * (hi + 1) / 2 + lo;
}

}  // namespace korvanis::propagation
