// Routines on propagation records (integrators/propagation_record.h): their
// tags, epochs, bodies and event texts, the time mirror of a record found on a
// backward leg, and the reversal of a backward leg's records.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "events/records.h"
#include "integrators/propagation_record.h"

namespace korvanis::propagation {

using integrators::PropagationRecord;

inline constexpr double kKmPerAu = 149597870.7;

// The record's tag: 0 periapsis, 2 and 3 close-approach start and end, 5 to 22
// the other kinds in declaration order (4 is never used).
std::uint8_t record_tag(const PropagationRecord& record) noexcept;

// The epoch the record keeps (a possible impact's: the one inside it).
time::Epoch record_epoch_slot(const PropagationRecord& record);
// Its MJD TDB, the key of every comparison and sort of records.
double record_epoch_tdb(const PropagationRecord& record);

// The id of the orbit the record belongs to (a possible impact's: the one inside it).
const std::string& record_orbit_id(const PropagationRecord& record);

// The body the record concerns; none for the kinds without one.
std::optional<coords::Origin> record_body(const PropagationRecord& record);

// The text written for the record's kind ("periapsis", "lagrange_point_L3_entry",
// ...); none for the diagnostic kinds, which are not written as events.
std::optional<std::string> record_event_text(const PropagationRecord& record);

// The record an observer running forward in time sees for one found while
// integrating backward: starts and ends, entries and exits swap; a capture
// start becomes an end with no periapses; an atmospheric entry keeps only the
// fields an exit has, and an exit becomes an entry with the others empty.
// Every other kind is copied unchanged.
PropagationRecord time_mirror_record(const PropagationRecord& record);

// A backward leg's records rewritten in place as their mirrors; the i-th
// former capture start of each body (by body name) receives the periapsis
// count of the i-th former capture end of that body.
void reverse_event_records(std::span<PropagationRecord> records);

PropagationRecord possible_impact_record(events::PossibleImpact impact);

// Why a run that a product needed a dense trajectory from kept none: "{label}
// produced no dense trajectory cache", or, when `records` hold an ephemeris
// overlap (the first one is named), that the run answered from the
// overlapped body's kernel instead of integrating, and how to integrate.
std::string no_dense_trajectory_message(std::string_view label, std::span<const PropagationRecord> records);

}  // namespace korvanis::propagation
