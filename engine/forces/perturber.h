// The bodies that attract the integrated object: perturber nodes, their
// optional spherical-harmonic models, and the body catalogue.
//
// Units: GM in AU^3/day^2 (the GM table's values times its scale), distances in
// AU, epochs MJD TDB. A node is built once, placed into a `DynamicalSystem`
// (which gives it radii and a state slot) and never changed afterwards, so
// systems share nodes between threads without locks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "coords/frame.h"
#include "coords/origin.h"
#include "coords/transform_error.h"
#include "forces/build_error.h"
#include "kernels/bpc.h"
#include "kernels/gm_table.h"
#include "kernels/gravity.h"

namespace korvanis::forces {

inline constexpr std::size_t kMaxStateSlots = 32;

// A body rotation evaluated at each epoch (the Earth and the Moon read the
// orientation set; other bodies the IAU models).
struct BodyRotation {
  coords::Frame frame = coords::Frame::ICRF;
  coords::Origin body = coords::Origin::SolarSystemBarycenter;
  std::shared_ptr<const kernels::GravityField> field;
  std::uint64_t degree = 0;
  std::uint64_t order_limit = 0;
  std::shared_ptr<const kernels::BpcSet> orientation;  // null unless Earth or Moon
};

// A spin axis fixed in the integration frame.
struct FixedPole {
  coords::Frame frame = coords::Frame::ICRF;
  std::array<double, 3> pole{};  // unit vector
  std::shared_ptr<const kernels::GravityField> field;
  std::uint64_t degree = 0;
  std::uint64_t order_limit = 0;
};

using HarmonicsModel = std::variant<BodyRotation, FixedPole>;

struct PerturberNode {
  std::string name;
  std::vector<PerturberNode> satellites;
  std::optional<HarmonicsModel> harmonics;
  coords::Origin origin = coords::Origin::SolarSystemBarycenter;
  double gm = 0.0;             // AU^3/day^2
  double mean_distance = 0.0;  // AU
  double hill_radius = 0.0;    // AU; 0 until added to a system, +inf for the Sun
  double sphere_of_influence = 0.0;
  std::uint64_t state_slot = 0;  // row in the perturber-state cache, < kMaxStateSlots
};

// The sixteen perturbing asteroids of the Standard and Full tiers, in the order
// they are added to a system.
inline constexpr std::array<std::uint32_t, 16> kPerturbingAsteroids{1,  2,  3,  4,  7,   10,  15,  16,
                                                                    31, 52, 65, 87, 88, 107, 511, 704};

// Display name: "Sun", "Mars Barycenter", "Asteroid 1 (Ceres)", "Asteroid 5
// (Unknown)", "Observatory(703)" ("???" for a code that is not UTF-8).
using coords::fmt_perturber;

// Mean distance from the Sun (AU) of the catalogue: 0 for the barycentre, the
// Sun and observatories, 1.0 for the Earth and the Moon, 2.7 for an asteroid
// outside the sixteen.
double catalogue_mean_distance(const coords::Origin& origin);

// SPK (target, centre) pairs whose states, summed, place a body relative to the
// Solar-System barycentre: none for the barycentre, one for the Sun and the
// barycentres of Mars to Pluto, two otherwise (an observatory takes the Earth's).
struct NaifPair {
  std::int32_t target = 0;
  std::int32_t center = 0;
  bool operator==(const NaifPair&) const = default;
};
struct NaifChain {
  std::array<NaifPair, 2> pairs{};
  std::size_t count = 0;
  std::span<const NaifPair> view() const& { return {pairs.data(), count}; }
  std::span<const NaifPair> view() const&& = delete;  // would dangle
};
NaifChain body_chain(const coords::Origin& origin);

// A node for `origin` with its GM from the table (scaled to AU^3/day^2), its
// catalogue distance and display name; no satellites, no harmonics, radii and
// state slot 0. A body the table lacks is refused: "No GM for {name} (NAIF {id})",
// the id "none" for an observatory, which has no NAIF id.
std::expected<PerturberNode, BuildError> perturber_node_new(const coords::Origin& origin,
                                                            const kernels::GmTable& gm);

// Gives the node the slot `counter` and its satellites the next ones, depth
// first, advancing `counter`. A 33rd slot is an internal fault (the tiers use 27).
void assign_state_slots(PerturberNode& node, std::uint64_t& counter);

// The node's GM plus its satellites' tree GMs, left to right from -0.0.
double body_tree_total_gm(const PerturberNode& node);

// Same body: equal tags and, for an asteroid its number, for an observatory
// its three code bytes.
bool origins_match(const coords::Origin& a, const coords::Origin& b);

// The first node of the list matching `origin`; satellites are not searched.
const PerturberNode* find_top_level(std::span<const PerturberNode> nodes, const coords::Origin& origin);

// The five Lagrange points of a pair of bodies.
enum class LagrangePoint : std::uint8_t { L1 = 0, L2 = 1, L3 = 2, L4 = 3, L5 = 4 };

// "L1" to "L5".
std::string_view lagrange_point_label(LagrangePoint point);
// "{first}–{second} {label}" with the display names and an en dash, as events name a point.
std::string fmt_lagrange_point(const coords::Origin& first, const coords::Origin& second, LagrangePoint point);

}  // namespace korvanis::forces
