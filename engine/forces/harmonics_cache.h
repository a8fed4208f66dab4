// The per-orbit cache of body rotations that spherical-harmonic gravity keeps
// between force evaluations. Fully associative, 16 slots filled in turn: a
// slot belongs to one (epoch, node) pair at a time, a hit needs both, and a
// miss overwrites the slot filled longest ago. Lookups run newest first. The
// eight stage epochs of an integration step thus stay cached through its
// iterations for every node with a body rotation of the Standard tier, where a
// slot chosen by the epoch alone lets two stages evict each other.
// It lives first in every `ForceEvalWorkspace` and is copied with it, so each
// orbit has its own and nothing is shared between threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvanis::forces {

struct HarmonicsRotationSlot {
  std::uint64_t epoch_key = 0;      // bit pattern of the epoch (MJD TDB double)
  std::array<double, 9> rotation{};  // integration frame -> body-fixed, row by row
  std::int32_t node_slot = -1;       // state slot of the node; -1 marks an empty slot
};

// What every evaluation needs of a field up to a degree and order limit: the
// highest order in use (a scan of the coefficients finds it) and the radius
// and scale in AU units (three divisions). A few entries filled in turn, keyed
// by the field's address (fields never change).
struct HarmonicsOrderMemo {
  const void* field = nullptr;
  std::uint64_t degree = 0;
  std::uint64_t limit = 0;
  std::uint64_t order = 0;
  double radius_au = 0.0;
  double scale = 0.0;
};

// The rotation of a fixed-pole model, which depends on its pole alone: formed
// once per orbit (a few trigonometric calls), not at every evaluation. Keyed
// by the pole's components; an empty entry has no pole.
struct HarmonicsFixedPoleMemo {
  bool filled = false;
  std::array<double, 3> pole{};
  std::array<double, 9> rotation{};
};

struct HarmonicsRotationCache {
  static constexpr std::size_t kSlots = 16;
  std::array<HarmonicsRotationSlot, kSlots> slots{};
  std::size_t next = 0;  // the slot the next miss fills
  static constexpr std::size_t kFixedPoleSlots = 4;
  std::array<HarmonicsFixedPoleMemo, kFixedPoleSlots> fixed_poles{};
  std::size_t next_fixed_pole = 0;
  static constexpr std::size_t kOrderSlots = 4;
  std::array<HarmonicsOrderMemo, kOrderSlots> orders{};
  std::size_t next_order = 0;
  // The V and W triangles of the field recursion on second- and third-order
  // jets (2 × 78 jets of 1,768 bytes to degree 10 over nine variables, far
  // beyond a worker's stack): grown by the first such evaluation of an orbit
  // and reused by every later one.
  std::vector<double> triangles;
};

}  // namespace korvanis::forces
