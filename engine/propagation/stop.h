// Stop conditions: end an orbit's run at the first event of a kind (with a
// body, later than an epoch). A run has a forward leg (epochs at or after the
// initial epoch t0) and a backward leg; events of the backward leg count in
// their time-mirrored form (records.h). With a covariance the stop on an
// event waits for the end of its encounter (the body's close-approach end),
// so that the encounter's outputs are complete.
//
// Calling order in one pass of a forward leg: find_stop_event_in_records on
// the new records, find_stop_event_in_events on the new periapsis records,
// then stop_reached_in_leg(state, false); true ends the leg.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "propagation/errors.h"
#include "propagation/records.h"

namespace korvanis::propagation {

struct StopCondition {
  std::optional<time::Epoch> after_epoch;  // events count only strictly after it
  std::optional<coords::Origin> body;      // none: any body
  StopEvent event = StopEvent::Impact;
  bool operator==(const StopCondition&) const = default;
};

struct StopState {
  std::optional<PropagationRecord> stop_record;
  StopCondition condition;
  std::optional<coords::Origin> found_body;
  double start_epoch_tdb = 0.0;  // t0
  bool defer_to_encounter_end = false;
  bool found = false;
  bool done = false;

  static StopState start(const StopCondition& condition, double start_epoch_tdb, bool has_covariance);
};

// A copy of the record when it is of the condition's kind, at its body (when
// one is set) and strictly after its epoch (when one is set).
std::optional<PropagationRecord> stop_event_matches(const StopCondition& condition, const PropagationRecord& record);

void find_stop_event_in_records(StopState& state, std::span<const PropagationRecord> records);
// For an Impact condition: a periapsis record inside its body's radius counts
// as an impact.
void find_stop_event_in_events(StopState& state, std::span<const PropagationRecord> periapses);

bool stop_reached_in_leg(const StopState& state, bool backward);
bool stop_reached_before_start(const StopState& state);

// The next record before t0 whose mirror meets the condition, as stored; the
// cursor moves past every record it examined.
std::optional<PropagationRecord> find_mirrored_stop_event(std::span<const PropagationRecord> records,
                                                          std::size_t& cursor, const StopState& state);

// One BackwardTriggerNotApplied per backward-leg record that would have met the
// condition, when the stop was applied on the forward leg.
std::vector<PropagationWarning> collect_backward_trigger_warnings(std::span<const PropagationRecord> records,
                                                                  const std::string& orbit_id,
                                                                  const StopState& state);

}  // namespace korvanis::propagation
