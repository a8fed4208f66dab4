// Body rotations of the spherical-harmonic gravity, cached per orbit: 16 slots
// chosen by the epoch, each holding the rotation of one node at one epoch. It
// lives in the orbit's force-evaluation workspace and is copied with it; only
// the orbit's own thread reads or writes it.
#pragma once

#include <array>
#include <cstdint>

namespace korvanis::forces {

struct HarmonicsRotationSlot {
  std::uint64_t epoch_key = 0;           // bit pattern of the epoch (MJD TDB)
  std::array<double, 9> rotation{};      // integration frame to body-fixed, row by row
  std::int32_t node_slot = -1;           // state slot of the node; -1 when empty
};

struct HarmonicsRotationCache {
  std::array<HarmonicsRotationSlot, 16> slots{};
};

}  // namespace korvanis::forces
