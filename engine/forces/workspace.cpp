/*
 * Keeps the bookkeeping in the object itself and the epoch slots, segment keys, records and body
 * chains in one heap block. Copies are deep, so an orbit can change its copy without touching the
 * template. A moved-from object has no block: tables() gives it a new one, while epoch_slot and
 * body_chain fault.
 */
#include "forces/workspace.h"

#include "text/fault.h"
#include "text/format.h"

namespace korvanis::forces {

ForceEvalWorkspace::ForceEvalWorkspace() : tables_(std::make_unique<Tables>()) {
  // NaN equals no number, itself included, so an unused slot cannot match an epoch compared with
  // ==.
  slot_epochs_.fill(std::numeric_limits<double>::quiet_NaN());
}

ForceEvalWorkspace::ForceEvalWorkspace(const ForceEvalWorkspace& other)
    : harmonics(other.harmonics),
      tables_(other.tables_ ? std::make_unique<Tables>(*other.tables_) : std::make_unique<Tables>()),
      slot_epochs_(other.slot_epochs_),
      ring_head_(other.ring_head_),
      ring_count_(other.ring_count_),
      count_(other.count_),
      lower_(other.lower_),
      upper_(other.upper_),
      registered_(other.registered_),
      last_epoch_(other.last_epoch_),
      last_slot_(other.last_slot_) {}

ForceEvalWorkspace& ForceEvalWorkspace::operator=(const ForceEvalWorkspace& other) {
  // The right side is a temporary, so move assignment takes over; an allocation that throws does
  // so before this object changes.
  if (this != &other) *this = ForceEvalWorkspace(other);
  return *this;
}

ForceEvalWorkspace::Tables& ForceEvalWorkspace::tables() {
  // Only a moved-from workspace lacks its tables; it starts afresh.
  if (!tables_) *this = ForceEvalWorkspace();
  return *tables_;
}

const EpochSlot& ForceEvalWorkspace::epoch_slot(std::size_t index) const {
  if (index >= kEpochSlots || !tables_) fault("epoch slot " + text::integer(index) + " out of range 0-15");
  return tables_->slots[index];
}

EpochSlot& ForceEvalWorkspace::epoch_slot(std::size_t index) {
  if (index >= kEpochSlots || !tables_) fault("epoch slot " + text::integer(index) + " out of range 0-15");
  return tables_->slots[index];
}

std::uint64_t ForceEvalWorkspace::segment_key(std::size_t i) const {
  // The bound is the number registered, not the table's capacity: with count_ at 3, only 0 to 2
  // pass.
  if (i >= count_) fault("segment record " + text::integer(i) + " is not registered");
  return tables_->keys[i];
}

const UniqueSegment& ForceEvalWorkspace::segment(std::size_t i) const {
  if (i >= count_) fault("segment record " + text::integer(i) + " is not registered");
  return tables_->records[i];
}

const BodyChain& ForceEvalWorkspace::body_chain(std::size_t state_slot) const {
  if (state_slot >= kMaxStateSlots || !tables_) fault("state slot " + text::integer(state_slot) + " out of range 0-31");
  return tables_->chains[state_slot];
}

}  // namespace korvanis::forces
