/*
 * Holds the catalogue facts about bodies and the small operations on node trees that building a
 * force model and planning an orbit rely on. perturber_node_new makes a bare node; once its
 * satellites are attached, assign_state_slots numbers the tree, parent first, and
 * body_tree_total_gm adds up the GMs in that same order. origins_match decides whether two origins
 * are one body, and find_top_level searches with it. Nothing is remembered between calls: the slot
 * counter belongs to the caller, who passes the same one for each top-level node so that slots do
 * not repeat.
 */
#include "forces/perturber.h"

#include "text/fault.h"
#include "text/format.h"

namespace korvanis::forces {

using coords::Origin;
using coords::OriginTag;

namespace {

struct AsteroidDistance {
  std::uint32_t number;
  double a;
};

// Rounded semi-major axes (AU) of the sixteen; they only size the Hill spheres.
constexpr std::array<AsteroidDistance, 16> kAsteroidDistances{{
    {1, 2.769},   {2, 2.773},  {3, 2.669},  {4, 2.362},  {7, 2.386},   {10, 2.4},    {15, 2.644},  {16, 2.921},
    {31, 2.568},  {52, 3.151}, {65, 3.141}, {87, 2.767}, {88, 2.588},  {107, 3.015}, {511, 2.638}, {704, 3.064},
}};

}  // namespace

double catalogue_mean_distance(const Origin& origin) {
  switch (origin.tag()) {
    case OriginTag::SolarSystemBarycenter:
    case OriginTag::Sun:
    case OriginTag::Observatory:
      return 0.0;
    case OriginTag::Mercury: return 0.3871;
    case OriginTag::Venus: return 0.7233;
    case OriginTag::Earth:
    case OriginTag::Moon:
      return 1.0;
    case OriginTag::MarsBarycenter: return 1.5237;
    case OriginTag::JupiterBarycenter: return 5.2034;
    case OriginTag::SaturnBarycenter: return 9.5371;
    case OriginTag::UranusBarycenter: return 19.1913;
    case OriginTag::NeptuneBarycenter: return 30.069;
    case OriginTag::PlutoBarycenter: return 39.482;
    case OriginTag::Asteroid:
      for (const AsteroidDistance& d : kAsteroidDistances) {
        if (d.number == origin.asteroid_number()) return d.a;
      }
      return 2.7;
  }
  // A tag that no case names ends here and counts as distance 0.
  return 0.0;
}

NaifChain body_chain(const Origin& origin) {
  // The second pair of a one-pair chain stays {0, 0}; view() hides it because it spans only
  // `count` pairs.
  auto one = [](std::int32_t t, std::int32_t c) { return NaifChain{{NaifPair{t, c}, NaifPair{}}, 1}; };
  auto two = [](std::int32_t t1, std::int32_t c1, std::int32_t t2, std::int32_t c2) {
    return NaifChain{{NaifPair{t1, c1}, NaifPair{t2, c2}}, 2};
  };
  // Each chain runs from the body inward, and the second pair's target is the first pair's centre.
  // The Moon is 301 about 3 plus 3 about 0; the Earth shares that last pair, so the state cache
  // needs to evaluate it only once.
  switch (origin.tag()) {
    case OriginTag::SolarSystemBarycenter: return NaifChain{};
    case OriginTag::Sun: return one(10, 0);
    case OriginTag::Mercury: return two(199, 1, 1, 0);
    case OriginTag::Venus: return two(299, 2, 2, 0);
    case OriginTag::Earth:
    case OriginTag::Observatory:
      return two(399, 3, 3, 0);
    case OriginTag::Moon: return two(301, 3, 3, 0);
    case OriginTag::MarsBarycenter: return one(4, 0);
    case OriginTag::JupiterBarycenter: return one(5, 0);
    case OriginTag::SaturnBarycenter: return one(6, 0);
    case OriginTag::UranusBarycenter: return one(7, 0);
    case OriginTag::NeptuneBarycenter: return one(8, 0);
    case OriginTag::PlutoBarycenter: return one(9, 0);
    case OriginTag::Asteroid:
      // Asteroid 4 becomes target 2000004 about the Sun (10), followed by the Sun's own pair.
      return two(static_cast<std::int32_t>(2000000 + origin.asteroid_number()), 10, 10, 0);
  }
  return NaifChain{};
}

std::expected<PerturberNode, BuildError> perturber_node_new(const Origin& origin, const kernels::GmTable& gm) {
  const std::optional<std::int32_t> id = origin.try_naif_id();
  // An origin without a NAIF id skips the table and ends in the same refusal as a body that the
  // table lacks.
  const std::optional<double> value = id ? gm.get(*id) : std::nullopt;
  std::string name = fmt_perturber(origin);
  if (!value) {
    return std::unexpected(
        BuildError{text::fill("No GM for {} (NAIF {})", name, id ? text::integer(*id) : std::string("none"))});
  }
  PerturberNode node;
  node.name = std::move(name);
  node.origin = origin;
  node.gm = *value;
  node.mean_distance = catalogue_mean_distance(origin);
  return node;
}

// The limit is tested before each slot is given, satellites included. Starting at counter 3, a
// node with two childless satellites takes 3, they take 4 and 5, and the counter is left at 6.
void assign_state_slots(PerturberNode& node, std::uint64_t& counter) {
  if (counter >= kMaxStateSlots) {
    fault(text::fill("Too many bodies for cache (max 32), body '{}' at index {}", node.name, text::integer(counter)));
  }
  node.state_slot = counter++;
  for (PerturberNode& satellite : node.satellites) assign_state_slots(satellite, counter);
}

double body_tree_total_gm(const PerturberNode& node) {
  // Adding to -0.0 returns the other operand unchanged, even a GM of -0.0, which a start from +0.0
  // would turn into +0.0. The order of the additions is part of the result, because each one
  // rounds.
  double total = -0.0;
  total += node.gm;
  for (const PerturberNode& satellite : node.satellites) total += body_tree_total_gm(satellite);
  return total;
}

bool origins_match(const Origin& a, const Origin& b) {
  if (a.tag() != b.tag()) return false;
  if (a.tag() == OriginTag::Asteroid) return a.asteroid_number() == b.asteroid_number();
  if (a.tag() == OriginTag::Observatory) return a.observatory_code() == b.observatory_code();
  return true;
}

// The pointer leads into the caller's list and is good only as long as that list stays put. Where
// two nodes match, the earlier one wins.
const PerturberNode* find_top_level(std::span<const PerturberNode> nodes, const Origin& origin) {
  for (const PerturberNode& node : nodes) {
    if (origins_match(node.origin, origin)) return &node;
  }
  return nullptr;
}

std::string_view lagrange_point_label(LagrangePoint point) {
  static constexpr std::array<std::string_view, 5> kLabels{"L1", "L2", "L3", "L4", "L5"};
  const auto k = static_cast<std::size_t>(point);
  // A scoped enum can hold any value of its byte, so the index is tested before the table is read.
  if (k >= kLabels.size()) fault("Lagrange point index " + text::integer(k) + " out of range 0-4");
  return kLabels[k];
}

std::string fmt_lagrange_point(const Origin& first, const Origin& second, LagrangePoint point) {
  return text::fill("{}\u2013{} {}", fmt_perturber(first), fmt_perturber(second), lagrange_point_label(point));
}

}  // namespace korvanis::forces
