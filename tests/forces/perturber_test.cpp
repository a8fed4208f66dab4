// The body catalogue, perturber nodes, state slots, tree GMs and origin matching.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "forces/perturber.h"
#include "text/fault.h"

namespace korvanis::forces {
namespace {

using coords::Origin;

// A chain is read as (target, center) pairs in which the center of one pair is the target of the
// next, until 0 is reached: the Moon goes 301 to 3, then 3 to 0. The barycenter is already at 0,
// so its chain is empty. An asteroid's id is 2000000 plus its number and hangs from the Sun, 10,
// while an observatory takes the Earth's chain.
TEST(PerturberCatalogue, NamesDistancesAndChainsByBody) {
  struct Case {
    Origin origin;
    std::string name;
    double a;
    std::vector<NaifPair> chain;
  };
  const std::vector<Case> cases = {
      {Origin::SolarSystemBarycenter, "Solar System Barycenter", 0.0, {}},
      {Origin::Sun, "Sun", 0.0, {{10, 0}}},
      {Origin::Mercury, "Mercury", 0.3871, {{199, 1}, {1, 0}}},
      {Origin::Venus, "Venus", 0.7233, {{299, 2}, {2, 0}}},
      {Origin::Earth, "Earth", 1.0, {{399, 3}, {3, 0}}},
      {Origin::Moon, "Moon", 1.0, {{301, 3}, {3, 0}}},
      {Origin::MarsBarycenter, "Mars Barycenter", 1.5237, {{4, 0}}},
      {Origin::JupiterBarycenter, "Jupiter Barycenter", 5.2034, {{5, 0}}},
      {Origin::SaturnBarycenter, "Saturn Barycenter", 9.5371, {{6, 0}}},
      {Origin::UranusBarycenter, "Uranus Barycenter", 19.1913, {{7, 0}}},
      {Origin::NeptuneBarycenter, "Neptune Barycenter", 30.069, {{8, 0}}},
      {Origin::PlutoBarycenter, "Pluto Barycenter", 39.482, {{9, 0}}},
      {Origin::asteroid(1), "Asteroid 1 (Ceres)", 2.769, {{2000001, 10}, {10, 0}}},
      {Origin::asteroid(10), "Asteroid 10 (Hygiea)", 2.4, {{2000010, 10}, {10, 0}}},
      {Origin::asteroid(704), "Asteroid 704 (Interamnia)", 3.064, {{2000704, 10}, {10, 0}}},
      {Origin::asteroid(5), "Asteroid 5 (Unknown)", 2.7, {{2000005, 10}, {10, 0}}},
      {Origin::observatory("703"), "Observatory(703)", 0.0, {{399, 3}, {3, 0}}},
      {Origin::observatory(Origin::Code{0xff, 'A', 'B'}), "Observatory(\?\?\?)", 0.0, {{399, 3}, {3, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fmt_perturber(c.origin), c.name);
    EXPECT_EQ(catalogue_mean_distance(c.origin), c.a);
    const NaifChain chain = body_chain(c.origin);
    EXPECT_EQ(std::vector<NaifPair>(chain.view().begin(), chain.view().end()), c.chain);
  }
}

// The table is keyed by NAIF id and holds unscaled GMs together with the factor, so the node's GM
// is their product. Satellites, harmonics, both radii and the state slot stay at their empty or
// zero values here; the slot is given later by assign_state_slots.
TEST(PerturberNode, TakesItsGmFromTheTableScaledToAuPerDay) {
  const kernels::GmTable table({{10, 132712440017.987}, {2000005, 0.5}}, kernels::kGmScaleAuDay);
  auto sun = perturber_node_new(Origin::Sun, table);
  ASSERT_TRUE(sun) << sun.error().message;
  EXPECT_EQ(sun->name, "Sun");
  // Exact equality holds because both sides are one multiplication of the same two doubles;
  // scaling in several steps could change the last bit.
  EXPECT_EQ(sun->gm, 132712440017.987 * kernels::kGmScaleAuDay);
  EXPECT_EQ(sun->mean_distance, 0.0);
  EXPECT_TRUE(sun->satellites.empty());
  EXPECT_FALSE(sun->harmonics);
  EXPECT_EQ(sun->hill_radius, 0.0);
  EXPECT_EQ(sun->sphere_of_influence, 0.0);
  EXPECT_EQ(sun->state_slot, 0u);

  auto unknown = perturber_node_new(Origin::asteroid(5), table);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->name, "Asteroid 5 (Unknown)");
  EXPECT_EQ(unknown->mean_distance, 2.7);
  EXPECT_EQ(unknown->gm, 0.5 * kernels::kGmScaleAuDay);
}

// The table does hold 399, yet the observatory is refused with "NAIF none": sharing the Earth's
// chain does not lend it the Earth's GM.
TEST(PerturberNode, ABodyWithoutGmIsRefused) {
  const kernels::GmTable table({{10, 1.0}, {399, 1.0}}, kernels::kGmScaleAuDay);
  const std::vector<std::pair<Origin, std::string>> cases = {
      {Origin::observatory("703"), "No GM for Observatory(703) (NAIF none)"},
      {Origin::asteroid(10), "No GM for Asteroid 10 (Hygiea) (NAIF 2000010)"},
      {Origin::MarsBarycenter, "No GM for Mars Barycenter (NAIF 4)"},
      {Origin::Moon, "No GM for Moon (NAIF 301)"},
  };
  for (const auto& [origin, text] : cases) {
    auto node = perturber_node_new(origin, table);
    ASSERT_FALSE(node) << text;
    EXPECT_EQ(node.error().message, text);
  }
}

// Builds a node by hand, past the catalogue and the GM table, so that trees can have any shape,
// name or GM.
PerturberNode named(std::string name, Origin origin, double gm = 1.0) {
  PerturberNode n;
  n.name = std::move(name);
  n.origin = origin;
  n.gm = gm;
  return n;
}

TEST(StateSlots, GoToTheNodeThenItsSatellitesDepthFirst) {
  PerturberNode earth = named("Earth", Origin::Earth);
  earth.satellites.push_back(named("Moon", Origin::Moon));
  // The counter is the next free slot, read and advanced by the call: from 3, the Earth takes 3,
  // the Moon 4, and 5 is left for the next tree.
  std::uint64_t counter = 3;
  assign_state_slots(earth, counter);
  EXPECT_EQ(earth.state_slot, 3u);
  EXPECT_EQ(earth.satellites[0].state_slot, 4u);
  EXPECT_EQ(counter, 5u);

  // Here the order matters: c, below b, must take 2 before b's sibling d takes 3. A breadth-first
  // walk would swap the two. c has to be attached before b is moved into a.
  PerturberNode a = named("a", Origin::asteroid(100));
  PerturberNode b = named("b", Origin::asteroid(101));
  b.satellites.push_back(named("c", Origin::asteroid(102)));
  a.satellites.push_back(std::move(b));
  a.satellites.push_back(named("d", Origin::asteroid(103)));
  counter = 0;
  assign_state_slots(a, counter);
  EXPECT_EQ(a.state_slot, 0u);
  EXPECT_EQ(a.satellites[0].state_slot, 1u);
  EXPECT_EQ(a.satellites[0].satellites[0].state_slot, 2u);
  EXPECT_EQ(a.satellites[1].state_slot, 3u);
}

TEST(StateSlots, AThirtyThirdSlotIsAFault) {
  PerturberNode earth = named("Earth", Origin::Earth);
  earth.satellites.push_back(named("Moon", Origin::Moon));
  // Slots run from 0 to 31. The Earth takes the last one, and the Moon would need 32, so the fault
  // names the Moon and not the root.
  std::uint64_t counter = 31;
  try {
    assign_state_slots(earth, counter);
    FAIL() << "no fault";
  } catch (const InternalFault& f) {
    EXPECT_STREQ(f.what(), "Too many bodies for cache (max 32), body 'Moon' at index 32");
  }
}

TEST(TreeGm, SumsTheNodeAndItsSatellitesInOrder) {
  EXPECT_EQ(body_tree_total_gm(named("Sun", Origin::Sun, 2.9591220828559093e-4)), 2.9591220828559093e-4);
  // A leaf must return its own GM untouched. A sum started from 0.0 would give 0.0 + -0.0 = +0.0
  // and lose the sign.
  EXPECT_TRUE(std::signbit(body_tree_total_gm(named("x", Origin::Sun, -0.0))));
  PerturberNode earth = named("Earth", Origin::Earth, 8.887692446e-10);
  earth.satellites.push_back(named("Moon", Origin::Moon, 1.093189565e-11));
  earth.satellites[0].satellites.push_back(named("m", Origin::asteroid(9), 1e-20));
  // The brackets follow the recursion: the Moon's subtree is summed first and then added to the
  // Earth. Floating-point addition is not associative, so another grouping might differ in the
  // last bit.
  EXPECT_EQ(body_tree_total_gm(earth), 8.887692446e-10 + (1.093189565e-11 + 1e-20));
}

TEST(OriginMatching, FindsTheFirstTopLevelNodeOnly) {
  std::vector<PerturberNode> nodes;
  for (std::uint32_t n : kPerturbingAsteroids) nodes.push_back(named(fmt_perturber(Origin::asteroid(n)), Origin::asteroid(n)));
  const PerturberNode* iris = find_top_level(nodes, Origin::asteroid(7));
  ASSERT_NE(iris, nullptr);
  EXPECT_EQ(iris->name, "Asteroid 7 (Iris)");
  EXPECT_EQ(find_top_level(nodes, Origin::asteroid(8)), nullptr);

  PerturberNode earth = named("Earth", Origin::Earth);
  earth.satellites.push_back(named("Moon", Origin::Moon));
  nodes = {named("first 568", Origin::observatory("568")), named("second 568", Origin::observatory("568")),
           std::move(earth)};
  // The Moon is in the list, but as a satellite of the Earth, and the search does not descend. Of
  // the two nodes for 568 the earlier one wins.
  EXPECT_EQ(find_top_level(nodes, Origin::Moon), nullptr);
  EXPECT_EQ(find_top_level(nodes, Origin::observatory("568"))->name, "first 568");
  EXPECT_EQ(find_top_level(nodes, Origin::observatory("F51")), nullptr);
  EXPECT_TRUE(origins_match(Origin::asteroid(4), Origin::asteroid(4)));
  EXPECT_FALSE(origins_match(Origin::asteroid(4), Origin::asteroid(5)));
  EXPECT_FALSE(origins_match(Origin::Earth, Origin::observatory("500")));
}

TEST(LagrangePoints, LabelsAndEventNames) {
  EXPECT_EQ(lagrange_point_label(LagrangePoint::L1), "L1");
  EXPECT_EQ(lagrange_point_label(LagrangePoint::L5), "L5");
  EXPECT_EQ(fmt_lagrange_point(Origin::Sun, Origin::Earth, LagrangePoint::L2), "Sun\u2013Earth L2");
  EXPECT_EQ(fmt_lagrange_point(Origin::JupiterBarycenter, Origin::asteroid(1), LagrangePoint::L4),
            "Jupiter Barycenter\u2013Asteroid 1 (Ceres) L4");
}

}  // namespace
}  // namespace korvanis::forces
