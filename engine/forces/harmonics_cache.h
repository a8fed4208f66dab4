// The per-orbit cache of body rotations that spherical-harmonic gravity keeps
// between force evaluations. Direct-mapped, 16 slots: a slot belongs to one
// (epoch, node) pair at a time and a later pair that maps to it replaces it.
// It lives first in every `ForceEvalWorkspace` and is copied with it, so each
// orbit has its own and nothing is shared between threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace korvanis::forces {

struct HarmonicsRotationSlot {
  std::uint64_t epoch_key = 0;      // bit pattern of the epoch (MJD TDB double)
  std::array<double, 9> rotation{};  // integration frame -> body-fixed, row by row
  std::int32_t node_slot = -1;       // state slot of the node; -1 marks an empty slot
};

struct HarmonicsRotationCache {
  static constexpr std::size_t kSlots = 16;
  std::array<HarmonicsRotationSlot, kSlots> slots{};
};

}  // namespace korvanis::forces
