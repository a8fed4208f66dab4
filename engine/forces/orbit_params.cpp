/*
 * Settles, once for an orbit, which bodies act on it and in which form, so that evaluations only
 * look the answers up. plan_forces refuses bad parameters first, then walks the top-level nodes
 * twice: the first pass marks excluded slots and counts the nodes that need a trimmed copy, the
 * second fills the planned nodes. The point-mass list and the velocity mask come last, because
 * they read the Sun index and the forms of the second pass. The plan points into the system's node
 * list, so the system must outlive it and that list must not be moved or resized.
 */
#include "forces/orbit_params.h"

#include <atomic>
#include <cmath>
#include <utility>

#include "text/fault.h"
#include "text/format.h"

namespace korvanis::forces {

using coords::Origin;

std::string OrbitParamsError::to_string() const {
  switch (kind) {
    case Kind::NonGravIndicesAndDirection:
      return "OrbitParams sets both non_grav_param_indices and non_grav_direction; a coefficient cannot be an "
             "independent jet parameter and a function of a directional parameter at the same time. Use indices "
             "for a wide STM, direction for a one-parameter directional derivative.";
    case Kind::InvalidThrust:
      return "invalid ThrustParams: " + detail;
  }
  // Both enumerators return above, so only a value outside the enumeration gets here.
  fault("orbit parameter error kind " + text::integer(static_cast<int>(kind)) + " out of range");
}

bool is_excluded(const OrbitParams& params, const Origin& origin) {
  for (const Origin& e : params.excluded_perturbers) {
    if (origins_match(e, origin)) return true;
  }
  return false;
}

namespace {

// Searches the satellites at every depth but not the node itself, which the caller tests with
// is_excluded. A true result means that the node needs a copy from without_excluded.
bool has_excluded_satellite(const OrbitParams& params, const PerturberNode& node) {
  for (const PerturberNode& s : node.satellites) {
    if (is_excluded(params, s.origin) || has_excluded_satellite(params, s)) return true;
  }
  return false;
}

// The node with every excluded satellite (and its own satellites) removed.
PerturberNode without_excluded(const OrbitParams& params, const PerturberNode& node) {
  // The copy keeps the node's own GM, harmonics, Hill radius and state slot; only the list of
  // satellites is rebuilt, in its old order.
  PerturberNode copy = node;
  copy.satellites.clear();
  for (const PerturberNode& s : node.satellites) {
    if (!is_excluded(params, s.origin)) copy.satellites.push_back(without_excluded(params, s));
  }
  return copy;
}

// Exclusion is handed down: once a node is excluded, its whole subtree gets its bits set, whether
// or not the satellites are listed. An excluded node in slot 3 with a satellite in slot 4 adds 8
// and 16 to the mask.
void mark_excluded(const OrbitParams& params, const PerturberNode& node, bool parent_excluded, std::uint32_t& mask) {
  const bool excluded = parent_excluded || is_excluded(params, node.origin);
  if (excluded) {
    if (node.state_slot >= kMaxStateSlots) fault("state slot " + text::integer(node.state_slot) + " out of range 0-31");
    mask |= std::uint32_t{1} << node.state_slot;
  }
  for (const PerturberNode& s : node.satellites) mark_excluded(params, s, excluded, mask);
}

NodeForm form_of(const PerturberNode& node) {
  const bool infinite_hill = std::isinf(node.hill_radius);
  if (!node.satellites.empty()) {
    if (infinite_hill) return NodeForm::Full;
    // The heaviest satellite against the node's own GM; NaN ratios are ignored.
    double q = 0.0;
    bool any = false;
    for (const PerturberNode& s : node.satellites) {
      // With a node GM of 1, satellites of 0.005 and 0.012 give q = 0.012 and so Full, while 0.005
      // alone gives HillAtCentre. A ratio of exactly 0.01 still counts as light.
      const double ratio = s.gm / node.gm;
      if (std::isnan(ratio)) continue;
      q = any ? std::max(q, ratio) : ratio;
      any = true;
    }
    if (any && q > 0.01) return NodeForm::Full;
    return NodeForm::HillAtCentre;
  }
  if (!node.harmonics) return NodeForm::Point;
  if (infinite_hill) return NodeForm::Full;
  return NodeForm::HillAtNode;
}

}  // namespace

std::expected<ForcePlan, OrbitParamsError> plan_forces(const DynamicalSystem& system, const OrbitParams& params) {
  if (params.non_grav_param_indices && params.non_grav_direction) {
    return std::unexpected(OrbitParamsError{OrbitParamsError::Kind::NonGravIndicesAndDirection, {}});
  }
  if (params.thrust) {
    if (auto ok = params.thrust->validate(); !ok) {
      return std::unexpected(OrbitParamsError{OrbitParamsError::Kind::InvalidThrust, std::move(ok.error())});
    }
  }
  // The plan's node and point-mass arrays have kMaxStateSlots entries, so a longer list would be
  // written past their end.
  if (system.perturbers.size() > kMaxStateSlots) {
    fault("more than 32 top-level perturbers (" + text::integer(system.perturbers.size()) + ")");
  }

  ForcePlan plan;
  plan.system = &system;
  plan.node_count = system.perturbers.size();
  plan.excluded_count = params.excluded_perturbers.size();
  plan.arc_count = params.thrust ? params.thrust->arcs.size() : 0;

  std::size_t trimmed_count = 0;
  for (const PerturberNode& node : system.perturbers) {
    mark_excluded(params, node, false, plan.excluded_slots);
    // An excluded node is not counted, because the second pass leaves it before making a copy. The
    // count has to match the number of copies pushed there, or the reserve below would not keep
    // their addresses fixed.
    if (!is_excluded(params, node.origin) && has_excluded_satellite(params, node)) ++trimmed_count;
  }
  std::vector<PerturberNode> trimmed;
  trimmed.reserve(trimmed_count);  // addresses stay put while the plan points at them

  for (std::size_t i = 0; i < system.perturbers.size(); ++i) {
    const PerturberNode& node = system.perturbers[i];
    if (node.state_slot >= kMaxStateSlots) fault("state slot " + text::integer(node.state_slot) + " out of range 0-31");
    for (const PerturberNode& s : node.satellites) {
      if (s.state_slot >= kMaxStateSlots) fault("state slot " + text::integer(s.state_slot) + " out of range 0-31");
    }
    PlannedNode& p = plan.nodes[i];
    // This comes before the exclusion test, so that an excluded Sun still leaves its index and GM
    // in the plan. The GM is that of the untrimmed tree, and a second Sun node changes neither
    // value.
    if (origins_match(node.origin, Origin::Sun) && plan.sun < 0) {
      plan.sun = static_cast<std::ptrdiff_t>(i);
      plan.sun_tree_gm = body_tree_total_gm(node);
    }
    if (is_excluded(params, node.origin)) {
      p = PlannedNode{&node, body_tree_total_gm(node), NodeForm::Excluded};
      continue;
    }
    const PerturberNode* acting = &node;
    if (has_excluded_satellite(params, node)) {
      trimmed.push_back(without_excluded(params, node));
      acting = &trimmed.back();
    }
    // Both the GM and the form are those of the acting node: once its only heavy satellite is
    // trimmed away, a node that was Full can become Point or HillAtNode.
    p = PlannedNode{acting, body_tree_total_gm(*acting), form_of(*acting)};
  }

  // The relativistic list is the Sun's field: none when the Sun is set aside.
  if (plan.sun >= 0 && plan.nodes[static_cast<std::size_t>(plan.sun)].form != NodeForm::Excluded) {
    auto push = [&](const PlannedNode& p) {
      plan.point_masses[plan.point_mass_count++] = GmListEntry{p.node->state_slot, p.tree_gm};
    };
    push(plan.nodes[static_cast<std::size_t>(plan.sun)]);
    for (std::size_t i = 0; i < plan.node_count; ++i) {
      if (static_cast<std::ptrdiff_t>(i) != plan.sun && plan.nodes[i].form != NodeForm::Excluded) push(plan.nodes[i]);
    }
  }
  // The shift needs a slot below 32; the second pass has checked that for each top-level node, and
  // only those are passed in here.
  const auto bit = [](std::uint64_t slot) { return std::uint32_t{1} << slot; };
  if (plan.sun >= 0 && (system.relativistic || params.non_grav)) {
    plan.velocities |= bit(system.perturbers[static_cast<std::size_t>(plan.sun)].state_slot);
  }
  if (params.thrust) {
    for (const orbits::ThrustArc& arc : params.thrust->arcs) {
      // A central body that is not a top-level node adds no bit, and arcs that share a body set
      // the same one.
      if (const PerturberNode* body = find_top_level(system.perturbers, arc.central_body)) {
        plan.velocities |= bit(body->state_slot);
      }
    }
  }
  // Moving a vector hands over its buffer, so the pointers already stored in the plan's nodes stay
  // valid. Copies of the plan share this owner.
  plan.trimmed = std::make_shared<const std::vector<PerturberNode>>(std::move(trimmed));
  // Ids start at 1, so the 0 written into a refilled epoch slot matches no plan made here. Relaxed
  // order is enough, since only the uniqueness of the number matters and no other data is
  // published through it.
  static std::atomic<std::uint64_t> next_id{1};
  plan.id = next_id.fetch_add(1, std::memory_order_relaxed);
  return plan;
}

}  // namespace korvanis::forces
