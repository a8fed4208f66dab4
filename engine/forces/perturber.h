// The bodies that attract the integrated object: perturber nodes, their
// optional spherical-harmonic models, and the body catalogue.
//
// Units: GM in AU^3/day^2 (the GM table's values times its scale), distances in
// AU, epochs MJD TDB. A node is built once, placed into a `DynamicalSystem`
// (which gives it radii and a state slot) and never changed afterwards, so
// systems share nodes between threads without locks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "coords/frame.h"
#include "coords/origin.h"
#include "kernels/bpc.h"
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

}  // namespace korvanis::forces
