// One orbit's force parameters and the plan that ties them to a force model.
//
// `OrbitParams` is what the orbit carries into the right-hand side: its
// Marsden, radiation-pressure and thrust blocks, the perturbers set aside for
// it, the current integration origin, and the jet variables of the solved
// parameters. `ForcePlan` is worked out from it and a `DynamicalSystem` once per
// orbit (and again when the excluded perturbers change), so that evaluations
// only look up what it settled: which bodies act, in which form, and the
// point-mass list of the relativistic correction. Coefficient values (A1-A3,
// DT, AMRAT, the Δv corrections) and the origin are read at every evaluation
// and may change between evaluations without a new plan.
//
// Excluded perturbers act on nothing: a body named there is dropped from the
// Newtonian sum, the indirect terms, the relativistic point-mass list (all of
// it when the Sun is excluded, whose field that correction is) and from the
// tree GM and "full" form of its parent when it is a satellite. An orbit that
// is itself one of the perturbers is integrated this way, and the object's own
// body can then never give a term that grows without bound as the two meet.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "coords/origin.h"
#include "forces/perturber.h"
#include "forces/system.h"
#include "orbits/params.h"

namespace korvanis::forces {

struct OrbitParams {
  // Jet variables of A1, A2, A3 when they are solved for.
  std::optional<std::array<std::uint32_t, 3>> non_grav_param_indices;
  // A direction (d1, d2, d3) in coefficient space: A_k carries partial d_k in
  // jet variable 0 (a one-parameter directional derivative).
  std::optional<std::array<double, 3>> non_grav_direction;
  std::optional<std::uint32_t> amrat_param_index;
  std::optional<std::uint32_t> dt_param_index;
  std::optional<orbits::NonGravParams> non_grav;
  std::optional<orbits::SRPForceParams> srp;
  std::vector<coords::Origin> excluded_perturbers;
  // Jet variables of the x, y, z components of Δv correction k.
  std::vector<std::array<std::uint32_t, 3>> thrust_param_indices;
  std::optional<orbits::ThrustParams> thrust;
  // The integration origin in force; none: the Solar-System barycentre.
  std::optional<coords::Origin> origin;
  // Carried for the propagation's own use; the right-hand side never reads it.
  std::optional<orbits::WideCrossCovariance> wide_cross_covariance;

  bool operator==(const OrbitParams&) const = default;
};

// Why an orbit's parameters cannot be integrated.
struct OrbitParamsError {
  enum class Kind : std::uint8_t {
    NonGravIndicesAndDirection = 0,  // both set
    InvalidThrust = 1,               // ThrustParams::validate refused; `detail` is its text
  };
  Kind kind = Kind::NonGravIndicesAndDirection;
  std::string detail;

  // "OrbitParams sets both non_grav_param_indices and non_grav_direction; ..." or
  // "invalid ThrustParams: {detail}".
  std::string to_string() const;
  bool operator==(const OrbitParamsError&) const = default;
};

// How a top-level node acts on the object:
// - Excluded: not at all;
// - Point: its tree GM at its position, at every distance (no satellites, no
//   harmonics);
// - Full: its own GM, harmonics and satellites at every distance (an infinite
//   Hill radius, or a satellite heavier than 1% of it);
// - HillAtNode / HillAtCentre: full within one Hill radius of its position
//   (HillAtCentre: of the GM-weighted centre of it and its satellites), its tree
//   GM there beyond three, a smooth blend between.
enum class NodeForm : std::uint8_t { Excluded, Point, Full, HillAtNode, HillAtCentre };

struct PlannedNode {
  const PerturberNode* node = nullptr;  // the system's, or a copy without its excluded satellites
  double tree_gm = 0.0;                 // of `node`
  NodeForm form = NodeForm::Excluded;
};

struct ForcePlan {
  const DynamicalSystem* system = nullptr;
  // Entry i belongs to system->perturbers[i].
  std::array<PlannedNode, kMaxStateSlots> nodes{};
  std::size_t node_count = 0;
  // The relativistic correction's point masses: the Sun first, then the other
  // acting top-level nodes in order, each with its tree GM.
  std::array<GmListEntry, kMaxStateSlots> point_masses{};
  std::size_t point_mass_count = 0;
  // The first Sun node (excluded or not: the non-gravitational terms need its
  // state), by index into system->perturbers; -1 when there is none.
  std::ptrdiff_t sun = -1;
  double sun_tree_gm = 0.0;
  std::uint32_t excluded_slots = 0;  // bit k: the body in state slot k is excluded
  // Bit k: an evaluation reads the velocity of the body in state slot k (the
  // Sun's for the relativistic and Marsden terms, the thrust arcs' central
  // bodies'); the origin's is added when one is in force.
  std::uint32_t velocities = 0;
  // What the plan was made from, checked at each evaluation.
  std::size_t excluded_count = 0;
  std::size_t arc_count = 0;
  // Unique to each plan_forces result (copies share it): the key of the
  // per-epoch values that evaluations keep in the workspace.
  std::uint64_t id = 0;
  // Owns the copies that `nodes` may point to.
  std::shared_ptr<const std::vector<PerturberNode>> trimmed;

  bool excludes_slot(std::uint64_t slot) const { return slot < 32 && ((excluded_slots >> slot) & 1u) != 0; }
};

// Checks the parameters (A1-A3 either as variables or along a direction, not
// both; `ThrustParams::validate`) and plans them against `system`. Allocates
// only for a node whose satellite is excluded.
std::expected<ForcePlan, OrbitParamsError> plan_forces(const DynamicalSystem& system, const OrbitParams& params);

// Whether `origin` matches an entry of the excluded perturbers.
bool is_excluded(const OrbitParams& params, const coords::Origin& origin);

// The scalar of a force parameter: a constant, or with `index` the jet
// variable of that index. An index at or above the jet's width is an internal
// fault.
template <class S>
S parameter_scalar(double value, const std::optional<std::uint32_t>& index) {
  if constexpr (std::is_same_v<S, double>) {
    return value;
  } else {
    return index ? S::variable(value, static_cast<int>(*index)) : S(value);
  }
}

}  // namespace korvanis::forces
