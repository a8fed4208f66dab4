// The per-orbit evaluation workspace: the harmonics rotation cache and the
// perturber-state cache (the Chebyshev records of every SPK pair the bodies
// need, and a ring of the 16 latest epochs with every body's state).
//
// Ownership: a `DynamicalSystem` holds one in its initial state as a template;
// each orbit copies it (one allocation) and only that copy is ever written, by
// the one thread integrating the orbit. Eviction: records are replaced when an
// epoch leaves their interval; epoch slots are reused in ring order, so a slot
// index stays valid until 16 further distinct epochs have been filled.
//
// Sizes are fixed, so evaluations never allocate; the large tables (about 64 KiB)
// live in one heap block, never on a thread's stack. Coefficients beyond a
// record's count are kept zero, so records can be summed to a common length.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "forces/harmonics_cache.h"
#include "forces/perturber.h"
#include "kernels/spk.h"

namespace korvanis::forces {

inline constexpr std::size_t kMaxUniqueSegments = 48;
inline constexpr std::size_t kMaxChebyshevCoeffs = 32;
inline constexpr std::size_t kEpochSlots = 16;
inline constexpr std::size_t kGroupLanes = 4;

// The coefficients of one SPK Chebyshev record (km), its midpoint and
// half-length (TDB seconds past J2000).
struct UniqueSegment {
  std::array<double, kMaxChebyshevCoeffs> x{}, y{}, z{};
  double mid = 0.0;
  double radius = 1.0;
  std::uint64_t n = 0;  // coefficients per axis; 0 until loaded
};

// Four registered records as they are evaluated side by side: coefficient k of
// axis a of lane l at c[k][a][l], so that each pair or four of lanes is one
// aligned load. Lanes without a record hold zero coefficients, midpoint 0, radius 1.
struct RecordGroup {
  alignas(32) std::array<std::array<std::array<double, kGroupLanes>, 3>, kMaxChebyshevCoeffs> c{};
  alignas(32) std::array<double, kGroupLanes> mid{};
  alignas(32) std::array<double, kGroupLanes> radius{1.0, 1.0, 1.0, 1.0};
  std::array<std::uint8_t, kGroupLanes> members{};  // registered record of each lane
  std::uint64_t lanes = 0;                          // lanes holding a record
  std::uint64_t n = 0;                              // the longest member's count
};

// Every body's barycentric state at one epoch (AU, AU/day, integration frame);
// row k belongs to the node with state slot k. Every position is filled, a
// velocity only when some caller asked for it: bit k of `velocities_filled`.
struct EpochSlot {
  std::array<std::array<double, 3>, kMaxStateSlots> positions{};
  std::array<std::array<double, 3>, kMaxStateSlots> velocities{};
  double epoch = std::numeric_limits<double>::quiet_NaN();
  std::uint32_t velocities_filled = 0;
  // The Sun's field of the relativistic list of the force plan with id
  // `sun_field_plan` (0: none yet) at these positions: the Sun's acceleration
  // and potential, which every evaluation at this epoch shares.
  std::uint64_t sun_field_plan = 0;
  std::array<double, 3> sun_field_acc{};
  double sun_field_pot = 0.0;
};

// Where a registered record is reloaded from: its pair's segment list and,
// when the list holds one type 2 segment, that segment and its coverage (TDB
// seconds), so that a reload inside the coverage goes straight to the record.
struct RecordSource {
  const kernels::SpkSegmentList* list = nullptr;
  const kernels::ChebyshevSegment* segment = nullptr;
  double start = 0.0;
  double end = -1.0;
};

// Records of one body's chain, by index into the registered records.
struct BodyChain {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::uint64_t pair_count = 0;  // 0, 1 or 2
};

class ForceEvalWorkspace {
 public:
  ForceEvalWorkspace();
  ForceEvalWorkspace(const ForceEvalWorkspace& other);
  ForceEvalWorkspace& operator=(const ForceEvalWorkspace& other);
  ForceEvalWorkspace(ForceEvalWorkspace&&) noexcept = default;
  ForceEvalWorkspace& operator=(ForceEvalWorkspace&&) noexcept = default;
  ~ForceEvalWorkspace() = default;

  // Read and written by spherical-harmonic gravity only.
  HarmonicsRotationCache harmonics;
  // The named jets of force terms on second- and third-order jets, which on
  // nine variables do not fit a worker's stack: grown by the orbit's first
  // evaluation, reused by the later ones.
  std::vector<double> jets;

  // The epoch slot returned by `perturber_states_at`; an index of 16 or more is an internal fault.
  const EpochSlot& epoch_slot(std::size_t index) const;
  // The same slot, for the per-epoch values a force evaluation keeps in it.
  EpochSlot& epoch_slot(std::size_t index);

  bool registered() const { return registered_; }
  std::size_t registered_count() const { return count_; }
  // Key (target << 32) | centre and coefficients of registered record i < registered_count().
  std::uint64_t segment_key(std::size_t i) const;
  const UniqueSegment& segment(std::size_t i) const;
  const BodyChain& body_chain(std::size_t state_slot) const;
  // TDB seconds on which every registered record is valid; empty (lower > upper) when unknown.
  double window_lower() const { return lower_; }
  double window_upper() const { return upper_; }
  std::size_t ring_count() const { return ring_count_; }
  std::size_t ring_head() const { return ring_head_; }

 private:
  friend struct PerturberCacheAccess;

  struct Tables {
    std::array<EpochSlot, kEpochSlots> slots;
    std::array<UniqueSegment, kMaxUniqueSegments> records;
    std::array<std::uint64_t, kMaxUniqueSegments> keys{};
    std::array<RecordSource, kMaxUniqueSegments> sources{};
    std::array<BodyChain, kMaxStateSlots> chains{};
    // Registered records by descending coefficient count, so that records
    // evaluated side by side have nearly the same length.
    std::array<std::uint8_t, kMaxUniqueSegments> by_length{};
    // The records in by_length order, four to a group.
    std::array<RecordGroup, kMaxUniqueSegments / kGroupLanes> groups;
    // The state slots of the system's nodes in the order their rows are filled.
    std::array<std::uint8_t, kMaxStateSlots> rows{};
    // The records each row sums, in chain order; kMaxUniqueSegments for none.
    std::array<std::array<std::uint8_t, 2>, kMaxStateSlots> row_pairs{};
    std::size_t row_count = 0;
    std::uint32_t row_mask = 0;  // bit k: state slot k has a row
  };
  Tables& tables();

  std::unique_ptr<Tables> tables_;
  std::array<double, kEpochSlots> slot_epochs_;
  std::size_t ring_head_ = 0;
  std::size_t ring_count_ = 0;
  std::size_t count_ = 0;
  double lower_ = -std::numeric_limits<double>::infinity();
  double upper_ = -std::numeric_limits<double>::infinity();
  bool registered_ = false;
  double last_epoch_ = std::numeric_limits<double>::quiet_NaN();
  std::size_t last_slot_ = 0;
};

}  // namespace korvanis::forces
